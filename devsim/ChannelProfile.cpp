/*
 * Holds one constant table of speed presets and events per channel type and serialises it into the
 * two answer layouts. ProfileFor picks the table; SpeedsAnswer and EventsAnswer just read it, so
 * channels of one type can share it.
 */
#include "ChannelProfile.h"

#include <cstring>

#include "platform/byteorder.h"

namespace devsim {

namespace {

// CAN presets are rate records: bit rate and sample point x 10 (80 %), both
// little-endian like the rate-record I/O control.
std::vector<uint8_t> RateRecord(uint32_t rate)
{
    // 500000 bit/s becomes 20 A1 07 00 20 03 00 00.
    std::vector<uint8_t> r(8);
    plat::PutLE32(&r[0], rate);
    plat::PutLE32(&r[4], 800);
    return r;
}

// The other buses take a bit rate, big-endian.
std::vector<uint8_t> Rate(uint32_t rate)
{
    // 10400 bit/s becomes 00 00 28 A0.
    std::vector<uint8_t> r(4);
    plat::PutBE32(&r[0], rate);
    return r;
}

// Presets of the rates, each in the record form of the channel type.
ChannelProfile Make(uint32_t setCode, uint32_t getCode, std::vector<uint8_t> (*record)(uint32_t),
                    std::vector<uint32_t> rates, uint8_t defaultPreset, const char *eventLetters)
{
    ChannelProfile p;
    p.setSpeedIOCtl = setCode;
    p.getSpeedIOCtl = getCode;
    for (uint32_t r : rates)
        p.presets.push_back(record(r));
    // The first record's size stands for all, since one record function makes them.
    p.presetSize = p.presets.empty() ? 0 : static_cast<uint8_t>(p.presets[0].size());
    // Moved after the loop above has read the rates; earlier, no presets would be built.
    p.rates = std::move(rates);
    p.defaultPreset = defaultPreset;
    for (const char *c = eventLetters; *c; ++c)
        p.events.emplace_back(static_cast<uint8_t>(*c), std::string("event ") + *c);
    return p;
}

} // namespace

std::vector<uint8_t> ChannelProfile::SpeedsAnswer() const
{
    // A 10-byte header, then the records: the four 8-byte CAN presets make 42 bytes.
    std::vector<uint8_t> a(10);
    plat::PutBE32(&a[0], setSpeedIOCtl);
    plat::PutBE32(&a[4], getSpeedIOCtl);
    a[8] = presetSize;
    a[9] = static_cast<uint8_t>(presets.size());
    for (const auto &p : presets)
        a.insert(a.end(), p.begin(), p.end());
    return a;
}

std::vector<uint8_t> ChannelProfile::EventsAnswer() const
{
    // The zero fill pads short names; a name of 19 or more characters fills its record without a
    // closing zero.
    std::vector<uint8_t> a(20 * events.size(), 0);
    for (size_t i = 0; i < events.size(); ++i) {
        a[20 * i] = events[i].first;
        const std::string &m = events[i].second;
        std::memcpy(&a[20 * i + 1], m.data(), m.size() < 19 ? m.size() : 19);
    }
    return a;
}

const ChannelProfile &ProfileFor(uint8_t type, uint8_t subtype)
{
    // The tables are built on the first call and live until the program ends, so the returned
    // references stay valid. Presets count from 1: default 3 is 500000 bit/s here.
    static const ChannelProfile can =
        Make(0x11100020, 0x11100021, RateRecord, {125000, 250000, 500000, 1000000}, 3, "ABDGHIJKLPQT");
    static const ChannelProfile vpw = Make(0x11300020, 0x11300021, Rate, {10400, 41600}, 1, "E");
    static const ChannelProfile pwm = Make(0x11300020, 0x11300021, Rate, {41600, 83300}, 1, "");
    static const ChannelProfile kline = Make(0x11400020, 0x11400021, Rate, {10400, 9600}, 1, "AB");
    static const ChannelProfile j1708 = Make(0x11B00020, 0x11B00021, Rate, {9600}, 1, "");
    static const ChannelProfile lin = Make(0x11C00020, 0x11C00021, Rate, {19200, 10417, 9600}, 1, "ABCDEFG");
    static const ChannelProfile other = Make(0, 0, Rate, {}, 0, "");
    switch (type) {
    case 2:
        return can;
    case 3:
        // Subtypes other than 2 get the PWM table.
        return subtype == 2 ? vpw : pwm;
    case 4:
        return kline;
    case 11:
        return lin;
    case 14:
        return j1708;
    default:
        return other;
    }
}

} // namespace devsim
