// CISO15765: the ISO 15765 channel, for ISO15765 (6) and ISO15765_CH1..12.
// The device's USDT service (SD_USDT, device channel) segments, reassembles
// and runs flow control; the channel registers its flow-control identifier
// pairs with it, sends each message whole to it and takes whole messages
// from it. With CAN_MIXED_FORMAT the channel also carries raw CAN frames of
// its CAN twin over the plain device channel.
//
// A rate-programmed device channel is served with the USDT commands the
// class builds itself, any other through the client library's USDT node.
// Everything else is the channel skeleton. The family members over other
// CAN kinds derive from this class and differ by an Iso15765Traits table.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ChannelSkeleton.h"
#include "UsdtDirect.h"

// The receive callbacks of the class, registered with the dispatcher.
void ISO15765RxData(qvFrame &frame);
void ISO15765RxEvent(qvFrame &frame);

// What the ISO 15765 classes differ by.
struct Iso15765Traits {
    const ChannelTraits &channel;
    unsigned char activateCommand;  // registration command of the USDT service
    uint8_t flowControlFrameLength; // byte 3 of the flow-control parameters
    // Pin-switched members: the set-up waits for J1962_PINS; null: none.
    const PinSwitching *pinSwitching = nullptr;

    // ---- behaviour switches; the defaults are the plain ISO 15765 channel's
    // SetPad logs the new transmit options (rate-programmed channels).
    bool logPadOptions = true;
    // A flow-control pair's registration is followed by BlockSize, STmin and
    // STminTx with the stored values instead of the flow-control parameters.
    bool resendParamsAfterRegistration = false;
    // The same after a pair is removed (vStopMsgFilter, CLEAR_MSG_FILTERS).
    bool resendParamsAfterRemoval = false;
    // PASS and BLOCK filters are refused (7) once the filter table exists.
    bool flowControlFiltersOnly = false;
    // Adding a pair: a failed re-registration is only logged, and on a
    // register-programmed channel the steps name m_USDT and a failed
    // unregistration is only logged too.
    bool lenientRegistration = false;
    // LOOPBACK switches the device channel's loopback too (raw CAN echoes).
    bool loopbackOnDeviceChannel = true;
    // On a register-programmed channel the set-up's registration is logged
    // as m_USDT's, and its refusal at J1962_PINS ends that set-up (7) too.
    bool nodeRegistrationRequired = false;
    // m_USDT's identifier blocks take the pair's identifiers as they stand,
    // without the flag bits of the registered identifier.
    bool nodeBlocksPlainIds = false;
    // Loopback on the host: the device channel's and the USDT service's
    // loopbacks stay on from the set-up to Cleanup, so every echo reaches
    // the data callback; LOOPBACK only decides whether echoes are queued,
    // after the class has seen them and after the filters.
    bool hostLoopback = false;
};

extern const ChannelTraits kIso15765ChannelTraits;
extern const Iso15765Traits kIso15765Traits;

class CISO15765 : public CChannelSkeleton {
public:
    // The USDT event and its kinds.
    static const uint8_t kUsdtEvent = 0x40;
    // Largest message: a 4-byte identifier and 4095 data bytes.
    static const uint32_t kMaxMessageSize = 4099;
    // Transfers followed at most: one the service never reports (it was not
    // registered when the message came) is given up as lost after so many
    // later ones.
    static constexpr size_t kTransfersFollowed = 8192;
    // The device timestamp of a whole message wraps here before x 10.
    static const uint32_t kTimestampWrap = 429496729u;

    CISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
              bool &ok);
    ~CISO15765() override;

    int32_t vStartMsgFilter(uint32_t FilterType, PASSTHRU_MSG *pMask, PASSTHRU_MSG *pPattern,
                            PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID) override;
    int32_t vStopMsgFilter(uint32_t FilterID) override;

    // ---- state read by the tests and the sibling classes
    const CUsdtDirect &Usdt() const { return m_Direct; }
    uint32_t MixedFormat() const { return m_MixedFormat.load(); }
    uint8_t PaddingState() const { return m_PaddingState; }

protected:
    CISO15765(const Iso15765Traits &traits, uint32_t deviceChannel, uint32_t flags, uint32_t protocolId,
              uint32_t txCapacity, uint32_t rxCapacity, bool &ok);
    // Members only: the class runs SetUpUsdt once its own members exist.
    CISO15765(const Iso15765Traits &traits, uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity,
              uint32_t rxCapacity);

    // The set-up and the registration with the USDT service; false when it fails.
    bool SetUpUsdt(uint32_t flags);
    // Binds the USDT service of the device channel with empty identifier
    // blocks, not yet registered; false (logged) when the node cannot be bound.
    bool BindUsdt(const char *fn);
    // The set-up at J1962_PINS of a pin-switched member.
    bool SetUpPinnedDeviceChecked() override;

    // ---- skeleton hooks
    int32_t CheckWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs) override;
    void BeforeQueue(const PASSTHRU_MSG &msg) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    bool SendTxFrame(const PASSTHRU_MSG &msg, qvDataFrame &frame) override;
    // A whole message's transfer ends with the service's indication.
    bool EndsTransferItself(const PASSTHRU_MSG &msg) const override { return IsIsoMessage(msg); }
    bool CountsTransfersDone() const override { return true; }
    void OnTxCleared() override;
    void ReceiveData(qvDataFrame &frame) override;
    bool OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    int32_t CheckPeriodicMsg(const PASSTHRU_MSG &msg) override;
    uint32_t PeriodicFrameBytes(const PASSTHRU_MSG &msg, const uint8_t **bytes) override;
    int32_t EmptyReadResult() override;
    void OnFilterCleared(CFilterMsg &table, uint32_t filterId, uint32_t type) override;
    void OnCleanupStart() override;
    void OnWriterStopped() override;

    // ---- members of the class
    bool IsIsoMessage(const PASSTHRU_MSG &msg) const { return msg.ProtocolID == m_ProtocolID; }
    bool IsDirect() const { return ChannelKind() == 1; }

    // After a flow-control pair is registered or removed: the flow-control
    // parameters again, or BS, STmin and STMIN_TX one by one (traits).
    void AfterRegistration();
    void AfterRemoval();
    // BlockSize, STmin and STminTx with the stored values.
    void ResendParams();
    // False when any ISO 15765 message of the call fits one single frame.
    bool IsFlowControlRequired(const PASSTHRU_MSG *pMsg, uint32_t count) const;
    // Every DataSize 4..4099 (5..4100 with extended addressing).
    int32_t MessageValid(const PASSTHRU_MSG *pMsg, uint32_t *count) const;
    // The DataSize range of a message of the channel's ProtocolID.
    virtual void MessageLimits(const PASSTHRU_MSG &msg, uint32_t &min, uint32_t &max) const;
    // What a LOOPBACK change sends after the registration is back.
    virtual void AfterLoopbackChange();
    // The shape rule of a flow-control filter.
    bool IsMessageValid(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, const PASSTHRU_MSG &flowControl) const;
    bool HasFlowControlFilter();
    // The filter rules of a received message (table locked when not null);
    // a raw frame takes the CAN twin's ProtocolID.
    bool PassesFilters(const CFilterMsg *table, bool fromUsdt, bool echo, PASSTHRU_MSG &msg);
    // The registration changes as unregister, change, register.
    void ReRegister(unsigned slot, const PASSTHRU_MSG *flowControl, const PASSTHRU_MSG *pattern);
    // The same for a new pair: false (logged) when the device does not
    // take it, with the registration of before in force again.
    bool RegisterPair(const char *fn, unsigned slot, const PASSTHRU_MSG &flowControl, const PASSTHRU_MSG &pattern);
    // The start of every change of the registration: the registration lock,
    // which the writer holds while it sends, so that no message reaches the
    // service between the unregistration and the registration (it would be
    // dropped). Messages handed over before go on beside the change: the
    // service takes each with the registration in force when it arrived.
    std::unique_lock<std::recursive_mutex> BeginRegistrationChange();
    // On the writer thread, before a whole message goes out: the padding
    // and extended-address identifiers it needs registered; false when the
    // registration cannot be had.
    bool PrepareRegistration(const PASSTHRU_MSG &msg);
    // A message handed to the service, and its end as the device reports it
    // (an identifier of 29 or 11 bits as the frame carried it).
    void TrackTransfer(uint64_t number, const PASSTHRU_MSG &msg, const qvDataFrame &frame);
    void UntrackTransfer(uint64_t number);
    void OnTransferIndication(uint32_t id, bool is29, bool ok);
    // Extended-address identifiers and identifier blocks within what one
    // registration of the client library's node can carry.
    static bool NodeRegistrationFits(size_t extAddrIds, size_t blocks);
    // The identifiers the extended-address list holds once the queued
    // messages are out; false when a message of the call would make the
    // registration too long.
    bool ExtAddrIdsFit(const PASSTHRU_MSG *pMsg, uint32_t count);
    static void UpdateExtAddrIds(std::vector<unsigned int> &ids, const PASSTHRU_MSG &msg);
    bool UsdtIsRegistered();
    void SendFlowControlParams();
    int32_t IsoLoopback(uint32_t value);
    int32_t BlockSize(uint32_t value);
    int32_t STmin(uint32_t value);
    int32_t STminTx(uint32_t value);
    int32_t Param8060(uint32_t value);
    int32_t CanMixedFormat(uint32_t value);
    void LogUsdtFailure(const char *function, const char *what);
    // The registration in the form of the channel kind (the callers hold
    // m_Direct.Lock() across a change of several steps).
    bool UsdtSetActive(bool on);
    void UsdtSetPad(bool on);
    void UsdtEnableLoopback(bool on);
    // Fills the slot with the pair, or empties it (null messages).
    bool UsdtSetIdBlock(unsigned slot, const PASSTHRU_MSG *flowControl, const PASSTHRU_MSG *pattern);
    void UsdtClearBlocks();

    const Iso15765Traits &m_Iso;
    CUsdtDirect m_Direct;
    // The USDT node of a register-programmed device channel.
    qvUSDT m_USDT;
    // Identifiers of the messages sent with extended addressing (kind 0):
    // registered (writer thread, registration lock), and as they will be
    // once the queued messages are out.
    std::vector<unsigned int> m_ExtAddrIds;
    std::atomic<size_t> m_ExtAddrIdCount{0};
    std::mutex m_PlannedLock;
    std::vector<unsigned int> m_PlannedExtAddrIds;
    // Identifier blocks of m_USDT in use.
    bool m_NodeSlots[CUsdtDirect::kBlockCount] = {};
    std::atomic<uint32_t> m_NodeBlockCount{0};
    // Whole messages handed to the service whose transfer has not ended.
    struct InFlight {
        uint64_t number;
        uint32_t id;
        bool is29;
    };
    std::mutex m_InFlightLock;
    std::deque<InFlight> m_InFlight;
    uint8_t m_PaddingState;
    uint32_t m_BlockSize;
    uint32_t m_BsTx;
    uint32_t m_STmin;
    uint32_t m_STminTx;
    uint32_t m_WftMax;
    std::atomic<uint32_t> m_MixedFormat;
    uint32_t m_Param8060;
    // Byte 3 of the flow-control parameters.
    uint8_t m_FlowControlFrameLength;
    // The single frame of a periodic message, with its PCI byte.
    uint8_t m_PeriodicFrame[16];
    // The payload of a message with extended addressing (writer thread).
    uint8_t m_TxPayload[PASSTHRU_MSG_DATA_SIZE];
};
