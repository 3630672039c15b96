// Frames on paced buses: each occupies its bus for its wire time, so a
// frame reaches the other nodes (and its echo the sender) only when it has
// really left, and a bus carries no more than a real one would. The buses
// book their time as frames are sent; one thread carries each frame when
// its time on the bus is over.
//
// The frames a client hands a channel wait in the channel's transmit FIFO
// until they have left the bus; like a controller's, the FIFO is small, and
// while it is full the client is held back.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "ChannelModel.h"
#include "platform/thread.h"

namespace devsim {

class Device;

class Pacer {
public:
    typedef std::chrono::steady_clock Clock;

    explicit Pacer(Device &device);
    ~Pacer();
    Pacer(const Pacer &) = delete;
    Pacer &operator=(const Pacer &) = delete;

    bool Start();
    // Frames still on their way are dropped.
    void Stop();

    // Books the channel's bus for a frame of that wire time, once the bus is
    // free but not before notBefore, and carries the frame (data-frame body
    // as the client gave it, and as the channel's transmitter put it on the
    // bus) when its time ends. A host frame (one a client handed the
    // channel) holds a place in the channel's FIFO until then. When the
    // frame starts and ends.
    std::pair<Clock::time_point, Clock::time_point> Schedule(ChannelState &ch, Clock::time_point notBefore,
                                                             Clock::duration wire, uint8_t client, uint32_t schedule,
                                                             bool host, std::vector<uint8_t> body,
                                                             std::vector<uint8_t> onBus, const Line &line);
    // Holds a client's next host frame back (the reader of its connection)
    // while the channel's FIFO is full, as a real controller holds its
    // host. Waits in slices while frames leave the bus; false when it gave
    // up because abandon() said so or the device stops.
    bool WaitForRoom(const ChannelState &ch, const std::function<bool()> &abandon);
    // The client's host frames that wait in the FIFO of the channel (0:
    // every channel) and are not yet on the wire are dropped; the bus time
    // they had booked is free again where nothing else follows it.
    void Drop(uint8_t channel, uint8_t client);
    // Host frames in the channel's FIFO.
    unsigned InFifo(uint8_t channel) const;
    // Runs f on the pacer's thread once every frame that leaves its bus by
    // then has arrived: what follows frames (the end of a schedule) comes
    // after them.
    void After(Clock::time_point t, std::function<void()> f);
    // Waits until none of the channels has a frame on its way.
    bool WaitQuiet(const std::vector<uint8_t> &channels, uint32_t ms);

private:
    struct Job {
        uint8_t channel = 0;
        uint8_t client = 0;
        uint32_t schedule = 0;
        bool host = false;
        std::vector<uint8_t> body;
        std::vector<uint8_t> onBus;
        Line line;  // the sender's, when it sent
        Clock::time_point start, end;
        std::function<void()> run;  // in place of a frame
    };

    void Run(const std::atomic<bool> &stop);

    Device &m_device;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;      // a job sooner than the thread waits for, or a stop
    std::condition_variable m_roomCond;  // jobs carried or dropped
    // By end time, then in posting order.
    std::map<std::pair<Clock::time_point, uint64_t>, Job> m_jobs;
    uint64_t m_posted;
    unsigned m_queued[256];  // frames on their way, per channel
    unsigned m_fifo[256];    // ... of them host frames
    bool m_running;
    plat::Thread m_thread;
};

} // namespace devsim
