// CCANPS: the pin-switched classic CAN channel, for CAN_PS. A CCAN whose
// device channel follows from the J1962 pins that SET_CONFIG J1962_PINS
// names after the connect (the pin switching of the channel skeleton).
#pragma once
#include <cstdint>

#include "ChannelSkeleton.h"

extern const ChannelTraits kCanPsTraits;
// The rates and pin pairs of the dual-wire pin-switched channels (CAN_PS
// and the ISO 15765 channel over it).
const size_t kDualWireRateCount = 5, kDualWirePinCount = 3;
extern const uint32_t kCanPsRates[kDualWireRateCount];
extern const PinPair kCanPsPins[kDualWirePinCount];

class CCANPS : public CChannelSkeleton {
public:
    CCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
           bool &ok);
    ~CCANPS() override;

    // The receive callbacks that J1962_PINS registers.
    static void OnCANRx(qvFrame &frame);
    static void OnCANPSRxEvent(qvFrame &frame);
};
