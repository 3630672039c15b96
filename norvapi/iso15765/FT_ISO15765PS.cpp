/*
 * Defines the pin-switched fault-tolerant ISO 15765 channel by giving the shared table builders a
 * pin table and a data callback of its own. Because a pin table is present, the base constructor
 * defers the device set-up, and the event callback remains the plain class's.
 */
#include "FT_ISO15765PS.h"

#include "FT_CanPS.h"
#include "FT_ISO15765.h"
#include "ProtocolIds.h"

namespace {

const PinSwitching kFtIsoPsPinSwitching = {FT_ISO15765_PS, kFtCanPsPins, kFtPinCount, "PassThruConnect()"};

} // namespace

const ChannelTraits kFtIso15765PsChannelTraits =
    FtIsoChannelTraits("FT_ISO15765PS", "CFTISO15765PS()", "~CFTISO15765PS()", "FTISO15765PSRxData()",
                       CFTISO15765PS::FTISO15765PSRxData, true);

const Iso15765Traits kFtIso15765PsTraits = FtIsoTraits(kFtIso15765PsChannelTraits, &kFtIsoPsPinSwitching);

void CFTISO15765PS::FTISO15765PSRxData(qvFrame &frame)
{
    CChannelSkeleton::RouteData(frame, kFtIso15765PsChannelTraits);
}

CFTISO15765PS::CFTISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                             uint32_t rxCapacity, bool &ok)
    : CISO15765(kFtIso15765PsTraits, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}
