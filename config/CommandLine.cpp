/*
 * Turns the arguments into two mode flags and stamps the registry entry when no window appears.
 * Deletion is found in the parsed arguments, silence in the raw text.
 */
#include "CommandLine.h"

#include <cctype>
#include <cstdio>

#include "DeviceEntry.h"

namespace {

bool SameTextNoCase(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == '\0';
}

} // namespace

ConfigCommandLine ParseConfigCommandLine(const std::vector<std::string> &args, const std::string &raw)
{
    ConfigCommandLine cmd;
    // Arguments starting with '/' or '-' are flags; the first other one is the
    // file parameter.
    for (const std::string &arg : args) {
        if (!arg.empty() && (arg[0] == '/' || arg[0] == '-'))
            continue;
        // Only the first non-flag argument counts: "/x delete" sets this, "other delete" does not.
        cmd.deleteEntry = SameTextNoCase(arg, "delete");
        break;
    }
    static const char kSilent[] = " /m";
    const size_t n = sizeof kSilent - 1;
    // For "NorvaineConfig.exe /m", 21 characters, the comparison starts at 18; a trailing space or
    // "/M" fails it.
    cmd.silent = raw.size() >= n && raw.compare(raw.size() - n, n, kSilent) == 0;
    return cmd;
}

void StartWithoutWindow(const ConfigCommandLine &cmd, const char *reason)
{
    // The stamp comes first in the test, so silent suppresses only the message.
    if (StampDeviceEntry() && !cmd.silent)
        std::fprintf(stderr, "NorvaineConfig: %s; the registry entry was stamped as with /m.\n", reason);
}
