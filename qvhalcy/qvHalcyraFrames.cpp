// qvHalcyra: sending frames, taking frames out of the receive queue, and
// receive notifications.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <typeinfo>

#include "AnswerCode.h"
#include "SessionCore.h"
#include "qvhalcy/qvhalcyra.h"

namespace {

const char kNotActive[] = "Session not active.";
const char kSessionLost[] = "TCP/IP session lost ";
// Sends wait in slices, so that a session ended by another thread stops a
// sender that would otherwise wait for the whole timeout (or for ever).
const uint32_t kSendSliceMs = 100;
// A frame partly sent waits for the rest as long as the peer takes some of
// it at least this often: so many session timeouts, and no less than the
// floor. A device holding its host back reads again as soon as its transmit
// FIFO has room, which takes a frame's time on the bus (or a flow-control
// timeout of its transport service).
const uint32_t kBegunFrameStallTimeouts = 4;
const uint32_t kBegunFrameStallFloorMs = 2000;
// How long an abandoned command's answer is watched for: twice its wait,
// within these bounds.
const uint32_t kShortestAbandonMs = 1000;
const uint32_t kLongestAbandonMs = 60000;

bool IsPlainFrame(const qvFrame *f) { return typeid(*f) == typeid(qvFrame); }

// The innermost command sequence of the thread. A plain pointer: nothing
// to destroy, so it is safe to read even while the process exits.
thread_local qvCommandSequence *t_sequence = nullptr;

} // namespace

qvCommandSequence::qvCommandSequence() : m_outer(t_sequence), m_silent(m_outer && m_outer->m_silent)
{
    t_sequence = this;
}

qvCommandSequence::~qvCommandSequence() { t_sequence = m_outer; }

qvCommandSequence *qvCommandSequence::Current() { return t_sequence; }

bool qvCommandSequence::CurrentDeviceSilent() { return t_sequence && t_sequence->m_silent; }

void qvCommandSequence::MarkSilent()
{
    for (qvCommandSequence *s = this; s; s = s->m_outer)
        s->m_silent = true;
}

bool qvHalcyra::SendFrame(qvFrame *frame)
{
    Core &c = *m_core;
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<plat::FairMutex> sl(c.sendLock);
    if (!c.active || c.socket == plat::kInvalidSocket) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    frame->SetSrc(c.sourceType);
    frame->SetSrcChannel(c.clientId);
    unsigned char type = 0;
    frame->GetFrameType(&type);
    // Counted before the first byte leaves: the answer can arrive before
    // send() even returns.
    qvh::CommandKey key;
    bool command = type == QV_FRAME_CMD && qvh::CommandKeyOf(frame->Data(), frame->Size(), false, &key);
    if (command)
        c.queue.CommandSending(key);

    const unsigned char *p = frame->Data();
    const unsigned int total = frame->Size();
    const unsigned int timeout = c.timeout;
    qvCommandSequence *sequence = qvCommandSequence::Current();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    const auto stallLimit = std::chrono::milliseconds(std::max(kBegunFrameStallTimeouts * timeout, kBegunFrameStallFloorMs));
    auto lastProgress = std::chrono::steady_clock::now();
    unsigned int sent = 0;
    int failure = 0;
    while (sent < total) {
        int err = 0;
        long n = plat::Send(c.socket, p + sent, total - sent, &err);
        if (n > 0) {
            sent += static_cast<unsigned int>(n);
            lastProgress = std::chrono::steady_clock::now();
            continue;
        }
        if (n == 0)
            err = plat::SOCK_ECONNRESET;
        if (err == plat::SOCK_EWOULDBLOCK) {
            bool ready = false;
            for (;;) {
                if (!c.active) {
                    err = plat::SOCK_ESHUTDOWN;
                    break;
                }
                // Until the first byte goes, the session timeout bounds the
                // wait. A frame begun is finished, or the stream could not
                // be read as frames again: a device holding its host back
                // takes bytes as its buffers drain, and only one that takes
                // none for long is given up.
                int slice = static_cast<int>(kSendSliceMs);
                const bool begun = sent > 0;
                if (timeout) {
                    const auto until = begun ? lastProgress + stallLimit : deadline;
                    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    until - std::chrono::steady_clock::now()).count();
                    if (left < 0)
                        left = 0;
                    if (left < slice)
                        slice = static_cast<int>(left);
                }
                // A silent device is not waited for again.
                const bool pollOnly = !begun && sequence && sequence->DeviceSilent();
                if (pollOnly)
                    slice = 0;
                int w = plat::WaitWritable(c.socket, slice, &err);
                if (w == plat::kWaitReady) {
                    ready = true;
                    break;
                }
                if (w == plat::kWaitFailed)
                    break;
                if ((timeout && slice == 0) || pollOnly)
                    break;  // the time is up and a last poll found no room
            }
            if (ready)
                continue;
            if (err == plat::SOCK_EWOULDBLOCK || err == 0) {
                failure = plat::SOCK_ETIMEDOUT;
                break;
            }
        }
        failure = err ? err : plat::SOCK_ECONNRESET;
        break;
    }
    if (!failure) {
        SetLastOpStatus(QV_OK);
        return true;
    }
    if (sent == 0 && (failure == plat::SOCK_ETIMEDOUT || failure == plat::SOCK_ENOBUFS)) {
        // Nothing went out: the stream is intact and the session goes on.
        if (command)
            c.queue.CommandNotSent(key);
        if (failure == plat::SOCK_ENOBUFS) {
            SetLastOpStatus(QV_ERR_BUFFER_FULL);
        } else {
            if (sequence)
                sequence->MarkSilent();
            SetLastOpStatus(QV_ERR_TIMED_OUT, GetRxThreadStatus());
        }
        return false;
    }
    // Part of the frame is on the stream, or the connection failed: the
    // rest of the stream could never be read as frames again.
    c.EndConnection();
    SetLastOpStatus(static_cast<unsigned int>(failure), kSessionLost);
    return false;
}

bool qvHalcyra::SendFrame(qvFrame *frame, const qvHalcyraNode &node)
{
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char type = 0, id = 0;
    node.GetNodeType(&type);
    node.GetNodeId(&id);
    frame->SetDest(type);
    frame->SetDestChannel(id);
    if (type == SD_CARD && id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return SendFrame(frame);
}

bool qvHalcyra::SendFrame(qvUSDTFrame *frame, const qvChannel &channel)
{
    unsigned char id = 0;
    channel.GetNodeId(&id);
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    frame->SetDest(SD_USDT);
    frame->SetDestChannel(id);
    return SendFrame(static_cast<qvFrame *>(frame));
}

std::string qvHalcyra::GetRxThreadStatus() const { return m_core->TakeRxError(); }

bool qvHalcyra::GetNextFrame(qvFrame *target, bool noWait, unsigned char sourceType, unsigned char sourceId,
                             const unsigned char *bytes, unsigned int count, unsigned char flags)
{
    return GetNextFrame(target, noWait, sourceType, sourceId, bytes, count, flags, m_core->timeout);
}

bool qvHalcyra::GetNextFrame(qvFrame *target, bool noWait, unsigned char sourceType, unsigned char sourceId,
                             const unsigned char *bytes, unsigned int count, unsigned char flags,
                             unsigned int waitMs, bool wakeable, const std::atomic<unsigned char> *cancel)
{
    Core &c = *m_core;
    if (!target || (count && !bytes)) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (!c.active && c.queue.Size() == 0) {
        SetLastOpStatus(QV_ERR_RECEIVE_FAILED, std::string("Session not active. ") + GetRxThreadStatus());
        return false;
    }
    if (c.HasRxError()) {
        std::string text = GetRxThreadStatus();
        if (!text.empty()) {
            SetLastOpStatus(QV_ERR_RECEIVE_FAILED, text);
            return false;
        }
    }
    if (noWait && c.queue.Size() == 0) {
        SetLastOpStatus(QV_ERR_TIMED_OUT, GetRxThreadStatus());
        return false;
    }
    qvh::FrameMatch m;
    target->GetFrameType(&m.type);
    m.sourceType = sourceType;
    m.sourceId = sourceId;
    m.flags = flags;
    m.bytes = bytes;
    m.count = count;

    // A response in a sequence whose device fell silent is looked for once.
    qvCommandSequence *sequence = nullptr;
    if (m.type == QV_FRAME_RESP && !(flags & qvh::MATCH_ANY_TYPE) && !noWait)
        sequence = qvCommandSequence::Current();
    const bool silent = sequence && sequence->DeviceSilent();
    qvh::RxQueue::Wait w;
    w.wait = !noWait;
    w.ms = silent ? 0 : waitMs;
    w.wakeable = wakeable;
    w.cancel = cancel;
    // A command whose answer did not come in time may still be answered:
    // that answer is dropped if it comes soon, so that it cannot pass for
    // the answer to a later command.
    w.abandonMs = waitMs < kLongestAbandonMs / 2 ? 2 * waitMs : kLongestAbandonMs;
    if (w.abandonMs < kShortestAbandonMs)
        w.abandonMs = kShortestAbandonMs;
    if (!noWait && c.OnReceiveThread()) {
        w.pump = &Core::Pump;
        w.pumpContext = &c;
    }
    // The frame goes straight into the target, so taking one allocates nothing.
    unsigned int old = target->Length(), n = 0;
    switch (c.queue.Take(m, w, target->Buffer(), QV_FRAME_BUFFER_SIZE, &n)) {
    case qvh::RxQueue::Taken:
        // Like qvFrame::operator=: the bytes and the length, never the status.
        if (old > n)
            std::memset(target->Buffer() + n, 0, old - n);
        target->m_len = n;
        SetLastOpStatus(QV_OK);
        return true;
    case qvh::RxQueue::Ended:
        SetLastOpStatus(QV_ERR_RECEIVE_FAILED, std::string("Session not active. ") + GetRxThreadStatus());
        return false;
    case qvh::RxQueue::TimedOut:
        break;
    }
    if (sequence && waitMs)
        sequence->MarkSilent();
    SetLastOpStatus(QV_ERR_TIMED_OUT, GetRxThreadStatus());
    return false;
}

bool qvHalcyra::RecvFrame(qvFrame *frame, const qvHalcyraNode &node, unsigned char commandId, bool noWait)
{
    unsigned char type = 0, id = 0;
    node.GetNodeType(&type);
    node.GetNodeId(&id);
    if (type == SD_CARD && id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char flags = 0;
    if (commandId == 0 && IsPlainFrame(frame))
        flags |= qvh::MATCH_ANY_TYPE;
    return GetNextFrame(frame, noWait, type, id, &commandId, commandId ? 1 : 0, flags);
}

bool qvHalcyra::RecvFrame(qvFrame *frame, const qvHalcyraNode &node, unsigned char *bytes, unsigned char count,
                          bool noWait)
{
    unsigned char type = 0, id = 0;
    node.GetNodeType(&type);
    node.GetNodeId(&id);
    if (type == SD_CARD && id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return GetNextFrame(frame, noWait, type, id, bytes, count, 0);
}

bool qvHalcyra::RecvFrame(qvFrame *frame, bool noWait)
{
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char flags = qvh::MATCH_ANY_SOURCE_TYPE | qvh::MATCH_ANY_SOURCE_ID;
    if (IsPlainFrame(frame))
        flags |= qvh::MATCH_ANY_TYPE;
    return GetNextFrame(frame, noWait, 0, 0, nullptr, 0, flags);
}

bool qvHalcyra::RecvFrame(qvUSDTFrame *frame, const qvChannel &channel)
{
    unsigned char id = 0;
    channel.GetNodeId(&id);
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return GetNextFrame(frame, false, SD_USDT, id, nullptr, 0, 0);
}

bool qvHalcyra::WaitFrame(qvFrame *frame, unsigned int waitMs)
{
    if (!frame) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char flags = qvh::MATCH_ANY_SOURCE_TYPE | qvh::MATCH_ANY_SOURCE_ID;
    if (IsPlainFrame(frame))
        flags |= qvh::MATCH_ANY_TYPE;
    return GetNextFrame(frame, false, 0, 0, nullptr, 0, flags, waitMs, true);
}

void qvHalcyra::WakeFrameWaiter() { m_core->queue.Wake(); }

bool qvHalcyra::WaitFrameQueued(unsigned int waitMs) { return m_core->queue.WaitData(waitMs, true); }

void qvHalcyra::SetFrameSink(bool (*sink)(const qvFrame &frame), bool (*drained)())
{
    m_core->SetSink(sink, drained);
}

void qvHalcyra::SetQueueLimit(unsigned int frames) { m_core->queue.SetDataLimit(frames); }

bool qvHalcyra::TakeFramesDropped(unsigned char sourceId) { return m_core->queue.TakeLoss(sourceId); }

unsigned long long qvHalcyra::FramesDropped() const { return m_core->queue.DataDropped(); }

bool qvHalcyra::FlushQueue() { return FlushQueue(false); }

bool qvHalcyra::FlushQueue(bool keepResponses)
{
    m_core->queue.Flush(keepResponses);
    SetLastOpStatus(QV_OK);
    return true;
}

unsigned int qvHalcyra::QueueSize() const { return m_core->queue.Size(); }

bool qvHalcyra::SetTimeout(unsigned int ms)
{
    m_core->timeout = ms;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::SetOnRx(void (*callback)(void), unsigned char frameType)
{
    return SetOnRx(0, 0, callback, frameType);
}

bool qvHalcyra::SetOnRx(void (*callback)(void), unsigned char frameType, const qvHalcyraNode &node)
{
    unsigned char type = 0, id = 0;
    node.GetNodeType(&type);
    node.GetNodeId(&id);
    return SetOnRx(type, id, callback, frameType);
}

bool qvHalcyra::SetOnRx(unsigned char sourceType, unsigned char sourceId, void (*callback)(void),
                        unsigned char frameType)
{
    if (!m_core->SetCallback(sourceType, sourceId, frameType, callback)) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE, "Cannot register the callback; mutex lock failed. ");
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::ServerCommand(unsigned char cmd, unsigned char context, const unsigned char *data, unsigned int n,
                              unsigned int matchCount, unsigned char matchFlags, unsigned int waitMs,
                              qvRespFrame *resp, const char *failureText, bool withRxText)
{
    return NodeCommand(SD_SERVER, cmd, context, data, n, matchCount, matchFlags, waitMs, resp, failureText,
                       withRxText);
}

bool qvHalcyra::NodeCommand(unsigned char nodeType, unsigned char cmd, unsigned char context,
                            const unsigned char *data, unsigned int n, unsigned int matchCount,
                            unsigned char matchFlags, unsigned int waitMs, qvRespFrame *resp,
                            const char *failureText, bool withRxText)
{
    return AddressedCommand(nodeType, 0, cmd, context, data, n, matchCount, matchFlags, waitMs, resp, failureText,
                            withRxText);
}

bool qvHalcyra::AddressedCommand(unsigned char nodeType, unsigned char nodeId, unsigned char cmd,
                                 unsigned char context, const unsigned char *data, unsigned int n,
                                 unsigned int matchCount, unsigned char matchFlags, unsigned int waitMs,
                                 qvRespFrame *resp, const char *failureText, bool withRxText)
{
    qvCmdFrame f;
    f.SetDest(nodeType);
    f.SetDestChannel(nodeId);
    f.SetCmdID(cmd);
    f.SetContext(context);
    if (!f.SetCmdData(data, n)) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, failureText);
        return false;
    }
    if (!SendFrame(&f))
        return false;
    unsigned char key[2] = {cmd, context};
    if (!GetNextFrame(resp, false, nodeType, nodeId, key, matchCount > 2 ? 2 : matchCount, matchFlags, waitMs))
        return false;
    unsigned int code = qvh::AnswerCode(*resp);
    if (code != QV_OK) {
        std::string detail(failureText);
        if (withRxText)
            detail += GetRxThreadStatus();
        SetLastOpStatus(code, detail);
        return false;
    }
    return true;
}
