// The J1850 channels (type 3: subtype 1 PWM, subtypes 2 to 5 VPW): the I/O
// controls that set their speed, node address and functional addresses,
// and the bytes the device adds to every frame such a channel sends on the
// bus (the CRC, and for PWM a response byte before it).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

class ChannelModel;
struct ChannelState;

// Registers the J1850 I/O control codes with the channels.
void RegisterJ1850(ChannelModel &channels);

// The CRC of SAE J1850 over header and data bytes.
uint8_t J1850Crc(const uint8_t *bytes, size_t n);

// A data-frame body that a J1850 channel transmits, as it goes on the bus:
// the same lengths and bytes plus the device's extra bytes. False (out
// untouched) when the channel is not a J1850 one, or the body carries extra
// bytes of its own or is no whole body.
bool J1850BusForm(const ChannelState &ch, const uint8_t *body, size_t len, std::vector<uint8_t> *out);

} // namespace devsim
