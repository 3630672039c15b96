// Frames to send to a client later: late and jittered answers.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "platform/thread.h"

namespace devsim {

class DelayedSender {
public:
    typedef std::function<void(uint8_t client, const std::vector<uint8_t> &frame)> SendFn;

    explicit DelayedSender(SendFn send);
    ~DelayedSender();
    bool Start();
    void Stop();
    void Post(uint8_t client, std::vector<uint8_t> frame, uint32_t delayMs);

private:
    typedef std::chrono::steady_clock Clock;
    struct Item {
        Clock::time_point due;
        uint64_t seq;  // keeps posts with the same due time in order
        uint8_t client;
        std::vector<uint8_t> frame;
        bool operator>(const Item &o) const { return due != o.due ? due > o.due : seq > o.seq; }
    };

    void Run(const std::atomic<bool> &stop);

    SendFn m_send;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> m_items;
    uint64_t m_seq;
    bool m_stopping;
    plat::Thread m_thread;
};

} // namespace devsim
