/*
 * Turns steady time into device ticks: a base count plus the time elapsed since m_start, both
 * guarded by one lock that the public methods take before calling the Locked helpers.
 */
#include "DeviceClock.h"

namespace devsim {

DeviceClock::DeviceClock() : m_base(0), m_start(Clock::now()), m_frozen(false) {}

uint64_t DeviceClock::AtLocked(Clock::time_point t) const
{
    if (m_frozen || t <= m_start)
        return m_base;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - m_start).count();
    return m_base + static_cast<uint64_t>(us) / 10u;
}

uint64_t DeviceClock::At(Clock::time_point t) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return AtLocked(t);
}

uint64_t DeviceClock::Now() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return NowLocked();
}

void DeviceClock::Set(uint64_t ticks)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_base = ticks;
    m_start = Clock::now();
}

void DeviceClock::Freeze(bool frozen)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (frozen == m_frozen)
        return;
    // Read the clock before m_frozen changes: freezing captures the ticks reached so far, thawing
    // resumes from the held value.
    m_base = NowLocked();
    m_start = Clock::now();
    m_frozen = frozen;
}

} // namespace devsim
