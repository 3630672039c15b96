// The session's receive queue: whole wire frames in arrival order, taken out
// by readers that match on frame type, source node and first body bytes, and
// the bookkeeping that keeps a late response from satisfying the wrong
// waiter. One mutex guards all of it; waiters sleep on a condition variable
// and re-check the queue under the mutex, so no frame is ever missed.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace qvh {

// Match flags.
enum : unsigned char {
    MATCH_ANY_TYPE = 1,        // any frame type, but never a response
    MATCH_ANY_SOURCE_TYPE = 2,
    MATCH_ANY_SOURCE_ID = 4
};

struct FrameMatch {
    unsigned char type = 0;      // wanted frame type
    unsigned char sourceType = 0;
    unsigned char sourceId = 0;
    unsigned char flags = 0;
    const unsigned char *bytes = nullptr;  // first body bytes, count of them
    unsigned int count = 0;
};

// True when the whole wire frame (len bytes) satisfies m. Only body bytes the
// frame really holds are compared.
bool FrameMatches(const FrameMatch &m, const unsigned char *frame, unsigned int len);

class RxQueue {
public:
    enum Outcome { Taken, TimedOut, Ended };

    struct PushResult {
        bool queued;             // false: a late response, dropped
        unsigned int discarded;  // frames lost for want of memory
    };

    RxQueue();
    virtual ~RxQueue();
    RxQueue(const RxQueue &) = delete;
    RxQueue &operator=(const RxQueue &) = delete;

    // A session begins: waits may block again.
    void Open();
    // The session ended: no command is outstanding any more, abandoned
    // requests are forgotten, and every waiter wakes up. Frames stay.
    void End();

    // Frames dropped per 100 queued when memory runs out, and from which end.
    void SetDropPolicy(unsigned int share, bool oldest);

    // Queues a copy of one whole frame. A response that matches a request
    // whose waiter gave up is dropped instead (once per such request).
    PushResult Push(const unsigned char *frame, unsigned int len);

    // Takes the oldest frame matching m into *out (the previous contents of
    // *out are recycled). wait false looks once; otherwise the wait lasts up
    // to ms milliseconds (0: look once). A response waiter that gives up
    // while commands are outstanding leaves its request behind as abandoned.
    // A wakeable wait also ends, as a timeout, on Wake.
    Outcome Take(const FrameMatch &m, bool wait, uint32_t ms, std::vector<unsigned char> *out,
                 bool wakeable = false);
    // Ends the wakeable wait in progress at once, or else the next one, so
    // that a thread waiting for frames in a loop sees its stop request
    // without waking up on a short timeout all the time.
    void Wake();

    // A command frame is about to go out / did not go out after all.
    void CommandSending();
    void CommandNotSent();

    // Drops every queued frame, or only those that are not responses, so
    // that commands in flight still find their answers.
    void Flush(bool keepResponses = false);
    unsigned int Size() const { return m_size.load(std::memory_order_relaxed); }
    unsigned int Outstanding() const;
    unsigned int AbandonedCount() const;

protected:
    // Copies n bytes into dst; may throw std::bad_alloc.
    virtual void CopyFrame(std::vector<unsigned char> &dst, const unsigned char *src, unsigned int n);

private:
    struct Abandoned {
        FrameMatch match;
        std::vector<unsigned char> bytes;
    };

    bool TakeLocked(const FrameMatch &m, std::vector<unsigned char> *out);
    void Recycle(std::vector<unsigned char> &&buf);
    unsigned int DiscardForMemory(const unsigned char *frame, unsigned int len);

    mutable std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<std::vector<unsigned char>> m_frames;
    std::vector<std::vector<unsigned char>> m_pool;
    std::deque<Abandoned> m_abandoned;
    std::atomic<unsigned int> m_size;
    unsigned int m_outstanding;
    uint64_t m_changes;   // counts pushes and ends, for waiters
    unsigned int m_waiters;
    bool m_wake;          // a wakeable wait is to end
    bool m_open;
    unsigned int m_dropShare;
    bool m_dropOldest;
};

} // namespace qvh
