#include "devsim/DeviceDescription.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/byteorder.h"

namespace devsim {

namespace {

ChannelDescription Channel(const char *name, uint8_t type, uint8_t subtype, uint32_t headers, uint16_t dataMax,
                           const char *bus)
{
    ChannelDescription c;
    c.name = name;
    c.version = "1.0";
    c.type = type;
    c.subtype = subtype;
    c.headerLengths = headers;
    c.dataMax = dataMax;
    c.bus = bus;
    return c;
}

std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool ParseNumber(const std::string &text, unsigned long max, unsigned long *out)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (errno || *end != '\0' || text[0] == '-' || v > max)
        return false;
    *out = v;
    return true;
}

void PutText(uint8_t *dst, const std::string &s, size_t width)
{
    std::memcpy(dst, s.data(), s.size() < width ? s.size() : width);
}

} // namespace

DeviceDescription DefaultDevice()
{
    // Header lengths: CAN identifiers are 2 bytes (11 bits) or 4 (29 bits);
    // J1850 headers 1 to 3; K-line 0 to 4; J1708 and LIN carry none.
    const uint32_t can = (1u << 2) | (1u << 4), j1850 = 0xEu, kline = 0x1Fu, none = 1u;
    DeviceDescription d;
    d.name = "Norvaine";
    d.version = "5.0.0";
    d.serial = "NV00000001";
    d.channels = {
        Channel("CAN 1", 2, 32, can, 8, "can-a"),
        Channel("CAN 2", 2, 32, can, 8, "can-a"),
        Channel("CAN 3", 2, 1, can, 8, ""),
        Channel("FT CAN", 2, 28, can, 8, ""),
        Channel("SW CAN", 2, 27, can, 8, ""),
        Channel("CAN FD", 2, 26, can, 64, ""),
        Channel("J1850 VPW", 3, 2, j1850, 4128, ""),
        Channel("J1850 PWM", 3, 1, j1850, 4128, ""),
        Channel("K-line", 4, 1, kline, 4128, ""),
        Channel("J1708", 14, 1, none, 21, ""),
        Channel("LIN", 11, 1, none, 8, ""),
    };
    for (size_t i = 0; i < d.channels.size(); ++i) {
        d.channels[i].slot = static_cast<uint8_t>(i);
        d.channels[i].serial = "NVC" + std::to_string(1000 + i);
    }
    return d;
}

DeviceDescription CanFdDevice()
{
    DeviceDescription d = DefaultDevice();
    ChannelDescription &fd = d.channels[5];
    fd.bus = d.channels[0].bus;
    ChannelDescription second = fd;
    second.name = "CAN FD 2";
    second.subtype = 25;
    second.slot = static_cast<uint8_t>(d.channels.size());
    second.serial = "NVC" + std::to_string(1000 + d.channels.size());
    d.channels.push_back(second);
    return d;
}

bool ParseDeviceDescription(const std::string &text, DeviceDescription *out, std::string *error)
{
    DeviceDescription d;
    enum { NONE, DEVICE, CHANNEL } section = NONE;
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](const std::string &what) {
        if (error)
            *error = "line " + std::to_string(lineNo) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        size_t hash = line.find_first_of("#;");
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line == "[device]") {
                section = DEVICE;
            } else if (line == "[channel]") {
                if (d.channels.size() >= kMaxChannels)
                    return fail("more than " + std::to_string(kMaxChannels) + " channels");
                d.channels.emplace_back();
                section = CHANNEL;
            } else {
                return fail("unknown section " + line);
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail("expected key = value");
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        auto text = [&](std::string *field, size_t width) {
            if (value.size() > width)
                return fail(key + " longer than " + std::to_string(width) + " characters");
            *field = value;
            return true;
        };
        auto number = [&](unsigned long max, unsigned long *v) {
            if (!ParseNumber(value, max, v))
                return fail("bad number for " + key + ": " + value);
            return true;
        };
        unsigned long v = 0;
        if (section == DEVICE) {
            bool ok = key == "name"      ? text(&d.name, 20)
                      : key == "version" ? text(&d.version, 8)
                      : key == "serial"  ? text(&d.serial, 20)
                                         : fail("unknown key " + key);
            if (!ok)
                return false;
        } else if (section == CHANNEL) {
            ChannelDescription &c = d.channels.back();
            uint8_t *byteField = key == "type" ? &c.type : key == "subtype" ? &c.subtype
                                 : key == "slot" ? &c.slot : nullptr;
            uint16_t *wordField = key == "datamax" ? &c.dataMax : key == "datamin" ? &c.dataMin
                                  : key == "extramax" ? &c.extraMax : key == "extramin" ? &c.extraMin
                                  : nullptr;
            bool ok = true;
            if (byteField) {
                ok = number(255, &v);
                *byteField = static_cast<uint8_t>(v);
            } else if (wordField) {
                ok = number(65535, &v);
                *wordField = static_cast<uint16_t>(v);
            } else if (key == "name") {
                ok = text(&c.name, 20);
            } else if (key == "version") {
                ok = text(&c.version, 8);
            } else if (key == "security") {
                ok = text(&c.security, 16);
            } else if (key == "serial") {
                ok = text(&c.serial, 20);
            } else if (key == "bus") {
                ok = text(&c.bus, 64);
            } else if (key == "headers") {
                c.headerLengths = 0;
                std::istringstream list(value);
                std::string item;
                while (ok && std::getline(list, item, ',')) {
                    if (!ParseNumber(Trim(item), 31, &v))
                        ok = fail("bad header length: " + Trim(item));
                    else
                        c.headerLengths |= 1u << v;
                }
            } else {
                ok = fail("unknown key " + key);
            }
            if (!ok)
                return false;
        } else {
            return fail("key outside a section");
        }
    }
    *out = d;
    return true;
}

bool LoadDeviceDescription(const std::string &path, DeviceDescription *out, std::string *error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << f.rdbuf();
    return ParseDeviceDescription(text.str(), out, error);
}

std::vector<uint8_t> BuildConfigBlock(const DeviceDescription &d)
{
    size_t n = d.channels.size() < kMaxChannels ? d.channels.size() : kMaxChannels;
    std::vector<uint8_t> block(64 + 80 * n, 0);
    PutText(&block[0], d.name, 20);
    PutText(&block[20], d.version, 8);
    PutText(&block[28], d.serial, 20);
    block[48] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) {
        const ChannelDescription &c = d.channels[i];
        uint8_t *r = &block[64 + 80 * i];
        PutText(r + 0, c.name, 20);
        PutText(r + 20, c.version, 8);
        PutText(r + 28, c.security, 16);
        plat::PutBE32(r + 44, c.headerLengths);
        plat::PutBE16(r + 48, c.dataMax);
        plat::PutBE16(r + 50, c.dataMin);
        PutText(r + 52, c.serial, 20);
        r[72] = c.type;
        r[73] = c.subtype;
        r[74] = static_cast<uint8_t>(i + 1);
        r[75] = c.slot;
        plat::PutBE16(r + 76, c.extraMax);
        plat::PutBE16(r + 78, c.extraMin);
    }
    return block;
}

} // namespace devsim
