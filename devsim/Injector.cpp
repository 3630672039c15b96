/*
 * Runs each injection job on its own thread, which works out from the elapsed time how many frames
 * are due and puts them on the bus until the count is reached or a stop is asked for. m_lock
 * guards the job table and the end of a job, each job's own lock its pacing. Finished and stopped
 * jobs stay in the table, so Sent and Wait still answer for their ids.
 */
#include "Injector.h"

#include <algorithm>

#include "BusTraffic.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"

namespace devsim {

namespace {
// Frames sent in one go before the thread looks at the clock again.
const uint64_t kBurst = 256;
const uint32_t kJoinMs = 5000;
} // namespace

uint32_t Injector::Start(uint8_t channel, const std::vector<uint8_t> &body, const InjectionPlan &plan)
{
    size_t used = BusTraffic::WholeBody(body.data(), body.size());
    if (!used || !m_device.Channels().Channel(channel) || plan.perSecond < 0)
        return 0;
    auto job = std::make_shared<Job>();
    job->channel = channel;
    job->body.assign(body.begin(), body.begin() + static_cast<long>(used));
    job->plan = plan;
    job->rate = plan.perSecond;
    job->paceStart = Clock::now();
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Counted up before use, so ids start at 1 and 0 is free to mean failure.
        id = ++m_lastId;
        m_jobs[id] = job;
    }
    // A plain pointer is enough for the thread: m_jobs holds the job, and a started job is not
    // erased.
    Job *j = job.get();
    if (!job->thread.Start([this, j](const std::atomic<bool> &stop) { Run(*j, stop); })) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_jobs.erase(id);
        return 0;
    }
    return id;
}

std::shared_ptr<Injector::Job> Injector::Find(uint32_t id) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? nullptr : it->second;
}

bool Injector::SetRate(uint32_t id, double perSecond)
{
    std::shared_ptr<Job> job = Find(id);
    if (!job || perSecond < 0)
        return false;
    std::lock_guard<std::mutex> lk(job->lock);
    // The new rate counts from here. Without the new base, going from 10 to 1000 a second after 10
    // s would make some 9900 frames due at once.
    job->paceBase = job->sent;
    job->paceStart = Clock::now();
    job->rate = perSecond;
    job->cond.notify_all();
    return true;
}

uint64_t Injector::Sent(uint32_t id) const
{
    std::shared_ptr<Job> job = Find(id);
    return job ? job->sent.load() : 0;
}

bool Injector::Wait(uint32_t id, uint32_t ms) const
{
    std::shared_ptr<Job> job = Find(id);
    if (!job)
        return false;
    std::unique_lock<std::mutex> lk(m_lock);
    m_doneCond.wait_for(lk, std::chrono::milliseconds(ms), [&] { return job->ended.load(); });
    // False after a timeout, but also for a job stopped before its count.
    return job->sent == job->plan.count;
}

void Injector::Stop(uint32_t id)
{
    std::shared_ptr<Job> job = Find(id);
    if (!job)
        return;
    job->thread.RequestStop();
    {
        std::lock_guard<std::mutex> lk(job->lock);
        job->cond.notify_all();
    }
    job->thread.Join(kJoinMs);
}

void Injector::StopAll()
{
    std::map<uint32_t, std::shared_ptr<Job>> jobs;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Worked on as a copy, because Stop takes m_lock in Find and the ending thread needs it
        // too.
        jobs = m_jobs;
    }
    for (auto &j : jobs)
        Stop(j.first);
}

void Injector::Run(Job &job, const std::atomic<bool> &stop)
{
    std::vector<uint8_t> body = job.body;
    const uint64_t count = job.plan.count;
    const int seqAt = job.plan.sequenceAt;
    const size_t hl = body[dh::kHeaderLength];
    const size_t dl = plat::GetBE16(&body[dh::kDataLength]);
    // All four number bytes must lie in the data: with 8 data bytes, offset 4 is numbered and 5 is
    // not.
    const bool numbered = seqAt >= 0 && size_t(seqAt) + 4 <= dl;
    uint64_t sent = 0;
    while (!stop && sent < count) {
        uint64_t due = count;
        {
            std::unique_lock<std::mutex> lk(job.lock);
            if (job.rate > 0) {
                double seconds = std::chrono::duration<double>(Clock::now() - job.paceStart).count();
                // The first frame is due at once: at 100 a second, 0.025 s after the start, 2 + 1
                // = 3 frames are due.
                due = std::min<uint64_t>(count, job.paceBase + static_cast<uint64_t>(seconds * job.rate) + 1);
                if (due <= sent) {
                    // Until the next frame is due, at most a few ms so a
                    // stop or a new rate is seen soon.
                    double wait = (double(sent - job.paceBase) + 1) / job.rate - seconds;
                    auto d = std::chrono::duration<double>(std::min(wait, 0.005));
                    job.cond.wait_for(lk, std::chrono::duration_cast<Clock::duration>(d));
                    continue;
                }
            }
        }
        uint64_t end = std::min(due, sent + kBurst);
        for (; sent < end; ++sent) {
            if (numbered)
                plat::PutBE32(&body[dh::kSize + hl + size_t(seqAt)], static_cast<uint32_t>(sent));
            m_device.Traffic().InjectOnBus(job.channel, body.data(), body.size());
            job.sent.store(sent + 1);
        }
    }
    // Wait tests ended under m_lock, so setting it under the same lock keeps the wake-up from
    // being missed.
    std::lock_guard<std::mutex> lk(m_lock);
    job.ended = true;
    m_doneCond.notify_all();
}

} // namespace devsim
