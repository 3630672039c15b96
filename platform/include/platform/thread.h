// Threads: std::thread with a cooperative stop flag and a bounded join.
// Nothing ever kills a thread: its routine checks the stop flag and returns.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace plat {

class Thread {
public:
    typedef std::function<void(const std::atomic<bool> &stop)> Routine;

    Thread();
    // Requests a stop and joins for at most 1000 ms; a thread still running
    // then is detached (its routine must own what it uses).
    ~Thread();
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    // False when a thread is already attached or none could be created.
    bool Start(Routine routine);
    void RequestStop();
    bool StopRequested() const;
    // True when no thread is attached any more: it ended within ms
    // milliseconds and was joined (or none was started).
    bool Join(uint32_t ms);
    // Lets a running thread go on alone.
    void Detach();
    bool Attached() const { return m_thread.joinable(); }
    // True when called on this object's own thread.
    bool IsCurrent() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Raises the calling thread to the highest normal priority where the
// platform allows it without privileges.
void SetCurrentThreadPriorityHighest();

// Runs fn once on a short-lived thread of its own that nobody joins.
// False when no thread could be created.
bool RunDetached(std::function<void()> fn);

} // namespace plat
