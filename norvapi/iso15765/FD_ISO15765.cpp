/*
 * Runs an ISO 15765 channel on CAN FD by putting a rate and blocking layer, m_Rates, in front of
 * the ISO 15765 base class. Writes, periodic messages and received frames are checked against it
 * first and reach the base class while the channel is not blocked. On the way out the transmit
 * flags of a message become the frame's error status, and on the way in the frame adds its FD
 * flags to the message. Configuration goes to m_Rates, to the FD data length kept here, or down to
 * the base class.
 */
#include "FD_ISO15765.h"

#include "J2534Log.h"

namespace {

const char *const kSource = "FD_ISO15765";

} // namespace

const ChannelTraits kFdIso15765ChannelTraits = {
    kSource, "CFDISO15765()", "~CFDISO15765()", "FDISO15765RxData()", "FDISO15765RxEvent()",
    FDISO15765RxData, FDISO15765RxEvent,
    2000000,                         // defaultRate
    0.0f,                            // samplePoint
    0.0f,                            // jumpWidth
    true,                            // kind1SamplePointZero
    1,                               // kind1JumpWidthByte
    1,                               // setupByte
    125000, 15000000,                // minRate, maxRate
    kCanFdNominalRates, 4,
    CCanBitTiming::SEARCH_REGULAR,   // (timed from the FD table)
    CAN,                             // periodicKind: single frames without FD error status
    false,                           // logChannelAtSetUp
    true,                            // logWriteToChannel
    true,                            // logWriteSuccess
    true,                            // logUnknownGetConfig
    false,                           // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

// The last value seeds m_FlowControlFrameLength, so a new channel reads back 64 as its FD transmit
// data length until FdTxDataLength changes it.
const Iso15765Traits kFdIso15765Traits = {kFdIso15765ChannelTraits, CMD_USDT_ACTIVATE_FD,
                                          CFDISO15765::kDefaultTxDataLength};

void FDISO15765RxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kFdIso15765ChannelTraits); }

void FDISO15765RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kFdIso15765ChannelTraits); }

// Takes the base constructor that does no set-up. SetUpUsdt runs in this body because it calls
// ProgramTiming, which uses m_Rates: during the base constructor that member does not exist yet
// and the override would not be reached.
CFDISO15765::CFDISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                         uint32_t rxCapacity, bool &ok)
    : CISO15765(kFdIso15765Traits, deviceChannel, protocolId, txCapacity, rxCapacity),
      m_Rates(*this, 1, "FD_ISO15765_DataRate()")
{
    ok = SetUpUsdt(flags);
}

CFDISO15765::~CFDISO15765() = default;

// ------------------------------------------------------------------ writing

int32_t CFDISO15765::vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    // Asked before the arguments are looked at, so a blocked channel gives the same refusal
    // whatever the message holds.
    if (IsBlocked())
        return m_Rates.RefuseBlocked("vWriteMsgs()");
    return CISO15765::vWriteMsgs(pMsg, pNumMsgs, Timeout);
}

int32_t CFDISO15765::vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval)
{
    if (IsBlocked())
        return m_Rates.RefuseBlocked("vStartPeriodicMsg()");
    return CISO15765::vStartPeriodicMsg(pMsg, pMsgID, TimeInterval);
}

void CFDISO15765::MessageLimits(const PASSTHRU_MSG &msg, uint32_t &min, uint32_t &max) const
{
    if (!(msg.TxFlags & CAN_FD_FORMAT)) {
        CISO15765::MessageLimits(msg, min, max);
        return;
    }
    // The extension byte takes one of the data bytes, and a message with
    // one has it beside its identifier at least.
    const bool extended = (msg.TxFlags & ISO15765_ADDR_TYPE) != 0;
    // With the extension byte the range is 5 to 4123 bytes, without it 4 to 4124. The base class
    // does the opposite for classic messages: there the extension byte raises the maximum by one.
    min = extended ? 5 : 4;
    max = extended ? kMaxFdMessageSize - 1 : kMaxFdMessageSize;
}

void CFDISO15765::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame)
{
    // The base class lays out identifier, data and extension byte; the FD status is then set on
    // the finished frame, for raw and whole messages alike.
    CISO15765::BuildTxFrame(msg, headerLength, frame);
    frame.SetErrorStatus(CCanFdRates::TxStatus(msg.TxFlags));
}

// ---------------------------------------------------------------- receiving

bool CFDISO15765::CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg)
{
    // Returning true keeps the message; false would make the base ReceiveData drop it before the
    // filters.
    CCanFdRates::AddRxFlags(frame, mode, msg);
    return true;
}

void CFDISO15765::ReceiveData(qvDataFrame &frame)
{
    if (!m_Rates.DropWhenBlocked(m_Traits.rxData))
        CISO15765::ReceiveData(frame);
}

void CFDISO15765::ReceiveEvent(qvEventFrame &frame)
{
    if (!m_Rates.DropWhenBlocked(m_Traits.rxEvent))
        CISO15765::ReceiveEvent(frame);
}

// ------------------------------------------------------------ configuration

void CFDISO15765::AfterLoopbackChange() { SendFlowControlParams(); }

int32_t CFDISO15765::FdTxDataLength(uint32_t length)
{
    // 8 is accepted by itself, and anything shorter is refused before the FD length table is
    // asked. 12 passes if the table lists it, 7 does not.
    const bool listed = length == 8 || (length > 8 && CCanFdRates::IsFdDataLength(length));
    if (!listed || !IsDirect())
        return J2534_ERR_NOT_SUPPORTED;
    m_Direct.SendValue(CMD_USDT_SET_FD_TX_LENGTH, static_cast<uint8_t>(length));
    // Kept because SendFlowControlParams sends this length again after a new registration; without
    // it the service would be given the old length.
    m_FlowControlFrameLength = static_cast<uint8_t>(length);
    return J2534_STATUS_NOERROR;
}

int32_t CFDISO15765::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    int32_t result = J2534_STATUS_NOERROR;
    // A true answer means m_Rates has handled the parameter and result holds its status, so the
    // switch sees what it left over.
    if (m_Rates.GetConfigParam(parameter, value, result))
        return result;
    switch (parameter) {
    case FD_ISO15765_TX_DATA_LENGTH:
        value = m_FlowControlFrameLength;
        return J2534_STATUS_NOERROR;
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH:
        if (!IsDirect())
            return J2534_ERR_NOT_SUPPORTED;
        // Both read as zero, like the sample point and jump width in the traits, and
        // SetConfigParam refuses to change them.
        value = 0;
        return J2534_STATUS_NOERROR;
    default:
        return CISO15765::GetConfigParam(parameter, value);
    }
}

int32_t CFDISO15765::SetConfigParam(uint32_t parameter, uint32_t value)
{
    switch (parameter) {
    case DATA_RATE: return m_Rates.DataRate(value);
    case BIT_SAMPLE_POINT:
    case SYNC_JUMP_WIDTH: return J2534_ERR_NOT_SUPPORTED;
    case FD_CAN_DATA_RATE: return m_Rates.FD_CAN_DataRate(value);
    case FD_ISO15765_TX_DATA_LENGTH: return FdTxDataLength(value);
    case FD_CAN_OPTION_11: return m_Rates.SetFdCanOption11(value);
    default: return CISO15765::SetConfigParam(parameter, value);
    }
}
