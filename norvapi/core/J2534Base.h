// CJ2534Base: the base of every channel class. Holds what every channel has,
// the virtual operations the exports call, the channel's two message buffers,
// and the process-wide receive dispatcher that calls each channel's callbacks.
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>

#include "CircBuffer.h"
#include "FilterMsg.h"
#include "j2534.h"
#include "platform/sync.h"
#include "qvhalcy.h"

class CPeriodicMsg;

// Callback kinds of the receive dispatcher.
enum : uint32_t {
    J2534BASE_CALLBACK_DATA = 1,   // data frames (type 3)
    J2534BASE_CALLBACK_EVENT = 2   // event frames (type 4)
};

// A receive callback: called with the received frame while the caller holds
// the callback lock, on the session's receive thread (which hands on what
// arrives while nothing is queued before it) or on the dispatcher thread
// (which hands on what was queued), never on both at once. The frame is a
// qvDataFrame for J2534BASE_CALLBACK_DATA and a qvEventFrame for
// J2534BASE_CALLBACK_EVENT, so a callback may static_cast it to that kind. A
// callback may send commands and wait for their answers, but must not
// register or unregister callbacks itself.
typedef void (*J2534RxCallback)(qvFrame &frame);

const uint32_t J2534_MAX_DEVICE_CHANNELS = 15;  // device channel indexes 0..14
const uint32_t J2534_MSG_RECORD_SIZE = sizeof(PASSTHRU_MSG);

class CJ2534Base {
public:
    CJ2534Base(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
               uint32_t msgRecordSize);
    virtual ~CJ2534Base();
    CJ2534Base(const CJ2534Base &) = delete;
    CJ2534Base &operator=(const CJ2534Base &) = delete;

    // The operations the exports reach, in this order; J2534 status results.
    virtual int32_t vDisconnect();
    virtual int32_t vReadMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
    virtual int32_t vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout);
    virtual int32_t vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval);
    virtual int32_t vStopPeriodicMsg(uint32_t MsgID);
    virtual int32_t vStartMsgFilter(uint32_t FilterType, PASSTHRU_MSG *pMask, PASSTHRU_MSG *pPattern,
                                    PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID);
    virtual int32_t vStopMsgFilter(uint32_t FilterID);
    virtual int32_t vIoctl(uint32_t IoctlID, void *pInput, void *pOutput);

    // Wakes a vReadMsgs waiting for messages, if any.
    virtual void WakeReader();
    // Called where a received message was queued for the reader: on the
    // receive thread the wake waits until it has handed on all it read
    // (one wake for many messages) and true is returned; false elsewhere,
    // where the caller wakes the reader itself.
    static bool DeferReaderWake(int deviceChannel);

    // Registers this channel's callback of the kind for m_DeviceChannel and
    // makes sure the dispatcher runs: 0 or J2534_ERR_FAILED.
    int32_t SetRxCallback(J2534RxCallback callback, uint32_t kind);
    int32_t UnsetRxCallback(uint32_t kind);

    // Longest waits for the callback lock: registering or unregistering, and
    // the dispatcher before each callback.
    static const uint32_t kCallbackLockMs = 2000;
    static const uint32_t kDispatchLockMs = 500;
    // The lock the dispatcher holds while a callback runs. A channel takes it
    // (for at most kCallbackLockMs) around changes that its callbacks must
    // never see half done, such as deleting its filter table; once it has
    // the lock no callback of any channel runs until it lets go.
    static plat::TimedMutex &CallbackLock();
    // True while a receive dispatcher thread runs its loop.
    static bool IsRxDispatcherRunning();

    // ---- members every channel has (the channel classes set and use most)
    uint32_t m_AssignedChannel;   // device channel the store bound the object to
    uint32_t m_ProtocolID;        // ProtocolID of the connect
    int m_DeviceChannel;          // device channel the object drives and receives on
    uint8_t m_Loopback;           // LOOPBACK 0 or 1
    uint8_t m_EventReporting;     // 0 or 1
    uint32_t CANHeaderSupport;    // 1 when both identifier widths are accepted
    uint32_t CANHeaderBits;       // identifier width of the channel
    CCircBuffer *m_pCCircBuffer;  // receive buffer; null when it could not be made
    CCircBuffer *TxCircBuffer;    // transmit buffer; null when it could not be made
    CFilterMsg *m_pCFilterMsg;    // made by the class on its first filter
    uint32_t m_DataRate;          // DATA_RATE in bit/s
    CPeriodicMsg *m_pCPeriodicMsg;  // made by the class on its first periodic message
    std::atomic<uint8_t> m_WriterStopped;  // 1 while no writer thread runs, or it is to stop
    plat::Event *m_TxDoneEvent;   // made by the class; deleted by the base
    std::thread *m_WriterThread;  // the class's writer thread, or null
    uint32_t m_LastEventTime;     // microseconds
    qvFilter m_DeviceFilters[20];
    qvFilter m_DefaultDeviceFilter;
    qvFilterblock m_FilterBlock;

protected:
    static bool SetCallbackEntry(int deviceChannel, J2534RxCallback callback, uint32_t kind);
    static bool ClearCallbackEntry(int deviceChannel, uint32_t kind);
    // False also when the table could not be read within kCallbackLockMs.
    static bool IsCallbackTableEmpty();
    static bool StartRxDispatcher();
    // Asks the dispatcher to stop and waits up to 2000 ms for it to leave its
    // loop; false when it is still busy (it stops after its callback returns).
    static bool StopRxDispatcher();
    static void RxDispatchThread();
};
