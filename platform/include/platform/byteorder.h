// Byte-order helpers: the host protocol is big-endian on the wire, the CAN rate
// records are little-endian. Plain byte access, so alignment never matters.
#pragma once
#include <cstdint>

namespace plat {

inline uint16_t GetBE16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t GetBE32(const unsigned char *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void PutBE16(unsigned char *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutBE32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline uint16_t GetLE16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const unsigned char *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void PutLE16(unsigned char *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void PutLE32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

} // namespace plat
