/*
 * Runs the J1850 PWM channel with its three-byte headers, two speeds, node address and functional
 * address table. Writes pass ValidateMsgs before the base class frames them; received frames go
 * from OnJ1850PWMRx through the base class's ReceiveData to FillMessage. m_NodeAddress and
 * m_Functional are the host's copies of what the device was given, and a rate change sends them
 * again. m_FunctionalLock covers both the table and the device calls that mirror it, which keeps
 * the two in step.
 */
#include "J1850PWM.h"

#include <cstring>

#include "J2534Log.h"

namespace {

const uint32_t kPwmRates[] = {41600, 41666, 83300, 83333};
const uint8_t kSpeed1x = 2, kSpeed2x = 3;
const uint32_t kHeaderLength = 3;
// For messages to send: 3 is a bare header, 10 leaves seven data bytes. Received frames are
// bounded by kMaxMessageData instead.
const uint32_t kMinMsgSize = 3, kMaxMsgSize = 10;
const uint32_t kMaxMessageData = 4128;
// The refusals of a filter answered J2534_ERR_INVALID_MSG (null: no line).
const char *const kPwmFilterLogs[] = {"J2534_ERR_INVALID_MSG(1)", nullptr, "J2534_ERR_INVALID_MSG(2)",
                                      "J2534_ERR_INVALID_MSG(3)"};

} // namespace

const ChannelTraits kJ1850PwmTraits = [] {
    // No event callback: the channel's events are not enabled.
    ChannelTraits t = BusChannelTraits("J1850PWM", "CJ1850PWM()", "~CJ1850PWM()", "OnJ1850PWMRx()", "",
                                       OnJ1850PWMRx, nullptr, 41666, kPwmRates,
                                       sizeof(kPwmRates) / sizeof(kPwmRates[0]), J1850PWM);
    t.filterMsgLogs = kPwmFilterLogs;
    t.logCleanup = false;
    return t;
}();

void OnJ1850PWMRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kJ1850PwmTraits); }

CJ1850PWM::CJ1850PWM(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
                     bool &ok)
    : CJ1850Channel(kJ1850PwmTraits, deviceChannel, protocolId, txCapacity, rxCapacity), m_NodeAddress(0),
      m_NetworkLine(0), m_Functional()
{
    SetUpCommon(kHeaderLength, ok);
    if (!ok)
        return;
    // The node address is the device's until NODE_ADDRESS sets one.
    uint8_t node = 0;
    if (qvChannel *hw = DeviceChannel())
        hw->IOCtl(IOCTL_PWM_GET_NODE_ADDRESS, &node, 1);
    m_NodeAddress = node;
    // Speed 1x matches the default rate of 41666. The node address follows the re-initialisation,
    // which would otherwise discard it.
    DeviceByte(IOCTL_PWM_SPEED, kSpeed1x);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    DeviceByte(IOCTL_PWM_NODE_ADDRESS, node);
    J2534Log(Traits().source, Traits().constructor, 2, "End");
}

CJ1850PWM::~CJ1850PWM()
{
    CleanupLogged();
}

// The device works on a local copy of the value, so anything it writes back is lost.
// NodeAddressParam needs that answer and therefore calls IOCtl itself.
bool CJ1850PWM::DeviceByte(uint32_t code, uint8_t value) { return DeviceIoctl(code, &value, 1); }

uint8_t CJ1850PWM::FunctionalAddress(uint32_t slot) const
{
    std::lock_guard<std::mutex> lk(m_FunctionalLock);
    return slot < kFunctionalSlots ? m_Functional[slot] : 0;
}

// ------------------------------------------------------------ configuration

void CJ1850PWM::SendRate(uint32_t rate)
{
    // 41600 and 41666 select 1x, 83300 and 83333 select 2x.
    DeviceByte(IOCTL_PWM_SPEED, rate < 83300 ? kSpeed1x : kSpeed2x);
}

// The caller must hold m_FunctionalLock; taking it here as well would deadlock, as std::mutex is
// not recursive. Zero marks a free slot and is not sent.
void CJ1850PWM::SendAddressesLocked()
{
    for (uint8_t address : m_Functional)
        if (address)
            DeviceByte(IOCTL_PWM_ADD_FUNCTIONAL, address);
}

int32_t CJ1850PWM::NodeAddressParam(uint32_t value)
{
    // The device may answer with the address it took instead.
    uint8_t node = static_cast<uint8_t>(value & 0xFF);
    if (qvChannel *hw = DeviceChannel())
        hw->IOCtl(IOCTL_PWM_NODE_ADDRESS, &node, 1);
    // From here on ValidateMsgs expects the address the device answered with, which may differ
    // from the one requested. Reading NODE_ADDRESS returns it.
    m_NodeAddress = node;
    return J2534_STATUS_NOERROR;
}

int32_t CJ1850PWM::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    switch (parameter) {
    case DATA_RATE: value = m_DataRate; return J2534_STATUS_NOERROR;
    case LOOPBACK: value = LoopbackByte(); return J2534_STATUS_NOERROR;
    case NODE_ADDRESS: value = m_NodeAddress.load(); return J2534_STATUS_NOERROR;
    case NETWORK_LINE: value = m_NetworkLine; return J2534_STATUS_NOERROR;
    default: return kUnknownParameter;
    }
}

int32_t CJ1850PWM::SetConfigParam(uint32_t parameter, uint32_t value)
{
    switch (parameter) {
    case DATA_RATE: {
        // The speed and the re-initialisation forget the addresses: they go again.
        int32_t result = DataRate(value);
        if (result == J2534_STATUS_NOERROR) {
            DeviceByte(IOCTL_PWM_NODE_ADDRESS, m_NodeAddress.load());
            std::lock_guard<std::mutex> lk(m_FunctionalLock);
            SendAddressesLocked();
        }
        return result;
    }
    case LOOPBACK: return Loopback(value);
    case NODE_ADDRESS: return NodeAddressParam(value);
    case NETWORK_LINE:
        if (value == 0)
            return J2534_STATUS_NOERROR;
        return value <= 2 ? J2534_ERR_NOT_SUPPORTED : J2534_ERR_INVALID_IOCTL_VALUE;
    default: return kUnknownParameter;
    }
}

// ------------------------------------------------- functional address table

int32_t CJ1850PWM::IoctlOther(uint32_t IoctlID, void *pInput, void *)
{
    const SBYTE_ARRAY *in = static_cast<const SBYTE_ARRAY *>(pInput);
    switch (IoctlID) {
    case CLEAR_FUNCT_MSG_LOOKUP_TABLE: return ClearFunctional();
    case ADD_TO_FUNCT_MSG_LOOKUP_TABLE: return AddFunctional(in);
    case DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE: return DeleteFunctional(in);
    default: return J2534_ERR_NOT_SUPPORTED;
    }
}

int32_t CJ1850PWM::AddFunctional(const SBYTE_ARRAY *pInput)
{
    if (!pInput || (pInput->NumOfBytes > 0 && !pInput->BytePtr))
        return J2534_ERR_NULLPARAMETER;
    std::lock_guard<std::mutex> lk(m_FunctionalLock);
    for (uint32_t i = 0; i < pInput->NumOfBytes; ++i) {
        const uint8_t address = pInput->BytePtr[i];
        uint32_t slot = 0;
        // The first free slot follows the taken ones; one equal to the
        // address means it is there already.
        while (slot < kFunctionalSlots && m_Functional[slot] != address && m_Functional[slot] != 0)
            ++slot;
        // This test must precede the next one, which would otherwise read past the table.
        if (slot == kFunctionalSlots)
            return J2534_ERR_EXCEEDED_LIMIT;  // the addresses added so far stay
        // Address 0 ends here too while a slot is free, because it equals the free mark; it is
        // never stored.
        if (m_Functional[slot] == address)
            continue;
        m_Functional[slot] = address;
        DeviceByte(IOCTL_PWM_ADD_FUNCTIONAL, address);
    }
    return J2534_STATUS_NOERROR;
}

int32_t CJ1850PWM::DeleteFunctional(const SBYTE_ARRAY *pInput)
{
    if (!pInput || (pInput->NumOfBytes > 0 && !pInput->BytePtr))
        return J2534_ERR_NULLPARAMETER;
    // An empty list leaves the device's table untouched instead of clearing and refilling it.
    if (pInput->NumOfBytes == 0)
        return J2534_STATUS_NOERROR;
    std::lock_guard<std::mutex> lk(m_FunctionalLock);
    for (uint32_t i = 0; i < pInput->NumOfBytes; ++i) {
        const uint8_t address = pInput->BytePtr[i];
        for (uint32_t slot = 0; slot < kFunctionalSlots; ++slot) {
            if (m_Functional[slot] != address)
                continue;
            // Closes the gap: A B C 0 without B becomes A C 0 0. AddFunctional relies on the free
            // slots following the taken ones. For the last slot the count is 0 and only the line
            // below acts.
            std::memmove(&m_Functional[slot], &m_Functional[slot + 1], kFunctionalSlots - slot - 1);
            m_Functional[kFunctionalSlots - 1] = 0;
            break;
        }
    }
    // The device cannot forget one address: it gets the whole table again.
    DeviceIoctl(IOCTL_PWM_CLEAR_FUNCTIONAL, nullptr, 0);
    SendAddressesLocked();
    return J2534_STATUS_NOERROR;
}

int32_t CJ1850PWM::ClearFunctional()
{
    std::lock_guard<std::mutex> lk(m_FunctionalLock);
    std::memset(m_Functional, 0, sizeof m_Functional);
    DeviceIoctl(IOCTL_PWM_CLEAR_FUNCTIONAL, nullptr, 0);
    return J2534_STATUS_NOERROR;
}

// ----------------------------------------------------------------- messages

int32_t CJ1850PWM::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    // Read once, so the whole batch is checked against one address even if NODE_ADDRESS changes
    // meanwhile.
    const uint8_t node = m_NodeAddress.load();
    for (uint32_t i = 0; i < *count; ++i) {
        const PASSTHRU_MSG &m = pMsg[i];
        // The third header byte is the source: the channel's own address.
        if (m.DataSize < kMinMsgSize || m.DataSize > kMaxMsgSize || m.Data[2] != node) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

CJ1850Channel::Fill CJ1850PWM::FillMessage(const qvDataFrame &frame, const FrameInfo &info, PASSTHRU_MSG &msg,
                                        uint32_t &receivedExtraIndex)
{
    // Two extra bytes: the first is not kept, the second (the CRC) ends the
    // message and is its extra data, echo or not.
    if (info.extraLength != 2)
        return DROPPED;
    // Header 3 and data 4 give kept = 7 and a payload of 9 bytes: bytes[7] is skipped, bytes[8]
    // becomes Data[7], DataSize is 8 and the extra data starts at 7.
    const uint32_t kept = uint32_t(info.headerLength) + info.dataLength;
    // The largest kept that passes is 4127, and with two extra bytes that fills the 4129 exactly.
    uint8_t bytes[kMaxMessageData + 1];
    unsigned int copied = 0;
    if (kept + 1 > kMaxMessageData || !frame.GetPayload(bytes, sizeof bytes, &copied) || copied != kept + 2) {
        // Also the answer when the payload cannot be read or its length disagrees with the frame's
        // fields.
        return TOO_LONG;
    }
    std::memcpy(msg.Data, bytes, kept);
    msg.Data[kept] = bytes[kept + 1];
    msg.DataSize = kept + 1;
    msg.ExtraDataIndex = receivedExtraIndex = kept;
    return FILLED;
}

// ------------------------------------------------------------------ filters

bool CJ1850PWM::AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter)
{
    // The pattern's size governs the mask as well. Five bytes make a header block of 3 and a data
    // block of 2, whose offset counts from the first data byte; up to three bytes make a header
    // block alone.
    const uint32_t size = pattern.DataSize;
    const uint32_t header = size < kHeaderLength ? size : kHeaderLength;
    bool ok = AddFilterBlock(filter, DATA_TYPE_HEADER, 0, header, pattern.Data, mask.Data);
    if (size > kHeaderLength)
        ok = ok && AddFilterBlock(filter, DATA_TYPE_DATA, 0, size - kHeaderLength, pattern.Data + kHeaderLength,
                                  mask.Data + kHeaderLength);
    return ok;
}
