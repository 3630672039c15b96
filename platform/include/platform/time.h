// Time: the 32-bit millisecond tick of the system, sleeping, and the local clock.
#pragma once
#include <cstdint>
#include <string>

namespace plat {

// Milliseconds since system start, wrapping at 2^32 like GetTickCount.
uint32_t TickCount();

// Milliseconds elapsed since an earlier TickCount(), correct across the wrap.
inline uint32_t TicksSince(uint32_t start) { return TickCount() - start; }

void SleepMs(uint32_t ms);

struct LocalTime {
    int year;    // e.g. 2027
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;
    int second;
    int millisecond;
};

LocalTime GetLocalTime();

// The C runtime's ctime() text of a moment given in seconds since 1970 UTC,
// in local time: "Wed Feb  3 00:07:09 2027\n".
std::string CTimeText(int64_t secondsSince1970);

} // namespace plat
