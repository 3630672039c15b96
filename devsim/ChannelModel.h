// The device's channels and the virtual buses that connect them. Channels
// on one bus see each other's traffic; the bus behaviour of each channel
// family builds on these objects.
#pragma once
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "FilterEngine.h"
#include "devsim/DeviceDescription.h"
#include "devsim/VirtualDevice.h"

namespace devsim {

class VirtualBus;

// What the bus-load monitor of a channel counts since it was last set.
struct BusLoadMonitor {
    uint32_t first = 0;   // the two values of CMD_BLM_SET_MODE
    uint32_t second = 0;
    uint64_t since = 0;   // device clock when set
    uint32_t txFrames = 0;
    uint32_t rxFrames = 0;
    uint32_t txBytes = 0;  // data bytes
    uint32_t rxBytes = 0;
};

// What a channel's controller runs at on its bus. Two nodes of a bus hear
// each other only when their lines agree: at another rate a controller
// sees error frames, not the frame.
struct Line {
    uint32_t rate = 0;      // bit/s; for CAN FD the arbitration phase
    uint32_t dataRate = 0;  // CAN FD data phase (bit-rate switch), bit/s
    bool fd = false;        // the controller takes CAN FD frames

    // Rates agree within half a percent: what a real controller's
    // resynchronisation absorbs, far less than a wrong timing makes.
    static bool SameRate(uint32_t a, uint32_t b);
    // Whether a controller at this line takes the frame (a data-frame
    // body) that a node at the sender's line puts on the bus.
    bool Takes(const Line &sender, const uint8_t *body) const;
};

// The state of one device channel.
struct ChannelState {
    uint8_t number = 0;  // node id of the channel (1 upward)
    ChannelDescription description;
    VirtualBus *bus = nullptr;

    // Guards everything below: the channel's commands, its traffic and the
    // test controls that read it.
    mutable std::mutex lock;
    std::condition_variable transmittedCond;
    bool loopback = false;
    FilterSet filters;
    std::bitset<256> events;   // event ids reported to the clients
    std::bitset<256> clients;  // clients that use the channel (addressed it)
    std::bitset<256> j1939Clients;  // ... and of them those served by its J1939 service instead
    uint8_t speedPreset = 0;
    uint8_t initMode = 0;
    BusLoadMonitor blm;
    std::vector<TransmittedFrame> transmitted;
    std::vector<IOCtlCall> ioctls;
    CanControllerState can;  // CAN channels only
    J1850State j1850;        // J1850 channels only
    KLineControllerState kline;  // K-line channels only
    KLineInitScript klineInit;
    std::map<uint32_t, uint8_t> linSettings;  // LIN channels: value by set code
    uint32_t serialRate = 0;  // J1708 and LIN: the rate set, bit/s (0: the power-on rate)

    // Back to the state of a channel nobody has set up (CMD_INIT), but for
    // its speed; the clients and the test logs stay.
    void ResetLocked();
};

class VirtualBus {
public:
    typedef std::chrono::steady_clock Clock;

    VirtualBus(const std::string &name, bool paced) : m_name(name), m_paced(paced) {}
    const std::string &Name() const { return m_name; }
    const std::vector<ChannelState *> &Channels() const { return m_channels; }
    void Attach(ChannelState *c) { m_channels.push_back(c); }

    // Frames take their wire time on a paced bus, one after the other.
    bool Paced() const { return m_paced; }
    // Books the bus for a frame of that wire time, starting when the bus is
    // free but not before notBefore: when the frame starts and ends.
    std::pair<Clock::time_point, Clock::time_point> Book(Clock::time_point notBefore, Clock::duration wire);
    // The bookings after t were given up: the bus is free from t.
    void FreeFrom(Clock::time_point t);

private:
    std::string m_name;
    std::vector<ChannelState *> m_channels;
    const bool m_paced;
    std::mutex m_timeLock;
    Clock::time_point m_freeAt;
};

// A device I/O control code that some part of the device acts on; the
// channel is locked while it runs.
typedef std::function<Answer(Device &, ChannelState &, const std::vector<uint8_t> &payload)> IOCtlHandler;

class ChannelModel {
public:
    explicit ChannelModel(const DeviceDescription &d);
    ChannelModel(const ChannelModel &) = delete;
    ChannelModel &operator=(const ChannelModel &) = delete;

    size_t Count() const { return m_channels.size(); }
    // Channel n (1 upward), or null.
    ChannelState *Channel(uint8_t number) const;
    const std::vector<std::unique_ptr<VirtualBus>> &Buses() const { return m_buses; }

    // Register while the device is built; read-only once it serves.
    void RegisterIOCtl(uint32_t code, IOCtlHandler h) { m_ioctlHandlers[code] = std::move(h); }
    const IOCtlHandler *FindIOCtl(uint32_t code) const;
    // A handler for the channels of one type only; it takes precedence over
    // the handler of the code for them.
    void RegisterTypeIOCtl(uint8_t type, uint32_t code, IOCtlHandler h)
    {
        m_typeIoctlHandlers[(uint64_t(type) << 32) | code] = std::move(h);
    }
    const IOCtlHandler *FindIOCtl(uint32_t code, uint8_t type) const;

    // What a channel type's transmitter makes of a data-frame body before it
    // goes on the bus (for example, adds the checksum the bus carries); the
    // channel tells the variants of a type apart.
    typedef std::function<std::vector<uint8_t>(const ChannelState &ch, const uint8_t *body, size_t len)> BusShaper;
    void RegisterBusShaper(uint8_t type, BusShaper s) { m_busShapers[type] = std::move(s); }
    const BusShaper *FindBusShaper(uint8_t type) const;
    // What a channel type's receiver makes of a data-frame body from its bus
    // (the channel locked): false when the node does not take the frame at
    // all; it may mark the body (the error status of a LIN frame whose
    // checksum it finds wrong, say).
    typedef std::function<bool(const ChannelState &ch, std::vector<uint8_t> &body)> BusReceiver;
    void RegisterBusReceiver(uint8_t type, BusReceiver r) { m_busReceivers[type] = std::move(r); }
    const BusReceiver *FindBusReceiver(uint8_t type) const;

    // The line a channel type's controller runs at (channel locked), and
    // how a speed preset's rate programs it; a type without them has a line
    // of rate 0, which meets only its like.
    typedef std::function<Line(const ChannelState &ch)> LineOf;
    typedef std::function<void(ChannelState &ch, uint32_t rate)> RateSetter;
    void RegisterLine(uint8_t type, LineOf line, RateSetter setRate)
    {
        m_lines[type] = std::make_pair(std::move(line), std::move(setRate));
    }
    Line LineOfLocked(const ChannelState &ch) const;
    void SetRateLocked(ChannelState &ch, uint32_t rate) const;

    // How long a channel type's frame (a data-frame body as it goes on the
    // bus) occupies the bus at the sender's line; a type without one takes
    // no time.
    typedef std::function<std::chrono::nanoseconds(const Line &line, const uint8_t *body, size_t len)> WireTime;
    void RegisterWireTime(uint8_t type, WireTime w) { m_wireTimes[type] = std::move(w); }
    std::chrono::nanoseconds WireTimeOf(uint8_t type, const Line &line, const uint8_t *body, size_t len) const;

private:
    std::vector<std::unique_ptr<ChannelState>> m_channels;
    std::vector<std::unique_ptr<VirtualBus>> m_buses;
    std::map<uint32_t, IOCtlHandler> m_ioctlHandlers;
    std::map<uint64_t, IOCtlHandler> m_typeIoctlHandlers;
    std::map<uint8_t, BusShaper> m_busShapers;
    std::map<uint8_t, BusReceiver> m_busReceivers;
    std::map<uint8_t, std::pair<LineOf, RateSetter>> m_lines;
    std::map<uint8_t, WireTime> m_wireTimes;
};

// The UART buses without a controller of their own kind (J1708, LIN): the
// I/O control that sets their bit rate (4 bytes, little-endian), their line
// (the rate set, or the power-on rate) and a speed preset's rate.
IOCtlHandler SerialRateSetter();
ChannelModel::LineOf SerialLine(uint32_t powerOnRate);
void SetSerialRate(ChannelState &ch, uint32_t rate);
// The wire time of a UART bus: ten bits a byte (8 data bits, start and
// stop bit) and the bits the bus adds to a frame.
ChannelModel::WireTime SerialWireTime(unsigned frameBits);
// Bits at a rate, as time.
std::chrono::nanoseconds BitTime(uint64_t bits, uint32_t rate);

} // namespace devsim
