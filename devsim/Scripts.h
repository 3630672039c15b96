// Scripted answers: test-given overrides of how the device answers the next
// matching commands, and of how its channels answer I/O controls.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "devsim/VirtualDevice.h"

namespace devsim {

class ScriptBook {
public:
    void Add(const ScriptedAnswer &a);
    void Clear();
    // The first script that matches the command, used up by one.
    std::optional<ScriptedAnswer> Take(uint8_t client, uint8_t nodeType, uint8_t nodeId, uint8_t command);

private:
    std::mutex m_lock;
    std::deque<ScriptedAnswer> m_scripts;
};

// Scripted answers of the channels to I/O control codes.
class IOCtlScriptBook {
public:
    void Add(const IOCtlAnswer &a);
    void Clear();
    // The first script for the code and channel, used up by one.
    std::optional<IOCtlAnswer> Take(uint8_t channel, uint32_t code);

private:
    std::mutex m_lock;
    std::deque<IOCtlAnswer> m_scripts;
};

} // namespace devsim
