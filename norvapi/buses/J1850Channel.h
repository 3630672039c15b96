// CJ1850Channel: what the two J1850 channel classes share. Both are the
// channel skeleton without CAN identifiers: every message starts with its
// bus header (three bytes on PWM, one on VPW), the device passes only the
// echoes until a filter is set, and the device adds and checks the CRC,
// which arrives as extra bytes behind the data.
#pragma once
#include <cstdint>

#include "ChannelSkeleton.h"

class CJ1850Channel : public CChannelSkeleton {
protected:
    CJ1850Channel(const ChannelTraits &traits, uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity,
                  uint32_t rxCapacity);

    // The set-up both classes begin with: members, loopback off, the
    // default device filter (echoes only), the callbacks of the traits and
    // the tx-done event. ok false when the channel cannot be used.
    void SetUpCommon(uint32_t headerLength, bool &ok);
    // A frame's message: an echo is queued while LOOPBACK is on; a received
    // one, with receivedExtraIndex, when the filter table passes it.
    void QueueFrameMessage(PASSTHRU_MSG &msg, uint8_t mode, uint32_t receivedExtraIndex);
    // A message whose header is headerLength bytes becomes a data frame.
    void BuildHeaderFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame);
    // A frame's fixed fields read into a message of the channel.
    struct FrameInfo {
        unsigned char headerLength, extraLength, mode;
        unsigned short dataLength;
    };
    FrameInfo ReadFrame(const qvDataFrame &frame, PASSTHRU_MSG &msg) const;
};
