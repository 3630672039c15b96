// The K-line channels of the device (type 4): the I/O controls that set
// their protocol, bit time, timing blocks and initialisation, the
// initialisations themselves (answered by an event), and the checksum the
// transmitter adds to every frame that does not bring its own.
#pragma once

namespace devsim {

class ChannelModel;

void RegisterKLineController(ChannelModel &channels);

} // namespace devsim
