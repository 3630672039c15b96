/*
 * Defines the pin-switched CAN channel: its rates, its pin pairs and the traits that hand the work
 * to the channel skeleton. Construction only prepares the channel; the pin choice made later
 * settles which device channel it uses, and from then on the static callbacks route received
 * frames with kCanPsTraits.
 */
#include "CanPS.h"

#include "J2534Log.h"

const uint32_t kCanPsRates[kDualWireRateCount] = {83333, 125000, 250000, 500000, 1000000};

// The high byte is the first pin and the low byte the second: 0x060E is pins 6 and 14, 0x0C0D is
// 12 and 13.
const PinPair kCanPsPins[kDualWirePinCount] = {
    {0x060E, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins6_14},
    {0x030B, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins3_11},
    {0x0C0D, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins12_13},
};

namespace {

const PinSwitching kCanPsPinSwitching = {CAN_PS, kCanPsPins, sizeof(kCanPsPins) / sizeof(kCanPsPins[0]),
                                         "PassThruConnect()"};

} // namespace

const ChannelTraits kCanPsTraits = {
    "CanPS", "CCANPS()", "~CCANPS()", "OnCANRx()", "OnCANPSRxEvent()",
    CCANPS::OnCANRx, CCANPS::OnCANPSRxEvent,
    500000,                          // defaultRate (the connect's Baud replaces it)
    80.0f,                           // samplePoint
    15.0f,                           // jumpWidth
    false,                           // kind1SamplePointZero: the record carries 800
    0,                               // kind1JumpWidthByte
    1,                               // setupByte
    5, 1000000,                      // minRate, maxRate
    kCanPsRates, sizeof(kCanPsRates) / sizeof(kCanPsRates[0]),
    CCanBitTiming::SEARCH_REGULAR,
    CAN,                             // periodicKind
    true,                            // logChannelAtSetUp
    false,                           // logWriteToChannel
    false,                           // logWriteSuccess
    false,                           // logUnknownGetConfig
    true,                            // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

// A static member, so it can share its name with the free OnCANRx of the CAN channel.
void CCANPS::OnCANRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kCanPsTraits); }

void CCANPS::OnCANPSRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kCanPsTraits); }

CCANPS::CCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
               uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(kCanPsTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    // Takes the pin table along, since the pins are still unknown at this point.
    SetUpDeferred(flags, kCanPsPinSwitching, ok);
}

CCANPS::~CCANPS()
{
    CleanupLogged();
}
