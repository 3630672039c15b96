// demo-entry: sets values of the Norvaine device's pass-thru registry entry,
// for the demo and for trying the library against another device.
//
//   demo-entry NAME=VALUE...
//
// The entry (made by NorvaineConfig) and each value must exist already; a
// value keeps its type: a REG_SZ takes the text, a REG_DWORD a number
// (decimal, or hexadecimal with 0x). Nothing is written unless every
// argument is valid.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PassThruEntry.h"
#include "platform/registry.h"

namespace {

struct Change {
    std::string name;
    uint32_t type = plat::RegNone;
    std::string text;
    uint32_t number = 0;
};

bool ParseNumber(const std::string &text, uint32_t &out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    out = uint32_t(v);
    return true;
}

bool Prepare(const plat::RegKey &entry, const std::string &arg, Change &change, std::string &error)
{
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        error = "not NAME=VALUE: " + arg;
        return false;
    }
    change.name = arg.substr(0, eq);
    std::string value = arg.substr(eq + 1);
    uint32_t size = 0;
    if (entry.QueryValue(change.name, &change.type, nullptr, &size) != plat::RegOk) {
        error = "the entry has no value " + change.name;
        return false;
    }
    if (change.type == plat::RegSz) {
        change.text = value;
        return true;
    }
    if (change.type == plat::RegDword) {
        if (ParseNumber(value, change.number))
            return true;
        error = change.name + " takes a 32-bit number, not " + value;
        return false;
    }
    error = change.name + " is neither REG_SZ nor REG_DWORD";
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
        std::fprintf(argc < 2 ? stderr : stdout,
                     "usage: demo-entry NAME=VALUE...\n"
                     "Sets existing values of the Norvaine pass-thru registry entry; each keeps its type.\n");
        return argc < 2 ? 2 : 0;
    }
    plat::RegKey entry;
    std::string subKey, error;
    if (!OpenPassThruEntry("Norvaine", "Tessarine", plat::RegAccess::All, entry, &subKey, &error)) {
        std::fprintf(stderr, "demo-entry: %s\n", error.c_str());
        return 1;
    }
    std::vector<Change> changes(size_t(argc - 1));
    for (int i = 1; i < argc; ++i) {
        if (!Prepare(entry, argv[i], changes[size_t(i - 1)], error)) {
            std::fprintf(stderr, "demo-entry: %s\n", error.c_str());
            return 2;
        }
    }
    for (const Change &c : changes) {
        long rc = c.type == plat::RegSz ? entry.SetString(c.name, c.text) : entry.SetDword(c.name, c.number);
        if (rc != plat::RegOk) {
            std::fprintf(stderr, "demo-entry: cannot write %s (error %ld)\n", c.name.c_str(), rc);
            return 1;
        }
        if (c.type == plat::RegSz)
            std::printf("%s: %s = \"%s\"\n", subKey.c_str(), c.name.c_str(), c.text.c_str());
        else
            std::printf("%s: %s = %u\n", subKey.c_str(), c.name.c_str(), unsigned(c.number));
    }
    return 0;
}
