// The CAN controllers of the device's CAN channels (type 2): the I/O
// controls that program their timing and modes, answered and kept.
#pragma once
#include <cstdint>
#include <vector>

namespace devsim {

class ChannelModel;

// Registers the CAN I/O control codes with the channels.
void RegisterCanController(ChannelModel &channels);

// A CAN data-frame body (data header first) carries a CAN FD frame: its
// error status says so, or it holds more than a classic frame can; and
// one whose data phase runs at the data-phase rate.
bool IsFdFrame(const uint8_t *body);
bool HasBitRateSwitch(const uint8_t *body);

} // namespace devsim
