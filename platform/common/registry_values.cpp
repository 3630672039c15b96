// Checked value access shared by both registry backends.
#include "platform/registry.h"

#include <cstring>
#include <vector>

namespace plat {

long RegKey::QueryString(const std::string &name, size_t maxBytes, std::string &out) const
{
    // QueryValue takes its capacity as 32 bits, so a larger limit would be cut by the cast below.
    if (maxBytes == 0 || maxBytes > 0xFFFFFFFFu)
        return RegInvalidParameter;
    std::vector<char> buf(maxBytes);
    uint32_t type = RegNone;
    uint32_t size = uint32_t(maxBytes);
    long rc = QueryValue(name, &type, buf.data(), &size);
    if (rc != RegOk)
        return rc;
    if (type != RegSz)
        return RegInvalidParameter;
    // Other programs write this tree too: the text may lack its terminator.
    size_t len = size < maxBytes ? size : maxBytes;
    // With maxBytes 4, the bytes "abc" without a zero pass as three characters, while "abcd"
    // without one gives RegMoreData and leaves out unchanged.
    const void *zero = std::memchr(buf.data(), 0, len);
    if (zero)
        len = size_t(static_cast<const char *>(zero) - buf.data());
    else if (len == maxBytes)
        return RegMoreData; // no room left for the terminator
    out.assign(buf.data(), len);
    return RegOk;
}

long RegKey::QueryDword(const std::string &name, uint32_t &out) const
{
    unsigned char b[4];
    uint32_t type = RegNone;
    uint32_t size = sizeof b;
    long rc = QueryValue(name, &type, b, &size);
    if (rc != RegOk)
        return rc;
    // A shorter value also reads successfully and would leave part of b unset.
    if (type != RegDword || size != sizeof b)
        return RegInvalidParameter;
    out = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return RegOk;
}

long RegKey::SetString(const std::string &name, const std::string &value) const
{
    // The terminator adds one byte: a size of 0xFFFFFFFF would wrap to 0 in the 32-bit count.
    if (value.size() >= 0xFFFFFFFFu)
        return RegInvalidParameter;
    return SetValue(name, RegSz, value.c_str(), uint32_t(value.size() + 1));
}

long RegKey::SetDword(const std::string &name, uint32_t value) const
{
    // Low byte first on any host, the order QueryDword puts together again: 0x12345678 is stored
    // as 78 56 34 12.
    unsigned char b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return SetValue(name, RegDword, b, sizeof b);
}

} // namespace plat
