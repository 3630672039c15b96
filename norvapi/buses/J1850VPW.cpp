/*
 * Sets up, configures and moves messages for a VPW channel on top of the shared J1850 channel
 * code. Construction puts the device at 1x, starts it and only then looks up the card, which later
 * bounds both the rates DataRate takes and the sizes ValidateMsgs lets through. Frames and events
 * enter through two free functions that pass them to the routing code together with this channel's
 * traits; FillMessage and OnDeviceEvent then turn them into messages. The current rate is shared
 * between API calls and the dispatcher thread, so every access to it here is atomic.
 */
#include "J1850VPW.h"

#include <cstring>

#include "J2534Log.h"

namespace {

const uint32_t kHeaderLength = 1;
const uint32_t kMaxMessageData = 4128;
const uint32_t kBreakRate = 10400;
const uint32_t kBreakDataMax = 20;
// The largest message each card sends.
const uint32_t kRmTqlxMaxMsg = 12, kQvMwr4470MaxMsg = 4097;

// Host-table filters refuse as the K-line channels do.
const char *const kVpwFilterLogs[] = {"J2534_ERR_INVALID_MSG(1)", "J2534_ERR_INVALID_MSG(2)",
                                      "J2534_ERR_INVALID_MSG(3)", "J2534_ERR_INVALID_MSG(4)"};

// Expects a rate that IsAcceptedForCard has let through, because whatever is not one of the two 1x
// rates becomes 4x: 10416 gives 0, 41666 gives 1.
uint8_t SpeedOf(uint32_t rate) { return rate == 10400 || rate == 10416 ? 0 : 1; }

} // namespace

const ChannelTraits kJ1850VpwTraits = [] {
    // The rates depend on the card (DataRate); the break is the one event (OnDeviceEvent).
    ChannelTraits t = BusChannelTraits("J1850VPW", "CJ1850VPW()", "~CJ1850VPW()", "OnJ1850VPWRx()",
                                       "OnJ1850VPWRxEvent()", OnJ1850VPWRx, OnJ1850VPWRxEvent, 10400, nullptr, 0,
                                       J1850VPW);
    t.deviceFilters = false;
    t.passFilterMode = FILTER_MODE_PASS_ALL;
    t.setUpFilterMode = FILTER_MODE_USE_FILTERS;
    // Once the last PASS filter is gone the device passes only the echoes again.
    t.noPassFilterMode = FILTER_MODE_USE_FILTERS;
    t.eventsOffAtCleanup = false;
    t.filterMsgLogs = kVpwFilterLogs;
    return t;
}();

void OnJ1850VPWRx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kJ1850VpwTraits); }

void OnJ1850VPWRxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kJ1850VpwTraits); }

CJ1850VPW::CJ1850VPW(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
                     bool &ok)
    : CJ1850Channel(kJ1850VpwTraits, deviceChannel, protocolId, txCapacity, rxCapacity), m_Card(CARD_OTHER)
{
    // The steps below rely on the common set-up, so a failure leaves at once with ok false, before
    // the speed is sent or the device started.
    SetUpCommon(kHeaderLength, ok);
    if (!ok)
        return;
    uint8_t speed = 0;
    DeviceIoctl(IOCTL_VPW_SPEED, &speed, 1);
    StartDevice();
    // The card is known by the device channel's name, compared exactly.
    char name[32] = {};
    // Without a device channel the name stays empty, matches neither card and leaves CARD_OTHER.
    // Offering one byte less than the buffer keeps its last zero as the terminator.
    if (qvChannel *hw = DeviceChannel())
        hw->GetName(name, sizeof name - 1);
    if (std::strcmp(name, "RM-TQLX") == 0)
        m_Card = CARD_RM_TQLX;
    else if (std::strcmp(name, "QV-MWR4470") == 0)
        m_Card = CARD_QV_MWR4470;
    J2534Log(Traits().source, Traits().constructor, 2, "End");
}

CJ1850VPW::~CJ1850VPW()
{
    CleanupLogged();
}

// ------------------------------------------------------------ configuration

bool CJ1850VPW::IsAcceptedForCard(uint32_t rate) const
{
    if (rate == 10400 || rate == 10416)
        return true;
    return m_Card != CARD_RM_TQLX && (rate == 41600 || rate == 41666);
}

int32_t CJ1850VPW::DataRate(uint32_t rate)
{
    const char *fn = "DataRate()";
    int32_t result;
    // Two refusals are kept apart: a rate outside the traits' limits is an invalid value, while
    // one inside them that the card or the bus does not run is not supported.
    if (rate < Traits().minRate || rate > Traits().maxRate) {
        J2534Log(Traits().source, fn, 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        result = J2534_ERR_INVALID_IOCTL_VALUE;
    } else if (!IsAcceptedForCard(rate)) {
        if (m_Card == CARD_RM_TQLX)
            J2534Log(Traits().source, fn, 1, "J2534_ERR_NOT_SUPPORTED");
        result = J2534_ERR_NOT_SUPPORTED;
    } else {
        uint8_t speed = SpeedOf(rate);
        DeviceIoctl(IOCTL_VPW_SPEED, &speed, 1);
        DeviceIoctl(IOCTL_REINIT, nullptr, 0);
        // Stored only on the accepted path, so a refused rate leaves GET_CONFIG reporting the
        // previous one.
        __atomic_store_n(&m_DataRate, rate, __ATOMIC_RELAXED);
        return J2534_STATUS_NOERROR;
    }
    J2534Log(Traits().source, fn, 1, "Returned 0x%02X Parameter: 0x%02X Value: 0x%02X ", unsigned(result),
             unsigned(DATA_RATE), unsigned(rate));
    return result;
}

int32_t CJ1850VPW::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    switch (parameter) {
    // A break on the bus sets the rate on the dispatcher thread.
    case DATA_RATE: value = __atomic_load_n(&m_DataRate, __ATOMIC_RELAXED); return J2534_STATUS_NOERROR;
    case LOOPBACK: value = LoopbackByte(); return J2534_STATUS_NOERROR;
    default: return kUnknownParameter;
    }
}

int32_t CJ1850VPW::SetConfigParam(uint32_t parameter, uint32_t value)
{
    switch (parameter) {
    case DATA_RATE: return DataRate(value);
    case LOOPBACK: return Loopback(value);
    default: return kUnknownParameter;
    }
}

// ----------------------------------------------------------------- messages

int32_t CJ1850VPW::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    const uint32_t cardMax = m_Card == CARD_RM_TQLX      ? kRmTqlxMaxMsg
                             : m_Card == CARD_QV_MWR4470 ? kQvMwr4470MaxMsg
                                                         : kMaxMessageData;
    // One bad message refuses the whole batch and sets the count to 0. An empty batch passes.
    for (uint32_t i = 0; i < *count; ++i) {
        const uint32_t size = pMsg[i].DataSize;
        if (size == 0 || size > kMaxMessageData) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
        // The card's own limit has a different error from the general one: 13 bytes on an RM-TQLX
        // are a valid message size but exceed its 12, so the result is J2534_ERR_FAILED, whereas 0
        // or 4129 bytes give J2534_ERR_INVALID_MSG.
        if (size > cardMax) {
            *count = 0;
            return J2534_ERR_FAILED;
        }
    }
    return J2534_STATUS_NOERROR;
}

CJ1850Channel::Fill CJ1850VPW::FillMessage(const qvDataFrame &frame, const FrameInfo &info, PASSTHRU_MSG &msg,
                                        uint32_t &receivedExtraIndex)
{
    // Checked before anything is copied.
    const uint32_t total = uint32_t(info.headerLength) + info.dataLength + info.extraLength;
    unsigned int copied = 0;
    // The order matters: the size tests stop the expression before GetPayload writes into
    // msg.Data. An empty frame, or one whose payload differs from its declared lengths, is also
    // answered with TOO_LONG.
    if (total == 0 || total > kMaxMessageData || !frame.GetPayload(msg.Data, kMaxMessageData, &copied) ||
        copied != total) {
        return TOO_LONG;
    }
    // An echo's CRC counts as data; a received frame's extra bytes are extra data.
    msg.DataSize = msg.ExtraDataIndex = total;
    // With 1 header byte, 5 data bytes and 1 extra byte the total is 7: ExtraDataIndex is 7, and
    // the index for a received frame is 6.
    receivedExtraIndex = total - info.extraLength;
    return FILLED;
}

bool CJ1850VPW::OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame)
{
    if (eventId != 'E')
        return true;  // the break is the only event of the channel
    // After a break the bus runs at 1x again; the device knows it already.
    __atomic_store_n(&m_DataRate, kBreakRate, __ATOMIC_RELAXED);
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = RX_BREAK;
    msg.TxFlags = 0;
    msg.Timestamp = m_LastEventTime;
    unsigned int n = 0;
    // At most 20 bytes of the event are taken; n starts at 0, so it is a valid size even if
    // nothing is written to it.
    frame.GetData(msg.Data, kBreakDataMax, &n);
    msg.DataSize = n;
    msg.ExtraDataIndex = 0;
    QueueRx(msg);
    return true;
}
