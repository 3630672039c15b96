// The J1708 channels of the device (type 14): the rate I/O control and the
// transmitter, which puts the checksum on the bus in place of the marker
// and priority bytes a frame brings.
#pragma once

namespace devsim {

class ChannelModel;

void RegisterJ1708Controller(ChannelModel &channels);

} // namespace devsim
