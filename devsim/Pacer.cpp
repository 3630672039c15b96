/*
 * Holds frames back until their time on the bus is over, then hands them to the traffic code from
 * one thread. Schedule books a bus slot and queues a job under the slot's end; After queues a
 * plain function in the same time-ordered map. The counts per channel follow the queued frames:
 * WaitForRoom blocks on the host's share of them, WaitQuiet on all of them, and Drop takes back
 * host frames that have not started. Map and counts change together under m_lock.
 */
#include "Pacer.h"

#include <algorithm>
#include <set>

#include "Device.h"

namespace devsim {

namespace {
const uint32_t kJoinMs = 5000;
// The longest a waiting sender goes before it asks again whether to give up.
const auto kRoomSlice = std::chrono::milliseconds(50);
} // namespace

Pacer::Pacer(Device &device) : m_device(device), m_posted(0), m_queued(), m_fifo(), m_running(false) {}

Pacer::~Pacer() { Stop(); }

bool Pacer::Start()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_running = true;
    }
    return m_thread.Start([this](const std::atomic<bool> &stop) { Run(stop); });
}

void Pacer::Stop()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_running = false;
        m_cond.notify_all();
        m_roomCond.notify_all();
    }
    m_thread.RequestStop();
    m_thread.Join(kJoinMs);
    std::lock_guard<std::mutex> lk(m_lock);
    m_jobs.clear();
    // The counts mirror the jobs just cleared, so they go to zero with them.
    std::fill(std::begin(m_queued), std::end(m_queued), 0u);
    std::fill(std::begin(m_fifo), std::end(m_fifo), 0u);
}

std::pair<Pacer::Clock::time_point, Pacer::Clock::time_point> Pacer::Schedule(
    ChannelState &ch, Clock::time_point notBefore, Clock::duration wire, uint8_t client, uint32_t schedule,
    bool host, std::vector<uint8_t> body, std::vector<uint8_t> onBus, const Line &line)
{
    // Booked under the lock, so that a drop sees every booking it could free.
    std::lock_guard<std::mutex> lk(m_lock);
    const auto slot = ch.bus->Book(notBefore, wire);
    // A stopped pacer still books and returns the slot, but queues nothing for it.
    if (!m_running)
        return slot;
    // The running number keeps keys unique and lets jobs that end at the same moment run in
    // posting order.
    Job &j = m_jobs[std::make_pair(slot.second, m_posted++)];
    j.channel = ch.number;
    j.client = client;
    j.schedule = schedule;
    j.host = host;
    j.body = std::move(body);
    j.onBus = std::move(onBus);
    j.line = line;
    j.start = slot.first;
    j.end = slot.second;
    ++m_queued[ch.number];
    if (host)
        ++m_fifo[ch.number];
    // The thread sleeps until the earliest end it knew, so it needs waking only when this job
    // comes first.
    if (m_jobs.begin()->first.first == slot.second)
        m_cond.notify_all();
    return slot;
}

bool Pacer::WaitForRoom(const ChannelState &ch, const std::function<bool()> &abandon)
{
    // A depth of 0 counts as 1; otherwise 0 queued frames would already fill the FIFO and the wait
    // could not end by room.
    const unsigned capacity = ch.description.fifo ? ch.description.fifo : 1;
    std::unique_lock<std::mutex> lk(m_lock);
    // Frames leave a paced bus at its pace, so each slice either finds room
    // or ends with the device or the client.
    while (m_running && m_fifo[ch.number] >= capacity) {
        // Called with m_lock held, so the callback must not call back into the pacer.
        if (abandon())
            return false;
        m_roomCond.wait_for(lk, kRoomSlice);
    }
    return m_running;
}

// Channel 0 stands for all channels of the client. Scheduled frames and After's functions stay
// queued.
void Pacer::Drop(uint8_t channel, uint8_t client)
{
    std::lock_guard<std::mutex> lk(m_lock);
    const Clock::time_point now = Clock::now();
    std::set<VirtualBus *> freed;
    for (auto it = m_jobs.begin(); it != m_jobs.end();) {
        const Job &j = it->second;
        // A frame already on the wire finishes.
        if (j.run || !j.host || j.client != client || (channel && j.channel != channel) || j.start <= now) {
            ++it;
            continue;
        }
        if (ChannelState *ch = m_device.Channels().Channel(j.channel))
            freed.insert(ch->bus);
        --m_queued[j.channel];
        --m_fifo[j.channel];
        it = m_jobs.erase(it);
    }
    // The bus is free again from the end of the last frame still booked on it.
    for (VirtualBus *bus : freed) {
        // Frames of other clients and channels on the same bus count too: with ends left at now +
        // 3 ms and now + 8 ms the bus is free from now + 8 ms, with none left from now.
        Clock::time_point last = now;
        for (const auto &e : m_jobs) {
            const Job &j = e.second;
            if (j.run)
                continue;
            ChannelState *ch = m_device.Channels().Channel(j.channel);
            if (ch && ch->bus == bus && j.end > last)
                last = j.end;
        }
        bus->FreeFrom(last);
    }
    m_roomCond.notify_all();
}

unsigned Pacer::InFifo(uint8_t channel) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    return m_fifo[channel];
}

void Pacer::After(Clock::time_point t, std::function<void()> f)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_running)
        return;
    // Not counted in m_queued, so WaitQuiet does not wait for such functions.
    Job &j = m_jobs[std::make_pair(t, m_posted++)];
    j.end = t;
    j.run = std::move(f);
    if (m_jobs.begin()->first.first == t)
        m_cond.notify_all();
}

bool Pacer::WaitQuiet(const std::vector<uint8_t> &channels, uint32_t ms)
{
    std::unique_lock<std::mutex> lk(m_lock);
    // True at once for an empty list, false when a channel still has frames after ms.
    return m_roomCond.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (uint8_t c : channels)
            if (m_queued[c])
                return false;
        return true;
    });
}

void Pacer::Run(const std::atomic<bool> &stop)
{
    std::vector<Job> due;
    std::unique_lock<std::mutex> lk(m_lock);
    while (!stop && m_running) {
        if (m_jobs.empty()) {
            m_cond.wait_for(lk, std::chrono::milliseconds(200));
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (m_jobs.begin()->first.first > now) {
            m_cond.wait_until(lk, m_jobs.begin()->first.first);
            continue;
        }
        while (!m_jobs.empty() && m_jobs.begin()->first.first <= now) {
            due.push_back(std::move(m_jobs.begin()->second));
            m_jobs.erase(m_jobs.begin());
        }
        // Released so that a job's function may itself call After or Schedule, which take this
        // lock.
        lk.unlock();
        for (Job &j : due) {
            if (j.run)
                j.run();
            else if (ChannelState *ch = m_device.Channels().Channel(j.channel))
                m_device.Traffic().Send(*ch, j.client, j.schedule, j.body, j.onBus, j.line, j.end);
        }
        lk.lock();
        // Counted down only after sending, so a channel is not reported quiet while its last frame
        // is still being handed over.
        for (const Job &j : due) {
            if (j.run)
                continue;
            --m_queued[j.channel];
            if (j.host)
                --m_fifo[j.channel];
        }
        due.clear();
        m_roomCond.notify_all();
    }
}

} // namespace devsim
