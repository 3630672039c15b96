/*
 * Keeps the logged frames under one mutex; Add wakes the threads blocked in WaitFor, which test
 * their condition again on the whole list.
 */
#include "FrameLog.h"

#include <chrono>

namespace devsim {

void FrameLog::Add(uint8_t client, uint64_t tick, const uint8_t *frame, unsigned int len)
{
    LoggedFrame f;
    f.client = client;
    f.tick = tick;
    f.wire.assign(frame, frame + len);
    std::lock_guard<std::mutex> lk(m_lock);
    m_frames.push_back(std::move(f));
    m_cond.notify_all();
}

std::vector<LoggedFrame> FrameLog::Frames() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_frames;
}

void FrameLog::Clear()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_frames.clear();
}

bool FrameLog::WaitFor(const std::function<bool(const std::vector<LoggedFrame> &)> &pred, uint32_t ms) const
{
    std::unique_lock<std::mutex> lk(m_lock);
    // pred runs with m_lock held, so it must not call back into this log.
    return m_cond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(m_frames); });
}

} // namespace devsim
