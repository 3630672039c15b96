#include "LinController.h"

#include "BusTraffic.h"
#include "ChannelModel.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kLinType = 11;
const uint32_t kPowerOnRate = 19200;

// The settings' set and get codes.
const struct {
    uint32_t set, get;
} kSettings[] = {
    {0x11C00004, 0x11C00003}, {0x11C00006, 0x11C00005}, {0x11C00008, 0x11C00007}, {0x11C0000A, 0x11C00009},
    {0x11C0000C, 0x11C0000B}, {0x11C0000E, 0x11C0000D}, {0x11C00010, 0x11C0000F}, {0x11C00012, 0x11C00011},
    {0x11C00015, 0x11C00014}, {0x11C00017, 0x11C00016}, {0x11C00023, 0x11C00022}, {0x11C00025, 0x11C00024},
    {0x11C0002A, 0x11C00029},
};

Answer Accept(Device &, ChannelState &, const Bytes &) { return Answer(); }

// Settings the bus behaviour follows.
const uint32_t kSetMode = 0x11C00015, kSetAutoChecksum = 0x11C00023, kSetAutoParity = 0x11C00025;
// Mode 1 is LIN 1.x: the classic checksum. Every other mode takes the
// enhanced one, except for the diagnostic frames.
const uint8_t kClassicMode = 1;
const uint8_t kFirstDiagnosticId = 0x3C;
// What a receiver marks in the error status of a frame it finds wrong.
const uint8_t kChecksumError = 0x40, kParityError = 0x20;

uint8_t Setting(const ChannelState &ch, uint32_t setCode)
{
    auto it = ch.linSettings.find(setCode);
    return it == ch.linSettings.end() ? 0 : it->second;
}

} // namespace

uint8_t LinProtectedId(uint8_t id)
{
    id &= 0x3F;
    auto bit = [id](int n) { return (id >> n) & 1; };
    const int p0 = bit(0) ^ bit(1) ^ bit(2) ^ bit(4);
    const int p1 = !(bit(1) ^ bit(3) ^ bit(4) ^ bit(5));
    return static_cast<uint8_t>(id | (p0 << 6) | (p1 << 7));
}

uint8_t LinChecksum(uint8_t protectedId, const uint8_t *data, size_t n, bool enhanced)
{
    // The inverted sum with the carries added back in.
    unsigned sum = enhanced ? protectedId : 0;
    for (size_t i = 0; i < n; ++i) {
        sum += data[i];
        if (sum > 0xFF)
            sum -= 0xFF;
    }
    return static_cast<uint8_t>(~sum);
}

namespace {

// The checksum the channel's mode gives the frame's data.
uint8_t ChecksumFor(const ChannelState &ch, uint8_t protectedId, const uint8_t *data, size_t n)
{
    const bool enhanced = Setting(ch, kSetMode) != kClassicMode && (protectedId & 0x3F) < kFirstDiagnosticId;
    return LinChecksum(protectedId, data, n, enhanced);
}

} // namespace

void RegisterLinController(ChannelModel &channels)
{
    for (const auto &s : kSettings) {
        const uint32_t set = s.set;
        channels.RegisterTypeIOCtl(kLinType, set, [set](Device &, ChannelState &ch, const Bytes &p) {
            if (p.size() != 1)
                return Code(QV_ERR_INVALID_LENGTH);
            ch.linSettings[set] = p[0];
            return Answer();
        });
        channels.RegisterTypeIOCtl(kLinType, s.get, [set](Device &, ChannelState &ch, const Bytes &p) {
            if (p.size() != 1)
                return Code(QV_ERR_INVALID_LENGTH);
            Answer a;
            auto it = ch.linSettings.find(set);
            a.data.push_back(it == ch.linSettings.end() ? 0 : it->second);
            return a;
        });
    }
    channels.RegisterTypeIOCtl(kLinType, 0x11C00002, SerialRateSetter());
    channels.RegisterLine(kLinType, SerialLine(kPowerOnRate), SetSerialRate);
    // The header's break (13 bits), delimiter and sync byte come first.
    channels.RegisterWireTime(kLinType, SerialWireTime(24));
    for (uint32_t code : {0x11100001u, 0x11C00027u, 0x11C00013u, 0x11C00021u, 0x11800009u, 0x1180000Au})
        channels.RegisterTypeIOCtl(kLinType, code, Accept);

    // The transmitter: the identifier's parity bits while automatic parity
    // is on; the checksum behind the data while automatic checksum is on
    // and the frame brings none of its own.
    channels.RegisterBusShaper(kLinType, [](const ChannelState &ch, const uint8_t *body, size_t len) {
        Bytes b;
        size_t used = BusTraffic::WholeBody(body, len);
        if (!used || body[dh::kHeaderLength] != 1)
            return b;  // a LIN frame starts with its identifier
        b.assign(body, body + used);
        if (Setting(ch, kSetAutoParity))
            b[dh::kSize] = LinProtectedId(b[dh::kSize]);
        if (Setting(ch, kSetAutoChecksum) && b[dh::kExtraLength] == 0 && used < QV_FRAME_MAX_BODY) {
            const size_t n = plat::GetBE16(&b[dh::kDataLength]);
            b.push_back(ChecksumFor(ch, b[dh::kSize], &b[dh::kSize + 1], n));
            b[dh::kExtraLength] = 1;
        }
        return b;
    });
    // The receiver checks the identifier's parity and the checksum (the
    // first extra byte) as its own mode has it, and marks what is wrong.
    channels.RegisterBusReceiver(kLinType, [](const ChannelState &ch, Bytes &b) {
        const size_t n = plat::GetBE16(&b[dh::kDataLength]);
        if (b[dh::kHeaderLength] != 1 || b.size() < dh::kSize + 1 + n + b[dh::kExtraLength])
            return false;  // not a LIN frame
        const uint8_t pid = b[dh::kSize];
        uint8_t errors = 0;
        if (LinProtectedId(pid) != pid)
            errors |= kParityError;
        if (b[dh::kExtraLength] == 0 || b[dh::kSize + 1 + n] != ChecksumFor(ch, pid, &b[dh::kSize + 1], n))
            errors |= kChecksumError;
        b[dh::kErrorStatus] |= errors;
        return true;
    });
}

} // namespace devsim
