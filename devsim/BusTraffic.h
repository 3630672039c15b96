// Traffic on the virtual buses: a channel transmits a data frame, its
// client gets the echo while the channel's loopback is on, and every other
// channel of the bus receives the frame (mode 0x40) for the clients that use
// it; the channel filters decide what reaches a client. Events from the
// channels and the scheduler go out the same way.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace devsim {

class Device;
class ClientConnection;
struct ChannelState;
struct Line;

class BusTraffic {
public:
    explicit BusTraffic(Device &device) : m_device(device) {}
    BusTraffic(const BusTraffic &) = delete;
    BusTraffic &operator=(const BusTraffic &) = delete;

    // A data frame from a client (the device's frame handler for data).
    void OnDataFrame(ClientConnection &c, const uint8_t *frame, unsigned int len);

    typedef std::chrono::steady_clock Clock;
    // When a frame is on its bus: it starts and it has left (both when it
    // is sent, on a bus that is not paced).
    struct Slot {
        Clock::time_point start, end;
    };

    // The channel sends a data-frame body on its bus for the client (and
    // its schedule, 0 for none). The body must hold what its lengths say.
    // On a paced bus the frame starts once the bus is free, not before
    // notBefore (a schedule's slot), and arrives when it has left; a host
    // frame (the client's own) waits in the channel's transmit FIFO.
    Slot Transmit(ChannelState &ch, uint8_t client, uint32_t schedule, const uint8_t *body, size_t len,
                  Clock::time_point notBefore = Clock::time_point(), bool host = false);
    // The frame's time on the bus is over (it left at left, which its
    // timestamp says): the other nodes at its line receive it, the sender's
    // client gets the echo. body is the frame as given, onBus as the
    // channel's transmitter put it on the bus.
    void Send(ChannelState &ch, uint8_t client, uint32_t schedule, const std::vector<uint8_t> &body,
              const std::vector<uint8_t> &onBus, const Line &line, Clock::time_point left);
    // A frame from outside the device on the bus of the channel.
    bool InjectOnBus(uint8_t channel, const uint8_t *body, size_t len);
    // An event frame from a node to a client; with client 0 from a channel
    // to every client that uses it and has the event reported.
    bool SendEvent(uint8_t srcType, uint8_t srcId, uint8_t client, uint8_t eventId, const uint8_t *data,
                   size_t n);
    // The same from a channel whose lock the caller holds (an I/O control
    // handler): to every client that uses it and has the event reported.
    bool SendEventLocked(ChannelState &ch, uint8_t eventId, const uint8_t *data, size_t n);

    // The client addressed the channel: from now on it gets the channel's
    // traffic. Forget ends that for every channel.
    void Attach(uint8_t client, uint8_t channel);
    void Forget(uint8_t client);

    // A data-frame body whose lengths fit in len bytes; its used length.
    static size_t WholeBody(const uint8_t *body, size_t len);

private:
    // Puts a frame on the bus of the channel at, sent at the line (by the
    // sender, or by an outside node when sender is null): every other
    // channel whose line takes it receives it.
    void Carry(ChannelState &at, const ChannelState *sender, const Line &line, const uint8_t *body, size_t len,
               uint32_t timestamp);
    // Delivers a received frame to the channel's clients (channel locked);
    // false when the channel's receiver does not take it.
    bool ReceiveLocked(ChannelState &ch, const uint8_t *body, size_t len, uint32_t timestamp);

    Device &m_device;
};

} // namespace devsim
