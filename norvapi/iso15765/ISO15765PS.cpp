/*
 * Holds the constants and callbacks that turn the common ISO 15765 channel into its pin-switched
 * form; the behaviour itself stays in the base classes. The constructor hands one traits table to
 * CISO15765, and that table refers to the channel table and the pin table. Received frames come in
 * through the two static callbacks, which pass them to the skeleton's routers together with the
 * same channel table.
 */
#include "ISO15765PS.h"

#include "CanPS.h"
#include "ProtocolIds.h"

namespace {

// Its presence in the traits makes the set-up wait for J1962_PINS; a null pointer there would set
// the device up during the connect.
const PinSwitching kIsoPsPinSwitching = {ISO15765_PS, kCanPsPins, kDualWirePinCount, "PassThruConnect()"};

} // namespace

// The initialisers are positional, so a value added or moved here must match the member order of
// ChannelTraits.
const ChannelTraits kIso15765PsChannelTraits = {
    "ISO15765PS", "CISO15765PS()", "~CISO15765PS()", "ISO15765RxData()", "ISO15765RxEvent()",
    CISO15765PS::OnRxData, CISO15765PS::OnRxEvent,
    500000,                          // defaultRate (the connect's Baud replaces it)
    80.0f,                           // samplePoint
    15.0f,                           // jumpWidth
    false,                           // kind1SamplePointZero: the record carries 800
    0,                               // kind1JumpWidthByte
    1,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kCanPsRates, kDualWireRateCount,
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind: single frames go out as raw CAN
    false,                           // logChannelAtSetUp
    false,                           // logWriteToChannel
    true,                            // logWriteSuccess
    true,                            // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
    false,                           // faultState
    false,                           // setConfigEndAfterFailure
    false,                           // setConfigUnknownAlone
    true,                            // canIdentifier
    true,                            // canIoctls
    true,                            // deviceFilters
    4,                               // passFilterMode: without flow-control pairs nothing passes
};

// Only a reference to the channel table is kept, so both tables must outlive the channels, which
// static storage ensures. The last switch, hostLoopback, is left out and keeps its default of
// false.
const Iso15765Traits kIso15765PsTraits = {
    kIso15765PsChannelTraits, CMD_USDT_ACTIVATE, 8, &kIsoPsPinSwitching,
    false,                           // logPadOptions
    true,                            // resendParamsAfterRegistration
    false,                           // resendParamsAfterRemoval
    true,                            // flowControlFiltersOnly
    true,                            // lenientRegistration
    false,                           // loopbackOnDeviceChannel
    false,                           // nodeRegistrationRequired
    true,                            // nodeBlocksPlainIds
};

void CISO15765PS::OnRxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kIso15765PsChannelTraits); }

void CISO15765PS::OnRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kIso15765PsChannelTraits); }

// All set-up work runs in the base constructor, which also reports its result through ok.
CISO15765PS::CISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                         uint32_t rxCapacity, bool &ok)
    : CISO15765(kIso15765PsTraits, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}
