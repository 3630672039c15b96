#include "J1850Bus.h"

#include <algorithm>

#include "BusTraffic.h"
#include "ChannelModel.h"
#include "devsim/Protocol.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kJ1850Type = 3;
const uint8_t kPwmSubtype = 1;
// A PWM node answers for this many functional addresses at most.
const size_t kFunctionalSlots = 32;
// The speed bytes: PWM 41.6 and 83.3 kbit/s; VPW 1x and 4x.
const uint8_t kPwmNormal = 2, kPwmFast = 3, kVpwOneTimes = 0, kVpwFourTimes = 1;

// Subtype 1 is PWM; the others of the type are VPW.
bool IsPwm(const ChannelState &ch) { return ch.description.subtype == kPwmSubtype; }

// Bit 2 of the first header byte clear: the second header byte is a
// functional address, not a node's.
const uint8_t kPhysicalAddressing = 0x04;

// A handler of the PWM codes: refused on VPW channels and with another
// payload length.
template <class F> IOCtlHandler Pwm(size_t length, F f)
{
    return [length, f](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (!IsPwm(ch))
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != length)
            return Code(QV_ERR_INVALID_LENGTH);
        return f(ch.j1850, p);
    };
}

} // namespace

uint8_t J1850Crc(const uint8_t *bytes, size_t n)
{
    // x^8 + x^4 + x^3 + x^2 + 1, all ones in, complemented out.
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x1D : crc << 1);
    }
    return static_cast<uint8_t>(~crc);
}

void RegisterJ1850(ChannelModel &channels)
{
    // A frame without extra bytes gets the CRC (PWM: the in-frame response
    // byte, none: 0, then the CRC); one that brings its own goes as it is.
    channels.RegisterBusShaper(kJ1850Type, [](const ChannelState &ch, const uint8_t *body, size_t len) {
        std::vector<uint8_t> b;
        size_t used = BusTraffic::WholeBody(body, len);
        if (!used)
            return b;
        b.assign(body, body + used);
        const size_t extra = IsPwm(ch) ? 2 : 1;
        if (body[dh::kExtraLength] != 0 || used + extra > QV_FRAME_MAX_BODY)
            return b;
        const uint8_t crc = J1850Crc(body + dh::kSize, used - dh::kSize);
        if (extra == 2)
            b.push_back(0);
        b.push_back(crc);
        b[dh::kExtraLength] = static_cast<uint8_t>(extra);
        return b;
    });
    // A PWM node takes a frame to a functional address only while the
    // address is in its table.
    channels.RegisterBusReceiver(kJ1850Type, [](const ChannelState &ch, std::vector<uint8_t> &b) {
        if (!IsPwm(ch) || b[dh::kHeaderLength] < 2 || (b[dh::kSize] & kPhysicalAddressing))
            return true;
        const uint8_t target = b[dh::kSize + 1];
        return std::find(ch.j1850.functional.begin(), ch.j1850.functional.end(), target) != ch.j1850.functional.end();
    });
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11100001, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (!p.empty())
            return Code(QV_ERR_INVALID_LENGTH);
        ++ch.j1850.reinits;
        return Answer();
    });
    // PWM: the speed (2 = 41.6 kbit/s, 3 = 83.3 kbit/s).
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11300002, Pwm(1, [](J1850State &s, const std::vector<uint8_t> &p) {
        if (p[0] != kPwmNormal && p[0] != kPwmFast)
            return Code(QV_ERR_INVALID_PARAMETER);
        s.speed = p[0];
        return Answer();
    }));
    // PWM: the node address, read back over the payload byte.
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11300003, Pwm(1, [](J1850State &s, const std::vector<uint8_t> &) {
        Answer a;
        a.data.push_back(s.nodeAddress);
        return a;
    }));
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11300004, Pwm(1, [](J1850State &s, const std::vector<uint8_t> &p) {
        s.nodeAddress = p[0];
        return Answer();
    }));
    // PWM: one functional address more; one already there is taken again.
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11300005, Pwm(1, [](J1850State &s, const std::vector<uint8_t> &p) {
        if (std::find(s.functional.begin(), s.functional.end(), p[0]) != s.functional.end())
            return Answer();
        if (s.functional.size() >= kFunctionalSlots)
            return Code(QV_ERR_INVALID_PARAMETER);
        s.functional.push_back(p[0]);
        return Answer();
    }));
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11300006, Pwm(0, [](J1850State &s, const std::vector<uint8_t> &) {
        s.functional.clear();
        return Answer();
    }));
    // PWM nodes meet at the same rate, VPW nodes in the same mode.
    channels.RegisterLine(
        kJ1850Type,
        [](const ChannelState &ch) {
            Line l;
            if (IsPwm(ch))
                l.rate = ch.j1850.speed == kPwmFast ? 83300 : 41600;
            else
                l.rate = ch.j1850.speed == kVpwFourTimes ? 41600 : 10400;
            return l;
        },
        [](ChannelState &ch, uint32_t rate) {
            if (IsPwm(ch))
                ch.j1850.speed = rate > 41600 ? kPwmFast : kPwmNormal;
            else
                ch.j1850.speed = rate > 10400 ? kVpwFourTimes : kVpwOneTimes;
        });
    // Eight bits a byte (header, data, CRC and response byte) and about four
    // bit times of start and end of frame.
    channels.RegisterWireTime(kJ1850Type, [](const Line &line, const uint8_t *, size_t len) {
        return BitTime(8u * (len > dh::kSize ? len - dh::kSize : 0) + 4, line.rate);
    });
    // VPW: the speed (0 = 1x, 10.4 kbit/s; 1 = 4x, 41.6 kbit/s).
    channels.RegisterTypeIOCtl(kJ1850Type, 0x11400002, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (IsPwm(ch))
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 1)
            return Code(QV_ERR_INVALID_LENGTH);
        if (p[0] != kVpwOneTimes && p[0] != kVpwFourTimes)
            return Code(QV_ERR_INVALID_PARAMETER);
        ch.j1850.speed = p[0];
        return Answer();
    });
}

} // namespace devsim
