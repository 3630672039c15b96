// What the virtual device says about itself: name, version, serial number
// and its channels, and which channels share a bus.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

struct ChannelDescription {
    static constexpr uint16_t kDefaultFifo = 64;
    static constexpr uint16_t kMaxFifo = 4096;

    std::string name;       // at most 20 characters
    std::string version;    // at most 8
    std::string security;   // at most 16
    std::string serial;     // at most 20
    uint8_t type = 0;
    uint8_t subtype = 0;
    uint8_t slot = 0;
    uint32_t headerLengths = 0;  // bit n: a bus header of n bytes is valid
    uint16_t dataMax = 0;
    uint16_t dataMin = 0;
    uint16_t extraMax = 0;
    uint16_t extraMin = 0;
    // Channels naming the same bus share it; an empty name is a bus of the
    // channel's own.
    std::string bus;
    // Frames its transmit FIFO holds (on a paced bus): while it is full,
    // the client that sends more is held back.
    uint16_t fifo = kDefaultFifo;
};

// The ECU on a K-line bus: it answers the initialisations addressed to it.
struct KLineEcu {
    uint8_t address = 0x33;
    uint8_t keyBytes[2] = {0xEF, 0x8F};
    // Its answer to a fast initialisation, without the checksum the device
    // adds; empty: the positive StartCommunication answer (0x83, the
    // tester's address, the ECU's, 0xC1, the key bytes).
    std::vector<uint8_t> fastInitResponse;
};

// What a bus does beyond carrying frames between its channels.
struct BusDescription {
    // The name its channels give it; "channel n" for the bus of a channel n
    // that names none.
    std::string name;
    // A frame occupies the bus for its wire time at the sender's rate;
    // unset: as the device's pacing says.
    std::optional<bool> pacing;
    // On a K-line bus, the ECU there.
    KLineEcu ecu;
};

struct DeviceDescription {
    std::string name;     // at most 20 characters
    std::string version;  // at most 8
    std::string serial;   // at most 20
    // Channel n (its node id) is element n - 1.
    std::vector<ChannelDescription> channels;
    // Pacing of the buses that do not say (on: frames take their wire time,
    // as on a real bus; off: they pass as fast as the device can).
    bool pacing = true;
    std::vector<BusDescription> buses;

    // Whether the bus of that name is paced.
    bool Paced(const std::string &bus) const;
    // The ECU on the K-line bus of that name (the default one when no [bus]
    // section describes it).
    KLineEcu Ecu(const std::string &bus) const;
};

// The most channel records a configuration block can carry.
const size_t kMaxChannels = 88;

// The device halcyra-sim serves unless told otherwise.
DeviceDescription DefaultDevice();
// The default device with CAN FD on the bus of channels 1 and 2: channel 6
// (rate-programmed) joins it, and channel 12 (register-programmed CAN FD)
// is added there.
DeviceDescription CanFdDevice();

// Reads a description in the text format of halcyra-sim's --config:
//   [device]             name=, version=, serial=, pacing= (on or off)
//   [channel]            one section per channel, in channel order:
//                        name=, version=, security=, serial=, type=, subtype=,
//                        slot=, headers= (comma list of valid header lengths),
//                        datamin=, datamax=, extramin=, extramax=, bus=,
//                        fifo= (frames its transmit FIFO holds, 1 to 4096)
//   [bus]                one section per bus that differs: name= (as its
//                        channels name it), pacing=; on a K-line bus its
//                        ECU: ecu= (address), keybytes= (two bytes),
//                        fastinit= (its answer, 1 to 9 bytes, no checksum)
// '#' and ';' start comments. false with a message naming the line on error.
bool ParseDeviceDescription(const std::string &text, DeviceDescription *out, std::string *error);
bool LoadDeviceDescription(const std::string &path, DeviceDescription *out, std::string *error);

// The configuration block (the answer to GET_CONFIG) for a description.
std::vector<uint8_t> BuildConfigBlock(const DeviceDescription &d);

} // namespace devsim
