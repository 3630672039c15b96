// A virtual device of fault-tolerant and single-wire CAN channels, for the
// tests of those channel classes.
#pragma once
#include <cstdint>

#include "devsim/VirtualDevice.h"

namespace cantest {

// A device of fault-tolerant and single-wire channels, two of each family on
// a bus of their own, one rate-programmed and one register-programmed each:
// 1 and 2 fault-tolerant, 3 and 4 single-wire.
const uint8_t kFtRate = 1, kFtRegisters = 2, kSwRate = 3, kSwRegisters = 4;

inline devsim::DeviceDescription FaultTolerantAndSingleWireDevice()
{
    const struct {
        const char *name;
        uint8_t subtype;
        const char *bus;
    } channels[] = {{"FT CAN 1", 28, "ft"}, {"FT CAN 2", 16, "ft"}, {"SW CAN 1", 27, "sw"}, {"SW CAN 2", 3, "sw"}};
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.channels.clear();
    for (const auto &c : channels) {
        devsim::ChannelDescription ch;
        ch.name = c.name;
        ch.version = "1.0";
        ch.type = 2;
        ch.subtype = c.subtype;
        ch.headerLengths = (1u << 2) | (1u << 4);
        ch.dataMax = 8;
        ch.bus = c.bus;
        d.channels.push_back(ch);
    }
    return d;
}

} // namespace cantest
