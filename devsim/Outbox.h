// Frames the device sends to its clients on its own (bus traffic, events):
// queued per client and written by one delivery thread, several frames per
// write, so that a busy bus never waits on a client's socket and a fast
// injection costs one write per burst, not per frame.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/thread.h"

namespace devsim {

class Outbox {
public:
    typedef std::function<bool(uint8_t client, const uint8_t *bytes, size_t len)> SendFn;

    // What one client may have waiting before its frames are dropped.
    static const size_t kBacklogLimit = 16u << 20;

    explicit Outbox(SendFn send);
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    bool Start();
    void Stop();
    // Queues one whole frame; false (the frame counted as dropped) when the
    // client's backlog is full or the outbox is stopped.
    bool Post(uint8_t client, const uint8_t *frame, size_t len);
    // Drops what waits for a client that has gone.
    void Forget(uint8_t client);
    uint64_t Dropped(uint8_t client) const;

private:
    struct Queue {
        std::vector<uint8_t> bytes;
        uint64_t frames = 0;   // frames in bytes
        uint64_t dropped = 0;
    };

    void Run(const std::atomic<bool> &stop);

    SendFn m_send;
    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    std::array<Queue, 256> m_queues;
    std::vector<uint8_t> m_ready;  // clients with bytes waiting, in posting order
    bool m_running;
    plat::Thread m_thread;
};

} // namespace devsim
