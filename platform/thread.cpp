/*
 * Runs a routine on a std::thread with a stop flag and a timed join. The running thread and its
 * Thread object share ownership of one State, so a detached routine can go on using the flag after
 * the object is gone. The routine must watch that flag itself, and must not let an exception
 * escape, which would end the program.
 */
#include "platform/thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace plat {

struct Thread::State {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
};

Thread::Thread() {}

Thread::~Thread()
{
    if (!m_thread.joinable())
        return;
    RequestStop();
    // A routine that has not finished within a second is left running on its own, because
    // destroying a joinable std::thread ends the program.
    if (!Join(1000))
        Detach();
}

bool Thread::Start(Routine routine)
{
    if (m_thread.joinable())
        return false;
    auto state = std::make_shared<State>();
    try {
        m_thread = std::thread([state, routine] {
            routine(state->stop);
            std::lock_guard<std::mutex> lk(state->lock);
            state->done = true;
            state->cond.notify_all();
        });
    } catch (const std::system_error &) {
        return false;
    }
    m_state = state;
    return true;
}

void Thread::RequestStop()
{
    if (m_state)
        m_state->stop = true;
}

bool Thread::StopRequested() const { return m_state && m_state->stop; }

bool Thread::Join(uint32_t ms)
{
    if (!m_thread.joinable())
        return true;
    if (IsCurrent())
        return false;
    {
        std::unique_lock<std::mutex> lk(m_state->lock);
        // std::thread has no timed join, so the wait is on done; the predicate also covers a
        // routine that finished before the wait began.
        if (!m_state->cond.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_state->done; }))
            return false;
    }
    // The routine has returned; what is left of the thread ends at once.
    m_thread.join();
    return true;
}

void Thread::Detach()
{
    if (m_thread.joinable())
        m_thread.detach();
}

bool Thread::IsCurrent() const { return m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id(); }

bool RunDetached(std::function<void()> fn)
{
    try {
        std::thread(std::move(fn)).detach();
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

} // namespace plat
