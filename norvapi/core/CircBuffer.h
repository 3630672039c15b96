// CCircBuffer: a bounded first-in-first-out queue of whole J2534 messages.
// Each channel has two: the receive buffer (written by its receive callbacks on
// the session's receive thread or the dispatcher thread, read by vReadMsgs) and the transmit buffer (written by
// vWriteMsgs, read by its writer thread). When the queue is full, a write drops
// the oldest message and raises the overflow flag.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "j2534.h"
#include "platform/sync.h"

class CCircBuffer {
public:
    // Longest message a buffer takes: a whole PASSTHRU_MSG.
    static const uint32_t kMaxMessageBytes = sizeof(PASSTHRU_MSG);
    // Every operation waits at most this long for the buffer's mutex.
    static const uint32_t kLockWaitMs = 5000;

    // failed is set when the buffer cannot be used (a capacity of 0).
    CCircBuffer(uint32_t capacity, bool &failed, uint32_t lockWaitMs = kLockWaitMs);
    ~CCircBuffer();
    CCircBuffer(const CCircBuffer &) = delete;
    CCircBuffer &operator=(const CCircBuffer &) = delete;

    // Appends a copy of length bytes (a message's 24 header bytes and its DataSize
    // data bytes). False when the mutex is busy, source is NULL, the length is above
    // kMaxMessageBytes or memory runs out; the queue is then unchanged.
    bool Write(const void *source, uint32_t length);

    // Moves up to *count messages, oldest first, into destination[0 .. *count-1]
    // and sets *count to the number moved. Bytes of an element beyond the stored
    // message are left as they were. True also when nothing was read; false (with
    // *count 0 when count is given) when the mutex is busy or a pointer is NULL.
    // *overflowed, when given, is the overflow flag as this read found it: taken
    // under the same lock as the messages, so an overflow just before the read,
    // which the read then clears, is still reported.
    bool Read(PASSTHRU_MSG *destination, uint32_t *count, uint8_t *overflowed = nullptr);

    bool IsFull(uint8_t &full);

    // Messages meant for the buffer were lost before they reached it: the
    // next read reports an overflow, as for messages the buffer dropped.
    void MarkOverflow();

    // Drops every message and resets the flags; false when the mutex is busy.
    bool Clear();

    // The flags without the mutex, for the writer thread and vReadMsgs: a value
    // read this way may be one operation old.
    uint8_t FullFlag() const { return m_Full.load(); }
    uint8_t EmptyFlag() const { return m_Empty.load(); }
    uint8_t OverflowFlag() const { return m_Overflow.load(); }
    // Messages queued, without the mutex (for waking a reader).
    uint32_t Count() const { return m_Count.load(); }

    uint32_t Capacity() const { return m_Capacity; }

protected:
    plat::TimedMutex m_Mutex;

private:
    std::atomic<uint8_t> m_Full{0};
    std::atomic<uint8_t> m_Empty{1};
    std::atomic<uint8_t> m_Overflow{0};
    std::atomic<uint32_t> m_Count{0};
    const uint32_t m_Capacity;
    const uint32_t m_LockWaitMs;
    std::deque<std::vector<uint8_t>> m_Queue; // exact-size copies, oldest first
};
