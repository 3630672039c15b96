#include "ISO14230.h"

#include <cstring>

#include "J2534Log.h"
#include "platform/byteorder.h"
#include "platform/time.h"

namespace {

const uint32_t kKLineRates[] = {4800,  9600,  9615,  9800,  10000, 10400, 10870, 11905,
                                12500, 13158, 13889, 14706, 15625, 19200, 125000};

const char *const kKLineFilterLogs[] = {"J2534_ERR_INVALID_MSG(1)", "J2534_ERR_INVALID_MSG(2)",
                                        "J2534_ERR_INVALID_MSG(3)", "J2534_ERR_INVALID_MSG(4)"};

// Timing defaults, in the parameters' units: P in 0.5 ms, W in ms.
const uint16_t kPDefaults[4][2] = {{0, 40}, {50, 100}, {110, 10000}, {10, 40}};
const uint16_t kPTypicalDefaults[4] = {0, 50, 110, 10};
const uint16_t kWDefaults[5] = {300, 20, 20, 50, 300};
const uint32_t kTIdle = 300, kTInil = 25, kTWup = 50;

// The W block's bounds that no parameter sets, in 0.5 ms.
const uint16_t kW1Lower = 120, kW2Lower = 10, kW3Lower = 0, kW4Lower = 50, kW5Upper = 1200;
// The W block carries 0.5 ms units in 16 bits: a longer W would wrap.
const uint32_t kMaxWMs = 0xFFFF / 2;

const uint8_t kInitFast = 0, kInitFiveBaud = 2;
// Format, target, source and service of a fast initialisation's request.
const uint32_t kFastInitRequestBytes = 4;
const uint8_t kInitMode = 2;
// The first bytes of the initialisation event that the response follows.
const uint32_t kInitHeadBytes = 8;
const uint32_t kMaxMessageData = 4128;

uint8_t Sum8(const uint8_t *p, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += p[i];
    return static_cast<uint8_t>(sum);
}

// One of TIDLE, TINIL, TWUP, PARITY, DATA_BITS, FIVE_BAUD_MOD: the one value
// taken, the values refused as unsupported and above them the invalid ones.
int32_t FixedValue(uint32_t value, uint32_t accepted, uint32_t lastUnsupported)
{
    if (value == accepted)
        return J2534_STATUS_NOERROR;
    return value <= lastUnsupported ? J2534_ERR_NOT_SUPPORTED : J2534_ERR_INVALID_IOCTL_VALUE;
}

} // namespace

ChannelTraits KLineChannelTraits()
{
    ChannelTraits t = {
        "ISO14230", "CISO14230()", "~CISO14230()", "OnISO14230Rx()", "OnISO14230RxEvent()",
        OnISO14230Rx, OnISO14230RxEvent,
        10400,                           // defaultRate
        0.0f, 0.0f,                      // samplePoint, jumpWidth: none on K-line
        false, 0, 0,                     // kind1SamplePointZero, kind1JumpWidthByte, setupByte
        5, 500000,                       // minRate, maxRate
        kKLineRates, sizeof(kKLineRates) / sizeof(kKLineRates[0]),
        CCanBitTiming::SEARCH_REGULAR,
        ISO14230,                        // periodicKind
        false,                           // logChannelAtSetUp
        false,                           // logWriteToChannel
        false,                           // logWriteSuccess
        false,                           // logUnknownGetConfig
        false,                           // hasCanOption11
        nullptr, 0,
    };
    t.canIdentifier = false;
    t.canIoctls = false;
    t.deviceFilters = false;
    t.passFilterMode = FILTER_MODE_PASS_ALL;
    t.logGetConfig = false;
    t.logSetConfig = false;
    t.logDataRate = true;
    t.filterMsgLogs = kKLineFilterLogs;
    return t;
}

const ChannelTraits kIso14230Traits = KLineChannelTraits();

const KLineVariant kIso14230Variant = {
    1,            // protocolByte
    W5,           // fifthWParameter
    ISO14230,     // initProtocolId
    true,         // formatByteRules
    true,         // fastInitValidates
    260, 260,     // maxRxTotal, maxRxTotalNoChecksum
    false,        // filterModeBeforeCallbacks
};

void OnISO14230Rx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kIso14230Traits); }

void OnISO14230RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kIso14230Traits); }

CISO14230::CISO14230(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                     uint32_t rxCapacity, bool &ok)
    : CISO14230(kIso14230Traits, kIso14230Variant, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}

CISO14230::CISO14230(const ChannelTraits &traits, const KLineVariant &variant, uint32_t deviceChannel,
                     uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(traits, deviceChannel, protocolId, txCapacity, rxCapacity), m_Variant(variant),
      m_NoChecksum(0), m_P(), m_PTypical(), m_W(), m_InitDone(true, true), m_InitResult(), m_InitLength(0),
      m_InitTimestamp(0)
{
    SetUpKLine(flags, ok);
}

CISO14230::~CISO14230() { CleanupLogged(); }

void CISO14230::SetUpKLine(uint32_t flags, bool &ok)
{
    ok = true;
    SetUpMembers(flags);
    // No identifier on this bus: the frames carry no header at all.
    CANHeaderSupport = 0;
    m_29BitFlag = 0;
    CANHeaderBits = 0;
    m_NoChecksum = (flags & ISO9141_NO_CHECKSUM) ? 1 : 0;
    std::memcpy(m_P, kPDefaults, sizeof m_P);
    std::memcpy(m_PTypical, kPTypicalDefaults, sizeof m_PTypical);
    std::memcpy(m_W, kWDefaults, sizeof m_W);
    SendPTimes();
    SendWTimes();
    // The loopback byte is 0 whatever the device answers.
    Loopback(0);
    SetLoopbackByte(0);
    if (!m_pCCircBuffer) {
        ok = false;
        return;
    }
    DeviceByte(IOCTL_KLINE_PROTOCOL, m_Variant.protocolByte);
    SendRate(m_DataRate);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    qvChannel *hw = DeviceChannel();
    if (m_Variant.filterModeBeforeCallbacks && hw)
        hw->SetFilterMode(FILTER_MODE_PASS_ALL);
    CreateTxDoneEvent();
    if (RegisterCallbacks() != J2534_STATUS_NOERROR) {
        ok = false;
        return;
    }
    if (!m_Variant.filterModeBeforeCallbacks && hw)
        hw->SetFilterMode(FILTER_MODE_PASS_ALL);
    if (hw)
        hw->ReportAllEvents(true);
    J2534Log(Traits().source, Traits().constructor, 2, "End");
}

bool CISO14230::DeviceByte(uint32_t code, uint8_t value) { return DeviceIoctl(code, &value, 1); }

// ------------------------------------------------------------------ timing

void CISO14230::SendRate(uint32_t rate)
{
    // The bit time in microseconds, of which the device takes the low byte.
    uint8_t bitTime[2] = {static_cast<uint8_t>(1000000u / rate), 0};
    DeviceIoctl(IOCTL_KLINE_BIT_TIME, bitTime, 2);
}

void CISO14230::SendPTimes()
{
    uint8_t block[24];
    for (unsigned i = 0; i < 4; ++i) {
        uint16_t &typical = m_PTypical[i];
        if (typical < m_P[i][0])
            typical = m_P[i][0];
        if (typical > m_P[i][1])
            typical = m_P[i][1];
        plat::PutLE16(&block[6 * i], m_P[i][0]);
        plat::PutLE16(&block[6 * i + 2], m_P[i][1]);
        plat::PutLE16(&block[6 * i + 4], typical);
    }
    DeviceIoctl(IOCTL_KLINE_P_BLOCK, block, sizeof block);
}

void CISO14230::SendWTimes()
{
    // Milliseconds become 0.5 ms units; SetConfig keeps them within 16 bits.
    auto half = [](uint16_t ms) { return static_cast<uint16_t>(2u * ms); };
    const uint16_t values[15] = {kW1Lower,       half(m_W[0]), half(m_W[0]), kW2Lower, half(m_W[1]),
                                 half(m_W[1]),   kW3Lower,     half(m_W[2]), half(m_W[2]), kW4Lower,
                                 half(m_W[3]),   half(m_W[3]), half(m_W[4]), kW5Upper, half(m_W[4])};
    uint8_t block[30];
    for (unsigned i = 0; i < 15; ++i)
        plat::PutLE16(&block[2 * i], values[i]);
    DeviceIoctl(IOCTL_KLINE_W_BLOCK, block, sizeof block);
}

// ------------------------------------------------------------ configuration

int CISO14230::WIndex(uint32_t parameter) const
{
    if (parameter >= W1 && parameter < W1 + 4)
        return static_cast<int>(parameter - W1);
    return parameter == m_Variant.fifthWParameter ? 4 : -1;
}

int32_t CISO14230::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    if (parameter >= P1_MIN && parameter <= P4_MAX) {
        value = m_P[(parameter - P1_MIN) / 2][(parameter - P1_MIN) % 2];
        return J2534_STATUS_NOERROR;
    }
    int w = WIndex(parameter);
    if (w >= 0) {
        value = m_W[w];
        return J2534_STATUS_NOERROR;
    }
    switch (parameter) {
    case TIDLE: value = kTIdle; break;
    case TINIL: value = kTInil; break;
    case TWUP: value = kTWup; break;
    case PARITY:
    case DATA_BITS:
    case FIVE_BAUD_MOD: value = 0; break;
    default: return CChannelSkeleton::GetConfigParam(parameter, value);
    }
    return J2534_STATUS_NOERROR;
}

int32_t CISO14230::SetConfigParam(uint32_t parameter, uint32_t value)
{
    if (parameter >= P1_MIN && parameter <= P4_MAX) {
        if (value > 0xFFFF || (parameter == P1_MAX && value == 0))
            return J2534_ERR_INVALID_IOCTL_VALUE;
        m_P[(parameter - P1_MIN) / 2][(parameter - P1_MIN) % 2] = static_cast<uint16_t>(value);
        SendPTimes();
        return J2534_STATUS_NOERROR;
    }
    int w = WIndex(parameter);
    if (w >= 0) {
        if (value > kMaxWMs)
            return J2534_ERR_INVALID_IOCTL_VALUE;
        m_W[w] = static_cast<uint16_t>(value);
        SendWTimes();
        return J2534_STATUS_NOERROR;
    }
    switch (parameter) {
    case TIDLE: return FixedValue(value, kTIdle, 0xFFFF);
    case TINIL: return FixedValue(value, kTInil, 0xFFFF);
    case TWUP: return FixedValue(value, kTWup, 0xFFFF);
    case PARITY: return FixedValue(value, 0, 2);
    case DATA_BITS: return FixedValue(value, 0, 1);
    case FIVE_BAUD_MOD: return FixedValue(value, 0, 3);
    default: return CChannelSkeleton::SetConfigParam(parameter, value);
    }
}

// ------------------------------------------------------------------ writing

int32_t CISO14230::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    for (uint32_t i = 0; i < *count; ++i) {
        const PASSTHRU_MSG &m = pMsg[i];
        bool good;
        if (!m_Variant.formatByteRules) {
            good = m.DataSize >= 1 && m.DataSize <= kMaxMessageData;
        } else if (m.DataSize < 1 || m.DataSize - m_NoChecksum > 259) {
            good = false;
        } else {
            // L: the message without the application's checksum byte.
            const int32_t length = static_cast<int32_t>(m.DataSize - m_NoChecksum);
            const uint8_t format = m.Data[0];
            const int32_t inFormat = format & 0x3F;
            switch (format >> 6) {
            case 0:  // no addresses: the length in the format byte or in the byte after it
                good = inFormat ? length - 1 == inFormat : length >= 2 && length - 2 == m.Data[1];
                break;
            case 1:  // no length test
                good = true;
                break;
            default:  // target and source address bytes follow the format byte
                good = inFormat ? length - 3 == inFormat : length >= 4 && length - 4 == m.Data[3];
                break;
            }
        }
        if (!good) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

void CISO14230::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame)
{
    // With ISO9141_NO_CHECKSUM the application's checksum travels as the one
    // extra byte; otherwise the device adds it.
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(0);
    frame.SetHeaderBits(0);
    frame.SetDataLength(static_cast<unsigned short>(msg.DataSize - m_NoChecksum));
    frame.SetExtraLength(static_cast<unsigned char>(m_NoChecksum));
    frame.SetPayload(msg.Data);
}

// -------------------------------------------------------- periodic messages

int32_t CISO14230::CheckPeriodicInterval(uint32_t interval)
{
    // P3_MIN is in 0.5 ms units; 64-bit so that no interval wraps past it.
    if (2ull * interval < m_P[2][0]) {
        J2534Log(Traits().source, "vStartPeriodicMsg()", 1, "J2534_ERR_INVALID_TIME_INTERVAL");
        return J2534_ERR_INVALID_TIME_INTERVAL;
    }
    return J2534_STATUS_NOERROR;
}

uint32_t CISO14230::PeriodicExtraLength(const PASSTHRU_MSG &) { return m_NoChecksum; }

// ---------------------------------------------------------------- receiving

void CISO14230::QueueStartOfMessage(uint32_t timestamp)
{
    PASSTHRU_MSG som;
    som.ProtocolID = m_ProtocolID;
    som.RxStatus = START_OF_MESSAGE;
    som.TxFlags = 0;
    som.Timestamp = timestamp;
    som.DataSize = 0;
    som.ExtraDataIndex = 0;
    QueueRx(som);
}

void CISO14230::ReceiveData(qvDataFrame &frame)
{
    const char *source = Traits().source, *fn = Traits().rxData;
    J2534Log(source, fn, 2, "Start");
    const RxFrameFields f(frame);
    const uint8_t mode = f.mode;
    const uint32_t stamp = f.Microseconds();
    const uint32_t total = f.Total();
    const uint32_t minTotal = m_NoChecksum ? 1 : 2;
    const uint32_t maxTotal = m_NoChecksum ? m_Variant.maxRxTotalNoChecksum : m_Variant.maxRxTotal;
    // The checksum byte is set aside, so the message's data holds one byte
    // fewer than the frame; the frame's bytes go to a buffer that takes them all.
    uint8_t bytes[kMaxMessageData + 1];
    unsigned int copied = 0;
    if (total < minTotal || total > maxTotal || total > sizeof bytes ||
        !frame.GetPayload(bytes, sizeof bytes, &copied) || copied != total) {
        QueueStartOfMessage(stamp);
        J2534Log(source, fn, 2, "End");
        return;
    }
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    msg.Timestamp = stamp;
    if (m_NoChecksum) {
        msg.DataSize = total;
    } else {
        msg.DataSize = total - 1;
        if ((mode & MODE_RX) && Sum8(bytes, total - 1) != bytes[total - 1]) {
            QueueStartOfMessage(stamp);
            J2534Log(source, fn, 2, "End");
            return;
        }
    }
    msg.ExtraDataIndex = msg.DataSize;
    std::memcpy(msg.Data, bytes, msg.DataSize);

    if ((mode & MODE_TX) && LoopbackByte() == 1) {
        msg.RxStatus = TX_MSG_TYPE;
        QueueRx(msg);
        msg.RxStatus = 0;
    }
    if (mode & MODE_RX) {
        QueueStartOfMessage(stamp);
        // The table cannot go away meanwhile: deleting it takes the callback
        // lock, which this thread holds.
        if (CFilterMsg *table = m_pCFilterMsg) {
            plat::TimedLock lock(table->GetLock(), kFilterLockMs);
            if (lock.Locked() && table->IsFilterSet() && table->IsMsgRequired(&msg, 0))
                QueueRx(msg);
        }
    }
    J2534Log(source, fn, 2, "End");
}

bool CISO14230::OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame)
{
    // Only the end of an initialisation matters; every other event is ignored.
    if (eventId == 'A' || eventId == 'B') {
        {
            std::lock_guard<std::mutex> lk(m_InitLock);
            unsigned int count = 0;
            frame.GetData(m_InitResult, sizeof m_InitResult, &count);
            m_InitLength = count;
            m_InitTimestamp = m_LastEventTime;
        }
        m_InitDone.Set();
    }
    return true;
}

// ---------------------------------------------------------- initialisation

int32_t CISO14230::RunInit(uint8_t type)
{
    m_InitDone.Reset();
    DeviceByte(IOCTL_KLINE_START_INIT, type);
    return m_InitDone.Wait(kInitWaitMs) ? J2534_STATUS_NOERROR : J2534_ERR_TIMEOUT;
}

int32_t CISO14230::FastInit(const PASSTHRU_MSG *pInput, PASSTHRU_MSG *pOutput)
{
    uint8_t request[kFastInitRequestBytes + 1] = {};
    if (pInput) {
        if (pInput->ProtocolID != m_ProtocolID) {
            J2534Log(Traits().source, "FastInit()", 1, "J2534_ERR_MSG_PROTOCOL_ID");
            return J2534_ERR_MSG_PROTOCOL_ID;
        }
        uint32_t one = 1;
        if (m_Variant.fastInitValidates && ValidateMsgs(pInput, &one) != J2534_STATUS_NOERROR)
            return J2534_ERR_INVALID_MSG;
        // The request names the target and the source and carries the
        // service: four bytes, and the application's checksum after them
        // when it keeps its own. Nothing beyond DataSize goes out.
        if (pInput->DataSize < kFastInitRequestBytes + m_NoChecksum)
            return J2534_ERR_INVALID_MSG;
        std::memcpy(request, pInput->Data, kFastInitRequestBytes);
        request[kFastInitRequestBytes] =
            m_NoChecksum ? pInput->Data[kFastInitRequestBytes] : Sum8(pInput->Data, kFastInitRequestBytes);
    }
    DeviceByte(IOCTL_KLINE_INIT_MODE, kInitMode);
    DeviceByte(IOCTL_KLINE_INIT_TYPE, kInitFast);
    if (pInput) {
        DeviceByte(IOCTL_KLINE_SOURCE, pInput->Data[2]);
        DeviceByte(IOCTL_KLINE_TARGET, pInput->Data[1]);
        DeviceIoctl(IOCTL_KLINE_REQUEST, request, sizeof request);
    }
    DeviceByte(IOCTL_KLINE_PROTOCOL, m_Variant.protocolByte);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    plat::SleepMs(kFastInitPauseMs);
    int32_t result = RunInit(kInitFast);
    if (result != J2534_STATUS_NOERROR)
        return result;

    std::lock_guard<std::mutex> lk(m_InitLock);
    if (m_InitLength == 0 || m_InitResult[m_InitLength - 1] != 0)
        return J2534_ERR_FAILED;
    if (pOutput) {
        // The response follows the event's head; its checksum (unless the
        // application keeps checksums) and the two closing bytes are not part of it.
        const uint32_t trailer = m_NoChecksum ? 2 : 3;
        const uint32_t count = m_InitLength > kInitHeadBytes + trailer ? m_InitLength - kInitHeadBytes - trailer : 0;
        pOutput->ProtocolID = m_Variant.initProtocolId;
        pOutput->RxStatus = 0;
        pOutput->TxFlags = 0;
        pOutput->Timestamp = m_InitTimestamp;
        pOutput->DataSize = count;
        pOutput->ExtraDataIndex = count;
        if (count)
            std::memcpy(pOutput->Data, m_InitResult + kInitHeadBytes, count);
    }
    return J2534_STATUS_NOERROR;
}

int32_t CISO14230::FiveBaudInit(const SBYTE_ARRAY *pInput, SBYTE_ARRAY *pOutput)
{
    if (!pInput || !pOutput || !pInput->BytePtr || (pOutput->NumOfBytes && !pOutput->BytePtr))
        return J2534_ERR_NULLPARAMETER;
    if (pInput->NumOfBytes != 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    DeviceByte(IOCTL_KLINE_INIT_MODE, kInitMode);
    DeviceByte(IOCTL_KLINE_INIT_TYPE, kInitFiveBaud);
    DeviceByte(IOCTL_KLINE_TARGET, pInput->BytePtr[0]);
    DeviceByte(IOCTL_KLINE_PROTOCOL, m_Variant.protocolByte);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    int32_t result = RunInit(kInitFiveBaud);
    if (result != J2534_STATUS_NOERROR)
        return result;

    std::lock_guard<std::mutex> lk(m_InitLock);
    // The key bytes are bytes 2 and 3 of the event: an event too short to
    // hold those the caller asks for has not delivered them.
    const uint32_t wanted = pOutput->NumOfBytes < 2 ? pOutput->NumOfBytes : 2;
    if (m_InitLength < 2 || m_InitLength < 2 + wanted)
        return J2534_ERR_FAILED;
    if (wanted >= 1)
        pOutput->BytePtr[0] = m_InitResult[2];
    if (wanted >= 2) {
        pOutput->BytePtr[1] = m_InitResult[3];
        pOutput->NumOfBytes = 2;
    }
    return J2534_STATUS_NOERROR;
}

int32_t CISO14230::IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput)
{
    switch (IoctlID) {
    case FIVE_BAUD_INIT:
        return FiveBaudInit(static_cast<const SBYTE_ARRAY *>(pInput), static_cast<SBYTE_ARRAY *>(pOutput));
    case FAST_INIT:
        return FastInit(static_cast<const PASSTHRU_MSG *>(pInput), static_cast<PASSTHRU_MSG *>(pOutput));
    default:
        return J2534_ERR_NOT_SUPPORTED;
    }
}
