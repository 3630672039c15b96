// CChannelSkeleton: the structure every channel class of the library shares,
// written once. The set-up steps of the constructor, the buffered write with
// its writer thread, the read, the two-level filters (host table, PASS
// filters also loaded as device filters), periodic messages, the
// GET_CONFIG/SET_CONFIG loop, the vendor I/O controls, CLEAR_* and the
// idempotent Cleanup.
//
// A channel class gives a ChannelTraits table (its log names, callbacks,
// timing defaults and accepted rates, the bytes its set-up sends) and
// overrides the hooks where its bus differs: the frame a message becomes,
// what a received frame adds to its message, device events it acts on,
// further configuration parameters and I/O controls. The classic CAN values
// are the defaults of the hooks.
//
// Threads: the exports call the virtual operations on application threads;
// the receive callbacks run on the session's receive thread or the
// dispatcher thread under the callback lock; one writer thread per channel moves queued messages to the device.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "CanBitTiming.h"
#include "J2534APIApp.h"
#include "J2534Base.h"
#include "platform/sync.h"

// The RxStatus a device event letter queues (0: the letter queues nothing).
struct ChannelEventStatus {
    uint8_t eventId;
    uint32_t rxStatus;
};

// The error status bits of a CAN data frame that mark a CAN FD frame and
// its bit-rate switch.
inline constexpr uint8_t kCanFdFormatStatus = 0x10, kCanFdBrsStatus = 0x20;

// The event letters of the CAN family.
inline constexpr ChannelEventStatus kCanEventLetters[] = {
    {'A', 0x04000000}, {'B', 0x04000000}, {'J', 0x04000000}, {'D', 0x01000000}, {'G', 0x20000000},
    {'P', 0x20000000}, {'H', 0x40000000}, {'I', 0x02000000}, {'K', 0x08000000}, {'Q', 0x08000000},
    {'L', 0x10000000},
};
inline constexpr size_t kCanEventLetterCount = sizeof(kCanEventLetters) / sizeof(kCanEventLetters[0]);

struct ChannelTraits {
    // ---- log names: the source file and the class's own members
    const char *source;          // "Can"
    const char *constructor;     // "CCAN()"
    const char *destructor;      // "~CCAN()"
    const char *rxData;          // "OnCANRx()"
    const char *rxEvent;         // "OnCANRxEvent()"

    // ---- the receive callbacks the set-up registers
    J2534RxCallback onData;
    J2534RxCallback onEvent;

    // ---- timing
    uint32_t defaultRate;        // m_DataRate after set-up
    float samplePoint;           // percent
    float jumpWidth;             // percent
    bool kind1SamplePointZero;   // rate-programmed channels start with sample point 0
    uint8_t kind1JumpWidthByte;  // payload of 0x11100024 at set-up
    uint8_t setupByte;           // payload of 0x11100017
    uint32_t minRate, maxRate;   // DATA_RATE outside: J2534_ERR_INVALID_IOCTL_VALUE
    const uint32_t *rates;       // DATA_RATE values accepted
    size_t rateCount;
    CCanBitTiming::Search search;

    // ---- behaviour switches
    uint32_t periodicKind;       // frame layout of the periodic messages
    bool logChannelAtSetUp;      // "Channel %d" after "Start"
    bool logWriteToChannel;      // the writer's "Write to channel %d"
    bool logWriteSuccess;        // "Returned 0x00" after a write that succeeded
    bool logUnknownGetConfig;    // "J2534_ERR_NOT_SUPPORTED" for an unknown GET_CONFIG parameter
    bool hasCanOption11;         // SET_CAN_OPTION_11 is served

    const ChannelEventStatus *events;
    size_t eventCount;

    // ---- switches of later families (the defaults are the classic CAN ones)
    // Event 'T' with the data byte 0 or 1 sets a fault-state byte, and frames
    // received while it is 1 carry RxStatus 0x20000.
    bool faultState = false;
    // A SET_CONFIG entry that fails logs "End" after its "Returned 0x%02X".
    bool setConfigEndAfterFailure = false;
    // An unknown SET_CONFIG parameter logs only its own line.
    bool setConfigUnknownAlone = false;

    // ---- families beyond CAN; the defaults are the CAN behaviour, so a
    // table that stops above keeps it. A class without an event callback
    // (onEvent null) registers none and never switches events off.
    bool canIdentifier = true;    // CAN identifiers: width checks on write, filter, periodic; the CAN timing parameters
    bool canIoctls = true;        // SET_BIT_TIMING_REGISTERS, SET_CAN_OPTION_02/06, SET_EVENT_REPORTING served
    bool deviceFilters = true;    // PASS filters also go to the device; false: host table only, no filter traffic
    uint8_t passFilterMode = 5;   // filter mode after a filter is loaded and when the last PASS filter goes
    uint8_t setUpFilterMode = 0;  // filter mode of the set-up; 0: passFilterMode
    bool logGetConfig = true;     // GetConfig's "Start" and "End"
    bool logSetConfig = true;     // SetConfig's lines
    bool logDataRate = false;     // DataRate's "Start" and "End" (its refusals are always logged)
    // Texts of the filter refusals answered J2534_ERR_INVALID_MSG: a
    // flow-control message, the sizes, no table, the table refused it
    // (null: "J2534_ERR_INVALID_MSG", "...(1)", "...(2)", "...(3)").
    const char *const *filterMsgLogs = nullptr;
    // Host-table classes: the filter mode once no PASS filter is left
    // (vStopMsgFilter, CLEAR_MSG_FILTERS); 0 leaves the mode as it is.
    uint8_t noPassFilterMode = 0;
    bool eventsOffAtCleanup = true;  // Cleanup switches event reporting off (with an event callback)
    // Cleanup's "Start", "End" and " Already done" lines.
    bool logCleanup = true;
    // Cleanup's lines for a data or event callback it could not remove;
    // null: the CAN family's texts, with two blanks before "failed".
    const char *unsetDataCallbackLog = nullptr;
    const char *unsetEventCallbackLog = nullptr;
};

// ---- pin switching
// A pin-switched channel is connected without a device channel: the connect
// export gives the selected one back and keeps the Baud in m_DataRate. Until
// SET_CONFIG J1962_PINS names the connector pins, the constructor's deferred
// set-up leaves the device alone and every bus operation answers
// J2534_ERR_PIN_INVALID. J1962_PINS (PassThruConnect) then picks the device
// channel of the pin pair, moves this object there (the store's
// DetachChannel/AttachChannel take out and put back this object only, also
// when several unbound ones wait on device channel 0), registers the
// callbacks of the class's traits and sets the device up. A device channel
// that another channel object holds is refused (J2534_ERR_CHANNEL_IN_USE)
// and the channel stays unbound. Once bound, the pins cannot change.
//
// How a class plugs in:
//  1. a PinSwitching table: its ProtocolID for the choice of the device
//     channel, its pin pairs with where each pair's device channel comes
//     from, and the log name of its J1962_PINS handler;
//  2. its constructor calls SetUpDeferred(flags, table, ok) where the other
//     classes call SetUp; the traits name the callbacks that J1962_PINS
//     registers (their kind-1 values, kind1SamplePointZero and
//     kind1JumpWidthByte, are the ones of the pin set-up);
//  3. it overrides SetUpPinnedDevice() when its device set-up differs from
//     the classic CAN one, composing it from the same steps;
//  4. a class with further conditions on J1962_PINS or further bus
//     parameters checks them in its SetConfigParam before the skeleton's,
//     using PinsPending().
struct PinPair {
    uint32_t pins;  // first pin in bits 15-8, second in bits 7-0: 0x060E = pins 6 and 14
    enum Source : uint8_t {
        FROM_PIN_MAP,       // the device channel the setting names
        NO_DEVICE_CHANNEL,  // none: the first free device channel of the family
        CONNECT_CHANNEL     // the one the connect chose, kept
    } source;
    uint32_t CJ2534APIApp::*pinMap;  // with FROM_PIN_MAP
};

struct PinSwitching {
    uint32_t protocolId;      // the family the device channel must serve
    const PinPair *pairs;
    size_t pairCount;
    const char *handler;      // log name of the J1962_PINS handler; null: it logs nothing
    // The channel keeps the device channel of the connect, so a disconnect
    // before J1962_PINS cleans up on it too.
    bool keepsConnectChannel = false;
};

// The table of a bus without CAN identifiers: no bit timing, no CAN
// identifiers or CAN I/O controls, rates 5 to 500000 bit/s, and no
// "Channel %d", "Write to channel %d", write-success or unknown GET_CONFIG
// lines. The class sets what else differs.
ChannelTraits BusChannelTraits(const char *source, const char *constructor, const char *destructor,
                               const char *rxData, const char *rxEvent, J2534RxCallback onData,
                               J2534RxCallback onEvent, uint32_t defaultRate, const uint32_t *rates,
                               size_t rateCount, uint32_t periodicKind);

// The fields of a received data frame's data header that the classes read.
struct RxFrameFields {
    unsigned char headerLength = 0, headerBits = 0, extraLength = 0, mode = 0, errorStatus = 0;
    unsigned short dataLength = 0;
    unsigned int timestamp = 0;  // device ticks of 10 us

    explicit RxFrameFields(const qvDataFrame &frame);
    // Header, data and extra bytes.
    uint32_t Total() const { return uint32_t(headerLength) + dataLength + extraLength; }
    // The message timestamp in microseconds; wraps in 32 bits.
    uint32_t Microseconds() const { return timestamp * 10u; }
};

class CChannelSkeleton : public CJ2534Base {
    // The CAN FD rates program the device channel of the channel they belong to.
    friend class CCanFdRates;

public:
    // Device I/O control codes of the CAN family.
    enum : uint32_t {
        IOCTL_REINIT = 0x11100001,
        IOCTL_SETUP_BYTE = 0x11100017,
        IOCTL_RATE_RECORD = 0x11100020,
        IOCTL_JUMP_WIDTH = 0x11100024,
        IOCTL_BIT_TIMING = 0x11200002,
        IOCTL_CAN_OPTION_02 = 0x11250002,
        IOCTL_CAN_OPTION_06 = 0x11250006,
        IOCTL_CAN_OPTION_11 = 0x11250011
    };

    // How long Cleanup waits for the writer thread to end. Its sends are
    // bounded by the session timeout, so it always ends well within this.
    static const uint32_t kWriterJoinMs = 5000;
    // Longest wait of a receive callback for the filter table.
    static const uint32_t kFilterLockMs = 500;

    ~CChannelSkeleton() override;

    int32_t vDisconnect() override;
    int32_t vReadMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) override;
    int32_t vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) override;
    int32_t vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval) override;
    int32_t vStopPeriodicMsg(uint32_t MsgID) override;
    int32_t vStartMsgFilter(uint32_t FilterType, PASSTHRU_MSG *pMask, PASSTHRU_MSG *pPattern,
                            PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID) override;
    int32_t vStopMsgFilter(uint32_t FilterID) override;
    int32_t vIoctl(uint32_t IoctlID, void *pInput, void *pOutput) override;
    void WakeReader() override;

    // The receive callbacks of every class come here: the channel of the
    // frame's source channel takes the frame, or it is dropped and logged
    // under the calling class's names.
    static void RouteData(qvFrame &frame, const ChannelTraits &caller);
    static void RouteEvent(qvFrame &frame, const ChannelTraits &caller);

    // ---- members (J2534 status results)
    int32_t DataRate(uint32_t rate);
    int32_t SamplePoint(uint32_t percent);
    int32_t JumpWidth(uint32_t percent);
    int32_t Loopback(uint32_t on);
    int32_t GetConfig(SCONFIG_LIST *pList);
    int32_t SetConfig(SCONFIG_LIST *pList);
    int32_t WriteToBuffer(const PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs);
    int32_t SetBitTimingRegisters(uint8_t btr0, uint8_t btr1);
    int32_t SetEventReporting(const uint8_t *pInput);
    int32_t SetCanOption02(const uint8_t *pInput);
    int32_t SetCanOption06(const uint8_t *pInput);
    int32_t SetCanOption11(const uint8_t *pInput);
    // Touches the device once: a later call (the destructor after
    // vDisconnect) may come when another channel object has the device
    // channel, and must not undo its set-up. Later calls log " Already done".
    void Cleanup();
    // The J1962_PINS handler of a pin-switched class: 0, or the J2534 code.
    int32_t PassThruConnect(uint32_t pins);

    // ---- state read by the tests and the sibling classes
    float SamplePointValue() const { return m_SamplePoint; }
    float JumpWidthValue() const { return m_JumpWidth; }
    CanBitTimingRegisters BitTimingRegisters() const { return m_Btr; }
    bool IsCleanupDone() const { return m_CleanupDone.load(); }
    uint8_t FaultStateByte() const { return m_FaultState.load(); }
    // A pin-switched channel whose pins are not set yet.
    bool PinsPending() const { return m_PinSwitching && m_PinsSet.load() == 0; }
    // Waits until the writer thread has run every job handed to it so far.
    bool WaitForWriterJobs(uint32_t ms);
    uint32_t J1962Pins() const { return m_J1962Pins; }

protected:
    CChannelSkeleton(const ChannelTraits &traits, uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity,
                     uint32_t rxCapacity);

    // The set-up steps S1 to S16 in order; ok false when the channel cannot
    // be used (the store then deletes it).
    void SetUp(uint32_t flags, bool &ok);
    // The constructor of a pin-switched class: S1 to S5, S11, the default
    // device filter prepared, S14; the device waits for J1962_PINS.
    void SetUpDeferred(uint32_t flags, const PinSwitching &pinSwitching, bool &ok);
    // The steps one by one, for the classes that run them in another order
    // or later (the pin-switched ones at J1962_PINS).
    void SetUpMembers(uint32_t flags);  // S2 to S5
    virtual void ProgramTiming();       // S6 to S8
    void SendSetupByte();               // S9
    void PrepareDefaultFilter();        // S12's block, not loaded
    void LoadDefaultFilter();           // S12
    int32_t RegisterCallbacks();        // S13
    void CreateTxDoneEvent();           // S14
    void StartDevice();                 // S15, S16
    // The device set-up of J1962_PINS on the new device channel; the
    // default is the classic CAN one.
    virtual void SetUpPinnedDevice();
    // The same for a class whose set-up can fail: false answers
    // J1962_PINS at once, without the store's bookkeeping of the channel.
    virtual bool SetUpPinnedDeviceChecked();
    // Its filter step: the default device filter, the device filter of
    // every PASS entry, filter mode 5.
    void LoadPinnedFilters();
    // The set-up of a bus without CAN timing whose frames carry a header of
    // headerBits (J1708, LIN): members, loopback off, the default device
    // filter, the callbacks, the tx-done event. False when the channel
    // cannot be used.
    bool SetUpWithoutTiming(uint32_t flags, uint32_t headerBits);
    // A class's destructor: the clean-up between its "Start" and "End".
    void CleanupLogged();

    // ---- hooks
    // Every message of a write or periodic start: 0, or the J2534 code
    // (J2534_ERR_INVALID_MSG with *count 0).
    virtual int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count);
    // The data frame a queued message becomes; headerLength is 2 or 4.
    virtual void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame);
    // Sends it, on the writer thread: to the device channel. True when the
    // device has it; false when it is lost (the session is gone, or the
    // writer is to stop before it could go).
    virtual bool SendTxFrame(const PASSTHRU_MSG &msg, qvDataFrame &frame);
    // What a write asks beyond ValidateMsgs (periodic messages do not):
    // 0, or the J2534 code.
    virtual int32_t ValidateWrite(const PASSTHRU_MSG *pMsg, uint32_t count);
    // Values of BIT_SAMPLE_POINT and SYNC_JUMP_WIDTH a register-programmed
    // device channel takes.
    virtual bool IsAcceptedSamplePoint(uint32_t percent) const;
    virtual bool IsAcceptedJumpWidth(uint32_t percent) const;
    // The identifier width a PASS filter's device filter compares.
    virtual bool FilterIs29Bit(const PASSTHRU_MSG &pattern) const;
    // Cleanup's step for the services of the device channel, after the
    // writer has stopped.
    virtual void CleanupServices();
    // Adds what the bus carries beyond the classic frame to a received
    // message (echo: MODE_TX); false drops it. The classic default drops
    // the CAN FD frames of the bus.
    virtual bool CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg);
    // Last word on a message about to be queued, an echo or a received
    // frame that the filters passed; false drops it.
    virtual bool AcceptRxMessage(const PASSTHRU_MSG &msg, bool echo, uint32_t dataLength);
    // The filter mode vStopMsgFilter leaves once no PASS filter is left.
    virtual uint32_t FilterModeWithoutPassFilters() const;
    // A device event before the letter table; true when it is consumed.
    virtual bool OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame);
    // One GET_CONFIG / SET_CONFIG entry: a J2534 code, or kUnknownParameter
    // for a parameter the class does not know (logged as such, answered
    // J2534_ERR_NOT_SUPPORTED).
    static const int32_t kUnknownParameter = -1;
    virtual int32_t GetConfigParam(uint32_t parameter, uint32_t &value);
    virtual int32_t SetConfigParam(uint32_t parameter, uint32_t value);
    // I/O controls beyond the common table; J2534_ERR_NOT_SUPPORTED.
    virtual int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput);
    // Where the frames of a data callback go (the skeleton's own mapping).
    virtual void ReceiveData(qvDataFrame &frame);
    virtual void ReceiveEvent(qvEventFrame &frame);
    // The checks of a whole write before anything is queued: 0, or the
    // J2534 code (logged by the hook).
    virtual int32_t CheckWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs);
    // Runs for each message just before it is queued for the writer.
    virtual void BeforeQueue(const PASSTHRU_MSG &msg);
    // True when the transfer of the message ends only when the device
    // reports it (the class then calls TransferEnded); otherwise it ends as
    // the writer hands the message to the device.
    virtual bool EndsTransferItself(const PASSTHRU_MSG &msg) const;
    // What a blocking write that runs out of time counts: the messages whose
    // transfer ended well (true), or those queued (false).
    virtual bool CountsTransfersDone() const;
    // The queued messages were dropped (CLEAR_TX_BUFFER and the like).
    virtual void OnTxCleared();
    // The checks of a periodic message: 0, or the J2534 code (logged).
    virtual int32_t CheckPeriodicMsg(const PASSTHRU_MSG &msg);
    // The bytes the device's scheduler repeats for a periodic message; the
    // message's own data unless the class builds them in its own buffer.
    virtual uint32_t PeriodicFrameBytes(const PASSTHRU_MSG &msg, const uint8_t **bytes);
    // What a read that found nothing at all answers.
    virtual int32_t EmptyReadResult();
    // CLEAR_MSG_FILTERS, for each entry in use (table lock not held): the
    // device filter of a PASS entry goes.
    virtual void OnFilterCleared(CFilterMsg &table, uint32_t filterId, uint32_t type);
    // Cleanup: before the device channel is closed, and once the writer
    // thread has ended (the bus transport of the class is ended there).
    virtual void OnCleanupStart();
    virtual void OnWriterStopped();
    // Programs an accepted DATA_RATE on the device channel, before the
    // re-initialisation that follows every rate.
    virtual void SendRate(uint32_t rate);
    // A periodic message's interval, checked before anything else: 0, or
    // the J2534 code (logged by the hook).
    virtual int32_t CheckPeriodicInterval(uint32_t interval);
    // The bus's extra bytes at the end of a periodic message's data.
    virtual uint32_t PeriodicExtraLength(const PASSTHRU_MSG &msg);
    // The blocks of the device filter a PASS filter loads; false when one
    // cannot be added.
    virtual bool AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter);

    // ---- helpers for the classes
    const ChannelTraits &Traits() const { return m_Traits; }
    qvChannel *DeviceChannel();  // null when the channel has no device channel
    uint8_t ChannelKind() const;
    bool DeviceIoctl(uint32_t code, const uint8_t *payload, uint32_t length);
    bool SendRateRecord(uint32_t rate, float samplePoint);
    // Programs the device channel for a rate with the channel's sample point
    // and jump width (rate record or calculator), then re-initialises it.
    void ProgramRate(uint32_t rate);
    // A bus rate as the LIN and J1708 controllers take it: 32 bits, little-endian.
    bool SendRateLE32(uint32_t code, uint32_t rate);
    // The calculator's pair for the values, sent by 0x11200002.
    void SendComputedTiming(uint32_t rate, float samplePoint, float jumpWidth);
    bool IsAcceptedRate(uint32_t rate) const;
    // The identifier width rule of writes and periodic messages.
    bool HasAllowedWidth(const PASSTHRU_MSG &msg) const;
    // Queues a message for vReadMsgs.
    void QueueRx(const PASSTHRU_MSG &msg);
    // The RxStatus bit a frame of the mode carries for the fault state
    // (traits faultState): 0x20000 for a received frame while the
    // fault-tolerant bus is in its fault state, else 0.
    uint32_t FaultStateRxStatus(uint8_t mode) const;
    // True when the filter table exists, holds a filter and passes the
    // received message; with logFunction the refusals are logged under it.
    bool HostFiltersPass(const PASSTHRU_MSG &msg, const char *logFunction = nullptr);
    // The echo (while LOOPBACK is on) and the filter tables' decision for a
    // received message of the mode; logged under the class's data callback.
    void QueueReceived(PASSTHRU_MSG &msg, uint8_t mode, uint32_t dataLength);
    // The device filter of a bus with a one-byte header (J1708's MID, LIN's
    // identifier): the header byte from P[0] and M[0], the data from P[1].
    bool AddHeaderByteFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter);
    // Adds one block to a device filter (operator 0); a length of 0 adds nothing.
    bool AddFilterBlock(qvFilter &filter, uint8_t type, uint16_t offset, uint32_t length, const uint8_t *pattern,
                        const uint8_t *mask);
    // Sends a frame of the writer to the node and waits for room as long as
    // the device holds the writer back (a full transmit FIFO), so that no
    // message is lost for that: true once it went; false when the session
    // is gone or the writer is to stop before it went.
    bool SendWhole(qvFrame &frame, const qvHalcyraNode &node);
    // Hands device work that a receive callback must not wait for (it runs
    // under the callback lock, holding up every channel's reception) to the
    // writer thread, which runs the jobs in the order given before its next
    // message. False when the channel can start no writer any more.
    bool RunOnWriter(std::function<void()> job);
    // Waits up to ms for needed more messages to be queued.
    void WaitForRx(uint32_t needed, uint32_t ms);
    void StopWriter();
    uint8_t LoopbackByte() const { return __atomic_load_n(&m_Loopback, __ATOMIC_RELAXED); }
    uint8_t EventReportingByte() const { return __atomic_load_n(&m_EventReporting, __ATOMIC_RELAXED); }
    void SetLoopbackByte(uint8_t v) { __atomic_store_n(&m_Loopback, v, __ATOMIC_RELAXED); }
    void SetEventReportingByte(uint8_t v) { __atomic_store_n(&m_EventReporting, v, __ATOMIC_RELAXED); }
    // For the classes that run their own filter and periodic operations.
    std::mutex &FilterOpLock() { return m_FilterOpLock; }
    std::mutex &PeriodicLock() { return m_PeriodicLock; }
    // The PASS filter's device filter, as the CAN channel loads it.
    bool LoadPassDeviceFilter(uint32_t filterId, const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern)
    {
        return LoadDeviceFilter(filterId, mask, pattern);
    }
    // Makes the filter table of the first filter; false when it cannot.
    bool CreateFilterTable();
    void ClearTxBuffer();
    // Every queued message has a transfer number, in queue order. The one
    // the writer thread is sending (valid on the writer thread only):
    uint64_t SendingTransfer() const { return m_TxSending; }
    // The end of a transfer: ok when the message went out whole.
    void TransferEnded(uint64_t number, bool ok);

    const ChannelTraits &m_Traits;
    float m_SamplePoint;
    float m_JumpWidth;
    uint32_t m_29BitFlag;
    CanBitTimingRegisters m_Btr;
    uint8_t m_RawBtr[2];
    uint8_t m_RateRecord[8];
    uint8_t m_SetupByte;
    std::atomic<bool> m_CleanupDone;
    // The fault-tolerant bus's fault state as the device last reported it.
    std::atomic<uint8_t> m_FaultState{0};
    const PinSwitching *m_PinSwitching;  // null: not pin-switched
    uint32_t m_J1962Pins;                // the pair J1962_PINS took; 0 until then
    std::atomic<uint8_t> m_PinsSet;      // 1 once J1962_PINS set the channel up; never cleared

private:
    // A blocking write waiting for the transfers numbered first to end - 1.
    struct TxWaiter {
        uint64_t first, end;
        uint32_t done, failed;
    };

    // What the writer sent and does not yet know the device to have taken:
    // frames since the last mark, and the marks placed in the stream behind
    // them, each with the transfers that end once the device answers it.
    struct TxMarks {
        struct Mark {
            unsigned char context = 0;
            bool placed = false;  // sent; else it goes again when waited for
            std::vector<uint64_t> transfers;
        };
        uint32_t sentCount = 0;
        std::vector<uint64_t> sent;
        std::deque<Mark> placed;
    };

    void WriteThread();
    // Frames the writer sends before it places a mark, at the channel's rate.
    uint32_t ConfirmWindow() const;
    // Places a mark behind the frames sent since the last one.
    void MarkSent(TxMarks &marks);
    // Waits for the device's answer to the oldest mark and ends its
    // transfers: well, or not when the writer stops or the session goes
    // first.
    void ConfirmOldest(TxMarks &marks);
    // Everything sent confirmed (or given up).
    void ConfirmAll(TxMarks &marks);
    // A blocking write waits for its transfers.
    bool HasTxWaiters();
    int32_t StartWriter();
    void RunWriterJobs();
    // Queues the messages and waits up to timeout ms for their transfers:
    // 0, J2534_ERR_TIMEOUT, J2534_ERR_INVALID_CHANNEL_ID when the channel
    // is disconnected meanwhile, or the code of the queuing.
    int32_t WriteAndWait(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t timeout);
    // Cleanup's first step: no message is queued any more, those queued are
    // dropped, the writer stops, the writes waiting for theirs are woken,
    // and the device channel drops what it still holds of ours.
    void CloseTransmit();
    // Transfers first to end - 1 ended (m_TxOutcomeLock held).
    void CountOutcomes(uint64_t first, uint64_t end, bool ok);
    bool LoadDeviceFilter(uint32_t filterId, const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern);
    const char *FilterMsgLog(unsigned which) const;
    void ClearMsgFilters();
    void ClearPeriodicMsgs();
    void Log(const char *function, uint32_t level, const char *text);

    // Queuing, the writer's taking of a message and the transfer numbers
    // go together under this lock, so a clear of the queue knows which
    // transfers it drops and a blocking write which ones are its own.
    std::mutex m_TxLock;
    uint64_t m_TxQueued = 0;   // numbers given to queued messages
    uint64_t m_TxTaken = 0;    // numbers taken by the writer or dropped by a clear
    uint64_t m_TxSending = 0;  // the writer's current message
    // Set once the channel is being disconnected: nothing more is queued.
    std::atomic<bool> m_TxClosed{false};
    // The blocking writes waiting for their transfers.
    std::mutex m_TxOutcomeLock;
    std::condition_variable m_TxOutcome;
    std::vector<TxWaiter *> m_TxWaiters;
    // Wakes the writer when messages are queued or it is to stop.
    plat::Event m_TxWork;
    // Set by the writer thread as it ends.
    plat::Event m_WriterEnded;
    // Starting and stopping the writer, one at a time.
    std::mutex m_WriterLock;
    // The writer's jobs, and whether it runs one.
    std::mutex m_JobLock;
    std::condition_variable m_JobsDone;
    std::deque<std::function<void()>> m_Jobs;
    bool m_JobRunning = false;
    // Set when a waiting vReadMsgs has the messages it waits for.
    plat::Event m_RxQueued;
    // The messages the waiting vReadMsgs needs, and how many wait: a batch
    // read wakes once its batch is there, not for each message.
    std::atomic<uint32_t> m_RxWanted{1};
    std::atomic<uint32_t> m_RxWaiters{0};
    // API threads changing the filter table, the periodic object, the
    // clean-up: one at a time each.
    std::mutex m_FilterOpLock;
    std::mutex m_PeriodicLock;
    std::mutex m_CleanupLock;
    // The default device filter went to the device at set-up.
    bool m_DefaultFilterLoaded = false;
    // J1962_PINS from two threads at once: one binds, the other finds it bound.
    std::mutex m_PinsLock;
};
