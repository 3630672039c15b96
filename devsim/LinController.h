// The LIN channels of the device (type 11): the rate, the vendor settings
// (kept, and read back by their get codes) and the other LIN I/O controls.
#pragma once

namespace devsim {

class ChannelModel;

void RegisterLinController(ChannelModel &channels);

} // namespace devsim
