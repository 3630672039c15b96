// CCAN: the classic CAN channel, for CAN (5) and CAN_CH1..CAN_CH12. Raw CAN
// frames of 11-bit or 29-bit identifiers (both with CAN_ID_BOTH) on one
// device channel; everything else is the channel skeleton with the classic
// CAN values.
#pragma once
#include <cstdint>

#include "ChannelSkeleton.h"

// The receive callbacks of the class, registered with the dispatcher.
void OnCANRx(qvFrame &frame);
void OnCANRxEvent(qvFrame &frame);

extern const ChannelTraits kCanTraits;

class CCAN : public CChannelSkeleton {
public:
    CCAN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
         bool &ok);
    ~CCAN() override;
};
