// qvHalcyra: one client session with the device server over TCP.
//
// BeginSession connects, registers and reads the device configuration; a
// receive thread then queues every frame the device sends. Any number of
// threads may send and receive on one session; commands and responses are
// paired by matching the response's source node and first body bytes.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvfile.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvnode.h"
#include "qvhalcy/qvresponder.h"
#include "qvhalcy/qvschedule.h"
#include "qvhalcy/qvstatus.h"

// Commands of the server node (SD_SERVER, 0).
enum : unsigned char {
    CMD_GET_CONFIG = 0x03,
    CMD_GET_TIME = 0x06,
    CMD_BCAST_ON = 0x09,
    CMD_BCAST_OFF = 0x0A,
    CMD_SET_TIME = 0x0B,
    CMD_SERVER_REGISTER = 0x50,
    CMD_SERVER_SET_SORT = 0x51,
    CMD_SERVER_SET_OPT = 0x52
};

// Sizes of the registration data and the configuration block.
const unsigned int QV_REGISTER_USER_SIZE = 16;
const unsigned int QV_REGISTER_PASSWORD_SIZE = 32;
const unsigned int QV_CONFIG_BLOCK_SIZE = 7168;
const unsigned int QV_CONFIG_HEAD_SIZE = 64;
const unsigned int QV_CHANNEL_RECORD_SIZE = 80;

class QVHALCY_API qvHalcyra : public qvHalcyraLibObject {
public:
    qvHalcyra();
    ~qvHalcyra();
    qvHalcyra(const qvHalcyra &) = delete;
    qvHalcyra &operator=(const qvHalcyra &) = delete;

    // ---- connection, registration, configuration
    bool BeginSession(const std::string &host, const std::string &user, const std::string &password,
                      unsigned char sourceType, unsigned short port);
    bool BeginSession(const char *host, const char *user, const char *password, unsigned char sourceType,
                      unsigned short port);
    bool EndSession(bool flushQueue);
    bool SessionActive() const;

    bool GetFirstChannel(qvChannel *channel);
    bool GetNextChannel(qvChannel *channel);

    bool GetId(unsigned char *id) const;
    bool GetName(char *buf, unsigned int size) const;
    bool GetName(std::string *s) const;
    bool GetSerial(char *buf, unsigned int size) const;
    bool GetSerial(std::string *s) const;
    bool GetVersion(char *buf, unsigned int size) const;
    bool GetVersion(std::string *s) const;

    // ---- frames
    bool SendFrame(qvFrame *frame, const qvHalcyraNode &node);
    bool SendFrame(qvUSDTFrame *frame, const qvChannel &channel);

    // A frame of the target's type from the node whose body byte 0 is
    // commandId; commandId 0 takes any frame of the target's type from the
    // node, or any type but responses when the target is a plain qvFrame.
    bool RecvFrame(qvFrame *frame, const qvHalcyraNode &node, unsigned char commandId, bool noWait);
    // A frame of the target's type from the node whose first count body
    // bytes equal bytes.
    bool RecvFrame(qvFrame *frame, const qvHalcyraNode &node, unsigned char *bytes, unsigned char count,
                   bool noWait);
    // A frame from any source: any type but responses for a plain qvFrame,
    // else the target's type.
    bool RecvFrame(qvFrame *frame, bool noWait);
    // A data frame from the channel's USDT node, waiting up to the timeout.
    bool RecvFrame(qvUSDTFrame *frame, const qvChannel &channel);

    // A frame from any source as RecvFrame(frame, false) takes it, waiting
    // at most waitMs milliseconds instead of the session timeout.
    bool WaitFrame(qvFrame *frame, unsigned int waitMs);
    // Ends the WaitFrame in progress at once (as a timeout), or else the
    // next one: a thread that waits for frames in a loop sees its stop
    // request without polling.
    void WakeFrameWaiter();

    // Waits at most waitMs for a frame that is not a response to be queued,
    // taking none; ends like WaitFrame on WakeFrameWaiter.
    bool WaitFrameQueued(unsigned int waitMs);

    // The receive thread hands each frame that is not a response to sink as
    // it arrives, while no such frame is queued before it and no SetOnRx
    // callback is registered; a frame the sink takes (true) is not queued.
    // The sink runs on the receive thread: when it waits for an answer to a
    // command, that thread reads on meanwhile and queues what comes. Null
    // ends it. drained, when given, runs on the receive thread each time it
    // has handled all it read, before it waits for more; true from it asks
    // for another call soon, whether or not more comes.
    void SetFrameSink(bool (*sink)(const qvFrame &frame), bool (*drained)() = nullptr);
    // The most frames that are not responses the queue holds (0: no limit,
    // the default). Beyond it the oldest such frame is dropped; responses
    // never are.
    void SetQueueLimit(unsigned int frames);
    // True once after frames from a node with this id were dropped for the limit.
    bool TakeFramesDropped(unsigned char sourceId);
    // Frames dropped for the limit since the session object was made.
    unsigned long long FramesDropped() const;

    bool FlushQueue();
    // keepResponses: drops only the frames that are not responses, so that
    // threads waiting for answers to their commands still get them.
    bool FlushQueue(bool keepResponses);
    unsigned int QueueSize() const;
    bool SetTimeout(unsigned int ms);

    // Starts callback on a thread of its own for every frame of frameType
    // (from the node, or from any source); null removes the registration.
    bool SetOnRx(void (*callback)(void), unsigned char frameType);
    bool SetOnRx(void (*callback)(void), unsigned char frameType, const qvHalcyraNode &node);

    // ---- session services: device clock (10 microsecond ticks), options
    bool GetTime(unsigned long long *ticks);
    bool GetTime(unsigned int *high, unsigned int *low);
    bool GetTime(long long *seconds);
    bool GetTimestamp(unsigned int *low);
    bool SetTime(unsigned long long ticks);
    bool SetTime(unsigned int high, unsigned int low);
    bool SetTime(long long seconds);
    bool SetTimestamp(unsigned int low);
    // A read of the device clock as a mark in the stream. The device answers
    // in the order of the stream and takes a channel's frames only as its
    // transmit FIFO has room, so the answer also says that every frame sent
    // before the mark is in a FIFO or on the bus. SendSync sends one and
    // gives its context; WaitSync waits at most waitMs for the answer to it
    // (0: only looks whether it is there) and is true once it is there,
    // whatever its return code. cancel, when given, ends the wait early (as
    // a timeout) once it reads non-zero.
    bool SendSync(unsigned char *context);
    bool WaitSync(unsigned char context, unsigned int waitMs, const std::atomic<unsigned char> *cancel = nullptr);
    // Bit 0 goes to the server; bit 1 switches TCP_NODELAY on the socket.
    bool SetCommOpt(unsigned char options);
    bool SetSortMode(unsigned char mode);
    bool EnableBroadcastRx(bool on);

    // ---- transmit schedules of the device's scheduler. The session keeps a
    // copy of every schedule it started until the device reports it
    // finished (its callback, when not null, then runs on a thread of its
    // own), it is stopped, or all are killed.
    bool StartSchedule(qvSchedule *schedule, void (*callback)(void));
    bool StopSchedule(qvSchedule *schedule);
    bool KillSchedules();
    // Replaces the data frame of one entry of a running schedule; entry, b
    // and w go to the scheduler as given.
    bool ModifyScheduleEntry(qvSchedule *schedule, unsigned char entry, const qvDataFrame &frame,
                             unsigned char b, unsigned short w);
    bool ScheduleActive(qvSchedule *schedule) const;

    // ---- message responders of the device's responder service
    bool AddResponder(qvResponder *responder);
    bool DeleteResponder(qvResponder *responder);
    // Every responder of the channel's service (null: of every channel).
    bool KillResponders(qvChannel *channel);
    bool ResponderPresent(qvResponder *responder, bool *present);
    bool SetResponderActive(qvResponder *responder, bool on);

    // ---- program files of the device's program loader. AddFile flags: bit
    // 0 loads a program the device reports as loaded already; bit 1 sends
    // the options with option 1 = 12.
    bool AddFile(qvFile *file, int flags);
    bool DeleteFileA(qvFile *file);
    bool StartProgram(qvFile *file, const std::string &args);
    bool StartProgram(qvFile *file, const char *args);
    bool StopProgram(qvFile *file);

private:
    class Core;

    bool SendFrame(qvFrame *frame);
    bool GetNextFrame(qvFrame *target, bool noWait, unsigned char sourceType, unsigned char sourceId,
                      const unsigned char *bytes, unsigned int count, unsigned char flags);
    bool GetNextFrame(qvFrame *target, bool noWait, unsigned char sourceType, unsigned char sourceId,
                      const unsigned char *bytes, unsigned int count, unsigned char flags,
                      unsigned int waitMs, bool wakeable = false,
                      const std::atomic<unsigned char> *cancel = nullptr);
    bool SetOnRx(unsigned char sourceType, unsigned char sourceId, void (*callback)(void),
                 unsigned char frameType);
    void SessionCleanup();
    std::string GetRxThreadStatus() const;

    bool Connect(const char *host, unsigned short port);
    // Sends a command to the server node and takes its response, matched on
    // the first matchCount bytes of [command id, context]. A non-zero return
    // code fails with failureText as the detail (followed by the pending
    // receive-error text when withRxText).
    bool ServerCommand(unsigned char cmd, unsigned char context, const unsigned char *data, unsigned int n,
                       unsigned int matchCount, unsigned char matchFlags, unsigned int waitMs,
                       qvRespFrame *resp, const char *failureText, bool withRxText);
    // The same for a node of another type with id 0.
    bool NodeCommand(unsigned char nodeType, unsigned char cmd, unsigned char context, const unsigned char *data,
                     unsigned int n, unsigned int matchCount, unsigned char matchFlags, unsigned int waitMs,
                     qvRespFrame *resp, const char *failureText, bool withRxText);
    // The same for any node address.
    bool AddressedCommand(unsigned char nodeType, unsigned char nodeId, unsigned char cmd, unsigned char context,
                          const unsigned char *data, unsigned int n, unsigned int matchCount,
                          unsigned char matchFlags, unsigned int waitMs, qvRespFrame *resp,
                          const char *failureText, bool withRxText);
    // A command of the session's own to the responder service or the
    // program loader, with the given context.
    bool ServiceCommand(unsigned char nodeType, unsigned char nodeId, unsigned char cmd, unsigned char context,
                        const unsigned char *data, unsigned int n, qvRespFrame *resp, const char *failureText);
    bool UploadFile(qvFile *file, unsigned char context, unsigned char handle, const std::string &fullName,
                    unsigned long long size);
    // A command of the session's own to the scheduler node.
    bool SchedulerCommand(unsigned char cmd, const unsigned char *data, unsigned int n, qvRespFrame *resp,
                          const char *failureText);
    static unsigned int ScheduleId(const qvSchedule &s) { return s.GetId(); }
    static void (*ScheduleCallback(const qvSchedule &s))(void) { return s.GetCallback(); }
    void DecodeConfig(const std::vector<unsigned char> &block, unsigned int received);
    bool ChannelAtCursor(qvChannel *channel, bool first);
    bool CopyDeviceText(const std::string &field, char *buf, unsigned int size) const;
    bool CopyDeviceText(const std::string &field, std::string *s) const;
    static unsigned char NextContext();

    // Context counter of the session's own commands, shared by every
    // session of the process.
    static std::atomic<unsigned char> m_UID;

    // What the receive thread shares with the session: socket, queue,
    // locks, callbacks. The thread holds it too, so it outlives the thread.
    std::shared_ptr<Core> m_core;

    // Owner-side state: touched only by the thread that begins and ends
    // the session.
    std::string m_name;
    std::string m_version;
    std::string m_serial;
    unsigned char m_channelCount;
    std::vector<qvChannelInfo> m_channels;
    int m_cursor;
    std::vector<unsigned char> m_config;
};

// While an object of this class lives, the commands its thread sends form one
// sequence, such as the set-up or the clean-up of a channel: once one of them
// has gone unanswered for its whole wait, the device is taken to have fallen
// silent, and the later commands of the sequence go out without waiting for
// their answers or for room on the connection (their late answers are
// dropped). Sequences nest; a command unanswered in an inner one counts for
// the outer ones too. Lives on the stack of its thread.
class QVHALCY_API qvCommandSequence {
public:
    qvCommandSequence();
    ~qvCommandSequence();
    qvCommandSequence(const qvCommandSequence &) = delete;
    qvCommandSequence &operator=(const qvCommandSequence &) = delete;

    // A command of the sequence went unanswered.
    bool DeviceSilent() const { return m_silent; }
    // The same for the thread's innermost sequence; false outside any.
    static bool CurrentDeviceSilent();

private:
    friend class qvHalcyra;
    static qvCommandSequence *Current();
    void MarkSilent();

    qvCommandSequence *m_outer;
    bool m_silent;
};

// The library version, "5.0": at most size bytes, always terminated.
QVHALCY_API void qvLibGetVersion(char *buffer, unsigned int size);
QVHALCY_API void qvLibGetVersion(std::string *version);
