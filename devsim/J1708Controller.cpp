/*
 * Registers the handlers that serial channels of type 14 need: rate setting, line, wire time and a
 * shaper for frames going to the bus. The shaper swaps the marker bytes after the message for a
 * single checksum byte, either the one given or one computed over the message.
 */
#include "J1708Controller.h"

#include "ChannelModel.h"
#include "devsim/Protocol.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kJ1708Type = 14;
// The extra bytes of a frame to send: [2, priority], or [3, checksum, priority].
const uint8_t kMarkerChecksumByDevice = 2, kMarkerChecksumGiven = 3;
const uint32_t kPowerOnRate = 9600;

} // namespace

void RegisterJ1708Controller(ChannelModel &channels)
{
    channels.RegisterTypeIOCtl(kJ1708Type, 0x11B00012, SerialRateSetter());
    channels.RegisterLine(kJ1708Type, SerialLine(kPowerOnRate), SetSerialRate);
    channels.RegisterWireTime(kJ1708Type, SerialWireTime(0));
    channels.RegisterTypeIOCtl(kJ1708Type, 0x11100001, [](Device &, ChannelState &, const Bytes &p) {
        return p.empty() ? Answer() : Code(QV_ERR_INVALID_LENGTH);
    });
    channels.RegisterBusShaper(kJ1708Type, [](const ChannelState &, const uint8_t *body, size_t len) {
        if (len < dh::kSize)
            return Bytes();
        const size_t extra = body[dh::kExtraLength];
        const size_t message = len - dh::kSize - extra;  // MID and data
        const uint8_t *m = body + dh::kSize, *e = m + message;
        Bytes b(body, body + dh::kSize + message);
        uint8_t checksum = 0;
        if (extra >= 3 && e[0] == kMarkerChecksumGiven) {
            checksum = e[1];
        } else if (extra >= 2 && e[0] == kMarkerChecksumByDevice) {
            unsigned sum = 0;
            for (size_t i = 0; i < message; ++i)
                sum += m[i];
            // The message and its checksum add up to 0 modulo 256: bytes 0x80 and 0x05 sum to
            // 0x85, so the checksum is 0x7B.
            checksum = static_cast<uint8_t>(0x100u - (sum & 0xFF));
        } else {
            return Bytes(body, body + len);  // nothing to replace
        }
        b.push_back(checksum);
        // The copy stopped before the marker, so the checksum is now the only extra byte.
        b[dh::kExtraLength] = 1;
        return b;
    });
}

} // namespace devsim
