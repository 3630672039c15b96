// CFTCAN: the fault-tolerant CAN channel, for FT_CAN_CH1..FT_CAN_CH12. The
// classic CAN channel at the low speeds of a fault-tolerant bus (83333 and
// 125000 bit/s), which also reports the bus's fault state: the device tells
// it with event 'T', and frames received meanwhile carry RxStatus 0x20000.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ChannelSkeleton.h"

// The receive callbacks of the class, registered with the dispatcher.
void OnFTCANRx(qvFrame &frame);
void OnFTCANRxEvent(qvFrame &frame);

extern const ChannelTraits kFtCanTraits;
// The two rates of a fault-tolerant bus (the ISO 15765 channel over it too).
const size_t kFtRateCount = 2;
extern const uint32_t kFtCanRates[kFtRateCount];

class CFTCAN : public CChannelSkeleton {
public:
    CFTCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
           bool &ok);
    ~CFTCAN() override;
};
