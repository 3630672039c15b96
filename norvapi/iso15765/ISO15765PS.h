// CISO15765PS: the pin-switched ISO 15765 channel, for ISO15765_PS. A
// CISO15765 whose device channel follows from the J1962 pins that SET_CONFIG
// J1962_PINS names after the connect; only then are the device channel and
// its USDT service set up. Its CAN twin is CAN_PS, and it takes flow-control
// filters only.
#pragma once
#include <cstdint>

#include "ISO15765.h"

extern const ChannelTraits kIso15765PsChannelTraits;
extern const Iso15765Traits kIso15765PsTraits;

class CISO15765PS : public CISO15765 {
public:
    CISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                uint32_t rxCapacity, bool &ok);

    // The receive callbacks that J1962_PINS registers.
    static void OnRxData(qvFrame &frame);
    static void OnRxEvent(qvFrame &frame);
};
