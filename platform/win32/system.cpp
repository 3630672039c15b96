/*
 * Answers questions about the process and the Windows installation, and shows a message box. The
 * folder lookups go through FilledText, which handles the buffer size; ProgramPath has its own
 * loop because its Windows call does not report the size it needs. A lookup that fails gives an
 * empty string.
 */
#include "platform/profile.h"
#include "platform/system.h"

#include <vector>
#include <windows.h>

namespace plat {

namespace {

// Calls one of the Windows functions that fill a buffer and return the length,
// or the size needed when the buffer is too small.
template <class Fill> std::string FilledText(Fill fill)
{
    char small[MAX_PATH];
    UINT n = fill(small, UINT(sizeof small));
    if (n == 0)
        return std::string();
    // A length below the buffer size means the text fitted; a larger number is the size needed.
    if (n < sizeof small)
        return std::string(small, n);
    std::vector<char> big(n + 1);
    n = fill(big.data(), UINT(big.size()));
    // Checked again because the text may have grown between the calls, as the current folder can
    // change.
    return n && n < big.size() ? std::string(big.data(), n) : std::string();
}

} // namespace

std::string ProgramFileName(const std::string &base) { return base + ".exe"; }
std::string SharedLibraryFileName(const std::string &base) { return base + ".dll"; }

std::string WindowsDirectory()
{
    return FilledText([](char *b, UINT n) { return ::GetWindowsDirectoryA(b, n); });
}

std::string SystemDirectory()
{
    return FilledText([](char *b, UINT n) { return ::GetSystemDirectoryA(b, n); });
}

std::string SystemWow64Directory()
{
    // Empty on a 32-bit Windows, which has no such folder.
    return FilledText([](char *b, UINT n) { return ::GetSystemWow64DirectoryA(b, n); });
}

bool IsWow64Process()
{
    BOOL wow = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow) && wow;
}

std::string CurrentDirectory()
{
    // This call takes the size before the buffer, unlike the others.
    return FilledText([](char *b, UINT n) { return UINT(::GetCurrentDirectoryA(n, b)); });
}

std::string ProgramPath()
{
    std::vector<char> buf(MAX_PATH);
    for (;;) {
        DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0)
            return std::string();
        // A path that is too long is cut and the full buffer size returned, so n equal to the size
        // means try again. The sizes run 260, 520 and so on up to 33280, where the loop gives up.
        if (n < buf.size())
            return std::string(buf.data(), n);
        if (buf.size() > 32768) // the longest path Windows has
            return std::string();
        buf.resize(buf.size() * 2);
    }
}

std::string RawCommandLine(int, char **)
{
    // Windows keeps the line as it was given, quotes included, so the arguments are not needed.
    const char *line = ::GetCommandLineA();
    return line ? std::string(line) : std::string();
}

void MessageBoxOk(const std::string &text, const std::string &caption)
{
    ::MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

} // namespace plat
