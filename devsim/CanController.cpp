#include "CanController.h"

#include "ChannelModel.h"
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
// little-endian. The arbitration-phase record sets the bus rate.
IOCtlHandler RateSetter(uint32_t CanControllerState::*rate, uint32_t CanControllerState::*samplePoint,
                        bool busRate)
{
    return [rate, samplePoint, busRate](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 8)
            return Code(QV_ERR_INVALID_LENGTH);
        uint32_t sp = plat::GetLE32(&p[4]);
        if (sp > 1000)
            return Code(QV_ERR_INVALID_PARAMETER);
        ch.can.*rate = plat::GetLE32(&p[0]);
        ch.can.*samplePoint = sp;
        if (busRate)
            ch.can.busRate = ch.can.*rate;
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

} // namespace

bool IsSingleWireChannel(const ChannelDescription &d)
{
    if (d.type != kCanType)
        return false;
    for (uint8_t subtype : {3, 6, 19, 21, 22, 27, 34})
        if (d.subtype == subtype)
            return true;
    return false;
}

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
    channels.RegisterIOCtl(0x11100020,
                           RateSetter(&CanControllerState::bitRate, &CanControllerState::samplePoint, true));
    channels.RegisterIOCtl(0x11100024, ByteSetter(&CanControllerState::jumpWidthByte, true));
    channels.RegisterIOCtl(0x11100025, RateSetter(&CanControllerState::dataPhaseRate,
                                                  &CanControllerState::dataPhaseSamplePoint, false));
    channels.RegisterIOCtl(0x11100029, ByteSetter(&CanControllerState::fdByte, true));
    // The bus-timing registers: a BTR pair, or the two 4-byte halves of CAN FD.
    channels.RegisterIOCtl(0x11200002, [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (ch.description.type != kCanType)
            return Code(QV_ERR_UNSUPPORTED);
        if (p.size() != 2 && p.size() != 8)
            return Code(QV_ERR_INVALID_LENGTH);
        ch.can.bitTiming = p;
        if (p.size() == 2)
            ch.can.busRate = RateOfRegisters(p[0], p[1]);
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
}

} // namespace devsim
