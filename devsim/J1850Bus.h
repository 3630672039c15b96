// The J1850 channels (type 3: subtype 1 PWM, subtypes 2 to 5 VPW): the I/O
// controls that set their speed, node address and functional addresses,
// and the bytes the device adds to every frame such a channel sends on the
// bus (the CRC, and for PWM a response byte before it).
#pragma once
#include <cstddef>
#include <cstdint>

namespace devsim {

class ChannelModel;

// Registers the J1850 I/O control codes and the bytes the device adds
// with the channels.
void RegisterJ1850(ChannelModel &channels);

// The CRC of SAE J1850 over header and data bytes.
uint8_t J1850Crc(const uint8_t *bytes, size_t n);

} // namespace devsim
