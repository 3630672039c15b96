// What a session shares with its receive thread. The thread holds a
// reference to it, so nothing it touches can be freed under it, even by a
// session object destroyed in a hurry.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RxQueue.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qvhalcy/qvhalcyra.h"

class qvHalcyra::Core : public std::enable_shared_from_this<qvHalcyra::Core> {
public:
    Core();
    ~Core();

    // Ends the connection: the session turns inactive, the receive thread
    // is told to stop, the socket is shut down (which wakes every wait on
    // it), the outstanding commands are forgotten, waiters on the queue wake
    // up and notifications end. Safe on any thread, any number of times; the
    // socket itself stays open until the owner releases it.
    void EndConnection();
    // Owner only: joins the receive thread (bounded) and closes the socket.
    void ReleaseConnection();

    void AppendRxError(const std::string &text);
    std::string TakeRxError();
    bool HasRxError() const;

    bool StartReceiving();
    // Frames that are not responses go to the sink first (qvHalcyra::SetFrameSink).
    void SetSink(bool (*sink)(const qvFrame &frame), bool (*drained)());
    // The calling thread is this session's receive thread.
    bool OnReceiveThread() const;
    // RxQueue::Wait's pump: the receive thread, waiting in a sink for an
    // answer, reads on for at most ms and queues what comes.
    static bool Pump(void *context, uint32_t ms);
    // Stores (or, for null, removes) the callback of [type, id, frame type];
    // false when the map lock could not be taken.
    bool SetCallback(unsigned char sourceType, unsigned char sourceId, unsigned char frameType,
                     void (*callback)(void));
    void ClearCallbacks();

    // ---- the schedule list. A start counts as pending from before its
    // command goes out until its answer is settled; an end event that
    // arrives meanwhile for a schedule not yet listed is remembered, so
    // the start can settle it instead of listing it.
    void ScheduleStarting();
    // Lists a copy of the schedule just started, or, when its end came
    // first, runs its callback. started null: the start failed. False when
    // no copy could be made.
    bool ScheduleStarted(const qvSchedule *started);
    void RemoveSchedule(uint32_t scheduleId);
    void ClearSchedules();
    bool ScheduleListed(uint32_t scheduleId);

    // Serialises frames on the stream; also guards closing the socket.
    plat::FairMutex sendLock;
    // Guards socket, active state and the receive thread's start and stop.
    std::mutex lifeLock;
    plat::SocketHandle socket;
    bool socketsStarted;
    std::atomic<bool> active;
    std::atomic<unsigned char> sourceType;
    std::atomic<unsigned char> clientId;
    std::atomic<unsigned int> timeout;
    qvh::RxQueue queue;
    // Guards the callback map; SetOnRx waits at most this long for it.
    plat::TimedMutex mapLock;
    static const uint32_t kMapLockMs = 2000;

private:
    void ReceiveLoop(plat::SocketHandle s, const std::atomic<bool> &stop);
    // Handles the whole frames read already; deliver false queues them all.
    // True when there was one.
    bool HandleBuffered(bool deliver);
    // Reads what the socket has, waiting at most ms; false once the thread
    // is to end (stop, the connection closed or failed).
    bool ReadMore(int ms);
    void HandleFrame(const unsigned char *frame, unsigned int len, bool deliver);
    void NotifyOnRx(unsigned char sourceType, unsigned char sourceId, unsigned char frameType);
    // A device event announced the end of a transmit schedule.
    void ScheduleEnded(uint32_t scheduleId);
    static void RunCallback(void (*callback)(void));

    // The session whose receive thread runs on this thread; a plain
    // pointer, nothing to destroy at exit.
    static thread_local Core *t_receiving;

    plat::Thread m_rxThread;
    std::atomic<bool (*)(const qvFrame &)> m_sink;
    std::atomic<bool (*)()> m_drained;
    // The receive thread's reading: bytes [begin, end) of buf are read and
    // not handled yet. Touched by that thread only.
    struct Reader {
        plat::SocketHandle socket = plat::kInvalidSocket;
        const std::atomic<bool> *stop = nullptr;
        std::vector<unsigned char> buf;
        size_t begin = 0, end = 0;
        bool ended = false;
    } m_reader;
    qvFrame m_sinkFrame;  // the frame handed to the sink
    // The owner gave up waiting for the receive thread; the thread closes
    // the socket itself when it ends.
    bool m_orphaned;

    mutable std::mutex m_errLock;
    std::string m_rxError;
    std::atomic<bool> m_hasRxError;

    std::map<uint32_t, void (*)(void)> m_callbacks;
    std::atomic<unsigned int> m_callbackCount;

    std::mutex m_scheduleLock;
    std::list<qvSchedule> m_schedules;
    unsigned int m_startsPending;
    // Ids whose end arrived unlisted while a start was pending; bounded, as
    // a device may report ends of schedules this session never listed.
    std::deque<uint32_t> m_endedUnlisted;
    static const size_t kEndedUnlistedMax = 256;
};
