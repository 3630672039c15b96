/*
 * Carries whole ISO 15765 messages between the caller and the device's USDT service. Padding,
 * loopback, extended addresses and flow-control pairs belong to a registration that is withdrawn,
 * changed and made again under m_Direct's lock; rate-programmed channels build it through
 * m_Direct, others through m_USDT. CheckWriteMsgs vets outgoing messages, SendTxFrame fits the
 * registration to them, and m_InFlight follows them until OnDeviceEvent reports their end.
 * Received frames go from ReceiveData through PassesFilters to the receive queue. With the mixed
 * format, raw frames of the CAN twin share these paths under CAN rules.
 */
#include "ISO15765.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "DeviceStore.h"
#include "J2534Log.h"
#include "PeriodicMsg.h"
#include "ProtocolIds.h"
#include "platform/byteorder.h"

namespace {

const uint32_t kIsoRates[] = {83333, 125000, 250000, 500000, 1000000};
// A single frame carries at most 7 data bytes after its PCI byte (6 after
// an extension byte): DataSize 11 either way.
const uint32_t kMaxSingleFrameSize = 11;
const uint32_t kMaxRawCanSize = 12;
const unsigned kBlockSlots = CUsdtDirect::kBlockCount;

// USDT event kinds that become indications, and the RxStatus each adds.
struct Indication {
    // Compared with byte 0 of a USDT event.
    uint8_t kind;
    uint32_t rxStatus;
};
// USDT event kinds that end a transfer the channel handed over.
const uint8_t kTransferDone = 1, kTransferFailed = 5;
// A kind missing here leaves the status at zero in OnDeviceEvent, which then hands the event back
// as an ordinary one. Kind 1 has two effects: it closes a followed transfer and gives the caller a
// TX_DONE indication. Kind 5 closes the transfer but makes no indication.
const Indication kIndications[] = {
    {1, TX_MSG_TYPE | TX_DONE},
    {3, 0x80000000u},
    {4, START_OF_MESSAGE},
};

} // namespace

const ChannelTraits kIso15765ChannelTraits = {
    "ISO15765", "CISO15765()", "~CISO15765()", "ISO15765RxData()", "ISO15765RxEvent()",
    ISO15765RxData, ISO15765RxEvent,
    500000,                          // defaultRate
    80.0f,                           // samplePoint
    15.0f,                           // jumpWidth
    true,                            // kind1SamplePointZero
    1,                               // kind1JumpWidthByte
    1,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kIsoRates, sizeof(kIsoRates) / sizeof(kIsoRates[0]),
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind: single frames go out as raw CAN
    false,                           // logChannelAtSetUp
    true,                            // logWriteToChannel
    true,                            // logWriteSuccess
    true,                            // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

const Iso15765Traits kIso15765Traits = {kIso15765ChannelTraits, CMD_USDT_ACTIVATE, 8};

void ISO15765RxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kIso15765ChannelTraits); }

void ISO15765RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kIso15765ChannelTraits); }

// ------------------------------------------------------------------ set-up

CISO15765::CISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                     uint32_t rxCapacity, bool &ok)
    : CISO15765(kIso15765Traits, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}

// Runs the whole set-up while the object is still a CISO15765, so virtual calls made by SetUpUsdt
// do not reach overrides in a derived class. A class that needs its own overrides during set-up
// takes the constructor without flags and calls SetUpUsdt from its own body.
CISO15765::CISO15765(const Iso15765Traits &traits, uint32_t deviceChannel, uint32_t flags, uint32_t protocolId,
                     uint32_t txCapacity, uint32_t rxCapacity, bool &ok)
    : CISO15765(traits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // With pin switching the device channel is not known yet: SetUpDeferred reports through ok,
    // and the registration is left to SetUpPinnedDeviceChecked.
    if (traits.pinSwitching)
        SetUpDeferred(flags, *traits.pinSwitching, ok);
    else
        ok = SetUpUsdt(flags);
}

// Initialises members and touches no device. 0xFFFF in m_BsTx and m_STminTx is the one value above
// a byte that their parameters accept, and it stands for no value set by the caller.
CISO15765::CISO15765(const Iso15765Traits &traits, uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity,
                     uint32_t rxCapacity)
    : CChannelSkeleton(traits.channel, deviceChannel, protocolId, txCapacity, rxCapacity), m_Iso(traits),
      m_Direct(traits.activateCommand), m_PaddingState(0), m_BlockSize(0), m_BsTx(0xFFFF), m_STmin(0),
      m_STminTx(0xFFFF), m_WftMax(0), m_MixedFormat(0), m_Param8060(0),
      m_FlowControlFrameLength(traits.flowControlFrameLength), m_PeriodicFrame(), m_TxPayload()
{
}

// Ties the registration objects to the device channel and sets loopback and identifier size, so it
// has to run before the first UsdtSetActive. It registers nothing itself. m_Direct is bound on
// both kinds of channel because SendTxFrame sends through its node in either case.
bool CISO15765::BindUsdt(const char *fn)
{
    qvChannel *hw = DeviceChannel();
    const bool loopback = m_Iso.hostLoopback;
    if (hw)
        hw->EnableLoopback(loopback);
    m_Direct.Reset();
    // Support for both widths wins over the 29-bit flag: 2 means both, 1 means 29-bit identifiers
    // alone, 0 means 11-bit ones alone.
    const uint8_t idSize = CANHeaderSupport ? 2 : (m_29BitFlag ? 1 : 0);
    // Whole messages go to the service node of the device channel either way.
    m_Direct.Bind(theDeviceStore.m_pSession, static_cast<unsigned char>(m_DeviceChannel));
    if (IsDirect()) {
        m_Direct.EnableLoopback(loopback);
        m_Direct.SetIdSize(idSize);
        return true;
    }
    // A register-programmed channel: the client library's USDT node builds
    // the registration.
    m_USDT.EnableLoopback(loopback);
    m_USDT.SetIdSize(idSize);
    // A missing device channel is a failure here, since the client library's node needs one as its
    // data link. The rate-programmed branch above returns without that demand.
    if (!hw || !m_USDT.SetDataLink(*hw)) {
        LogUsdtFailure(fn, "m_USDT.SetDataLink()");
        return false;
    }
    m_USDT.ReportAllEvents(true);
    UsdtClearBlocks();
    return true;
}

// The device half of the set-up for a pin-switched channel, in the same order as SetUpUsdt: bind,
// register, timing, set-up byte, loopback, start. It creates no default filter, transmit event or
// callbacks.
bool CISO15765::SetUpPinnedDeviceChecked()
{
    const char *fn = m_Traits.constructor;
    if (!BindUsdt(fn))
        return false;
    if (!UsdtSetActive(true)) {
        // Without its registration a rate-programmed channel is not set up;
        // the client library's node is retried by the next registration.
        if (IsDirect()) {
            J2534Log(m_Traits.source, fn, 1, "SetActive(true) failed. Err Code %u - %s", 7u,
                     "no response from USDT server");
            return false;
        }
        if (m_Iso.nodeRegistrationRequired) {
            unsigned int code = 0;
            char text[qvHalcyraLibObject::TEXT_SIZE] = {};
            m_USDT.GetLastOpStatus(&code, text, sizeof text);
            J2534Log(m_Traits.source, fn, 1, "m_USDT.SetActive(true) failed. Err Code %u - %s", 7u, text);
            return false;
        }
        LogUsdtFailure(fn, "m_USDT.SetActive(true)");
    }
    ProgramTiming();
    SendSetupByte();
    IsoLoopback(0);
    SetLoopbackByte(0);
    // Nothing passes the device channel but the USDT service's traffic.
    if (qvChannel *hw = DeviceChannel())
        hw->SetFilterMode(FILTER_MODE_BLOCK_ALL);
    // Comes last, when timing, set-up byte, loopback and the blocking filter mode are already in
    // place.
    StartDevice();
    return true;
}

// Performs the complete set-up for a channel whose device channel is known from the start. A false
// return throws nothing: the object exists with ok false, and its destructor still runs the
// cleanup for the steps already taken.
bool CISO15765::SetUpUsdt(uint32_t flags)
{
    const char *fn = m_Traits.constructor;
    SetUpMembers(flags);
    if (!BindUsdt(fn))
        return false;
    if (!UsdtSetActive(true)) {
        const char *what = m_Iso.nodeRegistrationRequired && !IsDirect() ? "m_USDT.SetActive(true)" : "SetActive(true)";
        J2534Log(m_Traits.source, fn, 1, "%s failed. Err Code %u - %s", what, 7u, "no response from USDT server");
        return false;
    }
    ProgramTiming();
    SendSetupByte();
    IsoLoopback(0);
    SetLoopbackByte(0);
    if (!m_pCCircBuffer) {
        J2534Log(m_Traits.source, fn, 1, "m_pCCircBuffer = NULL");
        return false;
    }
    LoadDefaultFilter();
    CreateTxDoneEvent();
    if (RegisterCallbacks() != J2534_STATUS_NOERROR)
        return false;
    // The registration just made has no padding. PrepareRegistration compares each message's
    // padding flag with this value to decide whether to register again.
    m_PaddingState = 0;
    StartDevice();
    J2534Log(m_Traits.source, fn, 2, "End");
    return true;
}

// The cleanup is started here and not left to the base destructor, because by then this class's
// overrides, such as OnCleanupStart and OnWriterStopped, could no longer be reached by a virtual
// call.
CISO15765::~CISO15765()
{
    CleanupLogged();
}

void CISO15765::OnCleanupStart()
{
    // The writer has stopped (Cleanup's first step): the registration is free.
    std::lock_guard<std::recursive_mutex> lk(m_Direct.Lock());
    if (IsDirect()) {
        m_Direct.ClearBlocks();
        m_Direct.EnableLoopback(false);
    } else if (!m_USDT.EnableLoopback(false)) {
        LogUsdtFailure("Cleanup()", "m_USDT.EnableLoopback(false)");
    }
}

// Withdraws the registration. A failure is logged and goes no further, so the rest of the cleanup
// is not held up by it.
void CISO15765::OnWriterStopped()
{
    if (!UsdtSetActive(false))
        LogUsdtFailure("Cleanup()", IsDirect() ? "SetActive(false)" : "m_USDT.SetActive(false)");
}

// Has to be called directly after the step that failed: code and text come from the last-operation
// status of whichever form is in use, and another operation in between could replace them.
void CISO15765::LogUsdtFailure(const char *function, const char *what)
{
    unsigned int code = 0;
    char text[qvHalcyraLibObject::TEXT_SIZE] = {};
    if (IsDirect())
        m_Direct.GetLastOpStatus(&code, text, sizeof text);
    else
        m_USDT.GetLastOpStatus(&code, text, sizeof text);
    J2534Log(m_Traits.source, function, 1, "%s failed. Err Code %u - %s", what, code, text);
}

// ---- the registration in the form of the channel kind: the commands the
// class builds itself on a rate-programmed channel, the client library's
// USDT node on any other.

bool CISO15765::UsdtSetActive(bool on) { return IsDirect() ? m_Direct.SetActive(on) : m_USDT.SetActive(on); }

// Changes the option for the next registration. PrepareRegistration therefore withdraws the
// registration before this call and makes it again afterwards.
void CISO15765::UsdtSetPad(bool on)
{
    if (IsDirect()) {
        m_Direct.SetPad(on);
        if (m_Iso.logPadOptions)
            J2534Log(m_Traits.source, "SetPad()", 2, "m_cmdTxOptions = 0x%02X", unsigned(m_Direct.TxOptions()));
    } else {
        m_USDT.SetPad(on ? 1 : 0);
    }
}

void CISO15765::UsdtEnableLoopback(bool on)
{
    if (IsDirect())
        m_Direct.EnableLoopback(on);
    else
        m_USDT.EnableLoopback(on);
}

// Fills a slot when both messages are given and empties it when either is null. Like the other
// setters it is called between a withdrawal and a new registration, with the registration lock
// held.
bool CISO15765::UsdtSetIdBlock(unsigned slot, const PASSTHRU_MSG *flowControl, const PASSTHRU_MSG *pattern)
{
    const bool fill = flowControl && pattern;
    if (IsDirect()) {
        if (!fill)
            return m_Direct.SetIdBlock(slot, 0, 0, 0, 0, 0, 0);
        // This form also takes Data[4] of both messages, whether or not they use an extension
        // byte, which is why vStartMsgFilter copies five data bytes.
        return m_Direct.SetIdBlock(slot, 1, RegisteredIdentifier(*flowControl), RegisteredIdentifier(*pattern),
                                   flowControl->Data[4], pattern->Data[4], flowControl->TxFlags);
    }
    bool ok;
    if (!fill)
        ok = m_USDT.SetIdBlock(static_cast<unsigned char>(slot), 0, 0, 0);
    else if (m_Iso.nodeBlocksPlainIds)
        ok = m_USDT.SetIdBlock(static_cast<unsigned char>(slot), 1, CanIdentifier(*flowControl),
                               CanIdentifier(*pattern));
    else
        ok = m_USDT.SetIdBlock(static_cast<unsigned char>(slot), 1, RegisteredIdentifier(*flowControl),
                               RegisteredIdentifier(*pattern));
    // Counts on a change of state alone, so the count equals the number of filled slots. Filling
    // slot 3 twice gives 1, and emptying it twice gives 0. NodeRegistrationFits relies on this
    // count for the size of the registration.
    if (ok && slot < kBlockSlots && m_NodeSlots[slot] != fill) {
        m_NodeSlots[slot] = fill;
        if (fill)
            ++m_NodeBlockCount;
        else
            --m_NodeBlockCount;
    }
    return ok;
}

// Empties the slots of the form in use. On the client library's node the count and the slot flags
// are reset with them, as they would otherwise describe pairs that are gone.
void CISO15765::UsdtClearBlocks()
{
    if (IsDirect()) {
        m_Direct.ClearBlocks();
        return;
    }
    // Slots already empty answer a status that does not matter here.
    for (unsigned slot = 0; slot < kBlockSlots; ++slot) {
        m_USDT.SetIdBlock(static_cast<unsigned char>(slot), 0, 0, 0);
        m_NodeSlots[slot] = false;
    }
    m_NodeBlockCount = 0;
}

bool CISO15765::UsdtIsRegistered() { return IsDirect() ? m_Direct.IsRegistered() : m_USDT.IsActive(); }

// Tells whether a registration of this size can be sent. With 10 identifiers and 2 blocks it takes
// 4 + 40 + 32 = 76 bytes. A 256th identifier is refused whatever the size, because the count byte
// cannot hold it.
bool CISO15765::NodeRegistrationFits(size_t extAddrIds, size_t blocks)
{
    // Flags, two option bytes and the count, 4 bytes per identifier and 16
    // per block; the count is one byte.
    return extAddrIds <= 0xFF && 4 + 4 * extAddrIds + 16 * blocks <= QV_USDT_REGISTRATION_MAX;
}

// ----------------------------------------------------------- USDT service

void CISO15765::SendFlowControlParams()
{
    // Does nothing on other channels, whose setters accept no value but the default. The casts to
    // a byte lose nothing, since BlockSize, STmin and Param8060 refuse values above 0xFF before
    // they store them.
    if (IsDirect())
        m_Direct.SendFlowControlParams(static_cast<uint8_t>(m_BlockSize), static_cast<uint8_t>(m_STmin),
                                       m_FlowControlFrameLength, static_cast<uint8_t>(m_Param8060));
}

// Chooses how the service gets its parameters back once a pair is registered. ResendParams
// includes STMIN_TX, which the combined command lacks; the combined command carries the frame
// length and parameter 8060 instead.
void CISO15765::AfterRegistration()
{
    if (m_Iso.resendParamsAfterRegistration)
        ResendParams();
    else
        SendFlowControlParams();
}

// The same choice after a pair was taken out, with a trait of its own, so a class may treat the
// two cases differently.
void CISO15765::AfterRemoval()
{
    if (m_Iso.resendParamsAfterRemoval)
        ResendParams();
    else
        SendFlowControlParams();
}

// Sends the stored values through their own setters. They have passed the range checks before, and
// on a channel that is not rate-programmed they are still the defaults, which the setters accept
// without sending.
void CISO15765::ResendParams()
{
    BlockSize(m_BlockSize);
    STmin(m_STmin);
    STminTx(m_STminTx);
}

// Swaps one slot in a withdraw, change and register cycle. Null messages empty the slot, which is
// how the filter removals use it.
void CISO15765::ReRegister(unsigned slot, const PASSTHRU_MSG *flowControl, const PASSTHRU_MSG *pattern)
{
    // Results unchecked: a registration that did not come back is made
    // again before the next message goes out.
    std::unique_lock<std::recursive_mutex> lk = BeginRegistrationChange();
    UsdtSetActive(false);
    UsdtSetIdBlock(slot, flowControl, pattern);
    UsdtSetActive(true);
}

// Adds a pair as one transaction: withdraw, fill the slot, register. If a step fails, the slot is
// emptied where it had been filled and the former registration is tried again, so the pairs
// already in use keep working. The caller deletes the host filter when this returns false.
bool CISO15765::RegisterPair(const char *fn, unsigned slot, const PASSTHRU_MSG &flowControl,
                             const PASSTHRU_MSG &pattern)
{
    std::unique_lock<std::recursive_mutex> lk = BeginRegistrationChange();
    // The client library's node of these classes goes on past a refused
    // withdrawal: its registration below tells whether the pair is in.
    const bool node = m_Iso.lenientRegistration && !IsDirect();
    // Registers again only if nothing is registered, because a refused withdrawal can leave the
    // old registration standing.
    auto restore = [&]() {
        if (!UsdtIsRegistered() && !UsdtSetActive(true))
            LogUsdtFailure(fn, node ? "m_USDT.SetActive(true)" : "SetActive(true)");
    };
    if (!UsdtSetActive(false)) {
        LogUsdtFailure(fn, node ? "m_USDT.SetActive(false)" : "SetActive(false)");
        if (!node) {
            restore();
            return false;
        }
    }
    if (!UsdtSetIdBlock(slot, &flowControl, &pattern)) {
        LogUsdtFailure(fn, node ? "m_USDT.SetIdBlock()" : "SetIdBlock()");
        restore();
        return false;
    }
    if (UsdtSetActive(true))
        return true;
    LogUsdtFailure(fn, node ? "m_USDT.SetActive(true)" : "SetActive(true)");
    // The new pair has to leave the slot before the retry; otherwise restore would repeat the
    // registration that was just refused.
    UsdtSetIdBlock(slot, nullptr, nullptr);
    restore();
    return false;
}

// Takes the lock that SendTxFrame holds from its registration check to the send, so no message can
// go out while the registration is withdrawn. The returned object owns the lock and releases it
// when it is destroyed or unlocked.
std::unique_lock<std::recursive_mutex> CISO15765::BeginRegistrationChange()
{
    return std::unique_lock<std::recursive_mutex>(m_Direct.Lock());
}

// Records a message as under way, by number, identifier and width, before it is handed to the
// service. Numbers belong to the host, while the device's indications name the identifier, so both
// are needed to bring the two together.
void CISO15765::TrackTransfer(uint64_t number, const PASSTHRU_MSG &msg, const qvDataFrame &frame)
{
    // The identifier as the frame carries it: the service names it so in
    // its indications.
    unsigned char headerLength = 0;
    frame.GetHeaderLength(&headerLength);
    const bool is29 = headerLength == 4;
    // An 11-bit identifier sits in the last two of the four identifier bytes: 00 00 07 E0 gives
    // 0x7E0. For 29 bits the mask removes the three bits above the identifier.
    const uint32_t id = is29 ? plat::GetBE32(msg.Data) & 0x1FFFFFFFu : plat::GetBE16(msg.Data + 2);
    std::lock_guard<std::mutex> lk(m_InFlightLock);
    // A full list gives up its oldest entry and reports it as failed. This bounds the list even if
    // indications are lost, and the owner of that transfer still learns of an end.
    if (m_InFlight.size() >= kTransfersFollowed) {
        TransferEnded(m_InFlight.front().number, false);
        m_InFlight.pop_front();
    }
    m_InFlight.push_back({number, id, is29});
}

// Removes the entry without reporting an end; SendTxFrame does that itself. An entry that is
// already gone is no error.
void CISO15765::UntrackTransfer(uint64_t number)
{
    std::lock_guard<std::mutex> lk(m_InFlightLock);
    for (auto it = m_InFlight.begin(); it != m_InFlight.end(); ++it)
        if (it->number == number) {
            m_InFlight.erase(it);
            break;
        }
}

// An indication carries no transfer number, so identifier and width together select the entry, and
// the earliest open one is taken. Both must match: 0x7E0 as an 11-bit identifier is not the same
// transfer as 0x7E0 in 29 bits.
void CISO15765::OnTransferIndication(uint32_t id, bool is29, bool ok)
{
    std::lock_guard<std::mutex> lk(m_InFlightLock);
    auto same = [&](const InFlight &t) { return t.id == id && t.is29 == is29; };
    auto it = std::find_if(m_InFlight.begin(), m_InFlight.end(), same);
    if (it == m_InFlight.end())
        return;  // a received message's failure
    // The service sends the messages of one identifier in the order it
    // takes them (others go beside them): one of this identifier handed
    // over before this one and still open was lost.
    const uint64_t number = it->number;
    for (auto lost = m_InFlight.begin(); lost != m_InFlight.end();) {
        if (!same(*lost) || lost->number > number) {
            ++lost;
            continue;
        }
        TransferEnded(lost->number, lost->number == number && ok);
        lost = m_InFlight.erase(lost);
    }
}

// ------------------------------------------------------------------ writing

bool CISO15765::IsFlowControlRequired(const PASSTHRU_MSG *pMsg, uint32_t count) const
{
    // One message that fits a single frame makes the answer false for the whole batch: sizes 4 to
    // 11, or 5 to 11 with an extension byte. The longer messages beside it are not let off, as
    // CheckWriteMsgs looks for a matching pair for each of them. Raw frames have no say here.
    for (uint32_t i = 0; i < count; ++i) {
        const PASSTHRU_MSG &m = pMsg[i];
        if (!IsIsoMessage(m))
            continue;
        const bool extended = (m.TxFlags & ISO15765_ADDR_TYPE) != 0;
        const uint32_t min = extended ? 5 : 4;
        if (m.DataSize >= min && m.DataSize <= kMaxSingleFrameSize) {
            J2534Log(m_Traits.source, "IsFlowControlRequired()", 2,
                     extended ? "IsFlowControlRequired returned false(1)" : "IsFlowControlRequired returned false(2)");
            return false;
        }
    }
    return true;
}

// Checks sizes against the virtual MessageLimits, so the FD class gets its own range. count is
// input and output: it is set to 0 on a refusal. CheckWriteMsgs passes a local 1 to keep the
// caller's count out of it.
int32_t CISO15765::MessageValid(const PASSTHRU_MSG *pMsg, uint32_t *count) const
{
    for (uint32_t i = 0; i < *count; ++i) {
        uint32_t min = 0, max = 0;
        MessageLimits(pMsg[i], min, max);
        if (pMsg[i].DataSize < min || pMsg[i].DataSize > max) {
            *count = 0;
            J2534Log(m_Traits.source, "MessageValid()", 1, "J2534_ERR_INVALID_MSG");
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

// Four identifier bytes are the least. The extension byte comes on top, so both limits move up by
// one and the room for data stays the same.
void CISO15765::MessageLimits(const PASSTHRU_MSG &msg, uint32_t &min, uint32_t &max) const
{
    const uint32_t extra = (msg.TxFlags & ISO15765_ADDR_TYPE) ? 1 : 0;
    min = 4 + extra;
    max = kMaxMessageSize + extra;
}

// A table that cannot be locked in time counts as having no pair, just like a missing table.
bool CISO15765::HasFlowControlFilter()
{
    CFilterMsg *table = m_pCFilterMsg;
    if (!table)
        return false;
    plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
    return lock.Locked() && table->IsFlowControlFilterSet();
}

// Examines the whole batch before any of it is queued, so one bad message refuses them all. The
// order of the checks decides which error the caller sees: protocol, flow control and size in the
// first loop, then identifier width, then the room for extended addresses.
int32_t CISO15765::CheckWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs)
{
    const char *fn = "vWriteMsgs()";
    const uint32_t twin = CanTwinOf(m_ProtocolID);
    const uint32_t count = *pNumMsgs;
    // Leaves *pNumMsgs as it was, unlike the size, raw frame and limit refusals, which set it to
    // 0.
    auto refuse = [&](int32_t code) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(code));
        return code;
    };
    // Each message by the rules of its own ProtocolID: raw frames of the CAN
    // twin as CAN frames, whole messages as ISO 15765 ones.
    bool flowControlChecked = false;
    for (uint32_t i = 0; i < count; ++i) {
        const PASSTHRU_MSG &m = pMsg[i];
        uint32_t one = 1;
        if (!IsIsoMessage(m)) {
            if (MixedFormat() == 0 || m.ProtocolID != twin)
                return refuse(J2534_ERR_MSG_PROTOCOL_ID);
            if (int32_t r = ValidateMsgs(&m, &one)) {
                *pNumMsgs = 0;
                J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_MSG");
                return r;
            }
            continue;
        }
        // The answer covers the batch, so it is worked out once, at the first ISO 15765 message. A
        // batch of raw frames never asks for a pair.
        if (!flowControlChecked) {
            if (IsFlowControlRequired(pMsg, count) && !HasFlowControlFilter())
                return refuse(J2534_ERR_NO_FLOW_CONTROL);
            flowControlChecked = true;
        }
        if (int32_t r = MessageValid(&m, &one)) {
            *pNumMsgs = 0;
            J2534Log(m_Traits.source, fn, 1, "Returned Error 0x%02X", unsigned(r));
            return r;
        }
        // From 12 bytes on the message needs several frames, and the sender must then wait for the
        // receiver's flow control. A pair for this very identifier is required, not just some
        // pair.
        if (m.DataSize > kMaxSingleFrameSize) {
            // The pairs hold identifiers of the channel's width; so does the bus.
            PASSTHRU_MSG id{};
            id.ProtocolID = m.ProtocolID;
            id.TxFlags = m.TxFlags;
            id.DataSize = m.DataSize;
            // Identifier and possible extension byte are enough for the match. The copy lets
            // MaskIdentifier strip the excess bits without changing the caller's message.
            std::memcpy(id.Data, m.Data, 5);
            MaskIdentifier(id);
            bool match = false;
            if (CFilterMsg *table = m_pCFilterMsg) {
                plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
                match = lock.Locked() && table->DoesFlowControlFilterMatch(&id);
            }
            if (!match) {
                J2534Log(m_Traits.source, fn, 1, "J2534_ERR_NO_FLOW_CONTROL");
                return J2534_ERR_NO_FLOW_CONTROL;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!HasAllowedWidth(pMsg[i])) {
            J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_MSG");
            return J2534_ERR_INVALID_MSG;
        }
    }
    if (!ExtAddrIdsFit(pMsg, count)) {
        *pNumMsgs = 0;
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_EXCEEDED_LIMIT");
        return J2534_ERR_EXCEEDED_LIMIT;
    }
    return J2534_STATUS_NOERROR;
}

// The latest message decides for its identifier: 0x7E0 with an extension byte adds it to the list,
// and a later 0x7E0 without one takes it out again. Identifiers are entered once.
void CISO15765::UpdateExtAddrIds(std::vector<unsigned int> &ids, const PASSTHRU_MSG &msg)
{
    // The client library's node learns which identifiers carry an extension
    // byte from its list.
    const uint32_t id = CanIdentifier(msg);
    auto at = std::find(ids.begin(), ids.end(), id);
    const bool extended = (msg.TxFlags & ISO15765_ADDR_TYPE) != 0;
    if (extended && at == ids.end())
        ids.push_back(id);
    else if (!extended && at != ids.end())
        ids.erase(at);
}

// Plays the batch through on a copy of the planned list, so a refusal leaves no trace. BeforeQueue
// makes the same changes for real as messages are queued.
bool CISO15765::ExtAddrIdsFit(const PASSTHRU_MSG *pMsg, uint32_t count)
{
    if (IsDirect())
        return true;  // the extension byte travels in the frame there
    std::vector<unsigned int> ids;
    {
        std::lock_guard<std::mutex> lk(m_PlannedLock);
        ids = m_PlannedExtAddrIds;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsIsoMessage(pMsg[i]))
            continue;
        UpdateExtAddrIds(ids, pMsg[i]);
        // Tested after each message and not once at the end: a later message may shorten the list
        // again, but the longer registration has to be made first.
        if (!NodeRegistrationFits(ids.size(), m_NodeBlockCount.load()))
            return false;
    }
    return true;
}

// Keeps m_PlannedExtAddrIds ahead of m_ExtAddrIds. The planned list reflects messages still
// waiting in the queue, the other one the list last given to the node.
void CISO15765::BeforeQueue(const PASSTHRU_MSG &msg)
{
    if (IsDirect() || !IsIsoMessage(msg))
        return;
    std::lock_guard<std::mutex> lk(m_PlannedLock);
    UpdateExtAddrIds(m_PlannedExtAddrIds, msg);
}

void CISO15765::OnTxCleared()
{
    // The dropped messages change no identifier any more.
    std::lock_guard<std::recursive_mutex> reg(m_Direct.Lock());
    // The planned lock is taken inside the registration lock. The outer one keeps
    // PrepareRegistration from changing m_ExtAddrIds during the copy.
    std::lock_guard<std::mutex> lk(m_PlannedLock);
    m_PlannedExtAddrIds = m_ExtAddrIds;
}

// Makes the registration fit the next message and returns false if that message cannot be sent.
// The caller must hold m_Direct's lock and keep it until the send, or another thread could change
// the settings again.
bool CISO15765::PrepareRegistration(const PASSTHRU_MSG &msg)
{
    const uint8_t pad = (msg.TxFlags & ISO15765_FRAME_PAD) ? 1 : 0;
    std::vector<unsigned int> ids = m_ExtAddrIds;
    if (!IsDirect())
        UpdateExtAddrIds(ids, msg);
    const bool idsChange = ids != m_ExtAddrIds;
    // The short way out: same padding, same identifiers and a live registration. If the
    // registration was lost, the code below makes it again even though no setting changed.
    if (pad == m_PaddingState && !idsChange && UsdtIsRegistered())
        return true;
    if (idsChange && !NodeRegistrationFits(ids.size(), m_NodeBlockCount.load())) {
        J2534Log(m_Traits.source, "WriteThread()", 1, "J2534_ERR_EXCEEDED_LIMIT");
        return false;
    }
    // The service takes each message with the settings in force when it
    // arrives: those on their way keep theirs.
    if (m_WriterStopped.load() != 0)
        return false;
    UsdtSetActive(false);
    if (pad != m_PaddingState) {
        UsdtSetPad(pad != 0);
        m_PaddingState = pad;
    }
    if (idsChange) {
        m_ExtAddrIds = ids;
        // A copy of the size that vStartMsgFilter can read without the registration lock that
        // guards the list itself.
        m_ExtAddrIdCount = ids.size();
        m_USDT.SetExtAddrIds(m_ExtAddrIds);
    }
    const bool ok = UsdtSetActive(true);
    if (!ok)
        LogUsdtFailure("WriteThread()", IsDirect() ? "SetActive(true)" : "m_USDT.SetActive(true)");
    // The service receives the flow-control values again after the withdrawal and new
    // registration.
    SendFlowControlParams();
    return ok;
}

// Moves the extension byte for the direct form of the service; other messages are built by the
// base class. Sizes under 5 go there too, because DataSize - 4 - 1 would wrap around for them.
void CISO15765::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame)
{
    if (!IsIsoMessage(msg) || !(msg.TxFlags & ISO15765_ADDR_TYPE) || !IsDirect() || msg.DataSize < 5) {
        CChannelSkeleton::BuildTxFrame(msg, headerLength, frame);
        return;
    }
    // The extension byte (Data[4]) travels as the frame's one extra byte,
    // after the data.
    const uint32_t skipped = headerLength == 2 ? 2 : 0;
    // Example with an 11-bit header: 00 00 07 E0 F1 02 10 03 has DataSize 8, so 2 bytes are
    // skipped and dataLength is 3. The payload becomes 07 E0 02 10 03 F1, with the extension byte
    // F1 moved to the end.
    const uint32_t dataLength = msg.DataSize - 4 - 1;
    std::memcpy(m_TxPayload, msg.Data + skipped, 4 - skipped);
    std::memcpy(m_TxPayload + (4 - skipped), msg.Data + 5, dataLength);
    m_TxPayload[4 - skipped + dataLength] = msg.Data[4];
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(static_cast<unsigned char>(headerLength));
    frame.SetDataLength(static_cast<unsigned short>(dataLength));
    frame.SetExtraLength(1);
    frame.SetHeaderBits(headerLength == 4 ? 29 : 11);
    frame.SetPayload(m_TxPayload);
}

// Sends raw frames the base way and whole messages through the service node. A whole message that
// fails here has its transfer ended as failed before false is returned; after a success the end
// comes from an indication.
bool CISO15765::SendTxFrame(const PASSTHRU_MSG &msg, qvDataFrame &frame)
{
    if (!IsIsoMessage(msg))
        return CChannelSkeleton::SendTxFrame(msg, frame);
    const uint64_t number = SendingTransfer();
    // No registration may change between the check and the send.
    std::lock_guard<std::recursive_mutex> lk(m_Direct.Lock());
    if (!PrepareRegistration(msg)) {
        // The service would drop it.
        TransferEnded(number, false);
        return false;
    }
    // Entered before the send, because the indication may arrive on another thread before
    // SendWhole returns and would then find no entry.
    TrackTransfer(number, msg, frame);
    if (!SendWhole(frame, m_Direct.Node())) {
        // Nothing will be indicated for a message that was not handed over, so the entry goes and
        // the failure is reported here.
        UntrackTransfer(number);
        TransferEnded(number, false);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- receiving

void CISO15765::ReceiveData(qvDataFrame &frame)
{
    const char *fn = m_Traits.rxData;
    J2534Log(m_Traits.source, fn, 2, "Start");
    unsigned char sourceType = 0, headerLength = 0, headerBits = 0, extraLength = 0, mode = 0;
    unsigned short dataLength = 0;
    unsigned int timestamp = 0;
    frame.GetSrc(&sourceType);
    // The dispatcher hands over every data frame of the device channel: the
    // USDT service's whole messages and, with the mixed format, raw frames.
    if (sourceType != SD_USDT && MixedFormat() == 0) {
        J2534Log(m_Traits.source, fn, 1, "ulSrc != SD_USDT");
        return;
    }
    if (sourceType != SD_USDT && sourceType != SD_CARD) {
        J2534Log(m_Traits.source, fn, 1, "ulSrcType != SD_USDT");
        return;
    }
    frame.GetHeaderLength(&headerLength);
    frame.GetHeaderBits(&headerBits);
    frame.GetDataLength(&dataLength);
    frame.GetExtraLength(&extraLength);
    frame.GetMode(&mode);
    frame.GetTimestamp(&timestamp);

    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    msg.Timestamp = (timestamp % kTimestampWrap) * 10u;
    // A mode of zero counts as an echo as well as one with the transmit bit.
    const bool echo = (mode & MODE_TX) != 0 || mode == 0;
    if (echo) {
        // With host loopback the device echoes regardless of the setting, so the loopback byte is
        // consulted further down, after the filters.
        if (LoopbackByte() == 0 && !m_Iso.hostLoopback) {
            J2534Log(m_Traits.source, fn, 2, "Message is loopbacked and loopback flag is false");
            return;
        }
        msg.RxStatus |= TX_MSG_TYPE;
    } else {
        msg.RxStatus |= FaultStateRxStatus(mode);
    }
    // A channel opened for one identifier width drops frames of the other.
    if (CANHeaderSupport != 1 && headerBits != CANHeaderBits) {
        J2534Log(m_Traits.source, fn, 2, "2nd occurence: HeaderBits != CANHeaderBits and CANHeaderSupport = 0");
        return;
    }
    // A header that is not the identifier of its width would shift every byte.
    if (!((headerBits == 11 && headerLength == 2) || (headerBits == 29 && headerLength == 4))) {
        J2534Log(m_Traits.source, fn, 1, "Header length %u does not match %u header bits", unsigned(headerLength),
                 unsigned(headerBits));
        return;
    }
    if (headerBits == 29) {
        msg.RxStatus |= CAN_29BIT_ID;
        if (echo)
            msg.TxFlags |= CAN_29BIT_ID;
    }
    // An 11-bit header has two bytes, and the message form needs four. The payload is written from
    // offset 2 and the first two bytes are zeroed, so 07 E0 becomes 00 00 07 E0. The room offered
    // to GetPayload shrinks by the same two bytes.
    const uint32_t lead = headerBits == 11 ? 2 : 0;
    unsigned int copied = 0;
    if (!frame.GetPayload(msg.Data + lead, PASSTHRU_MSG_DATA_SIZE - lead, &copied)) {
        J2534Log(m_Traits.source, fn, 1, "Payload of %u bytes does not fit a message", frame.PayloadLength());
        return;
    }
    if (lead) {
        msg.Data[0] = 0;
        msg.Data[1] = 0;
    }
    // Either width gives four identifier bytes plus the data: with 8 data bytes that is 2 + 2 + 8
    // = 12 for 11 bits and 0 + 4 + 8 = 12 for 29 bits. An extra byte is not counted yet and lies
    // at Data[DataSize].
    msg.DataSize = lead + headerLength + dataLength;
    msg.ExtraDataIndex = msg.DataSize;
    if (sourceType == SD_USDT && extraLength == 1) {
            // The extension byte follows the data; it goes in front of it.
            const uint8_t ext = msg.Data[msg.DataSize];
            // The extension byte was saved first because the shift overwrites its place: with data
            // at 4 to 6 and the byte at 7, the data moves to 5 to 7. The ranges overlap, hence
            // memmove.
            std::memmove(msg.Data + 5, msg.Data + 4, dataLength);
            msg.Data[4] = ext;
            msg.DataSize += 1;
            msg.ExtraDataIndex += 1;
            msg.RxStatus |= ISO15765_ADDR_TYPE;
        if (echo)
            msg.TxFlags |= ISO15765_ADDR_TYPE;
    }
    // The hook lets a derived class add receive flags, or drop the message by returning false,
    // before the filters see it.
    if (!CompleteRxMessage(frame, mode, msg))
        return;
    // The table cannot go away meanwhile: deleting it takes the callback
    // lock, which this thread holds.
    bool pass = false;
    if (CFilterMsg *table = m_pCFilterMsg) {
        plat::TimedLock lock(table->GetLock(), kFilterLockMs);
        // A table that stays locked too long costs this frame, so the receiving thread is not held
        // up further.
        if (!lock.Locked())
            return;
        pass = PassesFilters(table, sourceType == SD_USDT, echo, msg);
    } else {
        // A missing table is not an immediate drop, because echoes pass without one.
        pass = PassesFilters(nullptr, sourceType == SD_USDT, echo, msg);
    }
    if (!pass)
        return;
    if (m_Iso.hostLoopback && (mode & MODE_TX) && LoopbackByte() == 0) {
        J2534Log(m_Traits.source, fn, 2, "Message is loopbacked and loopback flag is false");
        return;
    }
    QueueRx(msg);
    J2534Log(m_Traits.source, fn, 2, "End");
}

// Decides in four cases, by source and direction. Received service messages need a flow-control
// pair that accepts them, and their echoes pass. Received raw frames need a PASS filter's consent,
// and raw echoes pass unless a pair claims them. It also rewrites the ProtocolID of raw frames, so
// msg is an output too.
bool CISO15765::PassesFilters(const CFilterMsg *table, bool fromUsdt, bool echo, PASSTHRU_MSG &msg)
{
    const char *fn = m_Traits.rxData;
    auto drop = [&](const char *why) {
        J2534Log(m_Traits.source, fn, 2, "%s", why);
        return false;
    };
    if (fromUsdt) {
        if (!echo) {
            if (!table)
                return drop("m_pCFilterMsg = NULL");
            if (!table->IsFlowControlFilterSet())
                return drop("IsFlowControlFilterSet() returned false");
            if (!table->IsMsgRequired(&msg, 1))
                return drop("IsMsgRequired() returned false");
        }
        return true;  // echoes pass unfiltered
    }
    if (!echo) {
        if (!table)
            return drop("m_pCFilterMsg = NULL");
        // A frame of a flow-control pair belongs to the USDT service.
        if (MixedFormat() == 1 && table->IsMsgRequired(&msg, 1))
            return drop("IsMsgRequired() returned true");
        // From here on the frame is plain CAN: the PASS and BLOCK filters judge it under the
        // twin's ProtocolID, and the caller receives it with that ID.
        msg.ProtocolID = CanTwinOf(m_ProtocolID);
        if (!table->IsMsgRequired(&msg, 0))
            return drop("IsMsgRequired() returned false");
        return true;
    }
    msg.ProtocolID = CanTwinOf(m_ProtocolID);
    // Claims the echo for the service only in format 1. Without a table there is no pair to ask,
    // and the echo passes.
    if (table && MixedFormat() == 1 && table->DoesFlowControlFilterMatch(&msg))
        return drop("DoesFlowControlFilterMatch() returned true");
    return true;
}

// Turns USDT events into transfer results and indications. True means the event is finished with,
// including one too short to read; false lets the caller treat it as any other device event.
bool CISO15765::OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame)
{
    if (eventId != kUsdtEvent)
        return false;
    // Eight bytes, and the reason of a failure after them.
    uint8_t data[9] = {};
    unsigned int n = 0;
    frame.GetData(data, sizeof data, &n);
    if (n < 8) {
        J2534Log(m_Traits.source, m_Traits.rxEvent, 1, "Invalid Event Data Length");
        return true;
    }
    // Layout as read here: byte 0 is the kind, byte 1 the identifier length (4 for 29 bits), byte
    // 2 is 1 if an extension byte is present, byte 3 holds that byte, and bytes 4 to 7 hold the
    // identifier, highest byte first.
    const uint32_t id = plat::GetBE32(data + 4);
    if (data[0] == kTransferDone || data[0] == kTransferFailed) {
        if (data[0] == kTransferFailed) {
            if (n > 8)
                J2534Log(m_Traits.source, m_Traits.rxEvent, 1, "Transfer failed: identifier 0x%08X, reason %u",
                         unsigned(id), unsigned(data[8]));
            else
                J2534Log(m_Traits.source, m_Traits.rxEvent, 1, "Transfer failed: identifier 0x%08X", unsigned(id));
        }
        // The mask brings the identifier to the form TrackTransfer stored, so the two can be
        // compared. This happens for both outcomes and before the indication is queued.
        OnTransferIndication(id & 0x1FFFFFFFu, data[1] == 4, data[0] == kTransferDone);
    }
    uint32_t status = 0;
    for (const Indication &ind : kIndications)
        if (ind.kind == data[0])
            status = ind.rxStatus;
    if (status == 0)
        return false;  // queued as any other event, while events are reported
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = status;
    msg.TxFlags = 0;
    msg.Timestamp = m_LastEventTime;
    std::memcpy(msg.Data, data + 4, 4);
    msg.DataSize = 4;
    if (data[1] == 4)
        msg.RxStatus |= CAN_29BIT_ID;
    if (data[2] == 1) {
        msg.Data[4] = data[3];
        msg.DataSize = 5;
        msg.RxStatus |= ISO15765_ADDR_TYPE;
    }
    // An indication holds an identifier and perhaps the extension byte, but no message data.
    msg.ExtraDataIndex = 0;
    QueueRx(msg);
    return true;
}

// Explains an empty queue to the reader. Without the mixed format no message from the bus can get
// past PassesFilters until a pair exists, so the missing pair is reported; with it, raw frames
// could still arrive and the queue is merely empty.
int32_t CISO15765::EmptyReadResult()
{
    if (MixedFormat() == 0 && !HasFlowControlFilter())
        return J2534_ERR_NO_FLOW_CONTROL;
    return J2534_ERR_BUFFER_EMPTY;
}

// ------------------------------------------------------------------ filters

bool CISO15765::IsMessageValid(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern,
                               const PASSTHRU_MSG &flowControl) const
{
    // The three messages of a pair must agree in size and flags: 5 bytes each with the extension
    // flag, 4 without. A pair that mixes the two forms is refused.
    const uint32_t size = (pattern.TxFlags & ISO15765_ADDR_TYPE) ? 5 : 4;
    return pattern.DataSize == size && mask.DataSize == size && flowControl.DataSize == size &&
           mask.TxFlags == pattern.TxFlags && flowControl.TxFlags == pattern.TxFlags;
}

// Adds a filter in stages: check the arguments, make the table if needed, enter the filter in it,
// then hand it to the device. If the device refuses, the entry is deleted and *pFilterID is set to
// 0, so host and device agree on which filters exist.
int32_t CISO15765::vStartMsgFilter(uint32_t FilterType, PASSTHRU_MSG *pMask, PASSTHRU_MSG *pPattern,
                                   PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID)
{
    if (PinsPending())
        return J2534_ERR_PIN_INVALID;
    const char *fn = "vStartMsgFilter()";
    J2534Log(m_Traits.source, fn, 2, "Start");
    auto refuse = [&](int32_t code, const char *text) {
        J2534Log(m_Traits.source, fn, 1, "%s", text);
        return code;
    };
    const uint32_t twin = CanTwinOf(m_ProtocolID);
    if (FilterType == FLOW_CONTROL_FILTER && (!pFlowControl || pFlowControl->ProtocolID != m_ProtocolID))
        return refuse(J2534_ERR_MSG_PROTOCOL_ID, "J2534_ERR_MSG_PROTOCOL_ID");
    if (MixedFormat() == 0 && FilterType != FLOW_CONTROL_FILTER)
        return refuse(J2534_ERR_FAILED, "J2534_ERR_INVALID_FILTER_ID");
    if (FilterType == FLOW_CONTROL_FILTER) {
        if (pMask->ProtocolID != m_ProtocolID || pPattern->ProtocolID != m_ProtocolID)
            return refuse(J2534_ERR_MSG_PROTOCOL_ID, "J2534_ERR_MSG_PROTOCOL_ID");
        if (!IsMessageValid(*pMask, *pPattern, *pFlowControl))
            return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG");
    } else {
        if (pMask->ProtocolID != twin || pPattern->ProtocolID != twin) {
            J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(J2534_ERR_MSG_PROTOCOL_ID));
            return J2534_ERR_MSG_PROTOCOL_ID;
        }
        if (pFlowControl)
            return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG");
        // Raw filters may cover the 4 identifier bytes and up to 8 data bytes, 12 together, and
        // mask and pattern must have the same length and flags.
        if (pMask->DataSize > kMaxRawCanSize || pPattern->DataSize > kMaxRawCanSize ||
            pMask->DataSize != pPattern->DataSize || pMask->TxFlags != pPattern->TxFlags)
            return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG(1)");
    }
    if (!HasAllowedWidth(*pPattern))
        return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG");

    // A pair's identifiers are those of its width: the bits above it belong
    // to no identifier on the bus, and registered they would read as flags.
    PASSTHRU_MSG mask, pattern, flowControl;
    // The copies keep the caller's messages unchanged while table and device get the same masked
    // identifiers. Data after the fifth byte stays unset in them; IsMessageValid has limited
    // DataSize to 5, and later code must not read past it.
    if (FilterType == FLOW_CONTROL_FILTER) {
        for (auto c : {std::make_pair(&mask, pMask), std::make_pair(&pattern, pPattern),
                       std::make_pair(&flowControl, pFlowControl)}) {
            // The identifier and Data[4], which the block carries also for a
            // message without an extension byte.
            std::memcpy(c.first, c.second, PASSTHRU_MSG_HEADER_SIZE + 5);
            MaskIdentifier(*c.first);
        }
        pMask = &mask;
        pPattern = &pattern;
        pFlowControl = &flowControl;
    }

    // Held to the end so that table and device change as one step against vStopMsgFilter and
    // CanMixedFormat. The table's own lock is taken in short stretches, which lets the receiving
    // thread use the table during the slow device calls.
    std::lock_guard<std::mutex> op(FilterOpLock());
    if (!m_pCFilterMsg) {
        if (!CreateFilterTable())
            return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG(1)");
        // A new table: no flow-control pair is registered.
        {
            std::unique_lock<std::recursive_mutex> lk = BeginRegistrationChange();
            UsdtSetActive(false);
            UsdtClearBlocks();
            UsdtSetActive(true);
        }
        SendFlowControlParams();
    }
    // The client library's node carries the extended-address identifiers in
    // the same registration as the pairs.
    if (FilterType == FLOW_CONTROL_FILTER && !IsDirect()) {
        size_t ids = m_ExtAddrIdCount.load();
        {
            std::lock_guard<std::mutex> lk(m_PlannedLock);
            // The larger number counts: messages still queued may lengthen the list in the
            // registration, and the pair must fit beside them. The 1 added below is the block this
            // pair will take.
            ids = std::max(ids, m_PlannedExtAddrIds.size());
        }
        if (!NodeRegistrationFits(ids, m_NodeBlockCount.load() + 1))
            return refuse(J2534_ERR_EXCEEDED_LIMIT, "J2534_ERR_EXCEEDED_LIMIT");
    }
    if (m_Iso.flowControlFiltersOnly && FilterType != FLOW_CONTROL_FILTER)
        return refuse(J2534_ERR_FAILED, "J2534_ERR_INVALID_FILTER_ID");
    CFilterMsg &table = *m_pCFilterMsg;
    // The table answers 0 for success, 1 for no room and other values for a bad filter. Starting
    // at 2 means nothing counts as success by default.
    uint32_t added = 2, slot = 0;
    {
        plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
        if (!lock.Locked())
            return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG(2)");
        if (FilterType == FLOW_CONTROL_FILTER) {
            if (!table.IsFlowControlUnique(pPattern, pFlowControl))
                return refuse(J2534_ERR_NOT_UNIQUE, "J2534_ERR_NOT_UNIQUE");
            added = table.AddFlowControlFilter(FilterType, pMask, pPattern, pFlowControl, pFilterID);
            // The slot is looked up under the same lock as the entry was made, so no other change
            // to the table can come between them.
            if (added == 0)
                slot = table.GetFlowControlSlot(*pFilterID);
        } else {
            added = table.AddFilter(FilterType, pMask, pPattern, pFilterID);
        }
    }
    if (added == 1)
        return refuse(J2534_ERR_EXCEEDED_LIMIT, "J2534_ERR_EXCEEDED_LIMIT");
    if (added != 0)
        return refuse(J2534_ERR_INVALID_MSG, "J2534_ERR_INVALID_MSG(2)");

    // A PASS filter is loaded into the device and a flow-control pair goes into the registration.
    // A BLOCK filter has no device step and works in the host table alone.
    if (FilterType == PASS_FILTER) {
        if (!LoadPassDeviceFilter(*pFilterID, *pMask, *pPattern)) {
            // The device would not take it: the filter does not exist.
            plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
            if (lock.Locked())
                table.DeleteFilter(*pFilterID);
            *pFilterID = 0;
            return refuse(J2534_ERR_FAILED, "J2534_ERR_FAILED");
        }
        if (qvChannel *hw = DeviceChannel())
            hw->SetFilterMode(FILTER_MODE_USE_FILTERS);
    } else if (FilterType == FLOW_CONTROL_FILTER) {
        if (!RegisterPair(fn, slot, *pFlowControl, *pPattern)) {
            // The device does not serve the pair: it does not exist.
            plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
            if (lock.Locked())
                table.DeleteFilter(*pFilterID);
            *pFilterID = 0;
            return J2534_ERR_FAILED;
        }
        AfterRegistration();
    }
    J2534Log(m_Traits.source, fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

// Removes a filter from the device and the table, then withdraws a pair from the service. Type and
// slot are read first because they can no longer be looked up once the entry is deleted.
int32_t CISO15765::vStopMsgFilter(uint32_t FilterID)
{
    const char *fn = "vStopMsgFilter()";
    J2534Log(m_Traits.source, fn, 2, "Start");
    std::lock_guard<std::mutex> op(FilterOpLock());
    CFilterMsg *table = m_pCFilterMsg;
    if (!table) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_FILTER_ID(1)");
        return J2534_ERR_INVALID_FILTER_ID;
    }
    uint32_t type = 0, slot = 0;
    {
        plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
        if (lock.Locked()) {
            type = table->GetFilterType(FilterID);
            slot = table->GetFlowControlSlot(FilterID);
        }
    }
    // Zero means an unknown filter, or a table that could not be locked in time; neither changes
    // anything.
    if (type == 0)
        return J2534_ERR_INVALID_FILTER_ID;
    qvChannel *hw = DeviceChannel();
    // Filter numbers start at 1 and the array at 0, so filter 1 uses m_DeviceFilters[0].
    if (type == PASS_FILTER && hw)
        hw->DeleteFilter(&m_DeviceFilters[FilterID - 1]);
    bool flowControlLeft = false;
    {
        plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
        if (!lock.Locked() || table->DeleteFilter(FilterID) != 0) {
            J2534Log(m_Traits.source, fn, 1,
                     type == FLOW_CONTROL_FILTER ? "J2534_ERR_INVALID_FILTER_ID(2)" : "J2534_ERR_INVALID_FILTER_ID(3)");
            return J2534_ERR_INVALID_FILTER_ID;
        }
        flowControlLeft = table->IsFlowControlFilterSet();
    }
    if (type == FLOW_CONTROL_FILTER) {
        ReRegister(slot, nullptr, nullptr);
        AfterRemoval();
    }
    // With the last pair gone the device falls back to the mode named in the traits; as long as
    // one remains, the mode is left alone.
    if (!flowControlLeft && hw)
        hw->SetFilterMode(m_Traits.passFilterMode);
    J2534Log(m_Traits.source, fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

// Follows up when a filter is cleared: the base class does its part for every type, and a pair is
// then also taken out of the registration, with the parameters sent again as in vStopMsgFilter.
void CISO15765::OnFilterCleared(CFilterMsg &table, uint32_t filterId, uint32_t type)
{
    CChannelSkeleton::OnFilterCleared(table, filterId, type);
    if (type != FLOW_CONTROL_FILTER)
        return;
    uint32_t slot = 0;
    {
        plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
        if (!lock.Locked())
            return;
        slot = table.GetFlowControlSlot(filterId);
    }
    ReRegister(slot, nullptr, nullptr);
    AfterRemoval();
}

// -------------------------------------------------------- periodic messages

int32_t CISO15765::CheckPeriodicMsg(const PASSTHRU_MSG &msg)
{
    const char *fn = "vStartPeriodicMsg()";
    // A raw frame is accepted under the twin's ProtocolID, and only while the mixed format is on.
    if (!IsIsoMessage(msg) && (MixedFormat() == 0 || msg.ProtocolID != CanTwinOf(m_ProtocolID))) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(J2534_ERR_MSG_PROTOCOL_ID));
        return J2534_ERR_MSG_PROTOCOL_ID;
    }
    uint32_t one = 1;
    int32_t result = IsIsoMessage(msg) ? MessageValid(&msg, &one) : ValidateMsgs(&msg, &one);
    // The device repeats one single frame: a longer message has no place in it.
    if (result == J2534_STATUS_NOERROR && IsIsoMessage(msg) && msg.DataSize > kMaxSingleFrameSize)
        result = J2534_ERR_INVALID_MSG;
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    if (!HasAllowedWidth(msg)) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_MSG");
        return J2534_ERR_INVALID_MSG;
    }
    return J2534_STATUS_NOERROR;
}

// Builds the bytes the device repeats. DataSize 6 with 00 00 07 E0 3E 00 becomes 00 00 07 E0 02 3E
// 00, so 7 is returned, or 12 with padding, the rest being zeros. The largest message, 11 bytes,
// fills the frame's 12. CheckPeriodicMsg must have limited the size, and the next call overwrites
// the buffer.
uint32_t CISO15765::PeriodicFrameBytes(const PASSTHRU_MSG &msg, const uint8_t **bytes)
{
    if (!IsIsoMessage(msg))
        return CChannelSkeleton::PeriodicFrameBytes(msg, bytes);
    // The single frame: the PCI byte (its length) after the identifier and
    // the extension byte, the data behind it.
    const uint32_t n = msg.DataSize;
    const uint32_t at = (msg.TxFlags & ISO15765_ADDR_TYPE) ? 5 : 4;
    std::memset(m_PeriodicFrame, 0, sizeof m_PeriodicFrame);
    std::memcpy(m_PeriodicFrame, msg.Data, at);
    m_PeriodicFrame[at] = static_cast<uint8_t>(n - at);
    std::memcpy(m_PeriodicFrame + at + 1, msg.Data + at, n - at);
    *bytes = m_PeriodicFrame;
    return (msg.TxFlags & ISO15765_FRAME_PAD) ? kMaxRawCanSize : n + 1;
}

// ------------------------------------------------------------ configuration

int32_t CISO15765::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    switch (parameter) {
    case ISO15765_BS: value = m_BlockSize; return J2534_STATUS_NOERROR;
    case ISO15765_STMIN: value = m_STmin; return J2534_STATUS_NOERROR;
    case BS_TX: value = m_BsTx; return J2534_STATUS_NOERROR;
    case STMIN_TX: value = m_STminTx; return J2534_STATUS_NOERROR;
    case ISO15765_WFT_MAX: value = m_WftMax; return J2534_STATUS_NOERROR;
    case CAN_MIXED_FORMAT: value = MixedFormat(); return J2534_STATUS_NOERROR;
    case ISO15765_PARAM_8060: value = m_Param8060; return J2534_STATUS_NOERROR;
    default: return CChannelSkeleton::GetConfigParam(parameter, value);
    }
}

int32_t CISO15765::SetConfigParam(uint32_t parameter, uint32_t value)
{
    // Nothing of the bus exists before J1962_PINS.
    if (PinsPending() && parameter != J1962_PINS)
        return J2534_ERR_PIN_INVALID;
    switch (parameter) {
    case LOOPBACK: return IsoLoopback(value);
    case ISO15765_BS: return BlockSize(value);
    case ISO15765_STMIN: return STmin(value);
    case BS_TX:
        // The device's own block size is the only one it sends with.
        return value == 0xFFFF ? J2534_STATUS_NOERROR : value <= 0xFF ? J2534_ERR_NOT_SUPPORTED
                                                                       : J2534_ERR_INVALID_IOCTL_VALUE;
    case STMIN_TX: return STminTx(value);
    // Zero is the one accepted value, so m_WftMax keeps its initial 0. A 5 is not supported, and
    // 0x100 is an invalid value.
    case ISO15765_WFT_MAX:
        return value == 0 ? J2534_STATUS_NOERROR : value <= 0xFF ? J2534_ERR_NOT_SUPPORTED
                                                                 : J2534_ERR_INVALID_IOCTL_VALUE;
    case CAN_MIXED_FORMAT: return CanMixedFormat(value);
    case ISO15765_PARAM_8060: return Param8060(value);
    default: return CChannelSkeleton::SetConfigParam(parameter, value);
    }
}

// The value is stored after it is sent, so that later registrations can be given it again. Other
// channels have no command for it and accept just the default 0: a 5 is refused there and the
// stored value stays.
int32_t CISO15765::BlockSize(uint32_t value)
{
    if (value > 0xFF)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (!IsDirect())
        return value == 0 ? J2534_STATUS_NOERROR : J2534_ERR_NOT_SUPPORTED;
    m_Direct.SendValue(CMD_USDT_SET_BS, static_cast<uint8_t>(value));
    m_BlockSize = value;
    return J2534_STATUS_NOERROR;
}

// Follows the same pattern as BlockSize, with 0 as the default of channels that are not
// rate-programmed.
int32_t CISO15765::STmin(uint32_t value)
{
    if (value > 0xFF)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (!IsDirect())
        return value == 0 ? J2534_STATUS_NOERROR : J2534_ERR_NOT_SUPPORTED;
    m_Direct.SendValue(CMD_USDT_SET_STMIN, static_cast<uint8_t>(value));
    m_STmin = value;
    return J2534_STATUS_NOERROR;
}

// Here the default is 0xFFFF, the one value above 0xFF that is let through. 0x100 is invalid, and
// 0x14 is accepted on a rate-programmed channel but not supported on others.
int32_t CISO15765::STminTx(uint32_t value)
{
    if (value > 0xFF && value != 0xFFFF)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (!IsDirect())
        return value == 0xFFFF ? J2534_STATUS_NOERROR : J2534_ERR_NOT_SUPPORTED;
    m_Direct.SendStminTx(value);
    m_STminTx = value;
    return J2534_STATUS_NOERROR;
}

// The value is also part of SendFlowControlParams, so it is stored for later registrations.
int32_t CISO15765::Param8060(uint32_t value)
{
    if (value > 0xFF)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (!IsDirect()) {
        if (value != 0)
            return J2534_ERR_NOT_SUPPORTED;
    } else {
        m_Direct.SendValue(CMD_USDT_SET_PARAM_8060, static_cast<uint8_t>(value));
    }
    m_Param8060 = value;
    return J2534_STATUS_NOERROR;
}

// Switches echoes on or off. Loopback is part of the registration, so this takes a withdrawal and
// a new registration, except with host loopback, where the stored byte alone changes.
int32_t CISO15765::IsoLoopback(uint32_t value)
{
    const char *fn = "Loopback()";
    J2534Log(m_Traits.source, fn, 2, "Start");
    if (value > 1) {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    // An unchanged value needs no new registration and sends nothing.
    if (value == LoopbackByte()) {
        J2534Log(m_Traits.source, fn, 2, "End");
        return J2534_STATUS_NOERROR;
    }
    if (m_Iso.hostLoopback) {
        // Nothing to switch on the device: the byte alone decides.
        SetLoopbackByte(static_cast<uint8_t>(value));
        J2534Log(m_Traits.source, fn, 2, "End");
        AfterLoopbackChange();
        return J2534_STATUS_NOERROR;
    }
    std::unique_lock<std::recursive_mutex> lk = BeginRegistrationChange();
    UsdtSetActive(false);
    UsdtEnableLoopback(value != 0);
    // Raw CAN echoes come from the device channel, and only with the mixed format.
    int32_t result = J2534_STATUS_NOERROR;
    qvChannel *hw = DeviceChannel();
    // If the class has no echoes from the device channel, the first test settles it and the device
    // is not called. Otherwise the byte changes only if the device channel agrees, so it does not
    // claim a state the device refused. With value 1 and the mixed format off, the device channel
    // is told to stay silent.
    if (!m_Iso.loopbackOnDeviceChannel || (hw && hw->EnableLoopback(value == 1 && MixedFormat() > 0))) {
        SetLoopbackByte(static_cast<uint8_t>(value));
    } else {
        J2534Log(m_Traits.source, fn, 1, "J2534_ERR_FAILED");
        result = J2534_ERR_FAILED;
    }
    J2534Log(m_Traits.source, fn, 2, "End");
    // Registered again whatever the device channel said: the channel must
    // not stay without its registration.
    if (!UsdtSetActive(true))
        LogUsdtFailure(fn, "m_USDT.SetActive(true)");
    // Released before the parameters are sent again, so the writer need not wait for them.
    lk.unlock();
    AfterLoopbackChange();
    return result;
}

// Replaceable, because classes differ in what they send again after the new registration; the FD
// class sends the combined command instead.
void CISO15765::AfterLoopbackChange()
{
    ResendParams();
}

// Changes which raw frames the channel carries. Raw periodic messages, PASS and BLOCK filters and
// both message buffers are cleared first and the new value is stored last, so nothing accepted
// under the old format is left to be handled under the new one. Setting the current value again
// clears them too.
int32_t CISO15765::CanMixedFormat(uint32_t value)
{
    if (value > CAN_MIXED_FORMAT_ALL_FRAMES)
        return J2534_ERR_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> lk(PeriodicLock());
        if (m_pCPeriodicMsg)
            m_pCPeriodicMsg->StopAllCan();
    }
    qvChannel *hw = DeviceChannel();
    {
        std::lock_guard<std::mutex> op(FilterOpLock());
        if (CFilterMsg *table = m_pCFilterMsg) {
            if (hw)
                hw->SetFilterMode(FILTER_MODE_USE_FILTERS);
            // Walks the filter numbers, which start at 1. The table lock is taken anew for each
            // look and each deletion, so it is not held during the device call between them.
            for (uint32_t id = 1; id <= CFilterMsg::kMaxFilters; ++id) {
                uint32_t type = 0;
                {
                    plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
                    if (lock.Locked())
                        type = table->GetFilterType(id);
                }
                if (type != PASS_FILTER && type != BLOCK_FILTER)
                    continue;  // flow-control pairs stay
                if (type == PASS_FILTER && hw)
                    hw->DeleteFilter(&m_DeviceFilters[id - 1]);
                plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
                if (lock.Locked())
                    table->DeleteFilter(id);
            }
        }
    }
    ClearTxBuffer();
    if (m_pCCircBuffer)
        m_pCCircBuffer->Clear();
    // Raw echoes are wanted when the mixed format and loopback are both on, so value 0 switches
    // them off whatever the loopback byte says. With host loopback the device setting is left
    // alone.
    if (hw && !m_Iso.hostLoopback)
        hw->EnableLoopback(value != 0 && LoopbackByte() == 1);
    m_MixedFormat = value;
    return J2534_STATUS_NOERROR;
}
