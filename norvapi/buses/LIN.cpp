/*
 * Drives a LIN channel through the shared channel skeleton, supplying what differs for LIN: its
 * traits, message layout, parameters and I/O controls. The receive callbacks hand a frame and the
 * LIN traits to the skeleton's router; ReceiveData then turns a data frame into a queued message.
 * In the other direction BuildTxFrame relies on the bounds that ValidateMsgs enforces. Vendor
 * parameters go through one table, which decides the range check, the device code and the
 * re-initialisation; numbers outside it fall through to the skeleton.
 */
#include "LIN.h"

#include <cstring>

#include "J2534Log.h"

namespace {

// Vendor configuration parameters: the setter's log name, the largest
// value taken, the device codes, and whether the device is re-initialised
// after a set.
struct LinParameter {
    // The number given to GetConfigParam and SetConfigParam. Some of these numbers are also I/O
    // control numbers in IoctlOther (0x1100A is one); the two sets are looked up separately, so
    // the overlap does no harm.
    uint32_t id;
    const char *setter;
    // At most 255, because the device is sent a single byte.
    uint8_t max;
    uint32_t setCode, getCode;
    bool reinit;
};

// The last three rows take effect without a re-initialisation; the first ten are followed by one.
const LinParameter kLinParameters[] = {
    {0x11000, "SetBrkSpace()", 255, 0x11C00004, 0x11C00003, true},
    {0x11001, "SetBrkMark()", 255, 0x11C00006, 0x11C00005, true},
    {0x11002, "SetIDDelay()", 255, 0x11C00008, 0x11C00007, true},
    {0x11003, "SetRespDelay()", 255, 0x11C0000A, 0x11C00009, true},
    {0x11004, "SetInterByte()", 255, 0x11C0000C, 0x11C0000B, true},
    {0x11005, "SetWakeUpDelay()", 255, 0x11C0000E, 0x11C0000D, true},
    {0x11006, "SetWakeUpTimeout()", 255, 0x11C00010, 0x11C0000F, true},
    {0x11007, "SetWakeUpTimeout3Brk()", 255, 0x11C00012, 0x11C00011, true},
    {0x11008, "SetMode()", 4, 0x11C00015, 0x11C00014, true},
    {0x11009, "SetSlew()", 2, 0x11C00017, 0x11C00016, true},
    {0x1100A, "SetAutoChecksum()", 1, 0x11C00023, 0x11C00022, false},
    {0x1100B, "SetAutoParity()", 1, 0x11C00025, 0x11C00024, false},
    {0x1100C, "SetWakeUpMode()", 1, 0x11C0002A, 0x11C00029, false},
};

const LinParameter *FindParameter(uint32_t id)
{
    for (const LinParameter &p : kLinParameters)
        if (p.id == id)
            return &p;
    return nullptr;
}

// The device's error-status bits and LIN events, and the RxStatus of each.
const ChannelEventStatus kLinEvents[] = {
    {'A', 0x01000000}, {'B', 0x02000000}, {'C', 0x04000000}, {'D', 0x08000000},
    {'E', 0x10000000}, {'F', 0x20000000}, {'G', 0x40000000},
};
// Paired by index with kLinEvents, so both lists must keep the same order and length. ReceiveData
// walks them together: an error status of 0x41 has entries 0 and 6, which gives an RxStatus of
// 0x01000000 | 0x40000000 = 0x41000000.
const uint8_t kErrorStatusBits[] = {0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// TxFlags bits that pick the frame's mode.
const uint32_t kTxMode90 = 0x01000000, kTxMode98 = 0x10000000;

// The vendor I/O controls beside the parameters.
const uint32_t kIoctl11000 = 0x11000, kIoctlSendBytes = 0x1100A, kIoctl1100B = 0x1100B, kIoctl1100C = 0x1100C;

} // namespace

const ChannelTraits kLinTraits = [] {
    ChannelTraits t = {
        "LIN", "CLIN()", "~CLIN()", "OnLINRx()", "OnLINRxEvent()",
        OnLINRx, OnLINRxEvent,
        9600,                            // defaultRate, until the connect sets it
        0.0f, 0.0f, false, 0, 0,         // no CAN timing
        5, 500000,                       // minRate, maxRate
        nullptr, 0,                      // any rate within them
        CCanBitTiming::SEARCH_REGULAR,
        LIN,                             // periodicKind
        false,                           // logChannelAtSetUp
        false,                           // logWriteToChannel
        false,                           // logWriteSuccess
        false,                           // logUnknownGetConfig
        false,                           // hasCanOption11
        kLinEvents, sizeof(kLinEvents) / sizeof(kLinEvents[0]),
    };
    // Set by name after the positional list, which ends at the event table.
    t.canIdentifier = false;
    t.canIoctls = false;
    t.passFilterMode = FILTER_MODE_PASS_ALL;  // the host table decides
    return t;
}();

void OnLINRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kLinTraits); }

void OnLINRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kLinTraits); }

CLIN::CLIN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
           bool &ok)
    : CChannelSkeleton(kLinTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // Every LIN event is queued; there is no switch for them.
    SetEventReportingByte(1);
    // On failure the constructor returns early with ok false. The object still counts as
    // constructed, so its destructor runs as usual.
    ok = SetUpWithoutTiming(flags, 8);  // the identifier byte is the header
    if (!ok)
        return;
    // The settings a new channel starts with, sent before StartDevice. Checksum, parity and
    // wake-up mode use the same device codes as table rows 0x1100A to 0x1100C, so SetConfigParam
    // can change them later; IOCTL_LIN_SETUP_27 has no row.
    const uint8_t one = 1;
    DeviceIoctl(IOCTL_LIN_AUTO_CHECKSUM, &one, 1);
    DeviceIoctl(IOCTL_LIN_AUTO_PARITY, &one, 1);
    DeviceIoctl(IOCTL_LIN_SETUP_27, &one, 1);
    DeviceIoctl(IOCTL_LIN_WAKEUP_MODE, &one, 1);
    StartDevice();
    J2534Log(Traits().source, Traits().constructor, 2, "End");
}

// The clean-up runs here because a virtual call made from the base destructor would no longer
// reach the CLIN overrides.
CLIN::~CLIN() { CleanupLogged(); }

void CLIN::SendRate(uint32_t rate) { SendRateLE32(IOCTL_LIN_RATE, rate); }

int32_t CLIN::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    // The table is asked first; a null answer means the parameter is not a LIN one and belongs to
    // the skeleton.
    const LinParameter *p = FindParameter(parameter);
    if (!p)
        return CChannelSkeleton::GetConfigParam(parameter, value);
    // The device keeps the value: its answer replaces the byte sent. A read
    // it refused has no value to answer.
    uint8_t byte = 0;
    qvChannel *hw = DeviceChannel();
    if (!hw || !hw->IOCtl(p->getCode, &byte, 1))
        return J2534_ERR_FAILED;
    // Written only after a successful read, so a failure leaves the caller's value as it was.
    value = byte;
    return J2534_STATUS_NOERROR;
}

int32_t CLIN::SetConfigParam(uint32_t parameter, uint32_t value)
{
    const LinParameter *p = FindParameter(parameter);
    if (!p)
        return CChannelSkeleton::SetConfigParam(parameter, value);
    // Checking before the cast keeps a large value from wrapping: 256 for SetBrkSpace() is refused
    // here and does not reach the device as 0. For SetMode(), 4 passes and 5 is refused.
    if (value > p->max) {
        J2534Log(Traits().source, p->setter, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    const uint8_t byte = static_cast<uint8_t>(value);
    DeviceIoctl(p->setCode, &byte, 1);
    if (p->reinit)
        DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    return J2534_STATUS_NOERROR;
}

int32_t CLIN::IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput)
{
    switch (IoctlID) {
    case kIoctl11000:
        DeviceIoctl(IOCTL_LIN_11000, nullptr, 0);
        return J2534_STATUS_NOERROR;
    case kIoctlSendBytes: {
        if (!pInput || !pOutput)
            return J2534_ERR_NULLPARAMETER;
        // pOutput is an input here: it points to the number of bytes to send from pInput.
        const uint32_t count = *static_cast<const uint32_t *>(pOutput);
        // More than one device I/O control carries would be cut off unsent.
        if (count > QV_IOCTL_MAX_DATA)
            return J2534_ERR_INVALID_IOCTL_VALUE;
        DeviceIoctl(IOCTL_LIN_SEND_BYTES, static_cast<const uint8_t *>(pInput), count);
        DeviceIoctl(IOCTL_REINIT, nullptr, 0);
        return J2534_STATUS_NOERROR;
    }
    case kIoctl1100B:
        DeviceIoctl(IOCTL_LIN_1100B, nullptr, 0);
        return J2534_STATUS_NOERROR;
    case kIoctl1100C:
        DeviceIoctl(IOCTL_LIN_1100C, nullptr, 0);
        return J2534_STATUS_NOERROR;
    default:
        return J2534_ERR_NOT_SUPPORTED;
    }
}

int32_t CLIN::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    // One bad message refuses the whole batch. With kMaxMessage at 10, the largest message is, for
    // example, 1 identifier byte, 8 data bytes and 1 extra byte: DataSize 10, ExtraDataIndex 9.
    for (uint32_t i = 0; i < *count; ++i) {
        const PASSTHRU_MSG &m = pMsg[i];
        // ExtraDataIndex splits the bytes into the identifier and data, and
        // the extra bytes: it must leave the identifier in front.
        if (m.DataSize < 1 || m.DataSize > kMaxMessage || m.ExtraDataIndex < 1 || m.ExtraDataIndex > m.DataSize) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

void CLIN::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame)
{
    // kTxMode98 is tested first, so it wins when both mode bits are set; with neither, the frame
    // keeps MODE_TX.
    uint8_t mode = MODE_TX;
    if (msg.TxFlags & kTxMode98)
        mode = 0x98;
    else if (msg.TxFlags & kTxMode90)
        mode = 0x90;
    frame.SetMode(mode);
    frame.SetHeaderLength(1);
    frame.SetHeaderBits(8);
    // Needs ExtraDataIndex between 1 and DataSize, or the unsigned subtractions here and below
    // wrap. DataSize 10 with ExtraDataIndex 9 gives 8 data bytes and 1 extra byte.
    frame.SetDataLength(static_cast<unsigned short>(msg.ExtraDataIndex - 1));
    frame.SetExtraLength(static_cast<unsigned char>(msg.DataSize - msg.ExtraDataIndex));
    frame.SetPayload(msg.Data);
}

// The same count that BuildTxFrame puts into the frame; the two must stay in step.
uint32_t CLIN::PeriodicExtraLength(const PASSTHRU_MSG &msg) { return msg.DataSize - msg.ExtraDataIndex; }

bool CLIN::AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter)
{
    return AddHeaderByteFilterBlocks(mask, pattern, filter);
}

void CLIN::ReceiveData(qvDataFrame &frame)
{
    const char *source = Traits().source, *fn = Traits().rxData;
    J2534Log(source, fn, 2, "Start");
    const RxFrameFields f(frame);
    // Bounded by kMaxMessage before the payload is copied. A frame outside the range, or one whose
    // copy comes out short, is dropped without being queued.
    const uint32_t size = f.Total();
    if (size < 1 || size > kMaxMessage)
        return;
    // Not zeroed, so the fields have to be filled in before QueueReceived; only the first DataSize
    // bytes of Data are meaningful.
    PASSTHRU_MSG msg;
    unsigned int copied = 0;
    if (!frame.GetPayload(msg.Data, kMaxMessage, &copied) || copied != size)
        return;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    for (size_t i = 0; i < sizeof kErrorStatusBits; ++i)
        if (f.errorStatus & kErrorStatusBits[i])
            msg.RxStatus |= kLinEvents[i].rxStatus;
    msg.TxFlags = 0;
    msg.Timestamp = f.Microseconds();
    msg.DataSize = size;
    // The extra bytes start after header and data: a header of 1 and 8 data bytes give 9, the same
    // split BuildTxFrame expects.
    msg.ExtraDataIndex = uint32_t(f.headerLength) + f.dataLength;
    QueueReceived(msg, f.mode, f.dataLength);
}
