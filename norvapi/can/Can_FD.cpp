/*
 * Adds the second, faster data-phase rate of CAN FD to the channel skeleton. CCanFdRates holds
 * that rate and the timing payload and programs the device in one of two ways, by ChannelKind:
 * rate records for kind 1, an eight-byte timing payload otherwise. CCanFdChannel puts it in front
 * of the skeleton's configuration, write and receive paths, so that a blocked channel refuses or
 * drops traffic. CCAN_FD is the concrete channel on top, with its own traits and a length check on
 * received messages.
 */
#include "Can_FD.h"

#include "J2534Log.h"
#include "platform/byteorder.h"

const uint32_t kCanFdNominalRates[4] = {125000, 250000, 500000, 1000000};

namespace {
const uint32_t kDataPhaseRates[] = {125000, 250000, 500000, 1000000, 2000000, 4000000, 5000000};
// The outer range, tested before the rate lists. A data-phase rate between 5000000 and 15000000
// passes it and is then refused by kDataPhaseRates.
const uint32_t kMinFdRate = 125000, kMaxFdRate = 15000000;

// The timing value of a rate on the device channels that are not
// rate-programmed; each half of the timing payload is one of them.
struct FdTimingRow {
    uint32_t rate;
    uint32_t value;
};
// Looked up by exact rate in SetTimingHalf; there is no interpolation between rows.
const FdTimingRow kFdTimingTable[] = {
    {125000, 0x00043EFF},  {250000, 0x00041BA3},  {500000, 0x00040D43},
    {1000000, 0xF8040522}, {2000000, 0x48000F72}, {5000000, 0x48000522},
};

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

// ------------------------------------------------------------- the rates

CCanFdRates::CCanFdRates(CChannelSkeleton &channel, uint8_t fdByte, const char *dataPhaseFunction)
    : m_Ch(channel), m_FdByte(fdByte), m_DataPhaseFunction(dataPhaseFunction), m_DataPhaseRate(kDataPhaseNotSet),
      m_Option11(0), m_Timing{}
{
    // Until the rates are set both halves time the set-up rate.
    SetTimingHalf(0, channel.m_Traits.defaultRate);
    // Bytes 0 to 3 of the payload time the arbitration, bytes 4 to 7 the data phase.
    SetTimingHalf(4, channel.m_Traits.defaultRate);
}

bool CCanFdRates::IsFdDataLength(uint32_t length)
{
    // CAN FD has no payload sizes between these steps: 12 bytes are valid, 10 are not. The length
    // is counted without the four identifier bytes.
    return length <= 8 || length == 12 || length == 16 || length == 20 || length == 24 || length == 32 ||
           length == 48 || length == 64;
}

uint8_t CCanFdRates::TxStatus(uint32_t txFlags)
{
    // The rate switch counts only within the FD format: CAN_FD_BRS alone gives 0, a classic frame.
    // RxFlags applies the same rule on the way back.
    if (!(txFlags & CAN_FD_FORMAT))
        return 0;
    return (txFlags & CAN_FD_BRS) ? kCanFdFormatStatus | kCanFdBrsStatus : kCanFdFormatStatus;
}

uint32_t CCanFdRates::RxFlags(uint8_t status)
{
    if (!(status & kCanFdFormatStatus))
        return 0;
    return (status & kCanFdBrsStatus) ? CAN_FD_FORMAT | CAN_FD_BRS : CAN_FD_FORMAT;
}

void CCanFdRates::AddRxFlags(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg)
{
    unsigned char status = 0;
    frame.GetErrorStatus(&status);
    const uint32_t flags = RxFlags(status);
    msg.RxStatus |= flags;
    // A frame with the MODE_TX bit is the echo of a sent one, so its format also shows in TxFlags,
    // as the sender set it.
    if (mode & MODE_TX)
        msg.TxFlags |= flags;
}

bool CCanFdRates::DropWhenBlocked(const char *function) const
{
    // True tells the caller to discard the frame; the refusal is logged here.
    if (!IsBlocked())
        return false;
    RefuseBlocked(function);
    return true;
}

bool CCanFdRates::SetTimingHalf(uint32_t offset, uint32_t rate)
{
    for (const FdTimingRow &row : kFdTimingTable) {
        if (row.rate == rate) {
            // Stored big-endian whatever the host: 500000 at offset 4 puts 00 04 0D 43 into bytes
            // 4 to 7. A rate without a row leaves the half as it was and answers false.
            plat::PutBE32(&m_Timing[offset], row.value);
            return true;
        }
    }
    return false;
}

bool CCanFdRates::SendTimingPayload()
{
    return m_Ch.DeviceIoctl(CChannelSkeleton::IOCTL_BIT_TIMING, m_Timing, sizeof m_Timing);
}

bool CCanFdRates::SendDataPhaseRecord(uint32_t rate)
{
    uint8_t record[8];
    plat::PutLE32(&record[0], rate);
    // The record carries the sample point in tenths of a percent, so 80 is sent as 800. Both
    // fields are little-endian, unlike the timing payload.
    plat::PutLE32(&record[4], static_cast<uint32_t>(m_Ch.m_SamplePoint) * 10);
    return m_Ch.DeviceIoctl(CCanFdChannel::IOCTL_DATA_PHASE_RECORD, record, sizeof record);
}

void CCanFdRates::ProgramTiming()
{
    // Kind 1 takes the rates themselves, so a rate missing from kFdTimingTable, such as 4000000,
    // can still be programmed there.
    if (m_Ch.ChannelKind() == 1) {
        m_Ch.SendRateRecord(m_Ch.m_DataRate, m_Ch.m_SamplePoint);
        SendDataPhaseRecord(m_DataPhaseRate.load());
        uint8_t jump = m_Ch.m_Traits.kind1JumpWidthByte, fd = m_FdByte;
        m_Ch.DeviceIoctl(CChannelSkeleton::IOCTL_JUMP_WIDTH, &jump, 1);
        m_Ch.DeviceIoctl(CCanFdChannel::IOCTL_FD_BYTE, &fd, 1);
        return;
    }
    SetTimingHalf(0, m_Ch.m_DataRate);
    // While the channel is blocked a failed lookup is expected and not logged.
    if (!SetTimingHalf(4, m_DataPhaseRate.load()) && !IsBlocked())
        J2534Log(m_Ch.m_Traits.source, "ProgramTiming()", 1, "No timing value for the data-phase rate %u",
                 unsigned(m_DataPhaseRate.load()));
    SendTimingPayload();
}

int32_t CCanFdRates::RefuseBlocked(const char *function) const
{
    J2534Log(m_Ch.m_Traits.source, function, 1, "Returned 0x%02X", unsigned(J2534_ERR_PIN_INVALID));
    return J2534_ERR_PIN_INVALID;
}

// Sets the arbitration rate. Since it may not exceed the data-phase rate, and FD_CAN_DataRate
// refuses the reverse, the order of two changes matters: going from 500000/500000 to
// 1000000/2000000, the data phase has to be raised first. Going down, the arbitration rate is
// lowered first.
int32_t CCanFdRates::DataRate(uint32_t rate)
{
    const char *source = m_Ch.m_Traits.source, *fn = "DataRate()";
    if (rate < kMinFdRate || rate > kMaxFdRate) {
        J2534Log(source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    // The data phase is never slower than the arbitration.
    if ((!IsBlocked() && m_DataPhaseRate.load() < rate) || !m_Ch.IsAcceptedRate(rate)) {
        J2534Log(source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
        return J2534_ERR_NOT_SUPPORTED;
    }
    if (m_Ch.ChannelKind() == 1) {
        m_Ch.SendRateRecord(rate, m_Ch.m_SamplePoint);
    } else {
        SetTimingHalf(0, rate);
        SendTimingPayload();
    }
    // Follows the new timing, in both branches.
    m_Ch.DeviceIoctl(CChannelSkeleton::IOCTL_REINIT, nullptr, 0);
    m_Ch.m_DataRate = rate;
    return J2534_STATUS_NOERROR;
}

int32_t CCanFdRates::FD_CAN_DataRate(uint32_t rate)
{
    const char *source = m_Ch.m_Traits.source, *fn = m_DataPhaseFunction;
    if (rate < kMinFdRate || rate > kMaxFdRate) {
        J2534Log(source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    // Tested before the list, so the error code depends on the arbitration rate. With that at
    // 500000, 250000 answers J2534_ERR_NOT_SUPPORTED, 3000000 answers
    // J2534_ERR_INVALID_IOCTL_VALUE and 2000000 is taken.
    if (rate < m_Ch.m_DataRate) {
        J2534Log(source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
        return J2534_ERR_NOT_SUPPORTED;
    }
    if (!IsIn(rate, kDataPhaseRates, sizeof(kDataPhaseRates) / sizeof(kDataPhaseRates[0]))) {
        J2534Log(source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    if (m_Ch.ChannelKind() == 1) {
        SendDataPhaseRecord(rate);
    } else {
        // A register-programmed channel has timing values for the rates of
        // the table only (4 Mbit/s has none): it cannot run another rate.
        if (!SetTimingHalf(4, rate) && m_Ch.DeviceChannel()) {
            J2534Log(source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
            return J2534_ERR_NOT_SUPPORTED;
        }
        // Without a device channel a rate with no timing value gets this far and is kept;
        // ProgramTiming looks it up again and logs it if it is still missing.
        SendTimingPayload();
    }
    m_Ch.DeviceIoctl(CChannelSkeleton::IOCTL_REINIT, nullptr, 0);
    // Stored last, so a refused rate leaves the former one in force.
    m_DataPhaseRate = rate;
    return J2534_STATUS_NOERROR;
}

int32_t CCanFdRates::SetFdCanOption11(uint32_t value)
{
    if (value != 0 && value != 3)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    // The device takes 0 or 1, the caller 0 or 3. The caller's number is the one kept, so reading
    // the option back gives what was set.
    uint8_t byte = value == 3 ? 1 : 0;
    const bool sent = m_Ch.DeviceIoctl(CChannelSkeleton::IOCTL_CAN_OPTION_11, &byte, 1);
    m_Option11 = value;  // kept whatever the device says
    return sent ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

bool CCanFdRates::GetConfigParam(uint32_t parameter, uint32_t &value, int32_t &result) const
{
    // The return value says whether the parameter is one of these two; the J2534 answer goes into
    // result. While blocked, value is left alone.
    switch (parameter) {
    case FD_CAN_DATA_RATE:
        if (IsBlocked()) {
            result = J2534_ERR_PIN_INVALID;
        } else {
            value = m_DataPhaseRate.load();
            result = J2534_STATUS_NOERROR;
        }
        return true;
    case FD_CAN_OPTION_11:
        value = m_Option11;
        result = J2534_STATUS_NOERROR;
        return true;
    default:
        return false;
    }
}

// ------------------------------------------------------------ the family

CCanFdChannel::CCanFdChannel(const ChannelTraits &traits, uint8_t fdByte, uint32_t deviceChannel,
                             uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity)
    : CChannelSkeleton(traits, deviceChannel, protocolId, txCapacity, rxCapacity),
      m_Rates(*this, fdByte, "FD_CAN_DataRate()")
{
}

// ---------------------------------------------------------- configuration

int32_t CCanFdChannel::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    int32_t result = J2534_STATUS_NOERROR;
    // The FD parameters are answered here first; what m_Rates does not know goes on below.
    if (m_Rates.GetConfigParam(parameter, value, result))
        return result;
    switch (parameter) {
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH:
        // Timing values of their own only where the rate record carries them.
        if (ChannelKind() != 1)
            return J2534_ERR_NOT_SUPPORTED;
        return CChannelSkeleton::GetConfigParam(parameter, value);
    default:
        return CChannelSkeleton::GetConfigParam(parameter, value);
    }
}

int32_t CCanFdChannel::SetConfigParam(uint32_t parameter, uint32_t value)
{
    // With pin switching the order is FD_CAN_DATA_RATE, then J1962_PINS, and only then DATA_RATE
    // or FD_CAN_OPTION_11, which are refused while the pins are pending.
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
    // While the pins are still pending the call goes on to the skeleton, which decides the answer;
    // here only the missing rate is refused.
    if (IsBlocked() && !PinsPending())
        return m_Rates.RefuseBlocked("vWriteMsgs()");
    return CChannelSkeleton::vWriteMsgs(pMsg, pNumMsgs, Timeout);
}

int32_t CCanFdChannel::vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval)
{
    if (IsBlocked() && !PinsPending())
        return m_Rates.RefuseBlocked("vStartPeriodicMsg()");
    return CChannelSkeleton::vStartPeriodicMsg(pMsg, pMsgID, TimeInterval);
}

int32_t CCanFdChannel::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t size = pMsg[i].DataSize;
        const bool fd = (pMsg[i].TxFlags & CAN_FD_FORMAT) != 0;
        // The first test keeps size - 4 from wrapping. A classic message has at most 4 + 8 = 12
        // bytes; an FD one may have 68 (4 + 64), but not 14, as 10 is no FD length.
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
    // Set after the skeleton has filled the frame, so the FD bits are not overwritten. On a sent
    // frame the error-status field carries format and rate switch.
    frame.SetErrorStatus(CCanFdRates::TxStatus(msg.TxFlags));
}

// ---------------------------------------------------------------- receiving

bool CCanFdChannel::CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg)
{
    // Adds flags only and rejects nothing, hence the fixed true.
    CCanFdRates::AddRxFlags(frame, mode, msg);
    return true;
}

void CCanFdChannel::ReceiveData(qvDataFrame &frame)
{
    // Checked on each frame, as a frame can arrive while the channel is blocked; it is then logged
    // and dropped before the skeleton sees it.
    if (!m_Rates.DropWhenBlocked(m_Traits.rxData))
        CChannelSkeleton::ReceiveData(frame);
}

void CCanFdChannel::ReceiveEvent(qvEventFrame &frame)
{
    if (!m_Rates.DropWhenBlocked(m_Traits.rxEvent))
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
    // Run at this level so that virtual calls during the clean-up still reach the overrides of
    // CCAN_FD.
    CleanupLogged();
}

bool CCAN_FD::AcceptRxMessage(const PASSTHRU_MSG &, bool echo, uint32_t dataLength)
{
    // Classic frames pass too, since 0 to 8 are among the accepted lengths. A length such as 10 is
    // logged, with separate texts for echoes and received frames, and refused.
    if (IsFdDataLength(dataLength))
        return true;
    J2534Log(kCanFdTraits.source, kCanFdTraits.rxData, 1,
             echo ? "Invalid FD CAN Loopback Message data size %d" : "Invalid FD CAN data size %d", int(dataLength));
    return false;
}
