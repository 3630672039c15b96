/*
 * Wraps the Win32 tick, sleep and local-time calls.
 */
#include "platform/time.h"

#include <windows.h>

namespace plat {

// Wraps round to 0 after about 49.7 days of uptime.
uint32_t TickCount() { return ::GetTickCount(); }

void SleepMs(uint32_t ms) { ::Sleep(ms); }

LocalTime GetLocalTime()
{
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

} // namespace plat
