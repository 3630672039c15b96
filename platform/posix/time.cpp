/*
 * Reads the clocks and sleeps, in milliseconds.
 */
#include "platform/time.h"

#include <ctime>
#include <sys/time.h>

namespace plat {

uint32_t TickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 12 s and 345678901 ns give 12345. The cast wraps after about 49.7 days, so intervals must be
    // taken by unsigned subtraction.
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms)
{
    timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = long(ms % 1000) * 1000000L;
    // A signal ends nanosleep early with the time left written back to ts, so the loop sleeps just
    // the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

LocalTime GetLocalTime()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    tm parts;
    localtime_r(&t, &parts);
    return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                     parts.tm_min, parts.tm_sec, int(tv.tv_usec / 1000)};
}

} // namespace plat
