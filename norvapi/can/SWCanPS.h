// CSWCANPS: the pin-switched single-wire CAN channel, for SW_CAN_PS. A
// CSWCAN that waits for J1962_PINS before it sets its device channel up;
// the single-wire bus is on pin 1 alone, and the channel keeps the device
// channel the connect chose.
#pragma once
#include <cstdint>

#include "SingleWire.h"

extern const ChannelTraits kSwCanPsTraits;
// Pin 1 alone, on the device channel of the connect; the pin-switched
// single-wire ISO 15765 channel takes the same.
extern const PinSwitching kSwCanPsPinSwitching;

class CSWCANPS : public SingleWire<CChannelSkeleton> {
public:
    CSWCANPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
             bool &ok);
    ~CSWCANPS() override;

    // The receive callbacks that J1962_PINS registers.
    static void OnSWCANPSRx(qvFrame &frame);
    static void OnSWCANPSRxEvent(qvFrame &frame);

    // The speed-change enable and request state of all CSWCANPS channels.
    static SpeedChangeState s_SpeedChange;

protected:
    void SetUpPinnedDevice() override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
};
