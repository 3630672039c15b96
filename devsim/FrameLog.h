// The log of every frame the device received, in arrival order.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "devsim/VirtualDevice.h"

namespace devsim {

class FrameLog {
public:
    void Add(uint8_t client, uint64_t tick, const uint8_t *frame, unsigned int len);
    std::vector<LoggedFrame> Frames() const;
    void Clear();
    // Waits until pred holds for the frames logged so far.
    bool WaitFor(const std::function<bool(const std::vector<LoggedFrame> &)> &pred, uint32_t ms) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cond;
    std::vector<LoggedFrame> m_frames;
};

} // namespace devsim
