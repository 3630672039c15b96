/*
 * Builds the channels and the buses that join them, and finds the functions registered for a
 * channel type. A type with nothing registered gets null, a default line or zero wire time, so
 * callers need no special case for it. The line functions tell whether a receiver can take a
 * sender's frame, and the wire times tell how long it occupies the bus.
 */
#include "ChannelModel.h"

#include <map>

#include "CanController.h"
#include "ChannelProfile.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

ChannelModel::ChannelModel(const DeviceDescription &d)
{
    // Needed only while building: m_buses owns the buses, and their addresses stay fixed as that
    // vector grows.
    std::map<std::string, VirtualBus *> named;
    size_t n = d.channels.size() < kMaxChannels ? d.channels.size() : kMaxChannels;
    for (size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<ChannelState>();
        // Numbers start at 1 and follow the order of m_channels; Channel relies on this when it
        // subtracts 1.
        c->number = static_cast<uint8_t>(i + 1);
        c->description = d.channels[i];
        c->speedPreset = ProfileFor(c->description.type, c->description.subtype).defaultPreset;
        const std::string &busName = c->description.bus;
        VirtualBus *bus = nullptr;
        auto it = busName.empty() ? named.end() : named.find(busName);
        if (it != named.end()) {
            bus = it->second;
        } else {
            // A channel without a bus name gets a bus of its own; the third is called "channel 3".
            // That name is not entered in the map, so no other channel can join by using it.
            const std::string name = busName.empty() ? "channel " + std::to_string(i + 1) : busName;
            m_buses.push_back(std::make_unique<VirtualBus>(name, d.Paced(name)));
            bus = m_buses.back().get();
            if (!busName.empty())
                named[busName] = bus;
        }
        c->bus = bus;
        bus->Attach(c.get());
        m_channels.push_back(std::move(c));
    }
}

void ChannelState::ResetLocked()
{
    // The caller holds the channel's lock. Attached clients and the rate settings stay as they
    // are.
    loopback = false;
    filters.Reset();
    events.reset();
    blm = BusLoadMonitor();
}

const IOCtlHandler *ChannelModel::FindIOCtl(uint32_t code) const
{
    auto it = m_ioctlHandlers.find(code);
    return it == m_ioctlHandlers.end() ? nullptr : &it->second;
}

const IOCtlHandler *ChannelModel::FindIOCtl(uint32_t code, uint8_t type) const
{
    // Type and code share one key: type 2 with code 0x11100001 gives 0x211100001. The type is
    // widened first, as a 32-bit shift would not fit an int. A handler for the type wins over the
    // general one.
    auto it = m_typeIoctlHandlers.find((uint64_t(type) << 32) | code);
    return it == m_typeIoctlHandlers.end() ? FindIOCtl(code) : &it->second;
}

const ChannelModel::BusShaper *ChannelModel::FindBusShaper(uint8_t type) const
{
    auto it = m_busShapers.find(type);
    return it == m_busShapers.end() ? nullptr : &it->second;
}

const ChannelModel::BusReceiver *ChannelModel::FindBusReceiver(uint8_t type) const
{
    auto it = m_busReceivers.find(type);
    return it == m_busReceivers.end() ? nullptr : &it->second;
}

std::pair<VirtualBus::Clock::time_point, VirtualBus::Clock::time_point> VirtualBus::Book(
    Clock::time_point notBefore, Clock::duration wire)
{
    std::lock_guard<std::mutex> lk(m_timeLock);
    // With the bus free at 10 ms, a 2 ms frame wanted at 7 ms gets 10 to 12 ms. Reading and moving
    // m_freeAt under one lock keeps two senders from getting the same slot.
    const Clock::time_point start = m_freeAt > notBefore ? m_freeAt : notBefore;
    m_freeAt = start + wire;
    return std::make_pair(start, m_freeAt);
}

void VirtualBus::FreeFrom(Clock::time_point t)
{
    std::lock_guard<std::mutex> lk(m_timeLock);
    // Can only bring the free time forward, never push it back.
    if (m_freeAt > t)
        m_freeAt = t;
}

bool Line::SameRate(uint32_t a, uint32_t b)
{
    const uint64_t hi = a > b ? a : b, lo = a > b ? b : a;
    // Rates match within half a percent of the higher one: 500000 takes 497500 (2500 * 200 =
    // 500000) but not 497499. The product needs 64 bits.
    return (hi - lo) * 200 <= hi;
}

bool Line::Takes(const Line &sender, const uint8_t *body) const
{
    if (!SameRate(rate, sender.rate))
        return false;
    // Only CAN FD controllers tell CAN FD frames apart; a classic one
    // answers them with error frames.
    if (!(fd || sender.fd) || !IsFdFrame(body))
        return true;
    // The data-phase rates matter only when the frame switches to them.
    return fd && (!HasBitRateSwitch(body) || SameRate(dataRate, sender.dataRate));
}

Line ChannelModel::LineOfLocked(const ChannelState &ch) const
{
    auto it = m_lines.find(ch.description.type);
    return it == m_lines.end() ? Line() : it->second.first(ch);
}

void ChannelModel::SetRateLocked(ChannelState &ch, uint32_t rate) const
{
    auto it = m_lines.find(ch.description.type);
    if (it != m_lines.end())
        it->second.second(ch, rate);
}

ChannelState *ChannelModel::Channel(uint8_t number) const
{
    if (number == 0 || number > m_channels.size())
        return nullptr;
    return m_channels[number - 1].get();
}

IOCtlHandler SerialRateSetter()
{
    return [](Device &, ChannelState &ch, const std::vector<uint8_t> &p) {
        if (p.size() != 4)
            return Code(QV_ERR_INVALID_LENGTH);
        const uint32_t rate = plat::GetLE32(p.data());
        // SerialLine reads a stored 0 as no rate set and would fall back to the power-on rate.
        if (rate == 0)
            return Code(QV_ERR_INVALID_PARAMETER);
        ch.serialRate = rate;
        return Answer();
    };
}

ChannelModel::LineOf SerialLine(uint32_t powerOnRate)
{
    return [powerOnRate](const ChannelState &ch) {
        Line l;
        l.rate = ch.serialRate ? ch.serialRate : powerOnRate;
        return l;
    };
}

void SetSerialRate(ChannelState &ch, uint32_t rate) { ch.serialRate = rate; }

std::chrono::nanoseconds BitTime(uint64_t bits, uint32_t rate)
{
    // Rounds down to whole nanoseconds: 108 bits at 500000 take 216000 ns. A rate of 0 gives no
    // time instead of a division by zero.
    return std::chrono::nanoseconds(rate ? bits * 1000000000u / rate : 0);
}

ChannelModel::WireTime SerialWireTime(unsigned frameBits)
{
    return [frameBits](const Line &line, const uint8_t *, size_t len) {
        // Each byte after the fixed header counts as 10 bits, its 8 data bits with start and stop
        // bit. Five bytes and 10 frame bits make 60 bits, or 6 ms at a rate of 10000.
        const size_t bytes = len > dh::kSize ? len - dh::kSize : 0;
        return BitTime(10u * bytes + frameBits, line.rate);
    };
}

std::chrono::nanoseconds ChannelModel::WireTimeOf(uint8_t type, const Line &line, const uint8_t *body,
                                                  size_t len) const
{
    auto it = m_wireTimes.find(type);
    return it == m_wireTimes.end() ? std::chrono::nanoseconds(0) : it->second(line, body, len);
}

} // namespace devsim
