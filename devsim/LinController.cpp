#include "LinController.h"

#include "ChannelModel.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const uint8_t kLinType = 11;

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
    channels.RegisterTypeIOCtl(kLinType, 0x11C00002, [](Device &, ChannelState &, const Bytes &p) {
        return p.size() == 4 ? Answer() : Code(QV_ERR_INVALID_LENGTH);
    });
    for (uint32_t code : {0x11100001u, 0x11C00027u, 0x11C00013u, 0x11C00021u, 0x11800009u, 0x1180000Au})
        channels.RegisterTypeIOCtl(kLinType, code, Accept);
}

} // namespace devsim
