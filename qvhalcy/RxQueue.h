// The session's receive queue: whole wire frames in arrival order, taken out
// by readers that match on frame type, source node and first body bytes, and
// the bookkeeping that keeps a late response from satisfying the wrong
// waiter. One mutex guards all of it; waiters sleep on a condition variable
// and re-check the queue under the mutex, so no frame is ever missed.
#pragma once
#include <atomic>
#include <bitset>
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

// The command a response answers: the node it was sent to and its first
// two body bytes, [command id, context].
struct CommandKey {
    unsigned char nodeType = 0;
    unsigned char nodeId = 0;
    unsigned char command = 0;
    unsigned char context = 0;
};

// The key of a whole command frame (its destination and body), or of the
// command a whole response frame answers (its source and body); false when
// the frame is too short to say.
bool CommandKeyOf(const unsigned char *frame, unsigned int len, bool response, CommandKey *key);

class RxQueue {
public:
    enum Outcome { Taken, TimedOut, Ended };

    struct PushResult {
        bool queued;             // false: a late response, dropped
        unsigned int discarded;  // frames lost for want of memory
    };

    // How a reader waits: not at all (wait false: one look), or up to ms
    // milliseconds (0: one look). A wakeable wait also ends, as a timeout,
    // on Wake. A response reader that gives up on its own unanswered
    // command leaves the command abandoned for abandonMs: its answer is
    // dropped should it come within that time, and only then.
    struct Wait {
        bool wait = false;
        uint32_t ms = 0;
        bool wakeable = false;
        uint32_t abandonMs = 0;
        // Set on the thread that fills the queue: called in place of
        // sleeping, it reads frames for at most ms and queues them; false
        // once it can read no more.
        bool (*pump)(void *context, uint32_t ms) = nullptr;
        void *pumpContext = nullptr;
        // When set, the wait also ends (as a timeout) once it reads non-zero;
        // it is looked at every kCancelSliceMs.
        const std::atomic<unsigned char> *cancel = nullptr;
    };
    static constexpr uint32_t kCancelSliceMs = 20;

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
    // The most frames that are not responses the queue holds (0: no limit);
    // beyond it the oldest such frame is dropped and its source's loss noted.
    // Responses are never dropped for it.
    void SetDataLimit(unsigned int frames);
    // True once after frames from this source node id were dropped.
    bool TakeLoss(unsigned char sourceId);
    // Frames dropped for the limit, in all.
    uint64_t DataDropped() const;
    // Queued frames that are not responses.
    unsigned int DataCount() const { return m_data.load(std::memory_order_relaxed); }
    // Waits up to ms for a frame that is not a response to be queued; a
    // wakeable wait also ends on Wake. Takes nothing.
    bool WaitData(uint32_t ms, bool wakeable);

    // Queues a copy of one whole frame. A response to an abandoned command
    // is dropped instead. When a command of the same key is still awaited,
    // nothing tells the two answers apart: the response is held back until
    // a second answer of the key comes (the first was the abandoned one's)
    // or the abandoned command's time or the awaiting reader's runs out (it
    // was the awaited one's). So a lost answer costs only its own request
    // (and the next of its key a short wait), and a late one does not pass
    // for another's.
    PushResult Push(const unsigned char *frame, unsigned int len);

    // Takes the oldest frame matching m: copies at most capacity bytes of it
    // to out and its length to *length.
    Outcome Take(const FrameMatch &m, const Wait &w, unsigned char *out, unsigned int capacity,
                 unsigned int *length);
    // The same into a vector.
    Outcome Take(const FrameMatch &m, const Wait &w, std::vector<unsigned char> *out);
    // Ends the wakeable wait in progress at once, or else the next one, so
    // that a thread waiting for frames in a loop sees its stop request
    // without waking up on a short timeout all the time.
    void Wake();

    // A command frame is about to go out / did not go out after all. Each
    // command counts until its answer comes or its reader gives up on it.
    // A queued answer of the same key that came when no such command was
    // awaited is dropped first.
    void CommandSending(const CommandKey &key);
    void CommandNotSent(const CommandKey &key);

    // Drops every queued frame, or only those that are not responses, so
    // that commands in flight still find their answers.
    void Flush(bool keepResponses = false);
    unsigned int Size() const { return m_size.load(std::memory_order_relaxed); }
    // Commands sent whose answers are still awaited, and abandoned ones
    // whose time has not run out.
    unsigned int Outstanding() const;
    unsigned int AbandonedCount() const;

protected:
    // Copies n bytes into dst; may throw std::bad_alloc.
    virtual void CopyFrame(std::vector<unsigned char> &dst, const unsigned char *src, unsigned int n);

private:
    typedef std::chrono::steady_clock Clock;
    struct Abandoned {
        CommandKey key;
        Clock::time_point until;
    };
    struct Queued {
        std::vector<unsigned char> bytes;
        CommandKey key;          // of a response: the command it answers
        bool response = false;
        bool unawaited = false;  // a response that answers no command awaited
        // A response that answers either an abandoned command or an awaited
        // one of the same key: the next answer of the key shows it was the
        // abandoned command's; the end of the abandoned command's time, or
        // of its reader's, that it was the awaited one's.
        bool held = false;
    };
    enum class Answer { Awaited, Abandoned, Ambiguous, Unknown };

    // Where a taken frame goes: copied to out, or swapped into vec.
    struct Sink {
        unsigned char *out;
        unsigned int capacity;
        unsigned int *length;
        std::vector<unsigned char> *vec;
    };
    Outcome TakeInto(const FrameMatch &m, const Wait &w, const Sink &sink);
    // The first queued frame matching m, taken out; held ones only on the
    // last look of a reader whose time is up.
    bool TakeLocked(const FrameMatch &m, const Sink &sink, bool lastLook);
    std::deque<Queued>::iterator Erase(std::deque<Queued>::iterator it);
    void DropOldestData();
    void Recycle(std::vector<unsigned char> &&buf);
    unsigned int DiscardForMemory(const unsigned char *frame, unsigned int len);
    // Settles the command a response answers; an abandoned one's answer is
    // dropped.
    Answer SettleResponse(const CommandKey &key);
    // The reader of m gives up: its command, if still unanswered, is abandoned.
    void AbandonFor(const FrameMatch &m, uint32_t abandonMs);
    // Forgets abandoned commands whose time is up; their held answers go
    // to the awaited commands.
    void ForgetExpired(Clock::time_point now);

    mutable std::mutex m_lock;
    // Readers of answers and readers of the other frames sleep apart: a
    // frame wakes only those it may be for.
    std::condition_variable m_answerCond, m_dataCond;
    std::deque<Queued> m_frames;
    std::vector<std::vector<unsigned char>> m_pool;
    std::deque<CommandKey> m_pending;    // sent, answer awaited; oldest first
    std::deque<Abandoned> m_abandoned;   // given up on; oldest first
    std::atomic<unsigned int> m_size;
    std::atomic<unsigned int> m_data;  // queued frames that are not responses
    std::bitset<256> m_lost;           // sources whose frames the limit dropped
    std::atomic<bool> m_lossAny;
    unsigned int m_dataLimit;
    uint64_t m_dataDropped;
    unsigned int m_held;  // held responses queued
    uint64_t m_changes;   // counts pushes and ends, for waiters
    unsigned int m_answerWaiters, m_dataWaiters;
    bool m_wake;          // a wakeable wait is to end
    bool m_open;
    unsigned int m_dropShare;
    bool m_dropOldest;
};

} // namespace qvh
