#include "Can_FDPS.h"

#include "J2534Log.h"

namespace {

// Pins 1 and 9 have no device channel in the pin map: the first free CAN FD
// channel takes them.
const PinPair kCanFdPsPins[] = {
    {0x0109, PinPair::NO_DEVICE_CHANNEL, nullptr},
    {0x030B, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins3_11},
    {0x060E, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins6_14},
    {0x0C0D, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins12_13},
};

const PinSwitching kCanFdPsPinSwitching = {CAN_FD_PS, kCanFdPsPins,
                                           sizeof(kCanFdPsPins) / sizeof(kCanFdPsPins[0]), "PassThruConnect()"};

} // namespace

const ChannelTraits kCanFdPsTraits = {
    "Can_FDPS", "CCAN_FDPS()", "~CCAN_FDPS()", "OnCAN_FDPSRx()", "OnCAN_FDPSRxEvent()",
    OnCAN_FDPSRx, OnCAN_FDPSRxEvent,
    2000000,                         // defaultRate (the connect's Baud replaces it)
    0.0f,                            // samplePoint
    0.0f,                            // jumpWidth
    false,                           // kind1SamplePointZero
    0,                               // kind1JumpWidthByte
    1,                               // setupByte
    125000, 15000000,                // minRate, maxRate
    kCanFdNominalRates, 4,
    CCanBitTiming::SEARCH_REGULAR,   // (the FD classes time from their table)
    CAN_FD_PS,                       // periodicKind
    true,                            // logChannelAtSetUp
    false,                           // logWriteToChannel
    true,                            // logWriteSuccess
    false,                           // logUnknownGetConfig
    false,                           // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

void OnCAN_FDPSRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kCanFdPsTraits); }

void OnCAN_FDPSRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kCanFdPsTraits); }

CCAN_FDPS::CCAN_FDPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                     uint32_t rxCapacity, bool &ok)
    : CCanFdChannel(kCanFdPsTraits, 0, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    SetUpDeferred(flags, kCanFdPsPinSwitching, ok);
    if (!m_pCCircBuffer)
        J2534Log(kCanFdPsTraits.source, kCanFdPsTraits.constructor, 1, "m_pCCircBuffer = NULL");
}

CCAN_FDPS::~CCAN_FDPS()
{
    CleanupLogged();
}

void CCAN_FDPS::SetUpPinnedDevice()
{
    ProgramTiming();
    SendSetupByte();
    Loopback(0);
    SetLoopbackByte(0);
    LoadPinnedFilters();
    uint8_t zero = 0;
    DeviceIoctl(IOCTL_CAN_OPTION_11, &zero, 1);
    StartDevice();
}

bool CCAN_FDPS::AcceptRxMessage(const PASSTHRU_MSG &, bool echo, uint32_t dataLength)
{
    // Echoes are its own frames; received ones of other lengths go unlogged.
    return echo || IsFdDataLength(dataLength);
}
