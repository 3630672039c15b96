// The CAN controllers of the device's CAN channels (type 2): the I/O
// controls that program their timing and modes, answered and kept.
#pragma once
#include <cstdint>
#include <vector>

namespace devsim {

class ChannelModel;
struct ChannelDescription;

// Registers the CAN I/O control codes with the channels.
void RegisterCanController(ChannelModel &channels);

// Single-wire CAN channels hear only the frames sent at their own bus rate.
bool IsSingleWireChannel(const ChannelDescription &d);

} // namespace devsim
