#include "J2534Log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/fileinfo.h"

std::FILE *g_pLogFile = nullptr;

namespace {

// Opened and closed only while the library loads and unloads; read by every
// thread that logs.
std::atomic<std::FILE *> s_LogFile{nullptr};
uint32_t g_LogLevels = 0;
std::mutex g_LogLock;

const J2534LogClock kSystemClock = {plat::TickCount, plat::GetLocalTime};
std::atomic<const J2534LogClock *> s_Clock{&kSystemClock};

const size_t kFormatBuffer = 1024;
const size_t kTextCut = 200;
const size_t kVersionChars = 99;

std::string NowText() { return J2534LogTimeText(s_Clock.load()->localTime()); }

// The three header lines about the function library. A file without a
// version resource has an empty version; a missing file says so in place of
// its time.
void WriteLibraryLines(std::FILE *f, const char *library)
{
    plat::FileVersion version;
    plat::GetFileVersion(library, version);
    std::string text = version.productVersion.substr(0, kVersionChars);
    std::fprintf(f, "\n%s Version %s", library, text.c_str());

    plat::FileStatus status;
    bool found = plat::GetFileStatus(library, status);
    std::string modified = found ? plat::CTimeText(status.modified) : std::string();
    if (modified.empty())
        modified = "unknown\n";
    std::fprintf(f, "\n%s File Size %lld bytes", library, found ? static_cast<long long>(status.size) : 0LL);
    std::fprintf(f, "\n%s Time modified : %s", library, modified.c_str());
}

} // namespace

std::string J2534LogTimeText(const plat::LocalTime &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d:%02d:%02d %s - %02d/%02d/%d", t.hour < 13 ? t.hour : t.hour - 12, t.minute,
                  t.second, t.hour < 12 ? "AM" : "PM", t.month, t.day, t.year);
    return buf;
}

void J2534LogSetClock(const J2534LogClock *clock) { s_Clock = clock ? clock : &kSystemClock; }

int FormatString1024(char *dest, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(dest, kFormatBuffer, format, args);
    va_end(args);
    return n;
}

std::FILE *J2534LogOpen(const char *path, uint32_t logging, const char *functionLibrary)
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    if (std::FILE *open = s_LogFile.load())
        return open;
    if (logging == 0 || !path)
        return nullptr;
    std::FILE *f = std::fopen(path, int32_t(logging) < 0 ? "a" : "w");
    if (!f)
        return nullptr;
    std::fprintf(f, "Opening Log File. Current time is %s", NowText().c_str());
    WriteLibraryLines(f, functionLibrary ? functionLibrary : "");
    std::fputs("================================================", f);
    std::fputs("==================================================\n", f);
    std::fflush(f);
    g_LogLevels = logging;
    s_LogFile = f;
    return f;
}

bool J2534Log(const char *sourceFile, const char *function, uint32_t level, const char *format, ...)
{
    if (!s_LogFile.load())
        return false;
    std::lock_guard<std::mutex> lock(g_LogLock);
    std::FILE *f = s_LogFile.load();
    if (!f)
        return false;
    const char *word;
    switch (level) {
    case 1: word = "ERROR"; break;
    case 2: word = "COMMENT"; break;
    case 4: word = "DATA"; break;
    default: return false;
    }
    if (!(g_LogLevels & level))
        return true;

    char text[kFormatBuffer];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    text[kTextCut] = '\0';
    std::fprintf(f, "%-20s, %-20s, %-7s, %-80s, %u\n", sourceFile ? sourceFile : "", function ? function : "", word,
                 text, unsigned(s_Clock.load()->tickCount()));
    std::fflush(f);
    return true;
}

bool J2534LogClose()
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    std::FILE *f = s_LogFile.load();
    if (!f)
        return true;
    std::fputs("\n================================================", f);
    std::fputs("==================================================\n", f);
    std::fprintf(f, "Closing Log File. Current time is %s\n\n", NowText().c_str());
    // The stream is gone after fclose even when it fails: never keep it.
    bool closed = std::fclose(f) == 0;
    s_LogFile = nullptr;
    g_LogLevels = 0;
    return closed;
}
