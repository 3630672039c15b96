/*
 * Gathers outgoing frames into one byte buffer per client and has a single thread write a client's
 * whole backlog in one call of the send function. Post appends under m_lock and lists the client
 * as ready; Run takes the list and the buffers under the same lock but writes with it released, so
 * posting goes on during a slow write. Frames are accepted only between Start and Stop.
 */
#include "Outbox.h"

#include <chrono>

namespace devsim {

Outbox::Outbox(SendFn send) : m_send(std::move(send)), m_running(false) {}

Outbox::~Outbox() { Stop(); }

bool Outbox::Start()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_running = true;
    }
    return m_thread.Start([this](const std::atomic<bool> &stop) { Run(stop); });
}

void Outbox::Stop()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_running = false;
        m_cond.notify_all();
    }
    m_thread.RequestStop();
    m_thread.Join(5000);
    std::lock_guard<std::mutex> lk(m_lock);
    // What the thread had not yet taken is discarded here without being counted as dropped.
    for (Queue &q : m_queues) {
        q.bytes.clear();
        q.frames = 0;
    }
    m_ready.clear();
}

bool Outbox::Post(uint8_t client, const uint8_t *frame, size_t len)
{
    std::lock_guard<std::mutex> lk(m_lock);
    Queue &q = m_queues[client];
    if (!m_running || q.bytes.size() + len > kBacklogLimit) {
        ++q.dropped;
        return false;
    }
    // Only the step from empty to filled lists the client, so this is read before the insert;
    // later frames join the backlog already listed.
    bool wasEmpty = q.bytes.empty();
    q.bytes.insert(q.bytes.end(), frame, frame + len);
    ++q.frames;
    if (wasEmpty) {
        m_ready.push_back(client);
        m_cond.notify_one();
    }
    return true;
}

void Outbox::Forget(uint8_t client)
{
    std::lock_guard<std::mutex> lk(m_lock);
    Queue &q = m_queues[client];
    q.bytes.clear();
    q.frames = 0;
    // The client stays in m_ready; the thread then finds nothing to send.
}

uint64_t Outbox::Dropped(uint8_t client) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_queues[client].dropped;
}

void Outbox::Run(const std::atomic<bool> &stop)
{
    std::vector<uint8_t> ready;
    std::vector<uint8_t> bytes;
    std::unique_lock<std::mutex> lk(m_lock);
    while (!stop && m_running) {
        if (m_ready.empty()) {
            m_cond.wait_for(lk, std::chrono::milliseconds(200));
            continue;
        }
        ready.swap(m_ready);
        for (uint8_t client : ready) {
            Queue &q = m_queues[client];
            if (q.bytes.empty())
                continue;
            // Take the client's backlog; its buffer keeps our old capacity.
            bytes.clear();
            bytes.swap(q.bytes);
            uint64_t frames = q.frames;
            q.frames = 0;
            lk.unlock();
            bool sent = m_send(client, bytes.data(), bytes.size());
            lk.lock();
            // A failed write loses the whole batch: three frames taken together add three to the
            // count.
            if (!sent)
                m_queues[client].dropped += frames;
        }
        ready.clear();
    }
}

} // namespace devsim
