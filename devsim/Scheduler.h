// The transmit scheduler (SD_SCHED, 0): it runs the schedules that clients
// start, transmitting each entry's data frame on its channel at its
// interval, and tells a client when its schedule has finished.
//
// A schedule runs its entries side by side: entry e sends its frame first
// after its delay, then every interval until it has sent count frames
// (count 0xFFFFFFFF: until stopped). When every entry is through, the next
// iteration starts; iterations 0 repeats for ever. Delay and interval are in
// milliseconds; a repeated frame goes at most once a millisecond. On a paced
// bus that was busy when a frame was due, the next one is due an interval
// after the frame really went out.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "CommandTable.h"
#include "platform/thread.h"

namespace devsim {

class Device;

class Scheduler {
public:
    explicit Scheduler(Device &device);
    ~Scheduler();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    // The scheduler node and its commands.
    void Register(CommandTable &table);
    bool Start();
    void Stop();
    // The client has gone: its schedules end without a word.
    void Forget(uint8_t client);
    std::vector<uint32_t> Running() const;

private:
    typedef std::chrono::steady_clock Clock;
    static const uint32_t kEndless = 0xFFFFFFFFu;

    struct Entry {
        uint32_t delayMs = 0;
        uint32_t count = 0;
        uint32_t intervalMs = 0;
        uint8_t channel = 0;
        std::vector<uint8_t> body;  // data-frame body
        uint32_t sent = 0;
        Clock::time_point due;
    };
    struct Schedule {
        uint8_t client = 0;
        uint32_t iterations = 0;  // 0: for ever
        uint32_t iteration = 0;
        bool critical = false;
        std::vector<Entry> entries;
        Clock::time_point lastEnd;  // when its last frame so far leaves the bus
    };
    struct Ending {
        uint8_t client;
        uint32_t schedule;
        Clock::time_point lastEnd;
    };
    struct Transmission {
        uint8_t channel;
        uint8_t client;
        uint32_t schedule;
        size_t entry;
        Clock::time_point due;  // the slot it was due in
        std::vector<uint8_t> body;
    };

    Answer StartSchedule(CommandContext &x);
    Answer Kill(CommandContext &x);
    Answer KillAll(CommandContext &x);
    Answer Replace(CommandContext &x);
    // Reads a schedule message; 0, or the return code that refuses it.
    uint32_t Parse(const std::vector<uint8_t> &msg, Schedule *out) const;
    static void BeginIteration(Schedule &s, Clock::time_point now);
    static bool IterationDone(const Schedule &s);
    void Run(const std::atomic<bool> &stop);

    Device &m_device;
    // Held while collected frames go out; taken before m_lock by whoever
    // ends or changes schedules.
    std::mutex m_txLock;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    std::map<uint32_t, Schedule> m_schedules;  // by id: ids rise, so in start order
    uint32_t m_lastId;
    bool m_running;
    plat::Thread m_thread;
};

} // namespace devsim
