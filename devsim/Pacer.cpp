#include "Pacer.h"

#include "Device.h"

namespace devsim {

namespace {
const uint32_t kJoinMs = 5000;
// A channel's frames beyond this many wait in the client's connection.
const unsigned kMaxQueued = 4096;
const auto kRoomSlice = std::chrono::milliseconds(50);
const auto kMostRoomWait = std::chrono::seconds(10);
} // namespace

Pacer::Pacer(Device &device) : m_device(device), m_posted(0), m_queued(), m_running(false) {}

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
    for (unsigned &n : m_queued)
        n = 0;
}

void Pacer::Post(Clock::time_point end, uint8_t channel, uint8_t client, uint32_t schedule,
                 std::vector<uint8_t> body, std::vector<uint8_t> onBus, const Line &line)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_running)
        return;
    Job &j = m_jobs[std::make_pair(end, m_posted++)];
    j.channel = channel;
    j.client = client;
    j.schedule = schedule;
    j.body = std::move(body);
    j.onBus = std::move(onBus);
    j.line = line;
    j.end = end;
    ++m_queued[channel];
    if (m_jobs.begin()->first.first == end)
        m_cond.notify_all();
}

void Pacer::WaitForRoom(uint8_t channel)
{
    const Clock::time_point giveUp = Clock::now() + kMostRoomWait;
    std::unique_lock<std::mutex> lk(m_lock);
    while (m_running && m_queued[channel] >= kMaxQueued && Clock::now() < giveUp)
        m_roomCond.wait_for(lk, kRoomSlice);
}

void Pacer::After(Clock::time_point t, std::function<void()> f)
{
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_running)
        return;
    Job &j = m_jobs[std::make_pair(t, m_posted++)];
    j.end = t;
    j.run = std::move(f);
    if (m_jobs.begin()->first.first == t)
        m_cond.notify_all();
}

bool Pacer::WaitQuiet(const std::vector<uint8_t> &channels, uint32_t ms)
{
    std::unique_lock<std::mutex> lk(m_lock);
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
        lk.unlock();
        for (Job &j : due) {
            if (j.run)
                j.run();
            else if (ChannelState *ch = m_device.Channels().Channel(j.channel))
                m_device.Traffic().Send(*ch, j.client, j.schedule, j.body, j.onBus, j.line, j.end);
        }
        lk.lock();
        for (const Job &j : due)
            if (!j.run)
                --m_queued[j.channel];
        due.clear();
        m_roomCond.notify_all();
    }
}

} // namespace devsim
