// The message responder service (SD_MSGRESP, channel number; 0 addresses
// every channel): a loaded responder watches the frames its channel
// receives from the bus and, when one matches all its filter blocks, sends
// its frames on that channel by itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "CommandTable.h"
#include "FilterEngine.h"

namespace devsim {

class Device;

class Responders {
public:
    explicit Responders(Device &device) : m_device(device), m_lastHandle(0) {}
    Responders(const Responders &) = delete;
    Responders &operator=(const Responders &) = delete;

    void Register(CommandTable &table);
    // The channel received the data-frame body from its bus. Called with no
    // channel locked: the responses go out on the bus at once.
    void OnReceived(uint8_t channel, const uint8_t *body, size_t len);
    // Handles of the responders loaded on the channel (0: every channel).
    std::vector<uint8_t> Loaded(uint8_t channel) const;

private:
    struct Responder {
        uint8_t channel = 0;
        uint8_t client = 0;  // who loaded it: its echoes go there
        bool active = true;
        uint8_t action = 0;   // kept as given; the service does not act on them
        uint16_t actionValue = 0;
        std::vector<FilterBlock> blocks;
        std::vector<std::vector<uint8_t>> frames;  // data-frame bodies
    };

    Answer Add(CommandContext &x);
    Answer Get(CommandContext &x);
    Answer Modify(CommandContext &x);
    // Reads a responder message; 0, or the return code that refuses it.
    static uint32_t Parse(const std::vector<uint8_t> &msg, Responder *out, uint8_t *oldHandle);

    Device &m_device;
    mutable std::mutex m_lock;
    std::map<uint8_t, Responder> m_responders;  // by handle, 1..255
    uint8_t m_lastHandle;
};

} // namespace devsim
