// The device's channels and the virtual buses that connect them. Channels
// on one bus see each other's traffic; the bus behaviour of each channel
// family builds on these objects.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim/DeviceDescription.h"

namespace devsim {

class VirtualBus;

// The state of one device channel.
struct ChannelState {
    uint8_t number = 0;  // node id of the channel (1 upward)
    ChannelDescription description;
    VirtualBus *bus = nullptr;
    // Guards what the channel's commands and its traffic change.
    std::mutex lock;
};

class VirtualBus {
public:
    explicit VirtualBus(const std::string &name) : m_name(name) {}
    const std::string &Name() const { return m_name; }
    const std::vector<ChannelState *> &Channels() const { return m_channels; }
    void Attach(ChannelState *c) { m_channels.push_back(c); }

private:
    std::string m_name;
    std::vector<ChannelState *> m_channels;
};

class ChannelModel {
public:
    explicit ChannelModel(const DeviceDescription &d);
    ChannelModel(const ChannelModel &) = delete;
    ChannelModel &operator=(const ChannelModel &) = delete;

    size_t Count() const { return m_channels.size(); }
    // Channel n (1 upward), or null.
    ChannelState *Channel(uint8_t number) const;
    const std::vector<std::unique_ptr<VirtualBus>> &Buses() const { return m_buses; }

private:
    std::vector<std::unique_ptr<ChannelState>> m_channels;
    std::vector<std::unique_ptr<VirtualBus>> m_buses;
};

} // namespace devsim
