/*
 * Holds whole messages in a deque that one timed mutex guards: Write copies a message in at the
 * back and Read copies messages out from the front, and at capacity the oldest gives way. The
 * flags and the count change only with the mutex held, but are atomics so that the header's
 * getters need no lock. When the mutex is not had in time, a call changes nothing in the queue,
 * and all but MarkOverflow report it by returning false.
 */
#include "CircBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

CCircBuffer::CCircBuffer(uint32_t capacity, bool &failed, uint32_t lockWaitMs)
    : m_Capacity(capacity), m_LockWaitMs(lockWaitMs)
{
    // A queue that can hold nothing could never take a message.
    failed = (capacity == 0);
}

CCircBuffer::~CCircBuffer() = default;

bool CCircBuffer::Write(const void *source, uint32_t length)
{
    // Read copies into one PASSTHRU_MSG per message, so nothing longer is stored.
    if (source == nullptr || length > kMaxMessageBytes || m_Capacity == 0)
        return false;
    // Copied before the lock, and what is dropped freed after it: the
    // reader waits for neither.
    std::vector<uint8_t> copy, dropped;
    try {
        copy.assign(static_cast<const uint8_t *>(source), static_cast<const uint8_t *>(source) + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    plat::TimedLock lock(m_Mutex, m_LockWaitMs);
    if (!lock.Locked())
        return false;
    // With a capacity of 3 and 3 messages queued, one pass leaves 2 and the push below makes 3
    // again. The size never passes the capacity, so dropped takes one message at most.
    while (!m_Queue.empty() && m_Queue.size() >= m_Capacity) {
        dropped = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Overflow = 1;
    }
    try {
        m_Queue.push_back(std::move(copy));
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (m_Queue.size() == m_Capacity)
        m_Full = 1;
    m_Empty = 0;
    m_Count = static_cast<uint32_t>(m_Queue.size());
    return true;
}

bool CCircBuffer::Read(PASSTHRU_MSG *destination, uint32_t *count, uint8_t *overflowed)
{
    plat::TimedLock lock(m_Mutex, m_LockWaitMs);
    if (overflowed != nullptr)
        *overflowed = lock.Locked() ? m_Overflow.load() : 0;
    if (!lock.Locked() || destination == nullptr || count == nullptr) {
        if (count != nullptr)
            *count = 0;
        return false;
    }
    uint32_t i = 0;
    // On entry *count is the room in destination: with 5 messages queued and *count 3, three leave
    // and 2 stay. The overflow flag is cleared only when a message is moved, so a read that moves
    // none leaves it for a later one.
    while (!m_Queue.empty() && i < *count) {
        m_Full = 0;
        const std::vector<uint8_t> &oldest = m_Queue.front();
        const size_t n = std::min<size_t>(oldest.size(), sizeof(PASSTHRU_MSG));
        if (n != 0)
            std::memcpy(&destination[i], oldest.data(), n);
        m_Queue.pop_front();
        m_Overflow = 0;
        ++i;
    }
    if (m_Queue.empty())
        m_Empty = 1;
    m_Count = static_cast<uint32_t>(m_Queue.size());
    *count = i;
    return true;
}

bool CCircBuffer::IsFull(uint8_t &full)
{
    plat::TimedLock lock(m_Mutex, m_LockWaitMs);
    if (!lock.Locked())
        return false;
    full = m_Full;
    return true;
}

void CCircBuffer::MarkOverflow()
{
    plat::TimedLock lock(m_Mutex, m_LockWaitMs);
    if (lock.Locked())
        m_Overflow = 1;
}

bool CCircBuffer::Clear()
{
    plat::TimedLock lock(m_Mutex, m_LockWaitMs);
    if (!lock.Locked())
        return false;
    m_Queue.clear();
    m_Count = 0;
    m_Empty = 1;
    m_Overflow = 0;
    m_Full = 0;
    return true;
}
