/*
 * Reads one INI file value, cut to maxChars characters, or the default when it is missing.
 */
#include "platform/profile.h"

#include <vector>
#include <windows.h>

namespace plat {

std::string ReadProfileString(const std::string &path, const std::string &section, const std::string &key,
                              const std::string &defaultValue, size_t maxChars)
{
    // Capped so that the extra byte for the terminator still fits a DWORD; maxChars 0 gives an
    // empty string.
    if (maxChars >= 0x7FFFFFFF)
        maxChars = 0x7FFFFFFE;
    std::vector<char> buf(maxChars + 1);
    DWORD n = ::GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buf.data(),
                                         DWORD(buf.size()), path.c_str());
    return std::string(buf.data(), n < buf.size() ? n : buf.size() - 1);
}

} // namespace plat
