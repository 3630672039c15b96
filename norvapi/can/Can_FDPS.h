// CCAN_FDPS: the pin-switched CAN FD channel, for CAN_FD_PS. The CAN FD
// channel of Can_FD.h whose device channel follows from the J1962 pins
// (the pin switching of the channel skeleton); both rates must be set
// before the pins.
#pragma once
#include <cstdint>

#include "Can_FD.h"

extern const ChannelTraits kCanFdPsTraits;

void OnCAN_FDPSRx(qvFrame &frame);
void OnCAN_FDPSRxEvent(qvFrame &frame);

class CCAN_FDPS : public CCanFdChannel {
public:
    CCAN_FDPS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
              bool &ok);
    ~CCAN_FDPS() override;

protected:
    void SetUpPinnedDevice() override;
    bool AcceptRxMessage(const PASSTHRU_MSG &msg, bool echo, uint32_t dataLength) override;
};
