// What a session shares with its receive thread. The thread holds a
// reference to it, so nothing it touches can be freed under it, even by a
// session object destroyed in a hurry.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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
    // Stores (or, for null, removes) the callback of [type, id, frame type];
    // false when the map lock could not be taken.
    bool SetCallback(unsigned char sourceType, unsigned char sourceId, unsigned char frameType,
                     void (*callback)(void));
    void ClearCallbacks();

    // Serialises frames on the stream; also guards closing the socket.
    std::mutex sendLock;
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
    void HandleFrame(const unsigned char *frame, unsigned int len);
    void NotifyOnRx(unsigned char sourceType, unsigned char sourceId, unsigned char frameType);
    // A device event announced the end of a transmit schedule. The session
    // keeps no schedule list yet.
    void ScheduleEnded(uint32_t scheduleId);

    plat::Thread m_rxThread;
    // The owner gave up waiting for the receive thread; the thread closes
    // the socket itself when it ends.
    bool m_orphaned;

    mutable std::mutex m_errLock;
    std::string m_rxError;
    std::atomic<bool> m_hasRxError;

    std::map<uint32_t, void (*)(void)> m_callbacks;
    std::atomic<unsigned int> m_callbackCount;
};
