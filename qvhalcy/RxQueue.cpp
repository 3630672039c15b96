#include "RxQueue.h"

#include <cstring>
#include <new>

#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace qvh {

namespace {

// Recycled frame buffers kept for the next frames; enough to absorb bursts.
const size_t kPoolLimit = 256;
// A device that never answers must not grow this without bound.
const size_t kAbandonedLimit = 64;

unsigned int HeldBody(const unsigned char *frame, unsigned int len)
{
    unsigned int declared = plat::GetBE16(frame + 4);
    unsigned int present = len > QV_FRAME_HEADER_SIZE ? len - QV_FRAME_HEADER_SIZE : 0;
    return declared < present ? declared : present;
}

} // namespace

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
    : m_size(0), m_outstanding(0), m_changes(0), m_waiters(0), m_wake(false), m_open(false), m_dropShare(10),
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
    m_outstanding = 0;
    m_abandoned.clear();
    ++m_changes;
    m_cond.notify_all();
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

RxQueue::PushResult RxQueue::Push(const unsigned char *frame, unsigned int len)
{
    PushResult result{true, 0};
    std::lock_guard<std::mutex> lk(m_lock);
    if (len >= QV_FRAME_HEADER_SIZE && frame[6] == QV_FRAME_RESP) {
        if (m_outstanding > 0)
            --m_outstanding;
        for (auto it = m_abandoned.begin(); it != m_abandoned.end(); ++it) {
            if (FrameMatches(it->match, frame, len)) {
                m_abandoned.erase(it);
                result.queued = false;
                return result;
            }
        }
    }
    try {
        std::vector<unsigned char> buf;
        if (!m_pool.empty()) {
            buf = std::move(m_pool.back());
            m_pool.pop_back();
        }
        CopyFrame(buf, frame, len);
        m_frames.push_back(std::move(buf));
    } catch (const std::bad_alloc &) {
        result.discarded = DiscardForMemory(frame, len);
    }
    m_size.store(static_cast<unsigned int>(m_frames.size()), std::memory_order_relaxed);
    ++m_changes;
    if (m_waiters)
        m_cond.notify_all();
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
        if (m_dropOldest) {
            spare = std::move(m_frames.front());
            m_frames.pop_front();
        } else {
            spare = std::move(m_frames.back());
            m_frames.pop_back();
        }
    }
    unsigned int discarded = static_cast<unsigned int>(n);
    try {
        CopyFrame(spare, frame, len);
        m_frames.push_back(std::move(spare));
    } catch (const std::bad_alloc &) {
        ++discarded;
    }
    return discarded;
}

bool RxQueue::TakeLocked(const FrameMatch &m, std::vector<unsigned char> *out)
{
    for (auto it = m_frames.begin(); it != m_frames.end(); ++it) {
        if (!FrameMatches(m, it->data(), static_cast<unsigned int>(it->size())))
            continue;
        out->swap(*it);
        Recycle(std::move(*it));
        m_frames.erase(it);
        m_size.store(static_cast<unsigned int>(m_frames.size()), std::memory_order_relaxed);
        return true;
    }
    return false;
}

RxQueue::Outcome RxQueue::Take(const FrameMatch &m, bool wait, uint32_t ms, std::vector<unsigned char> *out,
                               bool wakeable)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lk(m_lock);
    for (;;) {
        if (TakeLocked(m, out))
            return Taken;
        if (!m_open)
            return Ended;
        if (!wait)
            return TimedOut;
        if (wakeable && m_wake) {
            m_wake = false;
            return TimedOut;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        uint64_t seen = m_changes;
        ++m_waiters;
        m_cond.wait_until(lk, deadline, [&] { return m_changes != seen; });
        --m_waiters;
    }
    // Giving up on a response: its command may still be answered. Remember
    // the request so that the late answer is dropped, not handed to the next
    // waiter; the final scan above ran under the same lock, so the answer
    // has not arrived yet.
    if (!(m.flags & MATCH_ANY_TYPE) && m.type == QV_FRAME_RESP && m_outstanding > 0) {
        try {
            Abandoned a;
            a.match = m;
            if (m.count && m.bytes)
                a.bytes.assign(m.bytes, m.bytes + m.count);
            if (m_abandoned.size() >= kAbandonedLimit)
                m_abandoned.pop_front();
            m_abandoned.push_back(std::move(a));
            Abandoned &stored = m_abandoned.back();
            stored.match.bytes = stored.bytes.empty() ? nullptr : stored.bytes.data();
            stored.match.count = static_cast<unsigned int>(stored.bytes.size());
        } catch (const std::bad_alloc &) {
        }
    }
    return TimedOut;
}

void RxQueue::Wake()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_wake = true;
    ++m_changes;
    m_cond.notify_all();
}

void RxQueue::CommandSending()
{
    std::lock_guard<std::mutex> lk(m_lock);
    ++m_outstanding;
}

void RxQueue::CommandNotSent()
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_outstanding > 0)
        --m_outstanding;
}

void RxQueue::Flush(bool keepResponses)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (keepResponses) {
        for (auto it = m_frames.begin(); it != m_frames.end();) {
            if (it->size() >= QV_FRAME_HEADER_SIZE && (*it)[6] == QV_FRAME_RESP) {
                ++it;
            } else {
                Recycle(std::move(*it));
                it = m_frames.erase(it);
            }
        }
        m_size.store(static_cast<unsigned int>(m_frames.size()), std::memory_order_relaxed);
        return;
    }
    m_frames.clear();
    m_size.store(0, std::memory_order_relaxed);
}

unsigned int RxQueue::Outstanding() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_outstanding;
}

unsigned int RxQueue::AbandonedCount() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return static_cast<unsigned int>(m_abandoned.size());
}

} // namespace qvh
