// INI (profile) files and the Windows directory where the installer leaves them.
#pragma once
#include <cstddef>
#include <string>

#include "platform/system.h"

namespace plat {

// Windows: the Windows directory. Elsewhere: the environment variable
// NORVAINE_WINDIR, or /etc/norvaine when it is not set.
std::string WindowsDirectory();

// The "Temp" folder in the Windows directory; empty when that is unknown.
inline std::string WindowsTempDirectory()
{
    std::string windows = WindowsDirectory();
    return windows.empty() ? windows : windows + kPathSeparator + "Temp";
}

// The value of key in [section] of the INI file at path (names compare
// without regard to case), cut to maxChars characters; defaultValue when the
// file, the section or the key is missing.
std::string ReadProfileString(const std::string &path, const std::string &section, const std::string &key,
                              const std::string &defaultValue, size_t maxChars);

} // namespace plat
