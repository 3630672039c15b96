/*
 * Turns seconds since 1970 into the C library's local-time text, its trailing newline included, or
 * an empty string on failure.
 */
#include "platform/time.h"

#include <ctime>

namespace plat {

std::string CTimeText(int64_t secondsSince1970)
{
    std::time_t t = std::time_t(secondsSince1970);
    char buf[64];
#if defined(_WIN32)
    if (ctime_s(buf, sizeof buf, &t) != 0)
        return std::string();
#else
    if (!ctime_r(&t, buf)) // needs 26 bytes
        return std::string();
#endif
    return buf;
}

} // namespace plat
