// CSWCAN: the single-wire CAN channel, for SW_CAN_CAN_CH1..SW_CAN_CAN_CH12.
// The classic CAN channel at the single-wire speeds (33333 and 83333 bit/s)
// with what a single-wire bus adds (SingleWire.h): the high-speed mode and
// its automatic change, high-voltage messages and the resistor switch.
#pragma once
#include <cstdint>

#include "SingleWire.h"

// The receive callbacks of the class, registered with the dispatcher.
void OnSWCANRx(qvFrame &frame);
void OnSWCANRxEvent(qvFrame &frame);

extern const ChannelTraits kSwCanTraits;

class CSWCAN : public SingleWire<CChannelSkeleton> {
public:
    CSWCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
           bool &ok);
    ~CSWCAN() override;

    // The speed-change enable and request state of all CSWCAN channels.
    static SpeedChangeState s_SpeedChange;
};
