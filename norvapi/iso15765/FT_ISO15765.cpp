/*
 * Builds the tables that turn the shared ISO 15765 channel into a fault-tolerant one. The channel
 * traits start as a copy of the fault-tolerant CAN table and are then overridden, while the ISO
 * 15765 traits select stricter registration and filter rules. The same two builders serve the
 * plain and the pin-switched class, told apart by a flag and by a pin table pointer.
 */
#include "FT_ISO15765.h"

#include "FT_Can.h"

ChannelTraits FtIsoChannelTraits(const char *source, const char *constructor, const char *destructor,
                                 const char *rxData, J2534RxCallback onData, bool pinSwitched)
{
    // The fault-tolerant bus's rates, timing defaults, set-up byte and fault
    // state ...
    ChannelTraits t = kFtCanTraits;
    t.source = source;
    t.constructor = constructor;
    t.destructor = destructor;
    t.rxData = rxData;
    t.rxEvent = "FTISO15765RxEvent()";
    t.onData = onData;
    t.onEvent = FTISO15765RxEvent;
    // ... with the log lines and configuration rules of the ISO 15765 channels.
    t.logWriteToChannel = !pinSwitched;
    t.logWriteSuccess = true;
    t.logUnknownGetConfig = true;
    t.setConfigEndAfterFailure = false;
    t.setConfigUnknownAlone = false;
    // Pin-switched: without flow-control pairs nothing passes.
    t.passFilterMode = pinSwitched ? 4 : 5;
    t.unsetDataCallbackLog = "UnsetRxCallback(J2534BASE_CALLBACK_DATA) failed";
    t.unsetEventCallbackLog = "UnsetRxCallback(J2534BASE_CALLBACK_EVENT) failed";
    return t;
}

Iso15765Traits FtIsoTraits(const ChannelTraits &channel, const PinSwitching *pinSwitching)
{
    // The 8 is the initial flow-control frame length. A null pinSwitching makes the base
    // constructor register at once; a table makes it defer the device set-up.
    Iso15765Traits t = {channel, CMD_USDT_ACTIVATE, 8, pinSwitching};
    t.logPadOptions = false;
    t.resendParamsAfterRegistration = true;
    t.resendParamsAfterRemoval = true;
    t.flowControlFiltersOnly = true;
    t.lenientRegistration = true;
    // The pin-switched channel's echoes are the USDT service's alone.
    t.loopbackOnDeviceChannel = pinSwitching == nullptr;
    t.nodeRegistrationRequired = true;
    t.nodeBlocksPlainIds = true;
    return t;
}

const ChannelTraits kFtIso15765ChannelTraits = FtIsoChannelTraits(
    "FT_ISO15765", "CFTISO15765()", "~CFTISO15765()", "FTISO15765RxData()", FTISO15765RxData, false);

// Must stay below the channel table it is built from: globals of one source file are initialised
// from top to bottom.
const Iso15765Traits kFtIso15765Traits = FtIsoTraits(kFtIso15765ChannelTraits, nullptr);

void FTISO15765RxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kFtIso15765ChannelTraits); }

void FTISO15765RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kFtIso15765ChannelTraits); }

CFTISO15765::CFTISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                         uint32_t rxCapacity, bool &ok)
    : CISO15765(kFtIso15765Traits, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}
