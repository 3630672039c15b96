// CFTISO15765PS: the pin-switched ISO 15765 channel over fault-tolerant CAN,
// for FT_ISO15765_PS. The fault-tolerant ISO 15765 channel whose device
// channel follows from J1962_PINS (pins 1 and 9 only, on the device channel
// of the pin map's fault-tolerant entry), set up as the pin-switched
// ISO 15765 channel is. Its CAN twin is FT_CAN_PS.
#pragma once
#include <cstdint>

#include "ISO15765.h"

extern const ChannelTraits kFtIso15765PsChannelTraits;
extern const Iso15765Traits kFtIso15765PsTraits;

class CFTISO15765PS : public CISO15765 {
public:
    CFTISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                  uint32_t rxCapacity, bool &ok);

    // The data callback that J1962_PINS registers.
    static void FTISO15765PSRxData(qvFrame &frame);
};
