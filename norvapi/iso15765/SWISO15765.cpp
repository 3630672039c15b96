/*
 * Runs ISO 15765 over single-wire CAN, for channels set up at the connect and for those set up
 * once their pins are named. Both forms share the trait builders and the steps BindAndRegister,
 * ProgramDevice and StartSingleWire, in that order. The plain form runs them from its constructor,
 * the pin-switched form from SetUpPinnedDeviceChecked. Received frames reach the skeleton through
 * static callbacks, and SpeedChangeMessages then picks the table they are compared with. The
 * speed-change state is static, one object for each class.
 */
#include "SWISO15765.h"

#include "DeviceStore.h"
#include "J2534Log.h"
#include "ProtocolIds.h"
#include "SWCanPS.h"

namespace {

// Whole messages of the USDT service carry no PCI byte, and their size
// must be the request's own: a longer message is another one.
const SpeedChangeMessage kUsdtSpeedChangeMessages[] = {
    {0x101, 0x101, 1, {0xFE, 0xA5, 0x02}, 3, 7, SpeedChangeMessage::ARM},
    {0x101, 0x101, 1, {0xFE, 0xA5, 0x03}, 3, 7, SpeedChangeMessage::CONFIRM},
    {0x101, 0x101, 1, {0xFE, 0x20}, 2, 6, SpeedChangeMessage::RETURN},
    {0x241, 0x25F, 0, {0xA5, 0x02}, 2, 6, SpeedChangeMessage::ARM},
    {0x241, 0x25F, 0, {0xA5, 0x03}, 2, 6, SpeedChangeMessage::CONFIRM},
    {0x241, 0x25F, 0, {0x20}, 1, 5, SpeedChangeMessage::RETURN},
};
// The last number in each row counts the 4 identifier bytes as well: {0xFE, 0xA5, 0x02} gives 4 +
// 3 = 7, and {0x20} gives 4 + 1 = 5. A new row has to follow the same sum.
const SpeedChangeTable kUsdtSpeedChangeTable = {
    kUsdtSpeedChangeMessages, sizeof(kUsdtSpeedChangeMessages) / sizeof(kUsdtSpeedChangeMessages[0]), true};

// The two classes differ only in the four arguments, so a change to a rate or switch below reaches
// both.
ChannelTraits SwIsoChannelTraits(const char *source, const char *constructor, J2534RxCallback onData,
                                 J2534RxCallback onEvent)
{
    // Positional like the struct; the members after the event letters are left to the struct's own
    // defaults.
    return {
        source, constructor, "~CSWISO15765()", "SWISO15765RxData()", "SWISO15765RxEvent()",
        onData, onEvent,
        33333,                           // defaultRate (SW_ISO15765_PS: the connect's Baud replaces it)
        80.0f,                           // samplePoint, on rate-programmed channels too
        15.0f,                           // jumpWidth
        false,                           // kind1SamplePointZero: the record carries 800
        0,                               // kind1JumpWidthByte
        7,                               // setupByte
        5, 500000,                       // minRate, maxRate
        kSingleWireRates, kSingleWireRateCount,
        CCanBitTiming::SEARCH_SINGLE_WIRE,
        SW_CAN_PS,                       // periodicKind: high-voltage periodic frames
        false,                           // logChannelAtSetUp
        false,                           // logWriteToChannel
        true,                            // logWriteSuccess
        true,                            // logUnknownGetConfig
        false,                           // hasCanOption11
        kCanEventLetters, kCanEventLetterCount,
    };
}

// The result refers to the channel table instead of copying it, so the argument must be an object
// of static lifetime. A null pinSwitching means that the set-up does not wait for pins.
Iso15765Traits SwIsoTraits(const ChannelTraits &channel, const PinSwitching *pinSwitching)
{
    Iso15765Traits t = {channel, CMD_USDT_ACTIVATE, 8, pinSwitching};
    t.logPadOptions = false;
    t.resendParamsAfterRegistration = true;
    t.lenientRegistration = true;
    // Belongs together with hostLoopback: if LOOPBACK switched the device's echo off, the class
    // would no longer see the echoes it has to look at before queuing.
    t.loopbackOnDeviceChannel = false;
    t.hostLoopback = true;
    // Identifier blocks of the client library's node get the bare identifiers, without the bits
    // that RegisteredIdentifier adds.
    t.nodeBlocksPlainIds = true;
    return t;
}

} // namespace

const ChannelTraits kSwIso15765ChannelTraits =
    SwIsoChannelTraits("SWISO15765", "CSWISO15765()", SWISO15765RxData, SWISO15765RxEvent);
const Iso15765Traits kSwIso15765Traits = SwIsoTraits(kSwIso15765ChannelTraits, nullptr);
const ChannelTraits kSwIso15765PsChannelTraits = SwIsoChannelTraits(
    "SWISO15765PS", "CSWISO15765PS()", CSWISO15765PS::OnRxData, CSWISO15765PS::OnRxEvent);
const Iso15765Traits kSwIso15765PsTraits = SwIsoTraits(kSwIso15765PsChannelTraits, &kSwCanPsPinSwitching);

// Each class has its own state, so a speed change requested on a CSWISO15765 channel leaves the
// CSWISO15765PS channels alone. The constructors pass it to the base by reference.
SpeedChangeState CSWISO15765::s_SpeedChange;
SpeedChangeState CSWISO15765PS::s_SpeedChange;

void SWISO15765RxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kSwIso15765ChannelTraits); }

void SWISO15765RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kSwIso15765ChannelTraits); }

void CSWISO15765PS::OnRxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kSwIso15765PsChannelTraits); }

void CSWISO15765PS::OnRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kSwIso15765PsChannelTraits); }

// ------------------------------------------------------------------ set-up

CSWISO15765::CSWISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                         uint32_t rxCapacity, bool &ok)
    : SingleWire<CISO15765>(s_SpeedChange, kSwIso15765Traits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // The base constructor chosen above only creates the members. The set-up runs here, where
    // virtual calls already reach the overrides of this class.
    ok = SetUpChannel(flags);
}

CSWISO15765::CSWISO15765(const Iso15765Traits &traits, SpeedChangeState &classWide, uint32_t deviceChannel,
                         uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok)
    : SingleWire<CISO15765>(classWide, traits, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
    // The base has run its part of the set-up and stored the result in ok; on failure the
    // single-wire state is not set up.
    if (!ok) {
        if (!m_pCCircBuffer)
            J2534Log(m_Traits.source, m_Traits.constructor, 1, "m_pCCircBuffer = NULL");
        return;
    }
    // Host side only. The mode byte has to wait for StartSingleWire, because the device channel is
    // not set up until the pins are named.
    SetUpSingleWire();
}

// Registers with the USDT service first, then programs the device, and connects the callbacks only
// when buffer, default filter and transmit event are in place. Any false return makes the
// constructor report failure through ok.
bool CSWISO15765::SetUpChannel(uint32_t flags)
{
    const char *fn = m_Traits.constructor;
    SetUpMembers(flags);
    if (!BindAndRegister(fn))
        return false;
    ProgramDevice();
    // Tested before the callbacks are registered, because frames can arrive from then on.
    if (!m_pCCircBuffer) {
        J2534Log(m_Traits.source, fn, 1, "m_pCCircBuffer = NULL");
        return false;
    }
    LoadDefaultFilter();
    CreateTxDoneEvent();
    if (SetRxCallback(m_Traits.onData, J2534BASE_CALLBACK_DATA) != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "SetRxCallback Failed");
        return false;
    }
    if (SetRxCallback(m_Traits.onEvent, J2534BASE_CALLBACK_EVENT) != J2534_STATUS_NOERROR)
        return false;
    m_PaddingState = 0;
    // Comes before StartSingleWire, so that the single-wire state exists when the mode byte is
    // sent.
    SetUpSingleWire();
    StartSingleWire();
    J2534Log(m_Traits.source, fn, 2, "End");
    return true;
}

// True does not prove that the channel is registered: with the client library's node a refused
// registration is logged and the set-up goes on. A failed bind ends the set-up for both kinds of
// channel.
bool CSWISO15765::BindAndRegister(const char *fn)
{
    if (!BindUsdt(fn))
        return false;
    if (UsdtSetActive(true))
        return true;
    if (IsDirect()) {
        J2534Log(m_Traits.source, fn, 1, "SetActive(true) failed. Err Code %u - %s", 7u,
                 "no response from USDT server");
        return false;
    }
    LogUsdtFailure(fn, "m_USDT.SetActive(true)");
    return true;
}

void CSWISO15765::ProgramDevice()
{
    ProgramTiming();
    SendSetupByte();
    // The re-initialisation comes before the loopback here.
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    // A new channel starts with echoes kept out of the receive queue. The device goes on echoing,
    // and the call sends the flow-control parameters too.
    IsoLoopback(0);
    SetLoopbackByte(0);
}

void CSWISO15765::StartSingleWire()
{
    SendModeByte();
    // The device channel may be null, in which case only the mode byte step is done.
    if (qvChannel *hw = DeviceChannel())
        hw->ReportAllEvents(true);
}

// Runs the device half of the set-up when J1962_PINS arrives; the host half was done in the
// constructor.
bool CSWISO15765PS::SetUpPinnedDeviceChecked()
{
    if (!BindAndRegister(m_Traits.constructor)) {
        // Unbound again, still reachable by its ChannelID: J1962_PINS may
        // be sent once more.
        m_J1962Pins = 0;
        // Both pin fields are cleared together, so that the channel counts as waiting for its pins
        // again.
        m_PinsSet = 0;
        theDeviceStore.AttachChannel(this, uint32_t(m_DeviceChannel));
        return false;
    }
    ProgramDevice();
    // Filters are loaded only now that the device channel is registered and programmed.
    LoadPinnedFilters();
    StartSingleWire();
    return true;
}

CSWISO15765PS::CSWISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                             uint32_t rxCapacity, bool &ok)
    : CSWISO15765(kSwIso15765PsTraits, s_SpeedChange, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}

// ------------------------------------------------------------ configuration

int32_t CSWISO15765::SetConfigParam(uint32_t parameter, uint32_t value)
{
    // While the pins are outstanding there is no device to address, so every parameter goes
    // straight to the base class.
    if (!PinsPending()) {
        // The ISO 15765 LOOPBACK in its host form: the USDT service keeps
        // echoing, and the flow-control parameters go out again.
        if (parameter == LOOPBACK)
            return IsoLoopback(value);
        // Catches only rates inside the limits that IsAcceptedRate turns down. A rate outside
        // kMinRate to kMaxRate falls through to the base class, which decides on its result.
        if (parameter == DATA_RATE && value >= kMinRate && value <= kMaxRate && !IsAcceptedRate(value)) {
            J2534Log(m_Traits.source, "DataRate()", 1, "%ld J2534_ERR_NOT_SUPPORTED", long(value));
            return J2534_ERR_NOT_SUPPORTED;
        }
    }
    return SingleWire<CISO15765>::SetConfigParam(parameter, value);
}

// ---------------------------------------------------------------- receiving

SpeedChangeTable CSWISO15765::SpeedChangeMessages(const qvDataFrame &frame) const
{
    // The sender tells the two kinds of frame apart: whole messages come from SD_USDT, and
    // anything else is compared with the raw CAN table.
    unsigned char source = 0;
    frame.GetSrc(&source);
    return source == SD_USDT ? kUsdtSpeedChangeTable : kCanSpeedChangeTable;
}
