/*
 * Builds device descriptions, from built-in defaults or from a sectioned key = value text, and
 * lays them out as a binary configuration block. Parsing is table driven: a section line creates a
 * map from key names to readers, each bound to one field of the description, and the lines after
 * it look their key up there and let the reader check and store the value. Readers hold raw
 * pointers into the description being built, so a map is good only until the next section replaces
 * it. The result reaches the caller only after the bus sections have been checked against the
 * channels.
 */
#include "devsim/DeviceDescription.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "platform/byteorder.h"

namespace devsim {

namespace {

// Slot and serial are left for DefaultDevice to fill in, since they depend on the channel's
// position in the list.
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
    // strtoul reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    char *end = nullptr;
    // Base 0 takes the radix from the prefix: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The end pointer catches trailing text such as "8x". The minus sign needs its own test
    // because strtoul accepts "-1" and wraps it to a huge positive value.
    if (errno || *end != '\0' || text[0] == '-' || v > max)
        return false;
    *out = v;
    return true;
}

// Writes at most width bytes and neither pads nor terminates: the destination must already be
// zeroed, and a text that fills the field has no zero after it.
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
    // CAN 1 and CAN 2 share a bus by using the same name; an empty name leaves a channel on a bus
    // of its own (see BusOf). CanFdDevice picks channels out of this list by index, so keep the
    // order.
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
    // Slots count from 0 and serials from NVC1000, so the eleventh channel gets slot 10 and
    // NVC1010.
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
    // This must be a copy: push_back may reallocate the vector and leave fd dangling. The copy is
    // taken after the bus is set, so both FD channels end up on the bus of CAN 1. With eleven
    // channels before it, the new one gets slot 11 and serial NVC1011.
    ChannelDescription second = fd;
    second.name = "CAN FD 2";
    second.subtype = 25;
    second.slot = static_cast<uint8_t>(d.channels.size());
    second.serial = "NVC" + std::to_string(1000 + d.channels.size());
    d.channels.push_back(second);
    return d;
}

namespace {

// One key of a section: reads its value into the description, or says why
// it cannot.
typedef std::function<bool(const std::string &key, const std::string &value, std::string *why)> KeyReader;
typedef std::map<std::string, KeyReader> Keys;

KeyReader Text(std::string *field, size_t width)
{
    return [field, width](const std::string &key, const std::string &value, std::string *why) {
        if (value.size() > width) {
            *why = key + " longer than " + std::to_string(width) + " characters";
            return false;
        }
        *field = value;
        return true;
    };
}

// The limit comes from the field's own type, so the cast cannot truncate: 256 for a uint8_t field
// is an error, not 0.
template <class T> KeyReader Number(T *field)
{
    return [field](const std::string &key, const std::string &value, std::string *why) {
        unsigned long v = 0;
        if (!ParseNumber(value, std::numeric_limits<T>::max(), &v)) {
            *why = "bad number for " + key + ": " + value;
            return false;
        }
        *field = static_cast<T>(v);
        return true;
    };
}

// A template because it fills both the device's plain pacing switch and a bus's pacing, which can
// also stay unset.
template <class T> KeyReader Switch(T *field)
{
    return [field](const std::string &key, const std::string &value, std::string *why) {
        if (value == "on" || value == "yes" || value == "true" || value == "1") {
            *field = true;
        } else if (value == "off" || value == "no" || value == "false" || value == "0") {
            *field = false;
        } else {
            *why = "bad switch for " + key + ": " + value + " (on or off)";
            return false;
        }
        return true;
    };
}

// A comma list of header lengths: bit n set for each length n.
KeyReader HeaderLengths(uint32_t *field)
{
    return [field](const std::string &, const std::string &value, std::string *why) {
        // Collected apart from the field, so a bad item leaves the field as it was. "2,4" gives
        // 0x14, that is bits 2 and 4; an empty value gives no lengths at all.
        uint32_t lengths = 0;
        std::istringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) {
            unsigned long v = 0;
            // The limit of 31 keeps the shift below within the 32-bit mask.
            if (!ParseNumber(Trim(item), 31, &v)) {
                *why = "bad header length: " + Trim(item);
                return false;
            }
            lengths |= 1u << v;
        }
        *field = lengths;
        return true;
    };
}

// A transmit FIFO holds at least one frame.
KeyReader Fifo(uint16_t *field)
{
    return [field](const std::string &key, const std::string &value, std::string *why) {
        unsigned long v = 0;
        if (!ParseNumber(value, ChannelDescription::kMaxFifo, &v) || v == 0) {
            *why = "bad number for " + key + ": " + value + " (1 to " +
                   std::to_string(ChannelDescription::kMaxFifo) + ")";
            return false;
        }
        *field = static_cast<uint16_t>(v);
        return true;
    };
}

Keys DeviceKeys(DeviceDescription &d)
{
    return {{"name", Text(&d.name, 20)},
            {"version", Text(&d.version, 8)},
            {"serial", Text(&d.serial, 20)},
            {"pacing", Switch(&d.pacing)}};
}

// The widths of name, version, security and serial equal those BuildConfigBlock writes, so a
// parsed text is never cut there. The bus name does not go into the block.
Keys ChannelKeys(ChannelDescription &c)
{
    return {{"name", Text(&c.name, 20)},         {"version", Text(&c.version, 8)},
            {"security", Text(&c.security, 16)}, {"serial", Text(&c.serial, 20)},
            {"type", Number(&c.type)},           {"subtype", Number(&c.subtype)},
            {"slot", Number(&c.slot)},           {"headers", HeaderLengths(&c.headerLengths)},
            {"datamin", Number(&c.dataMin)},     {"datamax", Number(&c.dataMax)},
            {"extramin", Number(&c.extraMin)},   {"extramax", Number(&c.extraMax)},
            {"bus", Text(&c.bus, 64)},           {"fifo", Fifo(&c.fifo)}};
}

// A comma list of bytes, from min to max of them.
KeyReader ByteList(std::vector<uint8_t> *field, size_t min, size_t max)
{
    return [field, min, max](const std::string &key, const std::string &value, std::string *why) {
        std::vector<uint8_t> bytes;
        std::istringstream list(value);
        std::string item;
        while (std::getline(list, item, ',')) {
            unsigned long v = 0;
            if (!ParseNumber(Trim(item), 255, &v)) {
                *why = "bad byte for " + key + ": " + Trim(item);
                return false;
            }
            bytes.push_back(static_cast<uint8_t>(v));
        }
        // The count is checked only after the whole list is read, so a bad byte is reported ahead
        // of a wrong number of bytes.
        if (bytes.size() < min || bytes.size() > max) {
            *why = key + " takes " + (min == max ? std::to_string(min) : std::to_string(min) + " to " +
                                      std::to_string(max)) + " bytes";
            return false;
        }
        *field = bytes;
        return true;
    };
}

// The longest fast-initialisation answer: with the head, checksum, length
// and status it fills the 20 bytes of event data a client keeps.
const size_t kMaxFastInitResponse = 9;

// Exactly n bytes, as a comma list.
KeyReader FixedBytes(uint8_t *field, size_t n)
{
    return [field, n](const std::string &key, const std::string &value, std::string *why) {
        std::vector<uint8_t> bytes;
        // Parses into a temporary with min and max both n, so the copy below writes exactly n
        // bytes; field must have room for them.
        if (!ByteList(&bytes, n, n)(key, value, why))
            return false;
        std::copy(bytes.begin(), bytes.end(), field);
        return true;
    };
}

Keys BusKeys(BusDescription &b)
{
    return {{"name", Text(&b.name, 64)},
            {"pacing", Switch(&b.pacing)},
            {"ecu", Number(&b.ecu.address)},
            {"keybytes", FixedBytes(b.ecu.keyBytes, sizeof b.ecu.keyBytes)},
            {"fastinit", ByteList(&b.ecu.fastInitResponse, 1, kMaxFastInitResponse)}};
}

// The name of the bus a channel (numbered from 1) is on.
std::string BusOf(const DeviceDescription &d, size_t number)
{
    // A channel without a bus name gets one made from its number: the third channel is on "channel
    // 3", and a [bus] section can describe it under that name. Number must be from 1 to the
    // channel count.
    const std::string &name = d.channels[number - 1].bus;
    return name.empty() ? "channel " + std::to_string(number) : name;
}

} // namespace

// A bus's own switch overrides the device's. A bus that is not described, or whose section has no
// pacing key, follows the device-wide setting.
bool DeviceDescription::Paced(const std::string &bus) const
{
    for (const BusDescription &b : buses)
        if (b.name == bus && b.pacing)
            return *b.pacing;
    return pacing;
}

// A bus without a section gets a default-constructed ECU.
KLineEcu DeviceDescription::Ecu(const std::string &bus) const
{
    for (const BusDescription &b : buses)
        if (b.name == bus)
            return b.ecu;
    return KLineEcu();
}

bool ParseDeviceDescription(const std::string &text, DeviceDescription *out, std::string *error)
{
    // Filled locally and copied out at the very end, so a failed parse leaves the caller's
    // description untouched.
    DeviceDescription d;
    Keys keys;
    bool inSection = false;
    std::vector<int> busLines;  // where each [bus] section began
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    auto fail = [&](int at, const std::string &what) {
        if (error)
            *error = "line " + std::to_string(at) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // A comment may start anywhere in a line, so no value can contain # or ;.
        size_t hash = line.find_first_of("#;");
        if (hash != std::string::npos)
            line.erase(hash);
        line = Trim(line);
        if (line.empty())
            continue;
        if (line.front() == '[') {
            if (line == "[device]") {
                keys = DeviceKeys(d);
            } else if (line == "[channel]") {
                if (d.channels.size() >= kMaxChannels)
                    return fail(lineNo, "more than " + std::to_string(kMaxChannels) + " channels");
                // Growing the vector may move the earlier channels and leave the current readers
                // pointing at freed memory. They must be replaced before another key is read, as
                // the next line does; the same holds for the buses below.
                d.channels.emplace_back();
                keys = ChannelKeys(d.channels.back());
            } else if (line == "[bus]") {
                d.buses.emplace_back();
                busLines.push_back(lineNo);
                keys = BusKeys(d.buses.back());
            } else {
                return fail(lineNo, "unknown section " + line);
            }
            inSection = true;
            continue;
        }
        if (!inSection)
            return fail(lineNo, "key outside a section");
        // The first = splits the line, so a value may itself contain one: "name = a=b" stores
        // "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail(lineNo, "expected key = value");
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        auto reader = keys.find(key);
        if (reader == keys.end())
            return fail(lineNo, "unknown key " + key);
        std::string why;
        if (!reader->second(key, value, &why))
            return fail(lineNo, why);
    }
    // A bus section describes a bus that channels are on, once.
    for (size_t i = 0; i < d.buses.size(); ++i) {
        // Checked after the last line because a [bus] section may come before the channels it
        // refers to. busLines runs parallel to d.buses, so an error can still name the line where
        // the section began.
        const std::string &name = d.buses[i].name;
        if (name.empty())
            return fail(busLines[i], "bus without a name");
        // Comparing with earlier sections only reports a duplicate at its second appearance.
        for (size_t j = 0; j < i; ++j)
            if (d.buses[j].name == name)
                return fail(busLines[i], "bus " + name + " described twice");
        bool used = false;
        for (size_t n = 1; n <= d.channels.size() && !used; ++n)
            used = BusOf(d, n) == name;
        if (!used)
            return fail(busLines[i], "no channel on bus " + name);
    }
    *out = d;
    return true;
}

bool LoadDeviceDescription(const std::string &path, DeviceDescription *out, std::string *error)
{
    // Binary mode may leave a carriage return at the end of each line; the parser's Trim removes
    // it.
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
    // A description built in code has not passed the parser's channel limit, so the count is
    // capped here and surplus channels are left out.
    size_t n = d.channels.size() < kMaxChannels ? d.channels.size() : kMaxChannels;
    // A 64-byte head, then one 80-byte record per channel: two channels make 224 bytes, with the
    // second record at 144. Zero filling supplies the padding of short texts and the unused head
    // bytes 49 to 63.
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
        // The channel number counts from 1 and follows the list order, unlike the slot next to it,
        // which comes from the description.
        r[74] = static_cast<uint8_t>(i + 1);
        r[75] = c.slot;
        plat::PutBE16(r + 76, c.extraMax);
        plat::PutBE16(r + 78, c.extraMin);
    }
    return block;
}

} // namespace devsim
