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

    // The fixed fields of a received frame.
    struct FrameInfo {
        unsigned char headerLength, extraLength, mode;
        unsigned short dataLength;
    };
    // Fills the message's data, DataSize and an echo's ExtraDataIndex from
    // the frame, and receivedExtraIndex for a frame from the bus.
    enum Fill { FILLED, DROPPED, TOO_LONG };
    virtual Fill FillMessage(const qvDataFrame &frame, const FrameInfo &info, PASSTHRU_MSG &msg,
                             uint32_t &receivedExtraIndex) = 0;

private:
    // A message becomes a data frame with its bus header.
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame) final;
    // A received frame: an echo is queued while LOOPBACK is on, a frame from
    // the bus when the filter table passes it.
    void ReceiveData(qvDataFrame &frame) final;

    uint32_t m_HeaderLength;  // bytes of bus header at the start of every message
};
