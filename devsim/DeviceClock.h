// The device clock: a 64-bit count of 10 microsecond ticks that tests may
// set or freeze.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace devsim {

class DeviceClock {
public:
    DeviceClock();
    uint64_t Now() const;
    // What the clock read (or reads) at that time; no earlier than when it
    // was last set.
    uint64_t At(std::chrono::steady_clock::time_point t) const;
    void Set(uint64_t ticks);
    // A frozen clock keeps its value until set or thawed.
    void Freeze(bool frozen);

private:
    typedef std::chrono::steady_clock Clock;
    uint64_t AtLocked(Clock::time_point t) const;
    uint64_t NowLocked() const { return AtLocked(Clock::now()); }

    mutable std::mutex m_lock;
    uint64_t m_base;
    Clock::time_point m_start;
    bool m_frozen;
};

} // namespace devsim
