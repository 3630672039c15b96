// CFTCANPS: the pin-switched fault-tolerant CAN channel, for FT_CAN_PS. A
// CFTCAN whose device channel follows from J1962_PINS: pins 1 and 9 only,
// on the device channel of the pin map's fault-tolerant entry.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ChannelSkeleton.h"

extern const ChannelTraits kFtCanPsTraits;
// Pins 1 and 9, the one pair of the pin-switched fault-tolerant channels.
const size_t kFtPinCount = 1;
extern const PinPair kFtCanPsPins[kFtPinCount];

class CFTCANPS : public CChannelSkeleton {
public:
    CFTCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
             bool &ok);
    ~CFTCANPS() override;

    // The receive callbacks that J1962_PINS registers.
    static void OnFTCANPSRx(qvFrame &frame);
    static void OnFTCANPSRxEvent(qvFrame &frame);
};
