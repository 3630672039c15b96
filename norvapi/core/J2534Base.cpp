#include "J2534Base.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "DeviceStore.h"
#include "PeriodicMsg.h"
#include "platform/thread.h"

namespace {

struct RxCallbacks {
    J2534RxCallback data;
    J2534RxCallback event;
};

// How long the dispatcher blocks on the session queue per pass: a stop
// request wakes it, so this only bounds the wait. Short waits would cost an
// idle device a wake-up every few milliseconds.
const uint32_t kQueueWaitMs = 1000;
// How long it rests while there is no session to read; bounds how late it
// sees a new session (a stop wakes it).
const uint32_t kIdleWaitMs = 20;
// How long a stop waits for the dispatcher to leave its loop.
const uint32_t kStopWaitMs = 2000;
// Queued frames the dispatcher hands on per hold of the callback lock.
const int kDispatchBatch = 64;

// The state every channel object shares. Allocated once and never freed: the
// device store destroys its channels while the library unloads, and this has
// to outlive them whatever order the static objects end in.
struct Dispatcher {
    // Guards the table; held by the dispatcher while a callback runs.
    plat::TimedMutex tableLock;
    RxCallbacks table[J2534_MAX_DEVICE_CHANNELS] = {};

    // Guards the instance count and the starting and stopping of the thread.
    std::mutex stateLock;
    uint32_t instances = 0;
    plat::Thread thread;

    // Guards running and stop, between the thread and whoever starts or
    // stops it.
    std::mutex runLock;
    std::condition_variable runCond;
    bool running = false;
    bool stop = false;
    // running, for the receive thread, which reads it without the lock.
    std::atomic<bool> delivering{false};
    // Device channels whose readers the receive thread is to wake once it
    // has handed on all it read (bit n: device channel index n).
    std::atomic<uint32_t> pendingWakes{0};

    // The frames the receive thread hands on, and the dispatcher's own;
    // each used under the table lock only.
    qvDataFrame rxData, dispatchData;
    qvEventFrame rxEvent, dispatchEvent;
};

// Set while the receive thread hands a frame on.
thread_local bool t_handingOn = false;

Dispatcher &TheDispatcher()
{
    static Dispatcher *d = new Dispatcher;
    return *d;
}

bool ValidIndex(int deviceChannel)
{
    return deviceChannel >= 0 && deviceChannel < static_cast<int>(J2534_MAX_DEVICE_CHANNELS);
}

// Frames of the device channel were dropped on their way here: its receive
// buffer reports an overflow, as if it had dropped them itself.
void ReportDropped(unsigned char deviceChannel)
{
    if (CJ2534Base *channel = theDeviceStore.FindChannelByHwChannel(deviceChannel))
        if (channel->m_pCCircBuffer)
            channel->m_pCCircBuffer->MarkOverflow();
}

// Hands one received frame to the callback of its device channel; the
// caller holds the table lock.
void DeliverLocked(Dispatcher &d, qvHalcyra &session, const qvFrame &frame, qvDataFrame &data, qvEventFrame &event)
{
    unsigned char type = 0, source = 0;
    frame.GetFrameType(&type);
    frame.GetSrcChannel(&source);
    if ((type != QV_FRAME_DATA && type != QV_FRAME_EVENT) || source >= J2534_MAX_DEVICE_CHANNELS)
        return;
    const RxCallbacks entry = d.table[source];
    // Only a channel whose callbacks are registered is sure to be alive.
    if (session.TakeFramesDropped(source) && (entry.data || entry.event))
        ReportDropped(source);
    if (type == QV_FRAME_DATA) {
        if (entry.data) {
            data = frame;
            entry.data(data);
        }
    } else if (entry.event) {
        event = frame;
        entry.event(event);
    }
}

// The session's frame sink: the receive thread hands a frame on itself when
// the dispatcher has nothing queued before it and the callback lock is
// free; otherwise the frame is queued for the dispatcher, which keeps the
// order.
bool DeliverOnReceiveThread(const qvFrame &frame)
{
    Dispatcher &d = TheDispatcher();
    qvHalcyra *session = theDeviceStore.m_pSession;
    if (!session || !d.delivering.load(std::memory_order_relaxed))
        return false;
    if (!d.tableLock.Lock(0))
        return false;
    t_handingOn = true;
    DeliverLocked(d, *session, frame, d.rxData, d.rxEvent);
    t_handingOn = false;
    d.tableLock.Unlock();
    return true;
}

// The receive thread has handed on all it read: the readers waiting for
// what it brought wake now, once each, not once a message. True when the
// lock was busy and they still wait.
bool WakeReaders()
{
    Dispatcher &d = TheDispatcher();
    if (!d.pendingWakes.load(std::memory_order_relaxed))
        return false;
    // Under the lock, a channel whose callbacks are registered is alive.
    if (!d.tableLock.Lock(0))
        return true;
    uint32_t pending = d.pendingWakes.exchange(0);
    for (uint32_t n = 0; n < J2534_MAX_DEVICE_CHANNELS; ++n) {
        if (!(pending & (1u << n)) || (!d.table[n].data && !d.table[n].event))
            continue;
        if (CJ2534Base *channel = theDeviceStore.FindChannelByHwChannel(n))
            channel->WakeReader();
    }
    d.tableLock.Unlock();
    return false;
}

bool StopRequested(Dispatcher &d)
{
    std::lock_guard<std::mutex> rl(d.runLock);
    return d.stop;
}

// Both expect d.stateLock held.
bool StartLocked(Dispatcher &d, void (*routine)())
{
    {
        std::lock_guard<std::mutex> rl(d.runLock);
        if (d.running) {
            // Still in its loop, perhaps asked to stop: it simply goes on.
            d.stop = false;
            return true;
        }
    }
    // An earlier thread has left its loop; what is left of it ends at once.
    if (!d.thread.Join(kStopWaitMs))
        return false;
    // Frames that arrived while nobody listened belong to no channel; answers
    // that other threads wait for stay.
    if (qvHalcyra *session = theDeviceStore.m_pSession) {
        session->FlushQueue(true);
        session->SetFrameSink(&DeliverOnReceiveThread, &WakeReaders);
    }
    {
        std::lock_guard<std::mutex> rl(d.runLock);
        d.stop = false;
        d.running = true;
        d.delivering = true;
    }
    if (!d.thread.Start([routine](const std::atomic<bool> &) { routine(); })) {
        std::lock_guard<std::mutex> rl(d.runLock);
        d.running = false;
        d.delivering = false;
        return false;
    }
    return true;
}

bool StopLocked(Dispatcher &d)
{
    {
        std::unique_lock<std::mutex> rl(d.runLock);
        if (d.running) {
            d.stop = true;
            d.runCond.notify_all();
            // It may be waiting for frames; this ends that wait.
            if (qvHalcyra *session = theDeviceStore.m_pSession)
                session->WakeFrameWaiter();
            // On the dispatcher's own thread: it stops once its callback returns.
            if (d.thread.IsCurrent())
                return true;
            if (!d.runCond.wait_for(rl, std::chrono::milliseconds(kStopWaitMs), [&d] { return !d.running; }))
                return false;
        }
    }
    d.thread.Join(kStopWaitMs);
    return true;
}

bool TableEmpty(Dispatcher &d)
{
    plat::TimedLock lock(d.tableLock, CJ2534Base::kCallbackLockMs);
    if (!lock.Locked())
        return false;
    for (const RxCallbacks &e : d.table) {
        if (e.data || e.event)
            return false;
    }
    return true;
}

CCircBuffer *MakeBuffer(uint32_t capacity)
{
    bool failed = false;
    CCircBuffer *buffer = new (std::nothrow) CCircBuffer(capacity, failed);
    if (buffer && failed) {
        delete buffer;
        buffer = nullptr;
    }
    return buffer;
}

} // namespace

CJ2534Base::CJ2534Base(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
                       uint32_t /*msgRecordSize*/)
    : m_AssignedChannel(deviceChannel), m_ProtocolID(protocolId), m_DeviceChannel(static_cast<int>(deviceChannel)),
      m_Loopback(0), m_EventReporting(0), CANHeaderSupport(0), CANHeaderBits(0), m_pCCircBuffer(nullptr),
      TxCircBuffer(nullptr), m_pCFilterMsg(nullptr), m_DataRate(0), m_pCPeriodicMsg(nullptr), m_WriterStopped(1),
      m_TxDoneEvent(nullptr), m_WriterThread(nullptr), m_LastEventTime(0)
{
    Dispatcher &d = TheDispatcher();
    {
        std::lock_guard<std::mutex> sl(d.stateLock);
        if (d.instances == 0) {
            // The first channel after a time without any starts from a clean table.
            plat::TimedLock lock(d.tableLock, kCallbackLockMs);
            if (lock.Locked()) {
                for (RxCallbacks &e : d.table)
                    e = RxCallbacks{nullptr, nullptr};
            }
        }
        ++d.instances;
    }
    TxCircBuffer = MakeBuffer(txCapacity);
    m_pCCircBuffer = MakeBuffer(rxCapacity);
}

CJ2534Base::~CJ2534Base()
{
    m_WriterStopped = 1;
    if (m_WriterThread) {
        // The class normally has ended it; it sees the stop byte within a pass.
        if (m_WriterThread->joinable())
            m_WriterThread->join();
        delete m_WriterThread;
        m_WriterThread = nullptr;
    }

    Dispatcher &d = TheDispatcher();
    {
        std::lock_guard<std::mutex> sl(d.stateLock);
        if (d.instances > 0 && --d.instances == 0)
            StopLocked(d);
    }

    delete m_pCPeriodicMsg;
    m_pCPeriodicMsg = nullptr;
    {
        // A callback that still reads the table finishes first.
        plat::TimedLock lock(d.tableLock, kCallbackLockMs);
        delete m_pCFilterMsg;
        m_pCFilterMsg = nullptr;
    }
    delete m_TxDoneEvent;
    m_TxDoneEvent = nullptr;
    delete TxCircBuffer;
    TxCircBuffer = nullptr;
    delete m_pCCircBuffer;
    m_pCCircBuffer = nullptr;
}

int32_t CJ2534Base::vDisconnect() { return J2534_STATUS_NOERROR; }

void CJ2534Base::WakeReader() {}

bool CJ2534Base::DeferReaderWake(int deviceChannel)
{
    if (!t_handingOn || !ValidIndex(deviceChannel))
        return false;
    TheDispatcher().pendingWakes.fetch_or(1u << deviceChannel, std::memory_order_relaxed);
    return true;
}

int32_t CJ2534Base::vReadMsgs(PASSTHRU_MSG *, uint32_t *, uint32_t) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::vWriteMsgs(PASSTHRU_MSG *, uint32_t *, uint32_t) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::vStartPeriodicMsg(PASSTHRU_MSG *, uint32_t *, uint32_t) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::vStopPeriodicMsg(uint32_t) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::vStartMsgFilter(uint32_t, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *, uint32_t *)
{
    return J2534_STATUS_NOERROR;
}

int32_t CJ2534Base::vStopMsgFilter(uint32_t) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::vIoctl(uint32_t, void *, void *) { return J2534_STATUS_NOERROR; }

int32_t CJ2534Base::SetRxCallback(J2534RxCallback callback, uint32_t kind)
{
    if (kind != J2534BASE_CALLBACK_DATA && kind != J2534BASE_CALLBACK_EVENT)
        return J2534_ERR_FAILED;
    if (!SetCallbackEntry(m_DeviceChannel, callback, kind))
        return J2534_ERR_FAILED;
    if (!StartRxDispatcher()) {
        ClearCallbackEntry(m_DeviceChannel, kind);
        return J2534_ERR_FAILED;
    }
    return J2534_STATUS_NOERROR;
}

int32_t CJ2534Base::UnsetRxCallback(uint32_t kind)
{
    if (kind != J2534BASE_CALLBACK_DATA && kind != J2534BASE_CALLBACK_EVENT) {
        std::fputs("UnsetRxCallback J2534_ERR_FAILED 377 \n", stdout);
        return J2534_ERR_FAILED;
    }
    if (!ClearCallbackEntry(m_DeviceChannel, kind)) {
        std::fputs("UnsetRxCallback J2534_ERR_FAILED 385 \n", stdout);
        return J2534_ERR_FAILED;
    }
    Dispatcher &d = TheDispatcher();
    // Checked again under the state lock: a registration that came in
    // meanwhile keeps the dispatcher.
    std::lock_guard<std::mutex> sl(d.stateLock);
    if (TableEmpty(d))
        StopLocked(d);
    return J2534_STATUS_NOERROR;
}

plat::TimedMutex &CJ2534Base::CallbackLock() { return TheDispatcher().tableLock; }

bool CJ2534Base::IsRxDispatcherRunning()
{
    Dispatcher &d = TheDispatcher();
    std::lock_guard<std::mutex> rl(d.runLock);
    return d.running;
}

bool CJ2534Base::SetCallbackEntry(int deviceChannel, J2534RxCallback callback, uint32_t kind)
{
    if (!ValidIndex(deviceChannel))
        return false;
    Dispatcher &d = TheDispatcher();
    plat::TimedLock lock(d.tableLock, kCallbackLockMs);
    if (!lock.Locked())
        return false;
    RxCallbacks &e = d.table[deviceChannel];
    (kind == J2534BASE_CALLBACK_DATA ? e.data : e.event) = callback;
    return true;
}

bool CJ2534Base::ClearCallbackEntry(int deviceChannel, uint32_t kind)
{
    return SetCallbackEntry(deviceChannel, nullptr, kind);
}

bool CJ2534Base::IsCallbackTableEmpty() { return TableEmpty(TheDispatcher()); }

bool CJ2534Base::StartRxDispatcher()
{
    Dispatcher &d = TheDispatcher();
    std::lock_guard<std::mutex> sl(d.stateLock);
    return StartLocked(d, &CJ2534Base::RxDispatchThread);
}

bool CJ2534Base::StopRxDispatcher()
{
    Dispatcher &d = TheDispatcher();
    std::lock_guard<std::mutex> sl(d.stateLock);
    return StopLocked(d);
}

void CJ2534Base::RxDispatchThread()
{
    Dispatcher &d = TheDispatcher();
    // One frame for the life of the thread: taking one allocates nothing.
    qvFrame frame;
    for (;;) {
        {
            std::lock_guard<std::mutex> rl(d.runLock);
            if (d.stop) {
                d.running = false;
                d.delivering = false;
                d.runCond.notify_all();
                return;
            }
        }
        // Most frames the receive thread hands on itself; the dispatcher
        // takes those that were queued: behind a callback that held the
        // lock, or before it ran at all.
        qvHalcyra *session = theDeviceStore.m_pSession;
        if (!session || !session->WaitFrameQueued(kQueueWaitMs)) {
            // A timed-out wait has waited already; a closed session answers at
            // once, so rest rather than spin.
            if (!session || !session->SessionActive()) {
                std::unique_lock<std::mutex> rl(d.runLock);
                d.runCond.wait_for(rl, std::chrono::milliseconds(kIdleWaitMs), [&d] { return d.stop; });
            }
            continue;
        }
        // The lock is held only briefly by anyone else; wait for it rather
        // than lose the frames. Taken before the frames, so that the receive
        // thread cannot hand a later frame on meanwhile.
        bool locked = false;
        while (!(locked = d.tableLock.Lock(kDispatchLockMs))) {
            if (StopRequested(d))
                break;
        }
        if (!locked)
            continue;
        for (int i = 0; i < kDispatchBatch && session->RecvFrame(&frame, true); ++i)
            DeliverLocked(d, *session, frame, d.dispatchData, d.dispatchEvent);
        d.tableLock.Unlock();
    }
}
