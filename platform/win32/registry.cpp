// The real registry, always in its 32-bit view: the pass-thru registration
// that 32-bit J2534 applications read lives there, also for a 64-bit build.
#include "platform/registry.h"

#include <windows.h>

namespace plat {

namespace {

// Added when keys are opened, created and deleted alike; mixing views would make a 64-bit build
// look in a different branch from the one it wrote.
const REGSAM kView = KEY_WOW64_32KEY;

REGSAM Rights(RegAccess access) { return (access == RegAccess::All ? KEY_ALL_ACCESS : KEY_READ) | kView; }

} // namespace

// Owns one open key and closes it when destroyed. The predefined HKEY_LOCAL_MACHINE is passed on
// directly and does not end up in here.
struct RegKey::Impl {
    HKEY key = nullptr;
    ~Impl()
    {
        if (key)
            ::RegCloseKey(key);
    }
};

// These are defaulted here, not in the header, because destroying the owned Impl needs its full
// definition.
RegKey::RegKey() = default;
RegKey::~RegKey() = default;
RegKey::RegKey(RegKey &&other) noexcept = default;
RegKey &RegKey::operator=(RegKey &&other) noexcept = default;

bool RegKey::IsOpen() const { return m_impl != nullptr; }
void RegKey::Close() { m_impl.reset(); }

namespace {

// Replaces out only on success, which closes the key it held before; after a failure out still has
// its old key. The parent handle is used before out changes, so a RegKey can be opened from itself
// to step down one level.
long OpenBelow(HKEY parent, const std::string &sub, RegAccess access, std::unique_ptr<RegKey::Impl> &out)
{
    HKEY key = nullptr;
    long rc = ::RegOpenKeyExA(parent, sub.c_str(), 0, Rights(access), &key);
    if (rc == ERROR_SUCCESS) {
        out = std::make_unique<RegKey::Impl>();
        out->key = key;
    }
    return rc;
}

// Opens the key if it already exists and creates it otherwise, with full access either way.
// created tells the two apart and is false after a failure.
long CreateBelow(HKEY parent, const std::string &sub, std::unique_ptr<RegKey::Impl> &out, bool *created)
{
    if (created)
        *created = false;
    HKEY key = nullptr;
    DWORD disposition = 0;
    long rc = ::RegCreateKeyExA(parent, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                Rights(RegAccess::All), nullptr, &key, &disposition);
    if (rc == ERROR_SUCCESS) {
        out = std::make_unique<RegKey::Impl>();
        out->key = key;
        if (created)
            *created = disposition == REG_CREATED_NEW_KEY;
    }
    return rc;
}

} // namespace

long RegKey::OpenLocalMachine(const std::string &path, RegAccess access, RegKey &out)
{
    return OpenBelow(HKEY_LOCAL_MACHINE, path, access, out.m_impl);
}

long RegKey::CreateLocalMachine(const std::string &path, RegKey &out, bool *created)
{
    return CreateBelow(HKEY_LOCAL_MACHINE, path, out.m_impl, created);
}

long RegKey::DeleteLocalMachine(const std::string &path)
{
    // Windows refuses to delete a key that still has subkeys, so a tree has to be removed from the
    // bottom up.
    return ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), kView, 0);
}

long RegKey::Open(const std::string &subKey, RegAccess access, RegKey &out) const
{
    if (!m_impl)
        return RegInvalidParameter;
    return OpenBelow(m_impl->key, subKey, access, out.m_impl);
}

long RegKey::Create(const std::string &subKey, RegKey &out, bool *created) const
{
    if (!m_impl)
        return RegInvalidParameter;
    return CreateBelow(m_impl->key, subKey, out.m_impl, created);
}

long RegKey::DeleteSubKey(const std::string &subKey) const
{
    // An empty name does not name a subkey and is refused.
    if (!m_impl || subKey.empty())
        return RegInvalidParameter;
    return ::RegDeleteKeyExA(m_impl->key, subKey.c_str(), kView, 0);
}

// Call with index 0, 1, 2 and so on until ERROR_NO_MORE_ITEMS comes back. Deleting a subkey during
// the walk shifts the indexes of those behind it, so one would be skipped.
long RegKey::EnumSubKey(uint32_t index, std::string &name) const
{
    if (!m_impl)
        return RegInvalidParameter;
    char buf[256]; // a key name holds at most 255 characters
    // Goes in as the buffer size with the terminator and comes back as the length without it.
    DWORD len = sizeof buf;
    long rc = ::RegEnumKeyExA(m_impl->key, index, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_SUCCESS)
        name.assign(buf, len < sizeof buf ? len : sizeof buf - 1);
    return rc;
}

// With data null and size given, this reports the number of bytes the value needs. If the buffer
// is too small, ERROR_MORE_DATA comes back and size holds the needed count. On other errors type
// and size keep what the caller had in them.
long RegKey::QueryValue(const std::string &name, uint32_t *type, void *data, uint32_t *size) const
{
    // A buffer without its size is refused, since Windows could not know where it ends.
    if (!m_impl || (data && !size))
        return RegInvalidParameter;
    DWORD t = 0;
    DWORD n = size ? *size : 0;
    long rc = ::RegQueryValueExA(m_impl->key, name.c_str(), nullptr, &t, static_cast<BYTE *>(data),
                                 size ? &n : nullptr);
    if (type && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA))
        *type = t;
    if (size && (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA))
        *size = n;
    return rc;
}

long RegKey::SetValue(const std::string &name, uint32_t type, const void *data, uint32_t size) const
{
    // Null data is accepted for an empty value only. For string types size has to count the
    // terminator too.
    if (!m_impl || (size && !data))
        return RegInvalidParameter;
    return ::RegSetValueExA(m_impl->key, name.c_str(), 0, type, static_cast<const BYTE *>(data), size);
}

} // namespace plat
