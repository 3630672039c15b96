/*
 * Runs a single-wire CAN channel whose device set-up waits for J1962_PINS. The constructor defers
 * the device work and sets the single-wire defaults; SetUpPinnedDevice later programs the device
 * channel and sends it the mode byte. Frames enter through the static callbacks, and parameters
 * pass through SetConfigParam to SingleWire.
 */
#include "SWCanPS.h"

#include "J2534Log.h"

namespace {

// Pin 1 alone; its device channel is the one the connect chose.
const PinPair kSwCanPsPins[] = {
    {0x0100, PinPair::CONNECT_CHANNEL, nullptr},
};

} // namespace

const PinSwitching kSwCanPsPinSwitching = {SW_CAN_PS, kSwCanPsPins, sizeof(kSwCanPsPins) / sizeof(kSwCanPsPins[0]),
                                           nullptr, true};

const ChannelTraits kSwCanPsTraits = {
    "SWCanPS", "CSWCANPS()", "~CSWCANPS()", "OnSWCANPSRx()", "OnSWCANRxEvent()",
    CSWCANPS::OnSWCANPSRx, CSWCANPS::OnSWCANPSRxEvent,
    33333,                           // defaultRate (the connect's Baud replaces it)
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

// One object for the class, apart from CSWCAN's. SetUpSingleWire clears its enable, so a new
// CSWCANPS channel also turns the detection off for those already open.
SpeedChangeState CSWCANPS::s_SpeedChange;

void CSWCANPS::OnSWCANPSRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kSwCanPsTraits); }

void CSWCANPS::OnSWCANPSRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kSwCanPsTraits); }

CSWCANPS::CSWCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                   uint32_t rxCapacity, bool &ok)
    : SingleWire<CChannelSkeleton>(s_SpeedChange, kSwCanPsTraits, deviceChannel, protocolId, txCapacity,
                                   rxCapacity)
{
    SetUpDeferred(flags, kSwCanPsPinSwitching, ok);
    // After a failed set-up this must not run: it would clear the enable shared with working
    // channels.
    if (ok)
        SetUpSingleWire();
}

CSWCANPS::~CSWCANPS()
{
    CleanupLogged();
}

void CSWCANPS::SetUpPinnedDevice()
{
    ProgramTiming();
    SendSetupByte();
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    // The device echoes every frame: loopback is the host's alone.
    EnableDeviceLoopback();
    SetLoopbackByte(0);
    LoadPinnedFilters();
    // At the first set-up the byte is still 0 from SetUpSingleWire, because SW_CAN_RES_SWITCH and
    // both speed IOCTLs are refused while the pins are pending; the device starts with the
    // resistor bit clear.
    SendModeByte();
    if (qvChannel *hw = DeviceChannel())
        hw->ReportAllEvents(true);
}

int32_t CSWCANPS::SetConfigParam(uint32_t parameter, uint32_t value)
{
    if (parameter == SYNC_JUMP_WIDTH && !PinsPending()) {
        J2534Log(kSwCanPsTraits.source, "JumpWidth()", 2, "Start");
        int32_t result = JumpWidth(value);
        // A Start without an End in the log marks a value that was not accepted.
        if (result == J2534_STATUS_NOERROR)
            J2534Log(kSwCanPsTraits.source, "JumpWidth()", 2, "End");
        return result;
    }
    // The call must go through SingleWire, which handles LOOPBACK and the SW_CAN parameters and
    // refuses them while the pins are pending.
    return SingleWire<CChannelSkeleton>::SetConfigParam(parameter, value);
}
