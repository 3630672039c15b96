/*
 * Carries J1708 messages between the application and the device channel. Outgoing messages are
 * checked by ValidateMsgs and turned by BuildTxFrame into a one-byte header, data and two or three
 * extra bytes; BuildTxFrame checks no sizes itself and relies on that order. Received frames pass
 * from OnJ1708Rx through RouteData to ReceiveData, which handles the checksum before queueing.
 * m_NoChecksum is kept as 0 or 1 so that both directions can use it directly in length arithmetic.
 */
#include "J1708PS.h"

#include <cstring>

#include "J2534Log.h"

namespace {

const uint32_t kJ1708Rates[] = {9600};
const uint8_t kExtraMarker = 2;      // the extra bytes: marker, [checksum,] priority
const uint8_t kDefaultPriority = 8;

// The J1708 checksum: the two's complement of the 8-bit sum.
uint8_t Checksum(const uint8_t *p, uint32_t n)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += p[i];
    // Bytes 80 01 (hex) sum to 0x81 and give 0x7F, so the bytes and checksum together add up to
    // 0x100. A low byte of zero gives 0x100, which the cast turns into 0.
    return static_cast<uint8_t>(0x100u - (sum & 0xFF));
}

} // namespace

const ChannelTraits kJ1708Traits = [] {
    ChannelTraits t = {
        "J1708PS", "CJ1708PS()", "~CJ1708PS()", "OnJ1708Rx()", "",
        OnJ1708Rx, nullptr,              // no device events
        9600,                            // defaultRate
        0.0f, 0.0f, false, 0, 0,         // no CAN timing
        5, 500000,                       // minRate, maxRate
        kJ1708Rates, 1,
        CCanBitTiming::SEARCH_REGULAR,
        J1708_PS,                        // periodicKind
        false,                           // logChannelAtSetUp
        false,                           // logWriteToChannel
        false,                           // logWriteSuccess
        false,                           // logUnknownGetConfig
        false,                           // hasCanOption11
        nullptr, 0,
    };
    t.canIdentifier = false;
    t.canIoctls = false;
    return t;
}();

void OnJ1708Rx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kJ1708Traits); }

CJ1708PS::CJ1708PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                   uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(kJ1708Traits, deviceChannel, protocolId, txCapacity, rxCapacity), m_NoChecksum(0)
{
    m_NoChecksum = (flags & ISO9141_NO_CHECKSUM) ? 1 : 0;
    ok = SetUpWithoutTiming(flags, 8);  // the MID is the header
    if (ok)
        J2534Log(Traits().source, Traits().constructor, 2, "End");
}

CJ1708PS::~CJ1708PS() { CleanupLogged(); }

void CJ1708PS::SendRate(uint32_t rate) { SendRateLE32(IOCTL_J1708_RATE, rate); }

int32_t CJ1708PS::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t size = pMsg[i].DataSize;
        // The first test also keeps the subtraction from wrapping. Sizes 1..4095 pass, or 2..4096
        // when the message carries its checksum. One bad message refuses the whole batch.
        if (size < 1 + m_NoChecksum || size - m_NoChecksum > kMaxMessage) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

void CJ1708PS::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame)
{
    // With n = 4 the frame has header 1, data 3 and extra bytes 2, priority; with the
    // application's checksum they are 3, checksum, priority. The marker thus equals the number of
    // extra bytes.
    const uint32_t n = msg.DataSize - m_NoChecksum;
    // TxFlags 0x00030000 gives priority 3; 0 and 9..15 fall back to 8.
    uint32_t priority = (msg.TxFlags >> 16) & 0xF;
    if (priority == 0 || priority > 8)
        priority = kDefaultPriority;
    uint8_t payload[kMaxMessage + 3];
    std::memcpy(payload, msg.Data, n);
    uint32_t extra = 0;
    payload[n + extra++] = static_cast<uint8_t>(kExtraMarker + m_NoChecksum);
    if (m_NoChecksum)
        payload[n + extra++] = msg.Data[n];
    payload[n + extra++] = static_cast<uint8_t>(priority);
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(1);
    frame.SetHeaderBits(8);
    frame.SetDataLength(static_cast<unsigned short>(n - 1));
    frame.SetExtraLength(static_cast<unsigned char>(extra));
    frame.SetPayload(payload);
}

uint32_t CJ1708PS::PeriodicExtraLength(const PASSTHRU_MSG &) { return m_NoChecksum; }

bool CJ1708PS::AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter)
{
    return AddHeaderByteFilterBlocks(mask, pattern, filter);
}

void CJ1708PS::ReceiveData(qvDataFrame &frame)
{
    const char *source = Traits().source, *fn = Traits().rxData;
    J2534Log(source, fn, 2, "Start");
    const RxFrameFields f(frame);
    const uint32_t n = uint32_t(f.headerLength) + f.dataLength;
    if (n == 0 || n + m_NoChecksum > kMaxMessage)
        return;
    // The extra length fits one byte, so at most 4095 + 255 = 4350 bytes arrive here.
    uint8_t bytes[kMaxMessage + 256];
    unsigned int copied = 0;
    if (!frame.GetPayload(bytes, sizeof bytes, &copied) || copied != f.Total())
        return;
    const uint8_t checksum = Checksum(bytes, n);
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    msg.Timestamp = f.Microseconds();
    std::memcpy(msg.Data, bytes, n);
    if (!m_NoChecksum) {
        // A received frame whose checksum does not add up is dropped.
        if (f.extraLength && (f.mode & MODE_RX) && bytes[n] != checksum)
            return;
        msg.DataSize = n;
    } else {
        // In this mode a wrong checksum is passed on, not dropped; a frame without extra bytes
        // gets the computed one.
        msg.Data[n] = f.extraLength ? bytes[n] : checksum;
        msg.DataSize = n + 1;
    }
    msg.ExtraDataIndex = msg.DataSize;
    QueueReceived(msg, f.mode, f.dataLength);
}
