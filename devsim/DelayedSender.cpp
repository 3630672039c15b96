/*
 * Sends frames from one thread when they fall due. Post stamps a frame with its due time and
 * queues it in that order; Run waits for the earliest and hands it to the callback. Frames still
 * queued at Stop are dropped.
 */
#include "DelayedSender.h"

#include <chrono>

namespace devsim {

DelayedSender::DelayedSender(SendFn send) : m_send(std::move(send)), m_seq(0), m_stopping(false) {}

DelayedSender::~DelayedSender() { Stop(); }

bool DelayedSender::Start()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stopping = false;
    }
    return m_thread.Start([this](const std::atomic<bool> &stop) { Run(stop); });
}

void DelayedSender::Stop()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stopping = true;
        m_cond.notify_all();
    }
    m_thread.RequestStop();
    m_thread.Join(5000);
    std::lock_guard<std::mutex> lk(m_lock);
    m_items = decltype(m_items)();
}

void DelayedSender::Post(uint8_t client, std::vector<uint8_t> frame, uint32_t delayMs)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_items.push(Item{Clock::now() + std::chrono::milliseconds(delayMs), m_seq++, client, std::move(frame)});
    m_cond.notify_all();
}

void DelayedSender::Run(const std::atomic<bool> &stop)
{
    std::unique_lock<std::mutex> lk(m_lock);
    while (!stop && !m_stopping) {
        if (m_items.empty()) {
            m_cond.wait_for(lk, std::chrono::seconds(1), [this] { return m_stopping || !m_items.empty(); });
            continue;
        }
        auto due = m_items.top().due;
        if (Clock::now() < due) {
            // A frame posted meanwhile ends this wait, and the loop looks at the top again, in
            // case the new one is due earlier.
            m_cond.wait_until(lk, due);
            continue;
        }
        Item item = m_items.top();
        m_items.pop();
        // The callback may block on a slow client; with the lock held, Post would block too.
        lk.unlock();
        m_send(item.client, item.frame);
        lk.lock();
    }
}

} // namespace devsim
