// Jobs that inject frames on a bus at a set rate, as another node sending
// them, each on a thread of its own. A job sends exactly its count unless
// stopped; the rate may change while it runs.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "devsim/VirtualDevice.h"
#include "platform/thread.h"

namespace devsim {

class Device;

class Injector {
public:
    explicit Injector(Device &device) : m_device(device), m_lastId(0) {}
    ~Injector() { StopAll(); }
    Injector(const Injector &) = delete;
    Injector &operator=(const Injector &) = delete;

    uint32_t Start(uint8_t channel, const std::vector<uint8_t> &body, const InjectionPlan &plan);
    bool SetRate(uint32_t id, double perSecond);
    uint64_t Sent(uint32_t id) const;
    bool Wait(uint32_t id, uint32_t ms) const;
    void Stop(uint32_t id);
    void StopAll();

private:
    typedef std::chrono::steady_clock Clock;
    struct Job {
        uint8_t channel = 0;
        std::vector<uint8_t> body;
        InjectionPlan plan;
        std::mutex lock;  // guards the pacing below and wakes the thread
        std::condition_variable cond;
        double rate = 0;
        Clock::time_point paceStart;
        uint64_t paceBase = 0;  // frames sent when the pace last changed
        std::atomic<uint64_t> sent{0};
        std::atomic<bool> ended{false};  // its thread is through: all sent, or stopped
        plat::Thread thread;
    };

    void Run(Job &job, const std::atomic<bool> &stop);
    std::shared_ptr<Job> Find(uint32_t id) const;

    Device &m_device;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_doneCond;
    std::map<uint32_t, std::shared_ptr<Job>> m_jobs;
    uint32_t m_lastId;
};

} // namespace devsim
