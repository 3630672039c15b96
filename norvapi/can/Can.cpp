/*
 * Defines the classic CAN channel as a set of traits over the channel skeleton, with no behaviour
 * of its own. The constructor and destructor only start and end the skeleton's work, and the
 * callbacks pass frames to its router with kCanTraits.
 */
#include "Can.h"

#include "J2534Log.h"

namespace {

// 83333 is matched by exact value in CCanBitTiming, which gives it its own prescalers; a nearby
// number such as 83330 would not get them.
const uint32_t kCanRates[] = {83333, 100000, 125000, 250000, 500000, 1000000};

} // namespace

const ChannelTraits kCanTraits = {
    "Can", "CCAN()", "~CCAN()", "OnCANRx()", "OnCANRxEvent()",
    OnCANRx, OnCANRxEvent,
    500000,                          // defaultRate
    80.0f,                           // samplePoint
    15.0f,                           // jumpWidth
    true,                            // kind1SamplePointZero
    1,                               // kind1JumpWidthByte
    1,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kCanRates, sizeof(kCanRates) / sizeof(kCanRates[0]),
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind
    true,                            // logChannelAtSetUp
    true,                            // logWriteToChannel
    true,                            // logWriteSuccess
    true,                            // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

void OnCANRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kCanTraits); }

void OnCANRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kCanTraits); }

CCAN::CCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
           bool &ok)
    : CChannelSkeleton(kCanTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // Reports through ok, as a constructor has no return value.
    SetUp(flags, ok);
}

CCAN::~CCAN()
{
    CleanupLogged();
}
