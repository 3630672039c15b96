#include "KLineController.h"

#include <optional>

#include "ChannelModel.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kKLineType = 4;
const uint8_t kFastInit = 0;
const uint8_t kEventFast = 'A', kEventFiveBaud = 'B';
const uint8_t kStartCommunicationAnswer = 0xC1;
// Microseconds per bit until the bit time is set: 10400 bit/s.
const uint8_t kPowerOnBitTime = 96;

uint8_t Sum8(const uint8_t *p, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += p[i];
    return static_cast<uint8_t>(sum);
}

// A code whose payload of exactly n bytes the controller keeps.
void Keep(ChannelModel &channels, uint32_t code, size_t n, void (*store)(KLineControllerState &, const Bytes &))
{
    channels.RegisterTypeIOCtl(kKLineType, code, [n, store](Device &, ChannelState &ch, const Bytes &p) {
        if (p.size() != n)
            return Code(QV_ERR_INVALID_LENGTH);
        store(ch.kline, p);
        return Answer();
    });
}

// The ECU of the channel's bus.
KLineEcu EcuOf(const Device &d, const ChannelState &ch) { return d.Description().Ecu(ch.bus->Name()); }

const uint8_t kStartCommunication = 0x81;
const size_t kRequestSize = 5;  // format, target, source, service, checksum

// The event data of an initialisation the ECU of the bus answers: the
// head with its key bytes, then for a fast initialisation its response with
// the checksum, then the response's length and the status 0. Nothing when
// the ECU is not the one addressed: a five-baud address byte or a fast
// initialisation's request for another, or a request that is not a sound
// StartCommunication.
std::optional<Bytes> InitEventData(const KLineControllerState &k, const KLineEcu &ecu, uint8_t type)
{
    Bytes response;
    if (type == kFastInit) {
        const Bytes &r = k.request;
        if (r.size() != kRequestSize || r[1] != ecu.address || r[3] != kStartCommunication ||
            Sum8(r.data(), kRequestSize - 1) != r[kRequestSize - 1])
            return std::nullopt;
        response = ecu.fastInitResponse;
        if (response.empty())
            response = {0x83, k.source, ecu.address, kStartCommunicationAnswer, ecu.keyBytes[0], ecu.keyBytes[1]};
        response.push_back(Sum8(response.data(), response.size()));
    } else if (k.target != ecu.address) {
        return std::nullopt;
    }
    Bytes data = {type, ecu.address, ecu.keyBytes[0], ecu.keyBytes[1], 0, 0, 0, 0};
    data.insert(data.end(), response.begin(), response.end());
    data.push_back(static_cast<uint8_t>(response.size()));
    data.push_back(0);
    return data;
}

} // namespace

void RegisterKLineController(ChannelModel &channels)
{
    Keep(channels, 0x11700112, 1, [](KLineControllerState &k, const Bytes &p) { k.protocol = p[0]; });
    Keep(channels, 0x11700102, 2, [](KLineControllerState &k, const Bytes &p) { k.bitTime = p[0]; });
    Keep(channels, 0x11700106, 1, [](KLineControllerState &k, const Bytes &p) { k.initMode = p[0]; });
    Keep(channels, 0x11700108, 1, [](KLineControllerState &k, const Bytes &p) { k.initType = p[0]; });
    Keep(channels, 0x11700104, 1, [](KLineControllerState &k, const Bytes &p) { k.source = p[0]; });
    Keep(channels, 0x1170010A, 1, [](KLineControllerState &k, const Bytes &p) { k.target = p[0]; });
    Keep(channels, 0x1170010E, 5, [](KLineControllerState &k, const Bytes &p) { k.request = p; });
    Keep(channels, 0x11700011, 24, [](KLineControllerState &k, const Bytes &p) { k.pBlock = p; });
    Keep(channels, 0x11700010, 30, [](KLineControllerState &k, const Bytes &p) { k.wBlock = p; });
    Keep(channels, 0x11100001, 0, [](KLineControllerState &k, const Bytes &) { ++k.reinits; });
    // Starts an initialisation of the type; its end is reported by an event
    // once the answer is on its way.
    channels.RegisterTypeIOCtl(kKLineType, 0x11700008, [](Device &d, ChannelState &ch, const Bytes &p) {
        if (p.size() != 1)
            return Code(QV_ERR_INVALID_LENGTH);
        ++ch.kline.inits;
        if (ch.klineInit.silent)
            return Answer();
        const uint8_t type = p[0];
        std::optional<Bytes> data = ch.klineInit.data;
        if (!data)
            data = InitEventData(ch.kline, EcuOf(d, ch), type);
        // An ECU that does not answer leaves the initialisation without an end.
        if (data)
            d.Traffic().SendEventLocked(ch, type == kFastInit ? kEventFast : kEventFiveBaud, data->data(),
                                        data->size());
        return Answer();
    });
    // Nodes meet at the same bit time; parity and data bits are fixed
    // (8 data bits, no parity), as no control sets them.
    channels.RegisterLine(
        kKLineType,
        [](const ChannelState &ch) {
            Line l;
            l.rate = 1000000u / (ch.kline.bitTime ? ch.kline.bitTime : kPowerOnBitTime);
            return l;
        },
        [](ChannelState &ch, uint32_t rate) {
            const uint32_t bitTime = rate ? 1000000u / rate : 0;
            ch.kline.bitTime = bitTime && bitTime < 256 ? static_cast<uint8_t>(bitTime) : kPowerOnBitTime;
        });
    channels.RegisterWireTime(kKLineType, SerialWireTime(0));
    // A frame without its checksum gets it as its one extra byte; a frame
    // that brings one (the application's) goes as it is.
    channels.RegisterBusShaper(kKLineType, [](const ChannelState &, const uint8_t *body, size_t len) {
        if (len < dh::kSize)
            return Bytes();
        Bytes b(body, body + len);
        if (b[dh::kExtraLength] == 0) {
            b.push_back(Sum8(body + dh::kSize, len - dh::kSize));
            b[dh::kExtraLength] = 1;
        }
        return b;
    });
}

} // namespace devsim
