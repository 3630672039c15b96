/*
 * Answers questions about the process and its surroundings on POSIX systems, and shows messages on
 * stderr. The two path lookups share a scheme: try a 256-byte buffer, double it while the result
 * does not fit, and give up with an empty string once 2 MiB was too small.
 */
#include "platform/system.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

#ifndef NORVAINE_LIBDIR
#define NORVAINE_LIBDIR "/usr/local/lib"
#endif

namespace plat {

std::string ProgramFileName(const std::string &base) { return base; }
std::string SharedLibraryFileName(const std::string &base) { return "lib" + base + ".so"; }

std::string SystemDirectory() { return NORVAINE_LIBDIR; }
std::string SystemWow64Directory() { return std::string(); }
bool IsWow64Process() { return false; }

std::string CurrentDirectory()
{
    std::vector<char> buf(256);
    while (!::getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() > (1u << 20))
            return std::string();
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

std::string ProgramPath()
{
    std::vector<char> buf(256);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::string();
        // readlink adds no terminator and cuts a long target silently, so a completely full buffer
        // may hold a cut path; only n below the size proves it whole.
        if (size_t(n) < buf.size())
            return std::string(buf.data(), size_t(n));
        if (buf.size() > (1u << 20))
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

std::string RawCommandLine(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i)
            line += ' ';
        line += argv[i];
    }
    return line;
}

void MessageBoxOk(const std::string &text, const std::string &caption)
{
    std::string line = caption + ' ';
    // Both "a\r\nb" and "a\nb" print as "a b", which keeps the text on one line.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue; // "\r\n" becomes one blank
        line += (text[i] == '\r' || text[i] == '\n') ? ' ' : text[i];
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace plat
