/*
 * Supplies the shared skeleton with the traits, pin table and callbacks of a fault-tolerant
 * channel whose pins are chosen after the connect. The constructor hands over the pin-switching
 * record and defers the device set-up until J1962_PINS arrives. From then on frames enter through
 * the static callbacks and are routed with this class's traits.
 */
#include "FT_CanPS.h"

#include "FT_Can.h"
#include "J2534Log.h"

// 0x0109 is the J1962_PINS value with one pin per byte: 0x01 for pin 1, 0x09 for pin 9.
const PinPair kFtCanPsPins[kFtPinCount] = {
    {0x0109, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins1_9},
};

namespace {

const PinSwitching kFtCanPsPinSwitching = {FT_CAN_PS, kFtCanPsPins, kFtPinCount, "PassThruConnect()"};

} // namespace

// The list stops at faultState: the two members that CFTCAN sets after it,
// setConfigEndAfterFailure and setConfigUnknownAlone, keep their defaults here.
const ChannelTraits kFtCanPsTraits = {
    "FT_CanPS", "CFTCANPS()", "~CFTCANPS()", "OnFTCANPSRx()", "OnFTCANPSRxEvent()",
    CFTCANPS::OnFTCANPSRx, CFTCANPS::OnFTCANPSRxEvent,
    125000,                          // defaultRate (the connect's Baud replaces it)
    80.0f,                           // samplePoint, on rate-programmed channels too
    15.0f,                           // jumpWidth
    false,                           // kind1SamplePointZero
    0,                               // kind1JumpWidthByte
    7,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kFtCanRates, kFtRateCount,
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind
    true,                            // logChannelAtSetUp
    false,                           // logWriteToChannel
    false,                           // logWriteSuccess
    false,                           // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
    true,                            // faultState
};

void CFTCANPS::OnFTCANPSRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kFtCanPsTraits); }

void CFTCANPS::OnFTCANPSRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kFtCanPsTraits); }

CFTCANPS::CFTCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                   uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(kFtCanPsTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    SetUpDeferred(flags, kFtCanPsPinSwitching, ok);
}

CFTCANPS::~CFTCANPS()
{
    CleanupLogged();
}
