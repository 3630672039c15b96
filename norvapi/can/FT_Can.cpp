/*
 * Describes the fault-tolerant CAN channel to the shared skeleton and leaves the work to it. The
 * constructor passes the traits record on and runs the skeleton's set-up. Data and event frames
 * enter through two free callbacks, which hand them to the skeleton's routing with the same
 * record.
 */
#include "FT_Can.h"

#include "J2534Log.h"

const uint32_t kFtCanRates[kFtRateCount] = {83333, 125000};

// The initialisers go by position, so they must follow the member order of ChannelTraits: two
// neighbouring bools swapped would still compile.
const ChannelTraits kFtCanTraits = {
    "FT_Can", "CFTCAN()", "~CFTCAN()", "OnFTCANRx()", "OnFTCANRxEvent()",
    OnFTCANRx, OnFTCANRxEvent,
    125000,                          // defaultRate
    80.0f,                           // samplePoint, on rate-programmed channels too
    15.0f,                           // jumpWidth
    false,                           // kind1SamplePointZero
    0,                               // kind1JumpWidthByte
    7,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kFtCanRates, kFtRateCount,
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind
    false,                           // logChannelAtSetUp
    false,                           // logWriteToChannel
    false,                           // logWriteSuccess
    false,                           // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
    true,                            // faultState
    true,                            // setConfigEndAfterFailure
    true,                            // setConfigUnknownAlone
};

void OnFTCANRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kFtCanTraits); }

void OnFTCANRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kFtCanTraits); }

CFTCAN::CFTCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
               uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(kFtCanTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // A constructor returns nothing, so ok carries a failed set-up to the caller, who must test it
    // before using the channel.
    SetUp(flags, ok);
}

CFTCAN::~CFTCAN()
{
    CleanupLogged();
}
