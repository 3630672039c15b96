// Groupings of ProtocolIDs that several parts of the library test.
#pragma once
#include <cstdint>

#include "j2534.h"

// n (1 to 12) when id is the n-th id of the numbered range that begins at first; else 0.
inline constexpr uint32_t ChannelNumberIn(uint32_t id, uint32_t first)
{
    return (id >= first && id < first + 12) ? id - first + 1 : 0;
}

// Ids whose messages carry a CAN identifier whose width the filters compare.
inline constexpr bool IsCanBasedProtocol(uint32_t id)
{
    switch (id) {
    case CAN: case ISO15765: case CAN_PS: case ISO15765_PS: case SW_ISO15765_PS: case SW_CAN_PS:
    case J1939_PS: case FT_CAN_PS: case FT_ISO15765_PS: case CAN_FD_PS:
        return true;
    default:
        return ChannelNumberIn(id, CAN_CH1) || ChannelNumberIn(id, ISO15765_CH1) ||
               ChannelNumberIn(id, SW_CAN_CAN_CH1) || ChannelNumberIn(id, SW_CAN_ISO15765_CH1) ||
               ChannelNumberIn(id, FT_CAN_CH1) || ChannelNumberIn(id, FT_ISO15765_CH1) ||
               ChannelNumberIn(id, CAN_FD_CH1);
    }
}

// Ids whose messages the filter table passes only through FLOW_CONTROL filters.
inline constexpr bool IsIso15765Protocol(uint32_t id)
{
    switch (id) {
    case ISO15765: case ISO15765_PS: case SW_ISO15765_PS: case FT_ISO15765_PS:
        return true;
    default:
        return ChannelNumberIn(id, ISO15765_CH1) || ChannelNumberIn(id, SW_CAN_ISO15765_CH1) ||
               ChannelNumberIn(id, FT_ISO15765_CH1);
    }
}

// Ids of raw CAN messages: every CAN id of its own and every CAN twin of an
// ISO 15765 id (classic, single-wire, fault-tolerant and CAN FD ranges).
inline constexpr bool IsRawCanProtocol(uint32_t id)
{
    switch (id) {
    case CAN: case CAN_PS: case SW_CAN_PS: case FT_CAN_PS: case CAN_FD_PS:
        return true;
    default:
        return ChannelNumberIn(id, CAN_CH1) || ChannelNumberIn(id, SW_CAN_CAN_CH1) ||
               ChannelNumberIn(id, FT_CAN_CH1) || ChannelNumberIn(id, CAN_FD_CH1);
    }
}

// The CAN ProtocolID that belongs to an ISO 15765 one (its raw CAN frames
// carry it); 0 for any other id.
inline constexpr uint32_t CanTwinOf(uint32_t id)
{
    switch (id) {
    case ISO15765: return CAN;
    case ISO15765_PS: return CAN_PS;
    case SW_ISO15765_PS: return SW_CAN_PS;
    case FT_ISO15765_PS: return FT_CAN_PS;
    default:
        if (uint32_t n = ChannelNumberIn(id, ISO15765_CH1))
            return CAN_CH1 + n - 1;
        if (uint32_t n = ChannelNumberIn(id, SW_CAN_ISO15765_CH1))
            return SW_CAN_CAN_CH1 + n - 1;
        if (uint32_t n = ChannelNumberIn(id, FT_ISO15765_CH1))
            return FT_CAN_CH1 + n - 1;
        if (uint32_t n = ChannelNumberIn(id, FD_ISO15765_CH1))
            return CAN_FD_CH1 + n - 1;
        return 0;
    }
}
