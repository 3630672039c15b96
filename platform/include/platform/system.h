// Program environment: directories, the process's bitness, its command line,
// file names that differ between systems, and the message box.
#pragma once
#include <string>

namespace plat {

// Separator of path components.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// "NorvaineConfig" -> "NorvaineConfig.exe" on Windows, unchanged elsewhere.
std::string ProgramFileName(const std::string &base);
// "norvapi" -> "norvapi.dll" on Windows, "libnorvapi.so" elsewhere.
std::string SharedLibraryFileName(const std::string &base);

// Windows: the system directory. Elsewhere: the folder the shared libraries
// are installed to.
std::string SystemDirectory();
// Windows: the SysWOW64 directory (empty on a 32-bit system). Elsewhere: empty.
std::string SystemWow64Directory();
// True for a 32-bit process on 64-bit Windows.
bool IsWow64Process();

std::string CurrentDirectory();

// The full path of this program's own file, whatever it is named; empty
// when it cannot be told.
std::string ProgramPath();

// The command line as the process received it: Windows keeps it whole;
// elsewhere the arguments are joined with single blanks.
std::string RawCommandLine(int argc, char **argv);

// A message box with an OK button and no owner window; returns when it is
// dismissed. Elsewhere: one line "caption text" on stderr, line breaks
// of the text turned into blanks.
void MessageBoxOk(const std::string &text, const std::string &caption);

} // namespace plat
