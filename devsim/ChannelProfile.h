// What a channel reports about itself by its type: its speed presets and
// the events it can report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace devsim {

struct ChannelProfile {
    uint32_t setSpeedIOCtl = 0;
    uint32_t getSpeedIOCtl = 0;
    uint8_t presetSize = 0;
    std::vector<std::vector<uint8_t>> presets;  // preset n is element n - 1
    std::vector<uint32_t> rates;                // the bit rate of each preset
    uint8_t defaultPreset = 0;                  // 1-based; 0 when there are none
    std::vector<std::pair<uint8_t, std::string>> events;

    // The answer to CMD_CARD_GET_SPEEDS.
    std::vector<uint8_t> SpeedsAnswer() const;
    // The answer to CMD_CARD_GET_EVNAMES: 20-byte records.
    std::vector<uint8_t> EventsAnswer() const;
};

const ChannelProfile &ProfileFor(uint8_t type, uint8_t subtype);

} // namespace devsim
