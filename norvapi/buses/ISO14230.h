// CISO14230: the ISO 14230 (K-line keyword protocol) channel, for ISO14230
// (4) and ISO14230_CH1..CH12. The device channel does the byte timing, the
// initialisations and, unless the application sends its own, the checksum;
// the class sends it the P and W timing blocks, turns messages into frames
// without a bus header, reduces received frames to START_OF_MESSAGE
// indications plus the messages the filters pass, and runs FAST_INIT and
// FIVE_BAUD_INIT, which wait on the channel's initialisation event.
//
// Reuse: the class is the channel skeleton with K-line traits and hooks.
// The skeleton switches it sets (no CAN identifier, no CAN I/O controls,
// host-only filters, no "Write to channel" line, a rate hook, a periodic
// interval check and extra length) are there for every non-CAN bus: a
// sibling bus class (J1850, J1708, LIN) gives its own ChannelTraits with
// the same switches and overrides the hooks its bus needs, and so shares
// WriteToBuffer, vReadMsgs, vWriteMsgs and vStopPeriodicMsg unchanged.
// CISO9141 derives from this class and only passes another KLineVariant
// (protocol byte, fifth W parameter, message rules, receive limits).
#pragma once
#include <cstdint>
#include <mutex>

#include "ChannelSkeleton.h"

void OnISO14230Rx(qvFrame &frame);
void OnISO14230RxEvent(qvFrame &frame);

extern const ChannelTraits kIso14230Traits;
// A fresh copy of the table, for the tables built from it (which cannot
// copy kIso14230Traits itself while the program starts).
ChannelTraits KLineChannelTraits();

// What the two K-line protocols do differently.
struct KLineVariant {
    uint8_t protocolByte;           // payload of 0x11700112
    uint32_t fifthWParameter;       // the W value at offsets 24..29 of the W block (W5 or W0)
    uint32_t initProtocolId;        // ProtocolID of FAST_INIT's response
    bool formatByteRules;           // messages follow the format byte; else any DataSize 1..4128
    bool fastInitValidates;         // FAST_INIT checks its request like a write
    uint32_t maxRxTotal;            // received frame: most bytes with checksum handling ...
    uint32_t maxRxTotalNoChecksum;  // ... and with ISO9141_NO_CHECKSUM
    bool filterModeBeforeCallbacks; // set-up order
};

extern const KLineVariant kIso14230Variant;

class CISO14230 : public CChannelSkeleton {
public:
    // Device I/O control codes of the K-line family.
    enum : uint32_t {
        IOCTL_KLINE_START_INIT = 0x11700008,
        IOCTL_KLINE_W_BLOCK = 0x11700010,
        IOCTL_KLINE_P_BLOCK = 0x11700011,
        IOCTL_KLINE_BIT_TIME = 0x11700102,
        IOCTL_KLINE_SOURCE = 0x11700104,
        IOCTL_KLINE_INIT_MODE = 0x11700106,
        IOCTL_KLINE_INIT_TYPE = 0x11700108,
        IOCTL_KLINE_TARGET = 0x1170010A,
        IOCTL_KLINE_REQUEST = 0x1170010E,
        IOCTL_KLINE_PROTOCOL = 0x11700112
    };
    static const uint32_t kInitWaitMs = 5000;
    static const uint32_t kFastInitPauseMs = 100;
    static const uint32_t kInitResultSize = 20;

    CISO14230(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
              bool &ok);
    ~CISO14230() override;

    int32_t FastInit(const PASSTHRU_MSG *pInput, PASSTHRU_MSG *pOutput);
    int32_t FiveBaudInit(const SBYTE_ARRAY *pInput, SBYTE_ARRAY *pOutput);
    void SendPTimes();
    void SendWTimes();

    // P1..P4 typical values (0.5 ms), after SendPTimes has kept them within their bounds.
    uint16_t PTypical(unsigned n) const { return n >= 1 && n <= 4 ? m_PTypical[n - 1] : 0; }

protected:
    // For CISO9141: the same channel with its own names and variant.
    CISO14230(const ChannelTraits &traits, const KLineVariant &variant, uint32_t deviceChannel, uint32_t flags,
              uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok);

    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    void ReceiveData(qvDataFrame &frame) override;
    bool OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput) override;
    void SendRate(uint32_t rate) override;
    int32_t CheckPeriodicInterval(uint32_t interval) override;
    uint32_t PeriodicExtraLength(const PASSTHRU_MSG &msg) override;

private:
    void SetUpKLine(uint32_t flags, bool &ok);
    bool DeviceByte(uint32_t code, uint8_t value);
    // Starts the initialisation of the type and waits for its event: 0 or J2534_ERR_TIMEOUT.
    int32_t RunInit(uint8_t type);
    void QueueStartOfMessage(uint32_t timestamp);
    // The index of a timing parameter in m_P (P1_MIN..P4_MAX) or m_W
    // (W1..W4 and the fifth), or -1.
    int WIndex(uint32_t parameter) const;

    const KLineVariant &m_Variant;
    uint32_t m_NoChecksum;  // 1: the messages carry their own checksum byte
    uint16_t m_P[4][2];     // minimum, maximum of P1..P4
    uint16_t m_PTypical[4];
    uint16_t m_W[5];        // W1..W4, then W5 (ISO 14230) or W0 (ISO 9141)

    // Set by the event callback when an initialisation ends; the result
    // is written before it is set and read after the wait.
    plat::Event m_InitDone;
    std::mutex m_InitLock;
    uint8_t m_InitResult[kInitResultSize];
    uint32_t m_InitLength;
    uint32_t m_InitTimestamp;
};
