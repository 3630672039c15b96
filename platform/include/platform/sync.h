// Synchronisation: Win32-style events with bounded waits, a timed mutex and
// a mutex taken in turn.
// Both are built on the standard library, which the posix-thread mingw-w64
// toolchain supports, so one implementation serves both backends.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace plat {

// An event as Windows has them: a manual-reset event stays set until Reset;
// an auto-reset event releases one waiter and resets itself.
class Event {
public:
    explicit Event(bool manualReset = true, bool initialState = false)
        : m_manual(manualReset), m_set(initialState) {}
    Event(const Event &) = delete;
    Event &operator=(const Event &) = delete;

    void Set()
    {
        // Woken under the lock: a waiter that sees the flag may destroy the
        // event as soon as it returns.
        std::lock_guard<std::mutex> lk(m_mutex);
        m_set = true;
        if (m_manual)
            m_cond.notify_all();
        else
            m_cond.notify_one();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_set = false;
    }
    bool IsSet() const
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_set;
    }
    // True when the event was (or became) set within ms milliseconds.
    bool Wait(uint32_t ms)
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        if (!m_cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_set; }))
            return false;
        if (!m_manual)
            m_set = false;
        return true;
    }

private:
    const bool m_manual;
    bool m_set;
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
};

// A mutex whose acquisition is always bounded. Built on an atomic flag, with
// a mutex and a condition for the waits, rather than std::timed_mutex, whose
// timed lock ThreadSanitizer cannot follow (it then reports every unlock as
// one of an unlocked mutex). Taking a free one or freeing one nobody waits
// for is a single atomic step: the receive path takes several per frame.
class TimedMutex {
public:
    TimedMutex() = default;
    TimedMutex(const TimedMutex &) = delete;
    TimedMutex &operator=(const TimedMutex &) = delete;

    bool Lock(uint32_t ms)
    {
        if (TryLock())
            return true;
        std::unique_lock<std::mutex> lk(m_mutex);
        ++m_waiters;
        bool locked = m_cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return TryLock(); });
        --m_waiters;
        return locked;
    }
    void Unlock()
    {
        m_locked.store(false);
        // A waiter counts itself before it looks at the flag: either it sees
        // the flag clear, or this sees it and wakes it.
        if (m_waiters.load()) {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_cond.notify_one();
        }
    }

private:
    bool TryLock()
    {
        bool expected = false;
        return m_locked.compare_exchange_strong(expected, true);
    }

    std::atomic<bool> m_locked{false};
    std::atomic<unsigned> m_waiters{0};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

// Scoped holder for a TimedMutex; check Locked() before touching guarded state.
class TimedLock {
public:
    TimedLock(TimedMutex &m, uint32_t ms) : m_mutex(m), m_locked(m.Lock(ms)) {}
    ~TimedLock()
    {
        if (m_locked)
            m_mutex.Unlock();
    }
    TimedLock(const TimedLock &) = delete;
    TimedLock &operator=(const TimedLock &) = delete;
    bool Locked() const { return m_locked; }

private:
    TimedMutex &m_mutex;
    bool m_locked;
};

// A mutex that threads take in the order they asked for it (a ticket
// lock), so that one thread that takes it again and again cannot keep
// another out. Each holder's time bounds the wait of the ones behind it.
// Taking a free one and freeing one nobody waits for are atomic steps
// alone. Meets the standard Lockable requirements (lock, unlock, try_lock).
class FairMutex {
public:
    FairMutex() = default;
    FairMutex(const FairMutex &) = delete;
    FairMutex &operator=(const FairMutex &) = delete;

    void lock()
    {
        const uint64_t ticket = m_next.fetch_add(1);
        if (m_serving.load() == ticket)
            return;
        std::unique_lock<std::mutex> lk(m_mutex);
        // Counted before the turn is looked at again: an unlock in between
        // then sees the waiter and wakes it.
        ++m_waiters;
        m_cond.wait(lk, [&] { return m_serving.load() == ticket; });
        --m_waiters;
    }
    bool try_lock()
    {
        uint64_t serving = m_serving.load();
        return m_next.compare_exchange_strong(serving, serving + 1);
    }
    void unlock()
    {
        m_serving.fetch_add(1);
        if (m_waiters.load()) {
            std::lock_guard<std::mutex> lk(m_mutex);
            m_cond.notify_all();
        }
    }

private:
    std::atomic<uint64_t> m_next{0};     // the ticket the next caller draws
    std::atomic<uint64_t> m_serving{0};  // the ticket that holds the lock, or may take it
    std::atomic<unsigned> m_waiters{0};
    std::mutex m_mutex;
    std::condition_variable m_cond;
};

} // namespace plat
