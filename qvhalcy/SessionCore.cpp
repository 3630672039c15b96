/*
 * Runs one connection's receive side: a thread reads the socket into a buffer, cuts it into frames
 * and passes them on. ReceiveLoop alternates HandleBuffered and ReadMore; HandleFrame offers a
 * frame to the sink or pushes it to the queue, from which readers take it. A sink that waits for
 * an answer does so on the receive thread itself, so Pump lets that wait go on reading. To shut
 * down, EndConnection stops the traffic first and ReleaseConnection then joins the thread and
 * closes the socket. Callbacks, schedules, error text and the connection's life each have a lock
 * of their own.
 */
#include "SessionCore.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/byteorder.h"

namespace {

// Bytes read per receive call: many small frames arrive in one call.
const size_t kReceiveBuffer = 64 * 1024;
// The socket is polled in slices so that a stop request is seen quickly.
const int kPollSliceMs = 100;
// ... and in short ones while the frame sink's drained hook wants another call.
const int kAgainSliceMs = 1;
// How long the owner waits for the receive thread to end.
const uint32_t kJoinMs = 1000;
// Event id of a finished transmit schedule.
const unsigned char kEventScheduleEnded = 4;

uint32_t CallbackKey(unsigned char sourceType, unsigned char sourceId, unsigned char frameType)
{
    // Source type 1, source id 2 and frame type 3 give 0x010203, so no two combinations share a
    // key.
    return (uint32_t(sourceType) << 16) | (uint32_t(sourceId) << 8) | frameType;
}

} // namespace

// Set by ReceiveLoop on its own thread; on other threads it stays null, which is how
// OnReceiveThread tells them apart.
thread_local qvHalcyra::Core *qvHalcyra::Core::t_receiving = nullptr;

qvHalcyra::Core::Core()
    : socket(plat::kInvalidSocket), socketsStarted(false), active(false), sourceType(0), clientId(0),
      timeout(500), m_sink(nullptr), m_drained(nullptr), m_orphaned(false), m_hasRxError(false), m_callbackCount(0), m_startsPending(0)
{
}

qvHalcyra::Core::~Core()
{
    // Only the receive thread of an orphaned session can leave these.
    if (socket != plat::kInvalidSocket)
        plat::CloseSocket(socket);
    if (socketsStarted)
        plat::SocketCleanup();
}

// Called by the owner and by the receive thread when the connection fails. The exchange on active
// lets just one caller do the teardown. The socket is shut down but not closed here, because the
// receive thread may still be using the handle.
void qvHalcyra::Core::EndConnection()
{
    bool ended = false;
    {
        std::lock_guard<std::mutex> lk(lifeLock);
        // The stop request comes before the shutdown, so that a read woken by the shutdown finds
        // the flag set and ReadMore leaves without recording an error.
        m_rxThread.RequestStop();
        if (active.exchange(false)) {
            ended = true;
            if (socket != plat::kInvalidSocket)
                plat::ShutdownSocket(socket);
        }
    }
    if (ended) {
        queue.End();
        ClearCallbacks();
    }
}

// The join runs before any lock is taken: the receive thread needs lifeLock in EndConnection and
// again on its way out, and would otherwise be waited for in vain.
void qvHalcyra::Core::ReleaseConnection()
{
    bool orphan = false;
    if (m_rxThread.Attached() && !m_rxThread.Join(kJoinMs)) {
        // Never seen in practice: the thread checks its stop flag every
        // poll slice. It keeps this object alive and closes the socket.
        orphan = true;
    }
    // sendLock is taken before lifeLock, and holding it keeps the socket from being closed under
    // whoever holds it.
    std::lock_guard<plat::FairMutex> sl(sendLock);
    std::lock_guard<std::mutex> lk(lifeLock);
    if (orphan) {
        m_orphaned = true;
        m_rxThread.Detach();
        return;
    }
    if (socket != plat::kInvalidSocket) {
        plat::CloseSocket(socket);
        socket = plat::kInvalidSocket;
    }
    if (socketsStarted) {
        plat::SocketCleanup();
        socketsStarted = false;
    }
}

// Fails when a thread is already attached or there is no socket. The object must be owned by a
// shared_ptr, since the thread holds one to keep it alive until the loop has returned.
bool qvHalcyra::Core::StartReceiving()
{
    std::lock_guard<std::mutex> lk(lifeLock);
    if (m_rxThread.Attached() || socket == plat::kInvalidSocket)
        return false;
    std::shared_ptr<Core> self = shared_from_this();
    plat::SocketHandle s = socket;
    return m_rxThread.Start([self, s](const std::atomic<bool> &stop) {
        self->ReceiveLoop(s, stop);
        std::lock_guard<std::mutex> lk(self->lifeLock);
        // After a join that timed out the owner has left the socket open, so it is closed here,
        // under the same lock that guards m_orphaned.
        if (self->m_orphaned && self->socket != plat::kInvalidSocket) {
            plat::CloseSocket(self->socket);
            self->socket = plat::kInvalidSocket;
        }
    });
}

// Texts pile up, one after the other, until TakeRxError collects them.
void qvHalcyra::Core::AppendRxError(const std::string &text)
{
    std::lock_guard<std::mutex> lk(m_errLock);
    m_rxError += text;
    m_hasRxError = true;
}

std::string qvHalcyra::Core::TakeRxError()
{
    // Spares the lock in the usual case of no error.
    if (!m_hasRxError)
        return std::string();
    std::lock_guard<std::mutex> lk(m_errLock);
    std::string text;
    text.swap(m_rxError);
    m_hasRxError = false;
    return text;
}

bool qvHalcyra::Core::HasRxError() const { return m_hasRxError; }

// A null callback removes the entry. False means the lock was not obtained within kMapLockMs or
// memory ran out.
bool qvHalcyra::Core::SetCallback(unsigned char srcType, unsigned char srcId, unsigned char frameType,
                                  void (*callback)(void))
{
    plat::TimedLock lk(mapLock, kMapLockMs);
    if (!lk.Locked())
        return false;
    uint32_t key = CallbackKey(srcType, srcId, frameType);
    try {
        if (callback)
            m_callbacks[key] = callback;
        else
            m_callbacks.erase(key);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // Mirrors the map's size so that HandleFrame can see whether callbacks exist without taking
    // mapLock for every frame.
    m_callbackCount = static_cast<unsigned int>(m_callbacks.size());
    return true;
}

void qvHalcyra::Core::ClearCallbacks()
{
    plat::TimedLock lk(mapLock, kMapLockMs);
    if (!lk.Locked())
        return;
    m_callbacks.clear();
    m_callbackCount = 0;
}

void qvHalcyra::Core::ReceiveLoop(plat::SocketHandle s, const std::atomic<bool> &stop)
{
    plat::SetCurrentThreadPriorityHighest();
    t_receiving = this;
    m_reader.socket = s;
    m_reader.stop = &stop;
    m_reader.buf.resize(kReceiveBuffer);
    m_reader.begin = m_reader.end = 0;
    m_reader.ended = false;
    bool again = false;
    for (;;) {
        // The drained hook runs after a batch of frames, and again while its last call returned
        // true. In that state the poll takes 1 ms instead of 100 ms, so the hook is soon called
        // again even if nothing arrives.
        if (HandleBuffered(true) || again) {
            bool (*drained)() = m_drained;
            again = drained && drained();
        }
        if (m_reader.ended || !ReadMore(again ? kAgainSliceMs : kPollSliceMs))
            return;
    }
}

bool qvHalcyra::Core::OnReceiveThread() const { return t_receiving == this; }

// The pump of an RxQueue wait, meant for the receive thread. True means the wait should look at
// the queue again, even if ReadMore merely timed out; false means nothing more can be read.
bool qvHalcyra::Core::Pump(void *context, uint32_t ms)
{
    // deliver is false because a sink is already running further up the stack: frames go to the
    // queue, and m_sinkFrame, which that sink may still be using, is not overwritten.
    Core &c = *static_cast<Core *>(context);
    // What was read already goes first, in order; then the socket.
    if (c.HandleBuffered(false))
        return true;
    return !c.m_reader.ended && c.ReadMore(static_cast<int>(ms));
}

// Handles the complete frames in the buffer and leaves a partial one for the next read.
// HandleFrame may come back here through Pump and move begin and end, so the loop reads them
// afresh on every pass and keeps no copies.
bool qvHalcyra::Core::HandleBuffered(bool deliver)
{
    bool any = false;
    while (!m_reader.ended && m_reader.end - m_reader.begin >= QV_FRAME_HEADER_SIZE) {
        const unsigned char *f = m_reader.buf.data() + m_reader.begin;
        unsigned int dl = plat::GetBE16(f + 4);
        if (dl > QV_FRAME_MAX_BODY) {
            // No frame can hold it; what follows cannot be trusted to be
            // aligned on a frame either.
            AppendRxError("recv() error: frame data length " + std::to_string(dl) + " exceeds " +
                          std::to_string(QV_FRAME_MAX_BODY) + ".");
            m_reader.ended = true;
            EndConnection();
            break;
        }
        unsigned int flen = qvFrameLengthFor(dl);
        if (m_reader.end - m_reader.begin < flen)
            break;
        // Past it before it is handled: a sink that waits reads on from here.
        m_reader.begin += flen;
        HandleFrame(f, flen, deliver);
        any = true;
    }
    return any;
}

// Returns true while the connection can go on, even when no bytes came, and false once the reader
// has ended.
bool qvHalcyra::Core::ReadMore(int ms)
{
    Reader &r = m_reader;
    // Moves the unfinished frame to the front to free the space behind it. Pointers into the
    // buffer are invalid from here on.
    if (r.begin) {
        std::memmove(r.buf.data(), r.buf.data() + r.begin, r.end - r.begin);
        r.end -= r.begin;
        r.begin = 0;
    }
    int err = 0;
    int w = plat::WaitReadable(r.socket, ms, &err);
    if (*r.stop) {
        r.ended = true;
        return false;
    }
    if (w == plat::kWaitTimeout)
        return true;
    // Reached on a wait error as well as on readable data; the receive call then yields the error
    // to report.
    long n = plat::Recv(r.socket, r.buf.data() + r.end, r.buf.size() - r.end, &err);
    if (*r.stop) {
        r.ended = true;
        return false;
    }
    if (n == 0) {
        AppendRxError("recv(): connection has been closed. ");
    } else if (n < 0) {
        if (err == plat::SOCK_EWOULDBLOCK)
            return true;
        AppendRxError("recv() error: " + std::to_string(err) + ".");
    } else {
        r.end += static_cast<size_t>(n);
        return true;
    }
    r.ended = true;
    EndConnection();
    return false;
}

// Without a sink, frames go to the queue.
void qvHalcyra::Core::SetSink(bool (*sink)(const qvFrame &frame), bool (*drained)())
{
    m_drained = drained;
    m_sink = sink;
}

void qvHalcyra::Core::HandleFrame(const unsigned char *f, unsigned int len, bool deliver)
{
    unsigned char type = f[6];
    unsigned int body = plat::GetBE16(f + 4);
    // The schedule id is the big-endian word in body bytes 8 to 11, hence the minimum of 12.
    if (type == QV_FRAME_EVENT && body >= 12 && f[QV_FRAME_HEADER_SIZE] == kEventScheduleEnded)
        ScheduleEnded(plat::GetBE32(f + QV_FRAME_HEADER_SIZE + 8));

    // Straight to the sink while nothing it would have to follow is queued.
    bool (*sink)(const qvFrame &) = m_sink;
    // Responses go to the queue, where the senders' waits look for them. Registered callbacks or
    // queued data also rule out the direct way, the latter because the new frame would overtake
    // older ones.
    if (deliver && sink && type != QV_FRAME_RESP && !m_callbackCount && queue.DataCount() == 0) {
        m_sinkFrame.SetWire(f, len);
        // f may be gone now: a sink that waits for an answer reads on.
        if (sink(m_sinkFrame))
            return;
        // The sink declined the frame, so it is queued from the copy.
        f = m_sinkFrame.Data();
    }
    qvh::RxQueue::PushResult r = queue.Push(f, len);
    if (r.discarded)
        AppendRxError(" rx queue full (memory allocation failed). " + std::to_string(r.discarded) +
                      " frames discarded from queue. ");
    if (r.queued && m_callbackCount)
        NotifyOnRx(f[0], f[1], type);
}

void qvHalcyra::Core::NotifyOnRx(unsigned char srcType, unsigned char srcId, unsigned char frameType)
{
    void (*callback)(void) = nullptr;
    {
        plat::TimedLock lk(mapLock, kMapLockMs);
        if (!lk.Locked())
            return;
        auto it = m_callbacks.find(CallbackKey(srcType, srcId, frameType));
        // Without an entry for the exact source, one registered for source 0, 0 serves for the
        // frame type.
        if (it == m_callbacks.end())
            it = m_callbacks.find(CallbackKey(0, 0, frameType));
        if (it != m_callbacks.end())
            callback = it->second;
    }
    // Started after mapLock is released, so a callback that calls SetCallback does not meet a lock
    // held here.
    if (callback)
        plat::RunDetached(callback);
}

void qvHalcyra::Core::RunCallback(void (*callback)(void))
{
    if (callback)
        plat::RunDetached(callback);
}

// The end event can overtake the answer to the start command, when the schedule is not listed yet.
// While a start is pending such an id is remembered for ScheduleStarted, the oldest giving way at
// kEndedUnlistedMax.
void qvHalcyra::Core::ScheduleEnded(uint32_t scheduleId)
{
    void (*callback)(void) = nullptr;
    {
        std::lock_guard<std::mutex> lk(m_scheduleLock);
        auto it = std::find_if(m_schedules.begin(), m_schedules.end(),
                               [&](const qvSchedule &s) { return ScheduleId(s) == scheduleId; });
        if (it != m_schedules.end()) {
            callback = ScheduleCallback(*it);
            m_schedules.erase(it);
        } else if (m_startsPending) {
            try {
                if (m_endedUnlisted.size() >= kEndedUnlistedMax)
                    m_endedUnlisted.pop_front();
                m_endedUnlisted.push_back(scheduleId);
            } catch (const std::bad_alloc &) {
            }
        }
    }
    RunCallback(callback);
}

// Must precede the start command, and be matched by one ScheduleStarted call whether or not the
// start succeeds.
void qvHalcyra::Core::ScheduleStarting()
{
    std::lock_guard<std::mutex> lk(m_scheduleLock);
    ++m_startsPending;
}

// Settles one pending start; null means there is no schedule to list. If schedule 7 ended while
// its start was pending, 7 is found in m_endedUnlisted: it is not listed, its callback runs at
// once and the result is true. False means only that memory ran out while listing it.
bool qvHalcyra::Core::ScheduleStarted(const qvSchedule *started)
{
    void (*endedCallback)(void) = nullptr;
    bool ended = false;
    bool listed = true;
    {
        std::lock_guard<std::mutex> lk(m_scheduleLock);
        if (started) {
            uint32_t id = ScheduleId(*started);
            auto it = std::find(m_endedUnlisted.begin(), m_endedUnlisted.end(), id);
            if (it != m_endedUnlisted.end()) {
                m_endedUnlisted.erase(it);
                ended = true;
                endedCallback = ScheduleCallback(*started);
            } else {
                try {
                    m_schedules.push_back(*started);
                } catch (const std::bad_alloc &) {
                    listed = false;
                }
            }
        }
        if (m_startsPending)
            --m_startsPending;
        // With no start pending, nobody can claim the remembered ids, and a later schedule that
        // reuses one must not be taken for ended.
        if (m_startsPending == 0)
            m_endedUnlisted.clear();
    }
    if (ended)
        RunCallback(endedCallback);
    return listed;
}

// Drops the schedule without running its callback; an unknown id is ignored.
void qvHalcyra::Core::RemoveSchedule(uint32_t scheduleId)
{
    std::lock_guard<std::mutex> lk(m_scheduleLock);
    auto it = std::find_if(m_schedules.begin(), m_schedules.end(),
                           [&](const qvSchedule &s) { return ScheduleId(s) == scheduleId; });
    if (it != m_schedules.end())
        m_schedules.erase(it);
}

// Pending starts and remembered ids stay, so a start in progress still settles correctly.
void qvHalcyra::Core::ClearSchedules()
{
    std::lock_guard<std::mutex> lk(m_scheduleLock);
    m_schedules.clear();
}

// A snapshot: the receive thread may remove the schedule as soon as the lock is released.
bool qvHalcyra::Core::ScheduleListed(uint32_t scheduleId)
{
    std::lock_guard<std::mutex> lk(m_scheduleLock);
    return std::any_of(m_schedules.begin(), m_schedules.end(),
                       [&](const qvSchedule &s) { return ScheduleId(s) == scheduleId; });
}
