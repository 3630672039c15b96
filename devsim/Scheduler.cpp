/*
 * Sends clients' frames by timetable: a schedule holds entries with a delay, a count and an
 * interval, and may repeat as a whole. Commands edit the schedule map while one thread, in Run,
 * picks the frames that are due, hands them to the bus traffic and corrects the due times by when
 * the bus took them. m_lock guards the map; m_txLock covers a whole round of picking and sending,
 * so a command that takes it waits for the round to end. Where both are needed, m_txLock comes
 * first.
 */
#include "Scheduler.h"

#include "BusTraffic.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {
const size_t kMessageHead = 8;
// Delay, count and interval in four bytes each, big-endian, and the channel in byte 14; the
// data-frame body follows.
const size_t kEntryHead = 16;
const size_t kReplaceHead = 8;
const uint32_t kJoinMs = 5000;

size_t RoundUp4(size_t n) { return (n + 3) & ~size_t(3); }
} // namespace

Scheduler::Scheduler(Device &device) : m_device(device), m_lastId(0), m_running(false) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Register(CommandTable &t)
{
    t.RegisterNode(SD_SCHED, [](Device &, uint8_t id) -> uint32_t {
        return id == 0 ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_DESTINATION);
    });
    t.Register(SD_SCHED, CMD_SCHED_TX, [this](CommandContext &x) { return StartSchedule(x); });
    t.Register(SD_SCHED, CMD_SCHED_KILL_TX, [this](CommandContext &x) { return Kill(x); });
    t.Register(SD_SCHED, CMD_INIT, [this](CommandContext &x) { return KillAll(x); });
    t.Register(SD_SCHED, CMD_SCHED_MSG_REPLACE, [this](CommandContext &x) { return Replace(x); });
}

bool Scheduler::Start()
{
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Set before the thread starts, as Run ends at once when it finds this false.
        m_running = true;
    }
    return m_thread.Start([this](const std::atomic<bool> &stop) { Run(stop); });
}

void Scheduler::Stop()
{
    {
        // Changed under m_lock, which Run holds from its check of m_running until it waits, so the
        // wake-up cannot be missed.
        std::lock_guard<std::mutex> lk(m_lock);
        m_running = false;
        m_cond.notify_all();
    }
    m_thread.RequestStop();
    m_thread.Join(kJoinMs);
    std::lock_guard<std::mutex> lk(m_lock);
    m_schedules.clear();
}

void Scheduler::Forget(uint8_t client)
{
    // Waits for a round under way: once this returns, Run hands over no more frames of the
    // schedules erased here.
    std::lock_guard<std::mutex> tx(m_txLock);
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_schedules.begin(); it != m_schedules.end();)
        it = it->second.client == client ? m_schedules.erase(it) : std::next(it);
}

std::vector<uint32_t> Scheduler::Running() const
{
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<uint32_t> ids;
    for (const auto &s : m_schedules)
        ids.push_back(s.first);
    return ids;
}

// One bad entry refuses the whole message; out is written only after everything has been read.
uint32_t Scheduler::Parse(const std::vector<uint8_t> &msg, Schedule *out) const
{
    if (msg.size() < kMessageHead)
        return QV_ERR_INVALID_LENGTH;
    Schedule s;
    s.iterations = plat::GetBE32(&msg[0]);
    s.critical = (msg[7] & 1) != 0;
    size_t p = kMessageHead;
    while (p < msg.size()) {
        if (msg.size() - p < kEntryHead + dh::kSize)
            return QV_ERR_INVALID_LENGTH;
        const uint8_t *e = &msg[p];
        size_t body = BusTraffic::WholeBody(e + kEntryHead, msg.size() - p - kEntryHead);
        if (!body)
            return QV_ERR_INVALID_LENGTH;
        Entry entry;
        entry.delayMs = plat::GetBE32(e);
        entry.count = plat::GetBE32(e + 4);
        entry.intervalMs = plat::GetBE32(e + 8);
        entry.channel = e[14];
        if (!m_device.Channels().Channel(entry.channel))
            return QV_ERR_INVALID_CHANNEL;
        entry.body.assign(e + kEntryHead, e + kEntryHead + body);
        s.entries.push_back(std::move(entry));
        // The frame's padding; the last entry may come without it.
        size_t step = kEntryHead + RoundUp4(body);
        // A body of 18 bytes takes 16 + 20 = 36; if only 34 are left, p goes to the end and not
        // past it.
        p += step < msg.size() - p ? step : msg.size() - p;
    }
    if (s.entries.empty())
        return QV_ERR_INVALID_PARAMETER;
    *out = std::move(s);
    return 0;
}

// Each entry's delay counts from now, not from the entry before it. lastEnd is left alone, since
// it spans iterations.
void Scheduler::BeginIteration(Schedule &s, Clock::time_point now)
{
    for (Entry &e : s.entries) {
        e.sent = 0;
        e.due = now + std::chrono::milliseconds(e.delayMs);
    }
}

bool Scheduler::IterationDone(const Schedule &s)
{
    for (const Entry &e : s.entries)
        if (e.sent < e.count)
            return false;
    return true;
}

Answer Scheduler::StartSchedule(CommandContext &x)
{
    Schedule s;
    if (uint32_t code = Parse(x.command.data, &s))
        return Code(code);
    s.client = x.client.Id();
    BeginIteration(s, Clock::now());
    uint32_t id = 0;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // Before Start and after Stop there is no thread that would send the schedule.
        if (!m_running)
            return Code(QV_ERR_UNAVAILABLE);
        // Ids begin at 1, so 0 names no schedule, which Kill relies on.
        id = ++m_lastId;
        m_schedules[id] = std::move(s);
        // Run may be asleep for up to 200 ms and does not know the new due times yet.
        m_cond.notify_all();
    }
    Answer a;
    a.data.resize(4);
    plat::PutBE32(&a.data[0], id);
    return a;
}

Answer Scheduler::Kill(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < 4)
        return Code(QV_ERR_INVALID_LENGTH);
    uint32_t id = plat::GetBE32(&d[0]);
    std::lock_guard<std::mutex> tx(m_txLock);
    std::lock_guard<std::mutex> lk(m_lock);
    if (m_schedules.erase(id))
        return Answer();
    // A schedule that has finished or was stopped is stopped already.
    return Code(id != 0 && id <= m_lastId ? 0u : static_cast<uint32_t>(QV_ERR_NO_SUCH_JOB));
}

Answer Scheduler::KillAll(CommandContext &x)
{
    std::vector<std::pair<uint8_t, uint32_t>> others;
    {
        std::lock_guard<std::mutex> tx(m_txLock);
        std::lock_guard<std::mutex> lk(m_lock);
        // Collected before the map is cleared; the events go out after both locks are released, so
        // Run is not held up meanwhile.
        for (const auto &s : m_schedules)
            if (s.second.client != x.client.Id())
                others.emplace_back(s.second.client, s.first);
        m_schedules.clear();
    }
    // The caller knows its schedules are gone; other clients learn it as
    // they would of a schedule that finished.
    for (const auto &o : others) {
        uint8_t id[4];
        plat::PutBE32(id, o.second);
        m_device.Traffic().SendEvent(SD_SCHED, 0, o.first, EVENT_SCHEDULE_END, id, sizeof id);
    }
    return Answer();
}

// Changes only the body; the entry keeps its channel, delay, count and interval.
Answer Scheduler::Replace(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < kReplaceHead + dh::kSize)
        return Code(QV_ERR_INVALID_LENGTH);
    size_t body = BusTraffic::WholeBody(&d[kReplaceHead], d.size() - kReplaceHead);
    if (!body)
        return Code(QV_ERR_INVALID_LENGTH);
    uint32_t id = plat::GetBE32(&d[0]);
    uint8_t index = d[4];
    std::lock_guard<std::mutex> tx(m_txLock);
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_schedules.find(id);
    if (it == m_schedules.end())
        return Code(QV_ERR_NO_SUCH_JOB);
    if (index >= it->second.entries.size())
        return Code(QV_ERR_INVALID_PARAMETER);
    // The new frame goes out from the entry's next transmission on: none
    // with the old one follows the answer.
    it->second.entries[index].body.assign(&d[kReplaceHead], &d[kReplaceHead] + body);
    return Answer();
}

void Scheduler::Run(const std::atomic<bool> &stop)
{
    std::vector<Transmission> out;
    std::vector<Ending> ended;
    while (!stop) {
        std::unique_lock<std::mutex> tx(m_txLock);
        std::unique_lock<std::mutex> lk(m_lock);
        if (!m_running)
            break;
        Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::milliseconds(200);
        for (auto it = m_schedules.begin(); it != m_schedules.end();) {
            Schedule &s = it->second;
            bool sentAny = false;
            for (size_t i = 0; i < s.entries.size(); ++i) {
                Entry &e = s.entries[i];
                sentAny = sentAny || e.sent > 0;
                if (e.sent >= e.count)
                    continue;
                if (e.due <= now) {
                    // The body is copied, as m_lock is released while sending, and the planned
                    // time goes along instead of now.
                    out.push_back(Transmission{e.channel, s.client, it->first, i, e.due, e.body});
                    ++e.sent;
                    sentAny = true;
                    // Slots missed while the machine was busy are skipped,
                    // not sent in a burst.
                    auto interval = std::chrono::milliseconds(e.intervalMs ? e.intervalMs : 1);
                    e.due += interval;
                    // Due at 100 with interval 10 and now at 135: the line above gives 110, this
                    // adds 10 * (25 / 10 + 1) = 30, so the next is due at 140. An interval of 0
                    // counts as 1 ms, which also keeps the division valid.
                    if (e.due <= now)
                        e.due += interval * ((now - e.due) / interval + 1);
                }
                if (e.sent < e.count && e.due < next)
                    next = e.due;
            }
            if (IterationDone(s)) {
                ++s.iteration;
                // With iterations at 0 a schedule repeats until it is stopped. One whose entries
                // all have count 0 ends here too, as it would otherwise begin again forever
                // without sending.
                if (!sentAny || (s.iterations && s.iteration >= s.iterations)) {
                    ended.push_back(Ending{s.client, it->first, s.lastEnd});
                    it = m_schedules.erase(it);
                    continue;
                }
                BeginIteration(s, now);
                next = now;
            }
            ++it;
        }
        if (out.empty() && ended.empty()) {
            // m_txLock is given up for the sleep, so that commands which need it get through.
            tx.unlock();
            m_cond.wait_until(lk, next);
            continue;
        }
        lk.unlock();
        // Still under the transmit lock: a schedule that a client stops or
        // changes sends nothing old after the answer.
        std::vector<std::pair<size_t, BusTraffic::Slot>> started;
        for (size_t i = 0; i < out.size(); ++i) {
            Transmission &t = out[i];
            // A frame that TakeScheduled takes is not transmitted here and yields no slot, so it
            // moves neither the due time nor lastEnd.
            if (ChannelState *ch = m_device.Channels().Channel(t.channel))
                if (!m_device.J1939().TakeScheduled(*ch, t.client, t.body.data(), t.body.size()))
                    started.emplace_back(
                        i, m_device.Traffic().Transmit(*ch, t.client, t.schedule, t.body.data(), t.body.size(), t.due));
        }
        lk.lock();
        for (const auto &s : started) {
            const Transmission &t = out[s.first];
            const BusTraffic::Slot &slot = s.second;
            // Ended schedules have left the map already, so the end of their last frames is
            // recorded here.
            for (Ending &e : ended)
                if (e.schedule == t.schedule && e.lastEnd < slot.end)
                    e.lastEnd = slot.end;
            auto it = m_schedules.find(t.schedule);
            if (it == m_schedules.end() || t.entry >= it->second.entries.size())
                continue;
            if (it->second.lastEnd < slot.end)
                it->second.lastEnd = slot.end;
            // A new iteration keeps its own delays.
            Entry &e = it->second.entries[t.entry];
            const Clock::time_point after = slot.start + std::chrono::milliseconds(e.intervalMs ? e.intervalMs : 1);
            // With interval 10, a frame planned for 100 that starts at 104 moves the next from 110
            // to 114, so frames do not bunch up after a wait for the bus.
            if (e.sent > 0 && e.due < after)
                e.due = after;
        }
        lk.unlock();
        tx.unlock();
        // A schedule's end is told once its last frame has arrived.
        for (const Ending &e : ended) {
            Device &device = m_device;
            const uint8_t client = e.client;
            const uint32_t schedule = e.schedule;
            // This runs later, when ended may have been cleared, so the ids are captured by value;
            // the device must still exist then.
            device.Pacing().After(e.lastEnd, [&device, client, schedule] {
                uint8_t id[4];
                plat::PutBE32(id, schedule);
                device.Traffic().SendEvent(SD_SCHED, 0, client, EVENT_SCHEDULE_END, id, sizeof id);
            });
        }
        out.clear();
        ended.clear();
    }
}

} // namespace devsim
