/*
 * Looks up one key of an INI file, giving the default when the file, section or key is missing.
 * ReadProfileString goes line by line, remembers whether the latest header matched, and stops at
 * the first hit. Names match regardless of ASCII case and surrounding blanks.
 */
#include "platform/profile.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace plat {

namespace {

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool SameText(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

std::string WindowsDirectory()
{
    const char *env = std::getenv("NORVAINE_WINDIR");
    return (env && *env) ? std::string(env) : std::string("/etc/norvaine");
}

std::string ReadProfileString(const std::string &path, const std::string &section, const std::string &key,
                              const std::string &defaultValue, size_t maxChars)
{
    std::string result = defaultValue;
    std::ifstream in(path, std::ios::binary);
    bool inSection = false;
    std::string line;
    while (in && std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            // A header lacking its bracket matches nothing, yet still ends the section before it.
            inSection = close != std::string::npos && SameText(Trim(line.substr(1, close - 1)), Trim(section));
            continue;
        }
        // Only the first sign divides the line: "a=b=c" gives key "a" and value "b=c".
        size_t eq = line.find('=');
        if (!inSection || eq == std::string::npos || !SameText(Trim(line.substr(0, eq)), Trim(key)))
            continue;
        // A key with nothing after the sign yields an empty text, not the default.
        result = Trim(line.substr(eq + 1));
        // Like Windows: one pair of matching outer quotes is removed.
        if (result.size() >= 2 && (result[0] == '"' || result[0] == '\'') && result.back() == result[0])
            result = result.substr(1, result.size() - 2);
        break;
    }
    // The limit counts bytes and applies to the default too, after quotes are gone.
    if (result.size() > maxChars)
        result.resize(maxChars);
    return result;
}

} // namespace plat
