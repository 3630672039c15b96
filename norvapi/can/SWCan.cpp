#include "SWCan.h"

#include "J2534Log.h"

const ChannelTraits kSwCanTraits = {
    "SWCan", "CSWCAN()", "~CSWCAN()", "OnSWCANRx()", "OnSWCANRxEvent()",
    OnSWCANRx, OnSWCANRxEvent,
    33333,                           // defaultRate
    80.0f,                           // samplePoint, on rate-programmed channels too
    15.0f,                           // jumpWidth
    false,                           // kind1SamplePointZero
    0,                               // kind1JumpWidthByte
    7,                               // setupByte
    5, 500000,                       // minRate, maxRate
    kSingleWireRates, kSingleWireRateCount,
    CCanBitTiming::SEARCH_SINGLE_WIRE,
    SW_CAN_PS,                       // periodicKind: high-voltage periodic frames
    false,                           // logChannelAtSetUp
    false,                           // logWriteToChannel
    true,                            // logWriteSuccess
    false,                           // logUnknownGetConfig
    false,                           // hasCanOption11
    kCanEventLetters, kCanEventLetterCount,
};

SpeedChangeState CSWCAN::s_SpeedChange;

void OnSWCANRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kSwCanTraits); }

void OnSWCANRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kSwCanTraits); }

CSWCAN::CSWCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
               uint32_t rxCapacity, bool &ok)
    : SingleWire<CChannelSkeleton>(s_SpeedChange, kSwCanTraits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
    ok = true;
    SetUpMembers(flags);  // S2 to S5
    ProgramTiming();      // S6 to S8
    SendSetupByte();      // S9
    // The re-initialisation comes before the loopback here.
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    // The device echoes every frame: loopback is the host's alone.
    EnableDeviceLoopback();
    SetLoopbackByte(0);
    if (!m_pCCircBuffer) {
        ok = false;
        return;
    }
    LoadDefaultFilter();
    if (RegisterCallbacks() != J2534_STATUS_NOERROR) {
        ok = false;
        return;
    }
    CreateTxDoneEvent();
    SetUpSingleWire();
    SendModeByte();
    if (qvChannel *hw = DeviceChannel())
        hw->ReportAllEvents(true);
    J2534Log(kSwCanTraits.source, kSwCanTraits.constructor, 2, "End");
}

CSWCAN::~CSWCAN()
{
    CleanupLogged();
}
