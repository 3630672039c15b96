/*
 * Finds a device's registry key by walking the subkeys of the support key and comparing their Name
 * and Vendor values; the subkey's own name plays no part in the match.
 */
#include "PassThruEntry.h"

const char kPassThruSupportKey[] = "Software\\PassThruSupport.04.04";

namespace {

// Name and Vendor are short; a longer value is not ours.
const size_t kMaxText = 1024;

// A value that cannot be read counts as no match; the comparison is exact, case included.
bool HasText(const plat::RegKey &key, const char *value, const std::string &expected)
{
    std::string text;
    return key.QueryString(value, kMaxText, text) == plat::RegOk && text == expected;
}

} // namespace

bool OpenPassThruEntry(const std::string &name, const std::string &vendor, plat::RegAccess access,
                       plat::RegKey &out, std::string *subKey, std::string *error)
{
    plat::RegKey parent;
    long rc = plat::RegKey::OpenLocalMachine(kPassThruSupportKey, plat::RegAccess::Read, parent);
    if (rc != plat::RegOk) {
        if (error)
            *error = std::string("no key HKEY_LOCAL_MACHINE\\") + kPassThruSupportKey + " (error " +
                     std::to_string(rc) + ")";
        return false;
    }
    std::string sub;
    for (uint32_t i = 0; parent.EnumSubKey(i, sub) == plat::RegOk; ++i) {
        plat::RegKey key;
        // The caller's access applies here, so a matching entry that refuses it is passed over and
        // can end as "no device".
        if (parent.Open(sub, access, key) != plat::RegOk)
            continue;
        if (!HasText(key, "Name", name) || !HasText(key, "Vendor", vendor))
            continue;
        // The first match wins. Only here are out and *subKey written, so a failed call leaves
        // both unchanged.
        out = std::move(key);
        if (subKey)
            *subKey = sub;
        return true;
    }
    if (error)
        *error = "no device with Name \"" + name + "\" and Vendor \"" + vendor + "\" below HKEY_LOCAL_MACHINE\\" +
                 kPassThruSupportKey;
    return false;
}
