#include "ChannelModel.h"

#include <map>

#include "ChannelProfile.h"

namespace devsim {

ChannelModel::ChannelModel(const DeviceDescription &d)
{
    std::map<std::string, VirtualBus *> named;
    size_t n = d.channels.size() < kMaxChannels ? d.channels.size() : kMaxChannels;
    for (size_t i = 0; i < n; ++i) {
        auto c = std::make_unique<ChannelState>();
        c->number = static_cast<uint8_t>(i + 1);
        c->description = d.channels[i];
        c->speedPreset = ProfileFor(c->description.type, c->description.subtype).defaultPreset;
        const std::string &busName = c->description.bus;
        VirtualBus *bus = nullptr;
        auto it = busName.empty() ? named.end() : named.find(busName);
        if (it != named.end()) {
            bus = it->second;
        } else {
            m_buses.push_back(std::make_unique<VirtualBus>(
                busName.empty() ? "channel " + std::to_string(i + 1) : busName));
            bus = m_buses.back().get();
            if (!busName.empty())
                named[busName] = bus;
        }
        c->bus = bus;
        bus->Attach(c.get());
        m_channels.push_back(std::move(c));
    }
}

void ChannelState::ResetLocked(uint8_t defaultPreset)
{
    loopback = false;
    filters.Reset();
    events.reset();
    speedPreset = defaultPreset;
    blm = BusLoadMonitor();
}

const IOCtlHandler *ChannelModel::FindIOCtl(uint32_t code) const
{
    auto it = m_ioctlHandlers.find(code);
    return it == m_ioctlHandlers.end() ? nullptr : &it->second;
}

const IOCtlHandler *ChannelModel::FindIOCtl(uint32_t code, uint8_t type) const
{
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

ChannelState *ChannelModel::Channel(uint8_t number) const
{
    if (number == 0 || number > m_channels.size())
        return nullptr;
    return m_channels[number - 1].get();
}

} // namespace devsim
