#include "CanController.h"

#include "ChannelModel.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kCanType = 2;

// A code that sets one byte of the controller: a flag (0 or 1) or any byte.
IOCtlHandler ByteSetter(uint8_t CanControllerState::*field, bool flag)
{
    return [field, flag](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 1)
            return Code(QV_ERR_INVALID_LENGTH);
        if (flag && p[0] > 1)
            return Code(QV_ERR_INVALID_PARAMETER);
        ch.can.*field = p[0];
        return Answer();
    };
}

// A rate record: bit rate and sample point in tenths of a percent, both
// little-endian; the controller runs at the rate (busRate for the
// arbitration phase, busDataRate for the data phase).
IOCtlHandler RateSetter(uint32_t CanControllerState::*rate, uint32_t CanControllerState::*samplePoint,
                        uint32_t CanControllerState::*runs)
{
    return [rate, samplePoint, runs](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 8)
            return Code(QV_ERR_INVALID_LENGTH);
        uint32_t sp = plat::GetLE32(&p[4]);
        if (sp > 1000)
            return Code(QV_ERR_INVALID_PARAMETER);
        ch.can.*rate = plat::GetLE32(&p[0]);
        ch.can.*samplePoint = sp;
        ch.can.*runs = ch.can.*rate;
        return Answer();
    };
}

// The bit rate of a BTR pair on the 16 MHz controller: a quantum is
// (BRP + 1) / 8 MHz, a bit the sync quantum, TSEG1 + 1 and TSEG2 + 1 quanta.
uint32_t RateOfRegisters(uint8_t btr0, uint8_t btr1)
{
    const uint32_t prescaler = (btr0 & 0x3Fu) + 1;
    const uint32_t quanta = 3 + (btr1 & 0x0Fu) + ((btr1 >> 4) & 0x07u);
    return 8000000u / (prescaler * quanta);
}

// The bit rate of one half of the CAN FD controller's timing, clocked at
// 50 MHz: [flags, BRP, TSEG1, TSEG2 << 4 | SJW]; a bit is (BRP + 1) x (the
// sync quantum, TSEG1 + 1 and TSEG2 + 1 quanta) clock periods.
uint32_t RateOfFdHalf(const uint8_t *half)
{
    const uint32_t prescaler = half[1] + 1u;
    const uint32_t quanta = 3u + half[2] + (half[3] >> 4);
    return 50000000u / (prescaler * quanta);
}

// The device channels whose controller takes CAN FD frames.
bool IsFdChannel(const ChannelDescription &d)
{
    return d.type == kCanType && (d.subtype == 25 || d.subtype == 26 || d.subtype == 48);
}

// The time a CAN frame occupies the bus, with the worst case of stuff bits
// (one in four of the bits stuffing applies to).
std::chrono::nanoseconds CanWireTime(const Line &line, const uint8_t *body, size_t)
{
    const bool is29 = body[dh::kHeaderBits] == 29;
    const uint64_t n = plat::GetBE16(body + dh::kDataLength);
    // Delimiters, acknowledgement, end of frame and interframe space.
    const uint64_t tail = 13;
    if (!IsFdFrame(body)) {
        // Arbitration and control fields, data and CRC are stuffed.
        const uint64_t stuffed = (is29 ? 54 : 34) + 8 * n;
        return BitTime(stuffed + tail + (stuffed - 1) / 4, line.rate);
    }
    // CAN FD: up to the bit-rate switch and from the CRC delimiter on at the
    // arbitration rate; between them (ESI, DLC, data, stuff count and CRC,
    // with its fixed stuff bits) at the data-phase rate when it switches.
    const uint64_t arbitration = is29 ? 36 : 17;
    const uint64_t crc = n > 16 ? 21 : 17;
    const uint64_t dataPhase = 5 + 8 * n + 4 + crc + (crc + 7) / 4 + (4 + 8 * n) / 4;
    const uint32_t dataRate = HasBitRateSwitch(body) && line.dataRate ? line.dataRate : line.rate;
    return BitTime(arbitration + (arbitration - 1) / 4 + tail, line.rate) + BitTime(dataPhase, dataRate);
}

} // namespace

void RegisterCanController(ChannelModel &channels)
{
    channels.RegisterIOCtl(0x11100001, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (!p.empty())
            return Code(QV_ERR_INVALID_LENGTH);
        ++ch.can.reinits;
        return Answer();
    });
    channels.RegisterIOCtl(0x11100017, ByteSetter(&CanControllerState::setupByte, false));
    channels.RegisterIOCtl(0x11100020, RateSetter(&CanControllerState::bitRate, &CanControllerState::samplePoint,
                                                  &CanControllerState::busRate));
    channels.RegisterIOCtl(0x11100024, ByteSetter(&CanControllerState::jumpWidthByte, true));
    channels.RegisterIOCtl(0x11100025, RateSetter(&CanControllerState::dataPhaseRate,
                                                  &CanControllerState::dataPhaseSamplePoint,
                                                  &CanControllerState::busDataRate));
    channels.RegisterIOCtl(0x11100029, ByteSetter(&CanControllerState::fdByte, true));
    // The bus-timing registers: a BTR pair, or the two 4-byte halves of CAN FD.
    channels.RegisterIOCtl(0x11200002, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 2 && p.size() != 8)
            return Code(QV_ERR_INVALID_LENGTH);
        ch.can.bitTiming = p;
        if (p.size() == 2) {
            ch.can.busRate = RateOfRegisters(p[0], p[1]);
        } else {
            ch.can.busRate = RateOfFdHalf(&p[0]);
            ch.can.busDataRate = RateOfFdHalf(&p[4]);
        }
        return Answer();
    });
    channels.RegisterIOCtl(0x11200005, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 1)
            return Code(QV_ERR_INVALID_LENGTH);
        Answer a;
        a.data.push_back(ch.can.fdMode);
        return a;
    });
    channels.RegisterIOCtl(0x11200006, ByteSetter(&CanControllerState::fdMode, false));
    channels.RegisterIOCtl(0x11220002, ByteSetter(&CanControllerState::singleWireMode, false));
    channels.RegisterIOCtl(0x11250002, ByteSetter(&CanControllerState::option02, true));
    channels.RegisterIOCtl(0x11250006, ByteSetter(&CanControllerState::option06, true));
    channels.RegisterIOCtl(0x11250011, ByteSetter(&CanControllerState::option11, true));
    channels.RegisterLine(
        kCanType,
        [](const ChannelState &ch) {
            Line l;
            l.rate = ch.can.busRate;
            l.dataRate = ch.can.busDataRate;
            l.fd = IsFdChannel(ch.description);
            return l;
        },
        [](ChannelState &ch, uint32_t rate) { ch.can.bitRate = ch.can.busRate = rate; });
    channels.RegisterWireTime(kCanType, CanWireTime);
}

bool IsFdFrame(const uint8_t *body)
{
    return (body[dh::kErrorStatus] & kFdFormatStatus) || plat::GetBE16(body + dh::kDataLength) > 8;
}

bool HasBitRateSwitch(const uint8_t *body) { return IsFdFrame(body) && (body[dh::kErrorStatus] & kFdBrsStatus); }

} // namespace devsim
