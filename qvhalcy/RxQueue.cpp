#include "RxQueue.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace qvh {

namespace {

// Recycled frame buffers kept for the next frames; enough to absorb bursts.
const size_t kPoolLimit = 256;
// Commands whose answers nobody awaits any more (a sender that never
// reads them, a device that never answers) must not grow these without bound.
const size_t kPendingLimit = 256;
const size_t kAbandonedLimit = 64;

bool SameCommand(const CommandKey &a, const CommandKey &b, bool anyType)
{
    return (anyType || a.nodeType == b.nodeType) && a.nodeId == b.nodeId && a.command == b.command &&
           a.context == b.context;
}

// The oldest entry of list whose key is key; one of the same node type
// first, else (a node answering for another, such as the server for the
// J1939 service) one of any type.
template <class List, class KeyOf> typename List::iterator FindCommand(List &list, const CommandKey &key, KeyOf keyOf)
{
    for (auto it = list.begin(); it != list.end(); ++it)
        if (SameCommand(keyOf(*it), key, false))
            return it;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (SameCommand(keyOf(*it), key, true))
            return it;
    return list.end();
}

unsigned int HeldBody(const unsigned char *frame, unsigned int len)
{
    unsigned int declared = plat::GetBE16(frame + 4);
    unsigned int present = len > QV_FRAME_HEADER_SIZE ? len - QV_FRAME_HEADER_SIZE : 0;
    return declared < present ? declared : present;
}

} // namespace

bool CommandKeyOf(const unsigned char *frame, unsigned int len, bool response, CommandKey *key)
{
    if (HeldBody(frame, len) < 2)
        return false;
    // A command names its node as the destination, a response as the source.
    const unsigned char *node = response ? frame : frame + 2;
    key->nodeType = node[0];
    key->nodeId = node[1];
    key->command = frame[QV_FRAME_HEADER_SIZE];
    key->context = frame[QV_FRAME_HEADER_SIZE + 1];
    return true;
}

bool FrameMatches(const FrameMatch &m, const unsigned char *frame, unsigned int len)
{
    if (len < QV_FRAME_HEADER_SIZE)
        return false;
    unsigned char type = frame[6];
    if (m.flags & MATCH_ANY_TYPE) {
        if (type == QV_FRAME_RESP)
            return false;
    } else if (type != m.type) {
        return false;
    }
    if (!(m.flags & MATCH_ANY_SOURCE_TYPE) && frame[0] != m.sourceType)
        return false;
    if (!(m.flags & MATCH_ANY_SOURCE_ID) && frame[1] != m.sourceId)
        return false;
    if (m.count) {
        if (HeldBody(frame, len) < m.count || !m.bytes)
            return false;
        if (std::memcmp(frame + QV_FRAME_HEADER_SIZE, m.bytes, m.count) != 0)
            return false;
    }
    return true;
}

RxQueue::RxQueue()
    : m_size(0), m_data(0), m_lossAny(false), m_dataLimit(0), m_dataDropped(0), m_held(0), m_changes(0), m_answerWaiters(0), m_dataWaiters(0), m_wake(false), m_open(false), m_dropShare(10),
      m_dropOldest(true)
{
}

RxQueue::~RxQueue() {}

void RxQueue::Open()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_open = true;
}

void RxQueue::End()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_open = false;
    m_pending.clear();
    m_abandoned.clear();
    for (Queued &q : m_frames)
        q.held = false;
    m_held = 0;
    ++m_changes;
    m_answerCond.notify_all();
    m_dataCond.notify_all();
}

void RxQueue::SetDropPolicy(unsigned int share, bool oldest)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_dropShare = share;
    m_dropOldest = oldest;
}

void RxQueue::CopyFrame(std::vector<unsigned char> &dst, const unsigned char *src, unsigned int n)
{
    dst.assign(src, src + n);
}

void RxQueue::Recycle(std::vector<unsigned char> &&buf)
{
    if (m_pool.size() < kPoolLimit && buf.capacity() > 0) {
        try {
            m_pool.push_back(std::move(buf));
        } catch (const std::bad_alloc &) {
        }
    }
}

std::deque<RxQueue::Queued>::iterator RxQueue::Erase(std::deque<Queued>::iterator it)
{
    if (it->held)
        --m_held;
    if (!it->response)
        m_data.store(m_data.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    Recycle(std::move(it->bytes));
    it = m_frames.erase(it);
    m_size.store(static_cast<unsigned int>(m_frames.size()), std::memory_order_relaxed);
    return it;
}

void RxQueue::SetDataLimit(unsigned int frames)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_dataLimit = frames;
}

// The oldest frame that is not a response makes room; the reader of its
// source learns of the loss.
void RxQueue::DropOldestData()
{
    for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
        if (it->response)
            continue;
        if (it->bytes.size() >= QV_FRAME_HEADER_SIZE)
            m_lost[it->bytes[1]] = true;
        m_lossAny.store(true, std::memory_order_relaxed);
        ++m_dataDropped;
        Erase(it);
        return;
    }
}

bool RxQueue::TakeLoss(unsigned char sourceId)
{
    if (!m_lossAny.load(std::memory_order_relaxed))
        return false;
    std::lock_guard<std::mutex> lk(m_lock);
    bool lost = m_lost[sourceId];
    m_lost[sourceId] = false;
    m_lossAny.store(m_lost.any(), std::memory_order_relaxed);
    return lost;
}

uint64_t RxQueue::DataDropped() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_dataDropped;
}

bool RxQueue::WaitData(uint32_t ms, bool wakeable)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(m_lock);
    for (;;) {
        if (m_data.load(std::memory_order_relaxed))
            return true;
        if (!m_open)
            return false;
        if (wakeable && m_wake) {
            m_wake = false;
            return false;
        }
        if (Clock::now() >= deadline)
            return false;
        uint64_t seen = m_changes;
        ++m_dataWaiters;
        m_dataCond.wait_until(lk, deadline, [&] { return m_changes != seen; });
        --m_dataWaiters;
    }
}

// A response whose command was abandoned is dropped; one that may as well
// answer a command still awaited is held back until it is clear which it is.
RxQueue::PushResult RxQueue::Push(const unsigned char *frame, unsigned int len)
{
    PushResult result{true, 0};
    std::lock_guard<std::mutex> lk(m_lock);
    Queued q;
    if (len >= QV_FRAME_HEADER_SIZE && frame[6] == QV_FRAME_RESP && CommandKeyOf(frame, len, true, &q.key)) {
        q.response = true;
        switch (SettleResponse(q.key)) {
        case Answer::Awaited:
            break;
        case Answer::Abandoned:
            result.queued = false;
            return result;
        case Answer::Ambiguous:
            q.held = true;
            break;
        case Answer::Unknown:
            q.unawaited = true;
            break;
        }
    }
    if (!q.response && m_dataLimit && m_data.load(std::memory_order_relaxed) >= m_dataLimit)
        DropOldestData();
    try {
        if (!m_pool.empty()) {
            q.bytes = std::move(m_pool.back());
            m_pool.pop_back();
        }
        CopyFrame(q.bytes, frame, len);
        m_frames.push_back(std::move(q));
        if (m_frames.back().held)
            ++m_held;
        if (!m_frames.back().response)
            m_data.store(m_data.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        result.discarded = DiscardForMemory(frame, len);
    }
    m_size.store(static_cast<unsigned int>(m_frames.size()), std::memory_order_relaxed);
    ++m_changes;
    // A response too short to name its command is still one.
    const bool answer = len >= QV_FRAME_HEADER_SIZE && frame[6] == QV_FRAME_RESP;
    if (answer ? m_answerWaiters : m_dataWaiters)
        (answer ? m_answerCond : m_dataCond).notify_all();
    return result;
}

// Out of memory: make room by dropping queued frames (at least one, so that
// the retry has a buffer to reuse), then queue the frame; when even that
// fails the frame itself is lost and counted.
unsigned int RxQueue::DiscardForMemory(const unsigned char *frame, unsigned int len)
{
    m_pool.clear();
    size_t queued = m_frames.size();
    size_t n = (queued / 100) * m_dropShare;
    if (n == 0)
        n = 1;
    if (n > queued)
        n = queued;
    std::vector<unsigned char> spare;
    for (size_t i = 0; i < n; ++i) {
        Queued &victim = m_dropOldest ? m_frames.front() : m_frames.back();
        if (victim.held)
            --m_held;
        if (!victim.response)
            m_data.store(m_data.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        spare = std::move(victim.bytes);
        if (m_dropOldest)
            m_frames.pop_front();
        else
            m_frames.pop_back();
    }
    unsigned int discarded = static_cast<unsigned int>(n);
    try {
        CopyFrame(spare, frame, len);
        Queued q;
        q.bytes = std::move(spare);
        q.response = len >= QV_FRAME_HEADER_SIZE && frame[6] == QV_FRAME_RESP;
        m_frames.push_back(std::move(q));
        if (!m_frames.back().response)
            m_data.store(m_data.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    } catch (const std::bad_alloc &) {
        ++discarded;
    }
    return discarded;
}

bool RxQueue::TakeLocked(const FrameMatch &m, const Sink &sink, bool lastLook)
{
    for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
        std::vector<unsigned char> &bytes = it->bytes;
        if ((it->held && !lastLook) || !FrameMatches(m, bytes.data(), static_cast<unsigned int>(bytes.size())))
            continue;
        if (it->held) {
            // Nothing more came for the abandoned command while this reader
            // waited all its time: the answer is its own.
            auto pending = FindCommand(m_pending, it->key, [](const CommandKey &k) { return k; });
            if (pending != m_pending.end())
                m_pending.erase(pending);
        }
        if (sink.vec) {
            sink.vec->swap(bytes);
        } else {
            unsigned int n = static_cast<unsigned int>(bytes.size());
            if (n > sink.capacity)
                n = sink.capacity;
            std::memcpy(sink.out, bytes.data(), n);
            *sink.length = n;
        }
        Erase(it);
        return true;
    }
    return false;
}

RxQueue::Outcome RxQueue::Take(const FrameMatch &m, const Wait &w, unsigned char *out, unsigned int capacity,
                               unsigned int *length)
{
    return TakeInto(m, w, Sink{out, capacity, length, nullptr});
}

RxQueue::Outcome RxQueue::Take(const FrameMatch &m, const Wait &w, std::vector<unsigned char> *out)
{
    return TakeInto(m, w, Sink{nullptr, 0, nullptr, out});
}

RxQueue::Outcome RxQueue::TakeInto(const FrameMatch &m, const Wait &w, const Sink &sink)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(w.ms);
    std::unique_lock<std::mutex> lk(m_lock);
    for (;;) {
        if (m_held)
            ForgetExpired(Clock::now());
        if (TakeLocked(m, sink, false))
            return Taken;
        if (!m_open)
            return Ended;
        if (!w.wait)
            return TimedOut;
        if (w.wakeable && m_wake) {
            m_wake = false;
            return TimedOut;
        }
        if (Clock::now() >= deadline || (w.cancel && w.cancel->load()))
            break;
        // A held answer goes to its reader when the abandoned command's time runs out.
        Clock::time_point until = deadline;
        if (w.cancel)
            until = std::min(until, Clock::now() + std::chrono::milliseconds(kCancelSliceMs));
        if (m_held)
            for (const Abandoned &a : m_abandoned)
                until = std::min(until, a.until);
        uint64_t seen = m_changes;
        if (w.pump) {
            // This thread is the one that reads the connection: it reads on
            // itself, or nothing would ever come.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            lk.unlock();
            bool reading = w.pump(w.pumpContext, left > 0 ? static_cast<uint32_t>(left) : 0);
            lk.lock();
            if (reading || m_changes != seen)
                continue;
        }
        const bool answer = !(m.flags & MATCH_ANY_TYPE) && m.type == QV_FRAME_RESP;
        ++(answer ? m_answerWaiters : m_dataWaiters);
        (answer ? m_answerCond : m_dataCond).wait_until(lk, until, [&] { return m_changes != seen; });
        --(answer ? m_answerWaiters : m_dataWaiters);
    }
    // A held answer is the reader's only once the reader has waited for
    // the answer that would have shown otherwise: never on a mere look.
    if (TakeLocked(m, sink, w.ms > 0))
        return Taken;
    // The final scan ran under this lock: the answer has not come.
    AbandonFor(m, w.abandonMs);
    return TimedOut;
}

void RxQueue::ForgetExpired(Clock::time_point now)
{
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();)
        it = it->until <= now ? m_abandoned.erase(it) : it + 1;
    if (!m_held)
        return;
    // An answer held back for an abandoned command whose time is up was the
    // awaited command's after all.
    for (Queued &q : m_frames) {
        if (!q.held || FindCommand(m_abandoned, q.key, [](const Abandoned &a) { return a.key; }) != m_abandoned.end())
            continue;
        q.held = false;
        --m_held;
        auto pending = FindCommand(m_pending, q.key, [](const CommandKey &k) { return k; });
        if (pending != m_pending.end())
            m_pending.erase(pending);
    }
}

RxQueue::Answer RxQueue::SettleResponse(const CommandKey &key)
{
    ForgetExpired(Clock::now());
    auto abandoned = FindCommand(m_abandoned, key, [](const Abandoned &a) { return a.key; });
    // A second answer of a key whose first was held back: the first was the
    // abandoned command's, this one is the awaited command's.
    if (m_held) {
        for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
            if (!it->held || !SameCommand(it->key, key, true))
                continue;
            Erase(it);
            if (abandoned != m_abandoned.end())
                m_abandoned.erase(abandoned);
            abandoned = m_abandoned.end();
            break;
        }
    }
    auto pending = FindCommand(m_pending, key, [](const CommandKey &k) { return k; });
    if (pending != m_pending.end()) {
        // Late answer to the abandoned command, or the awaited command's own
        // (its abandoned namesake's never to come): the next answer tells.
        if (abandoned != m_abandoned.end())
            return Answer::Ambiguous;
        m_pending.erase(pending);
        return Answer::Awaited;
    }
    if (abandoned == m_abandoned.end())
        return Answer::Unknown;
    m_abandoned.erase(abandoned);
    return Answer::Abandoned;
}

void RxQueue::AbandonFor(const FrameMatch &m, uint32_t abandonMs)
{
    if ((m.flags & MATCH_ANY_TYPE) || m.type != QV_FRAME_RESP)
        return;
    // The reader's own command: the oldest unanswered one its request
    // would have taken the answer of.
    auto answers = [&](const CommandKey &k, bool anyType) {
        return (anyType || (m.flags & MATCH_ANY_SOURCE_TYPE) || k.nodeType == m.sourceType) &&
               ((m.flags & MATCH_ANY_SOURCE_ID) || k.nodeId == m.sourceId) &&
               (m.count < 1 || (m.bytes && k.command == m.bytes[0])) &&
               (m.count < 2 || (m.bytes && k.context == m.bytes[1]));
    };
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const CommandKey &k) { return answers(k, false); });
    if (it == m_pending.end())
        it = std::find_if(m_pending.begin(), m_pending.end(), [&](const CommandKey &k) { return answers(k, true); });
    if (it == m_pending.end())
        return;
    CommandKey key = *it;
    m_pending.erase(it);
    if (abandonMs == 0)
        return;
    Clock::time_point now = Clock::now();
    ForgetExpired(now);
    try {
        if (m_abandoned.size() >= kAbandonedLimit)
            m_abandoned.pop_front();
        m_abandoned.push_back(Abandoned{key, now + std::chrono::milliseconds(abandonMs)});
    } catch (const std::bad_alloc &) {
    }
}

void RxQueue::Wake()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_wake = true;
    ++m_changes;
    m_answerCond.notify_all();
    m_dataCond.notify_all();
}

void RxQueue::CommandSending(const CommandKey &key)
{
    std::lock_guard<std::mutex> lk(m_lock);
    // An answer that came when no command of its key was awaited (very
    // late, or sent twice) would pass for this command's answer.
    for (auto it = m_frames.begin(); it != m_frames.end();) {
        if (it->unawaited && SameCommand(it->key, key, true))
            it = Erase(it);
        else
            ++it;
    }
    try {
        if (m_pending.size() >= kPendingLimit)
            m_pending.pop_front();
        m_pending.push_back(key);
    } catch (const std::bad_alloc &) {
    }
}

void RxQueue::CommandNotSent(const CommandKey &key)
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_pending.rbegin(); it != m_pending.rend(); ++it) {
        if (SameCommand(*it, key, false)) {
            m_pending.erase(std::next(it).base());
            return;
        }
    }
}

void RxQueue::Flush(bool keepResponses)
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_frames.begin(); it != m_frames.end();)
        it = keepResponses && it->response ? it + 1 : Erase(it);
}

unsigned int RxQueue::Outstanding() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return static_cast<unsigned int>(m_pending.size());
}

unsigned int RxQueue::AbandonedCount() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    Clock::time_point now = Clock::now();
    return static_cast<unsigned int>(
        std::count_if(m_abandoned.begin(), m_abandoned.end(), [&](const Abandoned &a) { return a.until > now; }));
}

} // namespace qvh
