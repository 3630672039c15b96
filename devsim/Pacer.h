// Frames on paced buses: each occupies its bus for its wire time, so a
// frame reaches the other nodes (and its echo the sender) only when it has
// really left, and a bus carries no more than a real one would. The buses
// book their time as frames are sent; one thread carries each frame when
// its time on the bus is over.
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

    // Carries the frame (data-frame body as the client gave it, and as the
    // channel's transmitter put it on the bus) when its time ends.
    void Post(Clock::time_point end, uint8_t channel, uint8_t client, uint32_t schedule, std::vector<uint8_t> body,
              std::vector<uint8_t> onBus, const Line &line);
    // Holds a client's frames back (the reader of its connection) while the
    // channel has a long queue, as a full transmit buffer of a real device
    // does; each wait is bounded.
    void WaitForRoom(uint8_t channel);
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
        std::vector<uint8_t> body;
        std::vector<uint8_t> onBus;
        Line line;  // the sender's, when it sent
        Clock::time_point end;
        std::function<void()> run;  // in place of a frame
    };

    void Run(const std::atomic<bool> &stop);

    Device &m_device;
    std::mutex m_lock;
    std::condition_variable m_cond;      // a job sooner than the thread waits for, or a stop
    std::condition_variable m_roomCond;  // jobs carried
    // By end time, then in posting order.
    std::map<std::pair<Clock::time_point, uint64_t>, Job> m_jobs;
    uint64_t m_posted;
    unsigned m_queued[256];  // jobs per channel
    bool m_running;
    plat::Thread m_thread;
};

} // namespace devsim
