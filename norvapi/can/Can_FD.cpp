#include "Can_FD.h"

#include "J2534Log.h"
#include "platform/byteorder.h"

const uint32_t kCanFdNominalRates[4] = {125000, 250000, 500000, 1000000};

namespace {
const uint32_t kDataPhaseRates[] = {125000, 250000, 500000, 1000000, 2000000, 4000000, 5000000};
const uint32_t kMinFdRate = 125000, kMaxFdRate = 15000000;

// The timing value of a rate on the device channels that are not
// rate-programmed; each half of the timing payload is one of them.
struct FdTimingRow {
    uint32_t rate;
    uint32_t value;
};
const FdTimingRow kFdTimingTable[] = {
    {125000, 0x00043EFF},  {250000, 0x00041BA3},  {500000, 0x00040D43},
    {1000000, 0xF8040522}, {2000000, 0x48000F72}, {5000000, 0x48000522},
};

const uint32_t kFdFormatStatus = 0x10, kFdBrsStatus = 0x20;  // error status of the data frame

bool IsIn(uint32_t value, const uint32_t *list, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (list[i] == value)
            return true;
    return false;
}

} // namespace

const ChannelTraits kCanFdTraits = {
    "Can_FD", "CCAN_FD()", "~CCAN_FD()", "OnCAN_FDRx()", "OnCAN_FDRxEvent()",
    OnCAN_FDRx, OnCAN_FDRxEvent,
    2000000,                         // defaultRate
    0.0f,                            // samplePoint
    1.0f,                            // jumpWidth
    true,                            // kind1SamplePointZero
    1,                               // kind1JumpWidthByte
    1,                               // setupByte
    kMinFdRate, kMaxFdRate,          // minRate, maxRate
    kCanFdNominalRates, 4,
    CCanBitTiming::SEARCH_REGULAR,   // (the FD classes time from their table)
    CAN_FD_PS,                       // periodicKind: frames with the FD error status
    true,                            // logChannelAtSetUp
    false,                           // logWriteToChannel
    true,                            // logWriteSuccess
    true,                            // logUnknownGetConfig
    false,                           // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

void OnCAN_FDRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kCanFdTraits); }

void OnCAN_FDRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kCanFdTraits); }

// ------------------------------------------------------------ the family

CCanFdChannel::CCanFdChannel(const ChannelTraits &traits, uint8_t fdByte, uint32_t deviceChannel,
                             uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity)
    : CChannelSkeleton(traits, deviceChannel, protocolId, txCapacity, rxCapacity), m_FdByte(fdByte),
      m_DataPhaseRate(kDataPhaseNotSet), m_Option11(0), m_Timing{}
{
    // Until the rates are set both halves time the set-up rate.
    SetTimingHalf(0, traits.defaultRate);
    SetTimingHalf(4, traits.defaultRate);
}

bool CCanFdChannel::IsFdDataLength(uint32_t length)
{
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

bool CCanFdChannel::SetTimingHalf(uint32_t offset, uint32_t rate)
{
    for (const FdTimingRow &row : kFdTimingTable) {
        if (row.rate == rate) {
            plat::PutBE32(&m_Timing[offset], row.value);
            return true;
        }
    }
    return false;
}

bool CCanFdChannel::SendTimingPayload() { return DeviceIoctl(IOCTL_BIT_TIMING, m_Timing, sizeof m_Timing); }

bool CCanFdChannel::SendDataPhaseRecord(uint32_t rate)
{
    uint8_t record[8];
    plat::PutLE32(&record[0], rate);
    plat::PutLE32(&record[4], static_cast<uint32_t>(m_SamplePoint) * 10);
    return DeviceIoctl(IOCTL_DATA_PHASE_RECORD, record, sizeof record);
}

void CCanFdChannel::ProgramTiming()
{
    if (ChannelKind() == 1) {
        SendRateRecord(m_DataRate, m_SamplePoint);
        SendDataPhaseRecord(m_DataPhaseRate.load());
        uint8_t jump = m_Traits.kind1JumpWidthByte, fd = m_FdByte;
        DeviceIoctl(IOCTL_JUMP_WIDTH, &jump, 1);
        DeviceIoctl(IOCTL_FD_BYTE, &fd, 1);
        return;
    }
    SetTimingHalf(0, m_DataRate);
    if (!SetTimingHalf(4, m_DataPhaseRate.load()) && !IsBlocked())
        J2534Log(m_Traits.source, "ProgramTiming()", 1, "No timing value for the data-phase rate %u",
                 unsigned(m_DataPhaseRate.load()));
    SendTimingPayload();
}

int32_t CCanFdChannel::Refuse(const char *function, int32_t code)
{
    J2534Log(m_Traits.source, function, 1, "Returned 0x%02X", unsigned(code));
    return code;
}

// ------------------------------------------------------------------ rates

int32_t CCanFdChannel::DataRate(uint32_t rate)
{
    const char *fn = "DataRate()";
    if (rate < kMinFdRate || rate > kMaxFdRate) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    // The data phase is never slower than the arbitration.
    if ((!IsBlocked() && m_DataPhaseRate.load() < rate) || !IsAcceptedRate(rate)) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
        return J2534_ERR_NOT_SUPPORTED;
    }
    if (ChannelKind() == 1) {
        SendRateRecord(rate, m_SamplePoint);
    } else {
        SetTimingHalf(0, rate);
        SendTimingPayload();
    }
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    m_DataRate = rate;
    return J2534_STATUS_NOERROR;
}

int32_t CCanFdChannel::FD_CAN_DataRate(uint32_t rate)
{
    const char *fn = "FD_CAN_DataRate()";
    if (rate < kMinFdRate || rate > kMaxFdRate) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    if (rate < m_DataRate) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
        return J2534_ERR_NOT_SUPPORTED;
    }
    if (!IsIn(rate, kDataPhaseRates, sizeof(kDataPhaseRates) / sizeof(kDataPhaseRates[0]))) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    if (ChannelKind() == 1) {
        SendDataPhaseRecord(rate);
    } else {
        // A register-programmed channel has timing values for the rates of
        // the table only (4 Mbit/s has none): it cannot run another rate.
        if (!SetTimingHalf(4, rate) && DeviceChannel()) {
            J2534Log(m_Traits.source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
            return J2534_ERR_NOT_SUPPORTED;
        }
        SendTimingPayload();
    }
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    m_DataPhaseRate = rate;
    return J2534_STATUS_NOERROR;
}

int32_t CCanFdChannel::SetFdCanOption11(uint32_t value)
{
    if (value != 0 && value != 3)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    uint8_t byte = value == 3 ? 1 : 0;
    const bool sent = DeviceIoctl(IOCTL_CAN_OPTION_11, &byte, 1);
    m_Option11 = value;  // kept whatever the device says
    return sent ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

// ---------------------------------------------------------- configuration

int32_t CCanFdChannel::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    switch (parameter) {
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH:
        // Timing values of their own only where the rate record carries them.
        if (ChannelKind() != 1)
            return J2534_ERR_NOT_SUPPORTED;
        return CChannelSkeleton::GetConfigParam(parameter, value);
    case FD_CAN_DATA_RATE:
        if (IsBlocked())
            return J2534_ERR_PIN_INVALID;
        value = m_DataPhaseRate.load();
        return J2534_STATUS_NOERROR;
    case FD_CAN_OPTION_11:
        value = m_Option11;
        return J2534_STATUS_NOERROR;
    default:
        return CChannelSkeleton::GetConfigParam(parameter, value);
    }
}

int32_t CCanFdChannel::SetConfigParam(uint32_t parameter, uint32_t value)
{
    switch (parameter) {
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH:
        return J2534_ERR_NOT_SUPPORTED;
    case DATA_RATE:
        return PinsPending() ? J2534_ERR_PIN_INVALID : DataRate(value);
    case FD_CAN_DATA_RATE:
        // Taken before the pins too: the pin set-up programs it.
        return FD_CAN_DataRate(value);
    case FD_CAN_OPTION_11:
        return PinsPending() ? J2534_ERR_PIN_INVALID : SetFdCanOption11(value);
    case J1962_PINS:
        // The pins need both rates.
        if (m_PinSwitching && IsBlocked())
            return J2534_ERR_PIN_INVALID;
        return CChannelSkeleton::SetConfigParam(parameter, value);
    default:
        return CChannelSkeleton::SetConfigParam(parameter, value);
    }
}

// ------------------------------------------------------------------ writing

int32_t CCanFdChannel::vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    if (IsBlocked() && !PinsPending())
        return Refuse("vWriteMsgs()", J2534_ERR_PIN_INVALID);
    return CChannelSkeleton::vWriteMsgs(pMsg, pNumMsgs, Timeout);
}

int32_t CCanFdChannel::vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval)
{
    if (IsBlocked() && !PinsPending())
        return Refuse("vStartPeriodicMsg()", J2534_ERR_PIN_INVALID);
    return CChannelSkeleton::vStartPeriodicMsg(pMsg, pMsgID, TimeInterval);
}

int32_t CCanFdChannel::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t size = pMsg[i].DataSize;
        const bool fd = (pMsg[i].TxFlags & CAN_FD_FORMAT) != 0;
        if (size < 4 || (fd ? !IsFdDataLength(size - 4) : size > 12)) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

void CCanFdChannel::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame)
{
    CChannelSkeleton::BuildTxFrame(msg, headerLength, frame);
    uint8_t status = 0;
    if (msg.TxFlags & CAN_FD_FORMAT)
        status = (msg.TxFlags & CAN_FD_BRS) ? kFdFormatStatus | kFdBrsStatus : kFdFormatStatus;
    frame.SetErrorStatus(status);
}

// ---------------------------------------------------------------- receiving

bool CCanFdChannel::CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg)
{
    unsigned char status = 0;
    frame.GetErrorStatus(&status);
    uint32_t flags = 0;
    if (status & kFdFormatStatus) {
        flags = CAN_FD_FORMAT;
        if (status & kFdBrsStatus)
            flags |= CAN_FD_BRS;
    }
    msg.RxStatus |= flags;
    if (mode & MODE_TX)
        msg.TxFlags |= flags;
    return true;
}

void CCanFdChannel::ReceiveData(qvDataFrame &frame)
{
    if (IsBlocked()) {
        J2534Log(m_Traits.source, m_Traits.rxData, 1, "Returned 0x%02X", unsigned(J2534_ERR_PIN_INVALID));
        return;
    }
    CChannelSkeleton::ReceiveData(frame);
}

void CCanFdChannel::ReceiveEvent(qvEventFrame &frame)
{
    if (IsBlocked()) {
        J2534Log(m_Traits.source, m_Traits.rxEvent, 1, "Returned 0x%02X", unsigned(J2534_ERR_PIN_INVALID));
        return;
    }
    CChannelSkeleton::ReceiveEvent(frame);
}

uint32_t CCanFdChannel::FilterModeWithoutPassFilters() const { return FILTER_MODE_PASS_ALL; }

// ------------------------------------------------------------------ CCAN_FD

CCAN_FD::CCAN_FD(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                 uint32_t rxCapacity, bool &ok)
    : CCanFdChannel(kCanFdTraits, 1, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    SetUp(flags, ok);
    if (!m_pCCircBuffer)
        J2534Log(kCanFdTraits.source, kCanFdTraits.constructor, 1, "m_pCCircBuffer = NULL");
}

CCAN_FD::~CCAN_FD()
{
    J2534Log(kCanFdTraits.source, kCanFdTraits.destructor, 2, "Start");
    Cleanup();
    J2534Log(kCanFdTraits.source, kCanFdTraits.destructor, 2, "End");
}

bool CCAN_FD::AcceptRxMessage(const PASSTHRU_MSG &, bool echo, uint32_t dataLength)
{
    if (IsFdDataLength(dataLength))
        return true;
    J2534Log(kCanFdTraits.source, kCanFdTraits.rxData, 1,
             echo ? "Invalid FD CAN Loopback Message data size %d" : "Invalid FD CAN data size %d", int(dataLength));
    return false;
}
