// The LIN channels of the device (type 11): the rate, the vendor settings
// (kept, and read back by their get codes) and the other LIN I/O controls;
// on the bus the protected identifier and the checksum, computed on send
// and checked on receive.
#pragma once
#include <cstddef>
#include <cstdint>

namespace devsim {

class ChannelModel;

void RegisterLinController(ChannelModel &channels);

// The identifier with its two parity bits.
uint8_t LinProtectedId(uint8_t id);
// The classic checksum of the data, or the enhanced one that takes the
// protected identifier in as well.
uint8_t LinChecksum(uint8_t protectedId, const uint8_t *data, size_t n, bool enhanced);

} // namespace devsim
