#include "ChannelSkeleton.h"

#include <chrono>
#include <cstring>
#include <new>
#include <exception>
#include <thread>
#include <vector>

#include "DeviceStore.h"
#include "J2534Log.h"
#include "PeriodicMsg.h"
#include "platform/byteorder.h"
#include "platform/time.h"

namespace {

const uint32_t kMinMsgSize = 4;   // the four identifier bytes
const uint32_t kMaxMsgSize = 12;  // ... and up to 8 data bytes
const uint32_t kClassicDataBytes = 8;
const uint32_t kMaxDeviceFilters = 20;
// How long the idle writer sleeps before it looks at its stop byte again;
// queued messages and a stop wake it at once.
const uint32_t kWriterIdleMs = 50;
// The writer places a mark in the stream behind each window of frames and
// goes on while the device takes them, but no further than kMarksAhead
// windows beyond the last mark the device has answered. A window is about
// 30 ms of its bus (frames of some 130 bits, at the channel's rate), at
// most kMostUnconfirmed frames: so nothing of ours waits long in the
// network ahead of other commands, and what the device holds back holds the
// writer back. Each mark costs a round trip's wake-ups, hence not smaller.
const uint32_t kUnconfirmedBits = 4000;
const uint32_t kMostUnconfirmed = 128;
const size_t kMarksAhead = 1;
// One wait for the device's answer that confirms them; the writer asks
// again while it runs.
const uint32_t kConfirmWaitMs = 1000;

uint32_t HeaderLengthOf(uint32_t headerBits) { return (headerBits + 7) / 8; }

// The fault-tolerant bus's fault-state event, and what received frames carry in it.
const uint8_t kFaultStateEvent = 'T';
const uint32_t kFaultStateRxStatus = 0x20000;
// The I/O controls a pin-switched channel answers J2534_ERR_PIN_INVALID
// until its pins are set.
bool NeedsPins(uint32_t ioctlId)
{
    switch (ioctlId) {
    case GET_CONFIG: case CLEAR_TX_BUFFER: case CLEAR_RX_BUFFER: case CLEAR_PERIODIC_MSGS: case CLEAR_MSG_FILTERS:
    case SET_BIT_TIMING_REGISTERS: case SET_CAN_OPTION_02: case SET_EVENT_REPORTING: case SET_CAN_OPTION_06:
    case SET_CAN_OPTION_11:
        return true;
    default:
        return false;
    }
}

} // namespace

ChannelTraits BusChannelTraits(const char *source, const char *constructor, const char *destructor,
                               const char *rxData, const char *rxEvent, J2534RxCallback onData,
                               J2534RxCallback onEvent, uint32_t defaultRate, const uint32_t *rates,
                               size_t rateCount, uint32_t periodicKind)
{
    ChannelTraits t = {
        source, constructor, destructor, rxData, rxEvent, onData, onEvent, defaultRate,
        0.0f, 0.0f,                      // samplePoint, jumpWidth
        false, 0, 0,                     // kind1SamplePointZero, kind1JumpWidthByte, setupByte
        5, 500000,                       // minRate, maxRate
        rates, rateCount,
        CCanBitTiming::SEARCH_REGULAR,
        periodicKind,
        false, false, false, false,      // logChannelAtSetUp, logWriteToChannel, logWriteSuccess, logUnknownGetConfig
        false,                           // hasCanOption11
        nullptr, 0,                      // events
    };
    t.canIdentifier = false;
    t.canIoctls = false;
    return t;
}

CChannelSkeleton::CChannelSkeleton(const ChannelTraits &traits, uint32_t deviceChannel, uint32_t protocolId,
                                   uint32_t txCapacity, uint32_t rxCapacity)
    : CJ2534Base(deviceChannel, protocolId, txCapacity, rxCapacity, J2534_MSG_RECORD_SIZE), m_Traits(traits),
      m_SamplePoint(0), m_JumpWidth(0), m_29BitFlag(0), m_Btr{0, 0}, m_RawBtr{0, 0}, m_RateRecord{},
      m_SetupByte(traits.setupByte), m_CleanupDone(false), m_PinSwitching(nullptr), m_J1962Pins(0), m_PinsSet(0),
      m_TxWork(false, false), m_WriterEnded(true, true),
      m_RxQueued(false, false)
{
}

CChannelSkeleton::~CChannelSkeleton()
{
    // The class's destructor has cleaned up already, unless its constructor
    // never finished and so has no destructor of its own to run.
    if (!m_CleanupDone.load())
        Cleanup();
}

void CChannelSkeleton::Log(const char *function, uint32_t level, const char *text)
{
    if (!text)
        return;  // a refusal the class does not log
    J2534Log(m_Traits.source, function, level, "%s", text);
}

// ------------------------------------------------------------------ set-up

void CChannelSkeleton::SetUpMembers(uint32_t flags)
{
    // S2
    m_pCPeriodicMsg = nullptr;
    m_pCFilterMsg = nullptr;
    m_WriterStopped = 1;
    // S3
    CANHeaderSupport = (flags & CAN_ID_BOTH) ? 1 : 0;
    m_29BitFlag = (flags & CAN_29BIT_ID) ? 1 : 0;
    m_CleanupDone = false;
    J2534Log(m_Traits.source, m_Traits.constructor, 2, "Start");
    if (m_Traits.logChannelAtSetUp)
        J2534Log(m_Traits.source, m_Traits.constructor, 2, "Channel %d", m_DeviceChannel);
    // S4, S5
    CANHeaderBits = m_29BitFlag ? 29 : 11;
    m_SamplePoint = m_Traits.samplePoint;
    m_JumpWidth = m_Traits.jumpWidth;
    m_DataRate = m_Traits.defaultRate;
}

void CChannelSkeleton::ProgramTiming()
{
    if (ChannelKind() == 1) {
        // S7
        if (m_Traits.kind1SamplePointZero)
            m_SamplePoint = 0;
        SendRateRecord(m_DataRate, m_SamplePoint);
        uint8_t jump = m_Traits.kind1JumpWidthByte;
        DeviceIoctl(IOCTL_JUMP_WIDTH, &jump, 1);
    } else {
        // S8
        SendComputedTiming(m_DataRate, m_SamplePoint, m_JumpWidth);
    }
}

void CChannelSkeleton::PrepareDefaultFilter()
{
    // Passes the frames whose mode byte (offset 5 of the data header) has
    // MODE_TX: the echoes of the channel's own transmissions.
    unsigned char pattern = MODE_TX, mask = MODE_TX;
    m_FilterBlock = qvFilterblock();
    m_FilterBlock.SetDataType(DATA_TYPE_DATA_HEADER);
    m_FilterBlock.SetOperator(0);
    m_FilterBlock.SetByteOffset(5);
    m_FilterBlock.SetValues(1, &pattern, &mask);
    m_DefaultDeviceFilter = qvFilter();
    m_DefaultDeviceFilter.AddFilterblock(m_FilterBlock);
}

int32_t CChannelSkeleton::RegisterCallbacks()
{
    if (SetRxCallback(m_Traits.onData, J2534BASE_CALLBACK_DATA) != J2534_STATUS_NOERROR)
        return J2534_ERR_FAILED;
    if (m_Traits.onEvent && SetRxCallback(m_Traits.onEvent, J2534BASE_CALLBACK_EVENT) != J2534_STATUS_NOERROR)
        return J2534_ERR_FAILED;
    return J2534_STATUS_NOERROR;
}

void CChannelSkeleton::LoadDefaultFilter()
{
    // From here the device passes only the echoes until a PASS filter is loaded.
    PrepareDefaultFilter();
    if (qvChannel *hw = DeviceChannel()) {
        hw->AddFilter(&m_DefaultDeviceFilter);
        hw->SetFilterMode(m_Traits.setUpFilterMode ? m_Traits.setUpFilterMode : m_Traits.passFilterMode);
        m_DefaultFilterLoaded = true;
    }
}

void CChannelSkeleton::SendSetupByte()
{
    SetEventReportingByte(0);
    DeviceIoctl(IOCTL_SETUP_BYTE, &m_SetupByte, 1);
}

void CChannelSkeleton::CreateTxDoneEvent()
{
    if (!m_TxDoneEvent)
        m_TxDoneEvent = new plat::Event(true, true);
}

void CChannelSkeleton::StartDevice()
{
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    if (qvChannel *hw = DeviceChannel())
        hw->ReportAllEvents(true);
}

void CChannelSkeleton::SetUp(uint32_t flags, bool &ok)
{
    ok = true;  // S1: the base part is built
    SetUpMembers(flags);  // S2 to S5
    ProgramTiming();      // S6 to S8
    SendSetupByte();      // S9
    // S10: the loopback byte is 0 whatever the device answers.
    Loopback(0);
    SetLoopbackByte(0);
    // S11
    if (!m_pCCircBuffer) {
        ok = false;
        return;
    }
    LoadDefaultFilter();  // S12
    // S13
    if (RegisterCallbacks() != J2534_STATUS_NOERROR) {
        ok = false;
        return;
    }
    CreateTxDoneEvent();  // S14
    StartDevice();        // S15, S16
    J2534Log(m_Traits.source, m_Traits.constructor, 2, "End");
}

void CChannelSkeleton::SetUpDeferred(uint32_t flags, const PinSwitching &pinSwitching, bool &ok)
{
    ok = true;
    m_PinSwitching = &pinSwitching;
    m_J1962Pins = 0;
    m_PinsSet = 0;
    SetUpMembers(flags);
    SetEventReportingByte(0);
    if (!m_pCCircBuffer) {
        ok = false;
        return;
    }
    PrepareDefaultFilter();
    CreateTxDoneEvent();
    J2534Log(m_Traits.source, m_Traits.constructor, 2, "End");
}

// ------------------------------------------------------------ pin switching

void CChannelSkeleton::LoadPinnedFilters()
{
    qvChannel *hw = DeviceChannel();
    if (!hw)
        return;
    hw->AddFilter(&m_DefaultDeviceFilter);
    if (CFilterMsg *table = m_pCFilterMsg) {
        plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
        for (uint32_t id = 1; lock.Locked() && id <= kMaxDeviceFilters; ++id)
            if (table->GetFilterType(id) == PASS_FILTER)
                hw->AddFilter(&m_DeviceFilters[id - 1]);
    }
    hw->SetFilterMode(FILTER_MODE_USE_FILTERS);
}

void CChannelSkeleton::SetUpPinnedDevice()
{
    ProgramTiming();
    SendSetupByte();
    Loopback(0);
    SetLoopbackByte(0);
    LoadPinnedFilters();
    StartDevice();
}

bool CChannelSkeleton::SetUpPinnedDeviceChecked()
{
    SetUpPinnedDevice();
    return true;
}

int32_t CChannelSkeleton::PassThruConnect(uint32_t pins)
{
    const PinSwitching &ps = *m_PinSwitching;
    auto log = [&](uint32_t level, const char *text) {
        if (ps.handler)
            Log(ps.handler, level, text);
    };
    std::lock_guard<std::mutex> once(m_PinsLock);
    if (m_PinsSet.load())
        return J2534_ERR_INVALID_IOCTL_VALUE;
    log(2, "Start");
    // Two different pins of the connector, no ground or battery pin (4, 5,
    // 16) first or alone.
    const uint32_t first = (pins >> 8) & 0xFF, second = pins & 0xFF;
    if (pins > 0xFFFF || first > 16 || second > 16 || first == second)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (pins == 4 || pins == 5 || pins == 16 || first == 4 || first == 5 || first == 16)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    const PinPair *pair = nullptr;
    for (size_t i = 0; i < ps.pairCount && !pair; ++i)
        if (ps.pairs[i].pins == pins)
            pair = &ps.pairs[i];
    if (!pair)
        return J2534_ERR_NOT_SUPPORTED;

    const uint32_t old = m_DeviceChannel > 0 ? uint32_t(m_DeviceChannel) : 0;
    uint32_t wanted = 0;
    if (pair->source == PinPair::FROM_PIN_MAP && pair->pinMap)
        wanted = theApp.*(pair->pinMap);
    else if (pair->source == PinPair::CONNECT_CHANNEL)
        wanted = old;

    theDeviceStore.DetachChannel(this);
    const uint32_t count =
        theDeviceStore.m_ChannelCount < DEVICE_STORE_HW_CHANNELS ? theDeviceStore.m_ChannelCount
                                                                 : DEVICE_STORE_HW_CHANNELS;
    uint32_t chosen = 0;
    // The channel of the pair serves the family: it is the one, whoever
    // holds it.
    if (wanted >= 1 && wanted <= count && theDeviceStore.SelectHwChannel(ps.protocolId, wanted) == wanted) {
        chosen = wanted;
    } else {
        chosen = theDeviceStore.SelectHwChannel(ps.protocolId, 0);
        if (chosen == 0 || theDeviceStore.FindChannelOnHwChannel(chosen, ps.protocolId)) {
            log(1, "J2534_ERR_NOT_SUPPORTED");
            // Back into its slot as it was, so that its ChannelID still
            // reaches it.
            theDeviceStore.AttachChannel(this, m_AssignedChannel);
            return J2534_ERR_NOT_SUPPORTED;
        }
    }
    // One channel object per device channel: two would take each other's
    // callbacks and device set-up. The store binds this one before it
    // registers anything there, so no connect can come between.
    if (!theDeviceStore.ClaimHwChannelFor(this, chosen)) {
        log(1, "J2534_ERR_CHANNEL_IN_USE");
        theDeviceStore.AttachChannel(this, m_AssignedChannel);
        return J2534_ERR_CHANNEL_IN_USE;
    }
    m_DeviceChannel = int(chosen);
    // A callback that cannot be registered is reported; the set-up goes on.
    const bool dataOk = SetRxCallback(m_Traits.onData, J2534BASE_CALLBACK_DATA) == J2534_STATUS_NOERROR;
    const bool eventOk = SetRxCallback(m_Traits.onEvent, J2534BASE_CALLBACK_EVENT) == J2534_STATUS_NOERROR;
    m_J1962Pins = pins;
    m_PinsSet = 1;
    const bool setUp = SetUpPinnedDeviceChecked();
    // Back into its slot, so that its ChannelID reaches it and a disconnect
    // removes its callbacks; it keeps the device channel its callbacks are
    // on, also when the set-up failed.
    theDeviceStore.AttachChannel(this, chosen);
    if (!setUp)
        return J2534_ERR_FAILED;
    log(2, "End");
    return dataOk && eventOk ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

bool CChannelSkeleton::SetUpWithoutTiming(uint32_t flags, uint32_t headerBits)
{
    SetUpMembers(flags);
    CANHeaderSupport = 0;
    m_29BitFlag = 0;
    CANHeaderBits = headerBits;
    Loopback(0);
    SetLoopbackByte(0);
    if (!m_pCCircBuffer)
        return false;
    LoadDefaultFilter();
    if (RegisterCallbacks() != J2534_STATUS_NOERROR)
        return false;
    CreateTxDoneEvent();
    return true;
}

void CChannelSkeleton::CleanupLogged()
{
    J2534Log(m_Traits.source, m_Traits.destructor, 2, "Start");
    Cleanup();
    J2534Log(m_Traits.source, m_Traits.destructor, 2, "End");
}

RxFrameFields::RxFrameFields(const qvDataFrame &frame)
{
    frame.GetHeaderLength(&headerLength);
    frame.GetHeaderBits(&headerBits);
    frame.GetDataLength(&dataLength);
    frame.GetExtraLength(&extraLength);
    frame.GetMode(&mode);
    frame.GetErrorStatus(&errorStatus);
    frame.GetTimestamp(&timestamp);
}

// ------------------------------------------------------------ device access

qvChannel *CChannelSkeleton::DeviceChannel()
{
    if (m_DeviceChannel < 1 || m_DeviceChannel > int(DEVICE_STORE_HW_CHANNELS))
        return nullptr;
    return &theDeviceStore.m_DeviceChannels[m_DeviceChannel];
}

uint8_t CChannelSkeleton::ChannelKind() const
{
    if (m_DeviceChannel < 1 || m_DeviceChannel > int(DEVICE_STORE_HW_CHANNELS))
        return 0;
    return theDeviceStore.m_ChannelKind[m_DeviceChannel];
}

bool CChannelSkeleton::DeviceIoctl(uint32_t code, const uint8_t *payload, uint32_t length)
{
    qvChannel *hw = DeviceChannel();
    if (!hw || length > QV_IOCTL_MAX_DATA)
        return false;
    // The answer's bytes come back over the buffer; the caller's stay as they are.
    std::vector<uint8_t> buffer(payload, payload + length);
    return hw->IOCtl(code, length ? buffer.data() : nullptr, length);
}

bool CChannelSkeleton::SendRateRecord(uint32_t rate, float samplePoint)
{
    // Little-endian, unlike the host protocol: bit rate, sample point in tenths of a percent.
    plat::PutLE32(&m_RateRecord[0], rate);
    plat::PutLE32(&m_RateRecord[4], static_cast<uint32_t>(samplePoint) * 10);
    return DeviceIoctl(IOCTL_RATE_RECORD, m_RateRecord, sizeof m_RateRecord);
}

bool CChannelSkeleton::SendRateLE32(uint32_t code, uint32_t rate)
{
    uint8_t record[4];
    plat::PutLE32(record, rate);
    return DeviceIoctl(code, record, sizeof record);
}

void CChannelSkeleton::SendComputedTiming(uint32_t rate, float samplePoint, float jumpWidth)
{
    // No timing found: the pair keeps its last value and goes out all the same.
    CCanBitTiming(m_Traits.search)
        .generateHalcyracaninitdlinkparams(static_cast<float>(rate), samplePoint / 100.0f, jumpWidth / 100.0f, m_Btr);
    uint8_t pair[2] = {m_Btr.BTR0, m_Btr.BTR1};
    DeviceIoctl(IOCTL_BIT_TIMING, pair, 2);
}

bool CChannelSkeleton::IsAcceptedRate(uint32_t rate) const
{
    // Without a list every rate within the limits is taken.
    if (!m_Traits.rates)
        return true;
    for (size_t i = 0; i < m_Traits.rateCount; ++i)
        if (m_Traits.rates[i] == rate)
            return true;
    return false;
}

// ------------------------------------------------------------------ timing

int32_t CChannelSkeleton::DataRate(uint32_t rate)
{
    if (m_Traits.logDataRate)
        Log("DataRate()", 2, "Start");
    if (rate < m_Traits.minRate || rate > m_Traits.maxRate) {
        Log("DataRate()", 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    if (!IsAcceptedRate(rate)) {
        Log("DataRate()", 1, "J2534_ERR_NOT_SUPPORTED");
        return J2534_ERR_NOT_SUPPORTED;
    }
    ProgramRate(rate);
    m_DataRate = rate;
    if (m_Traits.logDataRate)
        Log("DataRate()", 2, "End");
    return J2534_STATUS_NOERROR;
}

void CChannelSkeleton::ProgramRate(uint32_t rate)
{
    SendRate(rate);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
}

void CChannelSkeleton::SendRate(uint32_t rate)
{
    if (ChannelKind() == 1)
        SendRateRecord(rate, m_SamplePoint);
    else
        SendComputedTiming(rate, m_SamplePoint, m_JumpWidth);
}

int32_t CChannelSkeleton::SamplePoint(uint32_t percent)
{
    if (percent > 100)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (ChannelKind() == 1) {
        SendRateRecord(m_DataRate, static_cast<float>(percent));
    } else {
        if (!IsAcceptedSamplePoint(percent))
            return J2534_ERR_NOT_SUPPORTED;
        SendComputedTiming(m_DataRate, static_cast<float>(percent), m_JumpWidth);
    }
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    m_SamplePoint = static_cast<float>(percent);
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::JumpWidth(uint32_t percent)
{
    if (percent > 100)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    if (ChannelKind() == 1) {
        uint8_t zero = 0;
        DeviceIoctl(IOCTL_JUMP_WIDTH, &zero, 1);
    } else {
        if (!IsAcceptedJumpWidth(percent))
            return J2534_ERR_NOT_SUPPORTED;
        SendComputedTiming(m_DataRate, m_SamplePoint, static_cast<float>(percent));
    }
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    m_JumpWidth = static_cast<float>(percent);
    return J2534_STATUS_NOERROR;
}

bool CChannelSkeleton::IsAcceptedSamplePoint(uint32_t percent) const { return percent == 70 || percent == 80; }

bool CChannelSkeleton::IsAcceptedJumpWidth(uint32_t percent) const { return percent == 15; }

int32_t CChannelSkeleton::Loopback(uint32_t on)
{
    if (on > 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    qvChannel *hw = DeviceChannel();
    if (!hw || !hw->EnableLoopback(on != 0))
        return J2534_ERR_FAILED;
    SetLoopbackByte(static_cast<uint8_t>(on));
    return J2534_STATUS_NOERROR;
}

// ------------------------------------------------------------ configuration

int32_t CChannelSkeleton::GetConfigParam(uint32_t parameter, uint32_t &value)
{
    switch (parameter) {
    case J1962_PINS:
        if (!m_PinSwitching)
            return kUnknownParameter;
        value = m_J1962Pins;
        return J2534_STATUS_NOERROR;
    case DATA_RATE: value = m_DataRate; return J2534_STATUS_NOERROR;
    case LOOPBACK: value = LoopbackByte(); return J2534_STATUS_NOERROR;
    default: break;
    }
    if (!m_Traits.canIdentifier)
        return kUnknownParameter;
    switch (parameter) {
    case BIT_SAMPLE_POINT: value = static_cast<uint32_t>(m_SamplePoint); return J2534_STATUS_NOERROR;
    case SYNC_JUMP_WIDTH: value = static_cast<uint32_t>(m_JumpWidth); return J2534_STATUS_NOERROR;
    default: return kUnknownParameter;
    }
}

int32_t CChannelSkeleton::SetConfigParam(uint32_t parameter, uint32_t value)
{
    if (m_PinSwitching) {
        if (parameter == J1962_PINS)
            return m_PinsSet.load() ? J2534_ERR_INVALID_IOCTL_VALUE : PassThruConnect(value);
        if (PinsPending() && (parameter == DATA_RATE || parameter == LOOPBACK || parameter == BIT_SAMPLE_POINT ||
                              parameter == SYNC_JUMP_WIDTH))
            return J2534_ERR_PIN_INVALID;
    }
    switch (parameter) {
    case DATA_RATE: return DataRate(value);
    case LOOPBACK: return Loopback(value);
    default: break;
    }
    if (!m_Traits.canIdentifier)
        return kUnknownParameter;
    switch (parameter) {
    case BIT_SAMPLE_POINT: return SamplePoint(value);
    case SYNC_JUMP_WIDTH: return JumpWidth(value);
    default: return kUnknownParameter;
    }
}

int32_t CChannelSkeleton::GetConfig(SCONFIG_LIST *pList)
{
    const char *fn = "GetConfig()";
    if (m_Traits.logGetConfig)
        Log(fn, 2, "Start");
    if (!pList)
        return J2534_ERR_NULLPARAMETER;
    if (pList->NumOfParams == 0)
        return J2534_ERR_FAILED;
    if (!pList->ConfigPtr)
        return J2534_ERR_NULLPARAMETER;
    for (uint32_t i = 0; i < pList->NumOfParams; ++i) {
        SCONFIG &entry = pList->ConfigPtr[i];
        uint32_t value = 0;
        int32_t result = GetConfigParam(entry.Parameter, value);
        if (result == kUnknownParameter) {
            if (m_Traits.logUnknownGetConfig)
                Log(fn, 1, "J2534_ERR_NOT_SUPPORTED");
            result = J2534_ERR_NOT_SUPPORTED;
        }
        // The entries before it keep their values, the later ones are untouched.
        if (result != J2534_STATUS_NOERROR)
            return result;
        entry.Value = value;
    }
    if (m_Traits.logGetConfig)
        Log(fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::SetConfig(SCONFIG_LIST *pList)
{
    const char *fn = "SetConfig()";
    const bool logs = m_Traits.logSetConfig;
    if (logs)
        Log(fn, 2, "Start");
    if (!pList || (pList->NumOfParams > 0 && !pList->ConfigPtr)) {
        if (logs)
            Log(fn, 1, "J2534_ERR_NULLPARAMETER");
        return J2534_ERR_NULLPARAMETER;
    }
    if (pList->NumOfParams == 0)
        return J2534_ERR_FAILED;
    for (uint32_t i = 0; i < pList->NumOfParams; ++i) {
        const SCONFIG &entry = pList->ConfigPtr[i];
        int32_t result = SetConfigParam(entry.Parameter, entry.Value);
        if (result == kUnknownParameter) {
            if (logs)
                J2534Log(m_Traits.source, fn, 1, "Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x%02X Value: 0x%02X ",
                         unsigned(entry.Parameter), unsigned(entry.Value));
            if (m_Traits.setConfigUnknownAlone)
                return J2534_ERR_NOT_SUPPORTED;
            result = J2534_ERR_NOT_SUPPORTED;
        }
        if (result != J2534_STATUS_NOERROR) {
            // The entries before it stay applied.
            if (logs)
                J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
            if (m_Traits.setConfigEndAfterFailure)
                Log(fn, 2, "End");
            return result;
        }
    }
    if (logs)
        Log(fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

// ---------------------------------------------------------- I/O controls

int32_t CChannelSkeleton::SetBitTimingRegisters(uint8_t btr0, uint8_t btr1)
{
    // Taken as given; the rate, sample point and jump width stay as they are.
    m_RawBtr[0] = btr0;
    m_RawBtr[1] = btr1;
    DeviceIoctl(IOCTL_BIT_TIMING, m_RawBtr, 2);
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::SetEventReporting(const uint8_t *pInput)
{
    if (!pInput)
        return J2534_ERR_NULLPARAMETER;
    if (*pInput > 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    // The device reports every event from the set-up on; this only decides
    // whether they are queued.
    SetEventReportingByte(*pInput != 0);
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::SetCanOption02(const uint8_t *pInput)
{
    if (!pInput)
        return J2534_ERR_NULLPARAMETER;
    if (*pInput > 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    bool set = DeviceIoctl(IOCTL_CAN_OPTION_02, pInput, 1);
    bool reinit = DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    return set && reinit ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

int32_t CChannelSkeleton::SetCanOption06(const uint8_t *pInput)
{
    if (!pInput)
        return J2534_ERR_NULLPARAMETER;
    if (*pInput > 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    return DeviceIoctl(IOCTL_CAN_OPTION_06, pInput, 1) ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

int32_t CChannelSkeleton::SetCanOption11(const uint8_t *pInput)
{
    if (!pInput)
        return J2534_ERR_NULLPARAMETER;
    if (*pInput > 1)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    return DeviceIoctl(IOCTL_CAN_OPTION_11, pInput, 1) ? J2534_STATUS_NOERROR : J2534_ERR_FAILED;
}

int32_t CChannelSkeleton::IoctlOther(uint32_t, void *, void *) { return J2534_ERR_NOT_SUPPORTED; }

int32_t CChannelSkeleton::vIoctl(uint32_t IoctlID, void *pInput, void *pOutput)
{
    const char *fn = "vIoctl()";
    Log(fn, 2, "Start");
    const uint8_t *in = static_cast<const uint8_t *>(pInput);
    int32_t result = J2534_STATUS_NOERROR;
    // Nothing of the bus exists before J1962_PINS; SET_CONFIG may set the pins.
    if (PinsPending() && NeedsPins(IoctlID) && (IoctlID != SET_CAN_OPTION_11 || m_Traits.hasCanOption11))
        result = J2534_ERR_PIN_INVALID;
    else switch (IoctlID) {
    case GET_CONFIG:
        result = GetConfig(static_cast<SCONFIG_LIST *>(pInput));
        break;
    case SET_CONFIG:
        result = SetConfig(static_cast<SCONFIG_LIST *>(pInput));
        break;
    case CLEAR_TX_BUFFER:
        ClearTxBuffer();
        break;
    case CLEAR_RX_BUFFER:
        if (m_pCCircBuffer)
            m_pCCircBuffer->Clear();
        break;
    case CLEAR_PERIODIC_MSGS:
        ClearPeriodicMsgs();
        break;
    case CLEAR_MSG_FILTERS:
        ClearMsgFilters();
        break;
    case SET_BIT_TIMING_REGISTERS:
        if (!m_Traits.canIoctls)
            result = IoctlOther(IoctlID, pInput, pOutput);
        else
            result = in ? SetBitTimingRegisters(in[0], in[1]) : J2534_ERR_NULLPARAMETER;
        break;
    case SET_CAN_OPTION_02:
        result = m_Traits.canIoctls ? SetCanOption02(in) : IoctlOther(IoctlID, pInput, pOutput);
        break;
    case SET_EVENT_REPORTING:
        result = m_Traits.canIoctls ? SetEventReporting(in) : IoctlOther(IoctlID, pInput, pOutput);
        break;
    case SET_CAN_OPTION_06:
        result = m_Traits.canIoctls ? SetCanOption06(in) : IoctlOther(IoctlID, pInput, pOutput);
        break;
    case SET_CAN_OPTION_11:
        result = m_Traits.canIoctls && m_Traits.hasCanOption11 ? SetCanOption11(in)
                                                               : IoctlOther(IoctlID, pInput, pOutput);
        break;
    default:
        result = IoctlOther(IoctlID, pInput, pOutput);
        break;
    }
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    Log(fn, 2, "End");
    return result;
}

// ------------------------------------------------------------------ writing

int32_t CChannelSkeleton::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    for (uint32_t i = 0; i < *count; ++i) {
        if (pMsg[i].DataSize < kMinMsgSize || pMsg[i].DataSize > kMaxMsgSize) {
            *count = 0;
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::ValidateWrite(const PASSTHRU_MSG *, uint32_t) { return J2534_STATUS_NOERROR; }

bool CChannelSkeleton::HasAllowedWidth(const PASSTHRU_MSG &msg) const
{
    if (!m_Traits.canIdentifier || CANHeaderSupport)
        return true;
    return ((msg.TxFlags & CAN_29BIT_ID) != 0) == (m_29BitFlag != 0);
}

int32_t CChannelSkeleton::vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    if (PinsPending())
        return J2534_ERR_PIN_INVALID;
    const char *fn = "vWriteMsgs()";
    Log(fn, 2, "Start");
    int32_t result = CheckWriteMsgs(pMsg, pNumMsgs);
    if (result != J2534_STATUS_NOERROR)
        return result;
    result = StartWriter();
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    if (Timeout == 0) {
        {
            std::lock_guard<std::mutex> lk(m_TxLock);
            result = WriteToBuffer(pMsg, pNumMsgs);
        }
        if (result != J2534_STATUS_NOERROR) {
            J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
            return result;
        }
    } else {
        result = WriteAndWait(pMsg, pNumMsgs, Timeout);
        if (result != J2534_STATUS_NOERROR && result != J2534_ERR_TIMEOUT) {
            J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
            return result;
        }
    }
    if (result != J2534_STATUS_NOERROR || m_Traits.logWriteSuccess)
        J2534Log(m_Traits.source, fn, result == J2534_STATUS_NOERROR ? 2 : 1, "Returned 0x%02X", unsigned(result));
    Log(fn, 2, "End");
    return result;
}

int32_t CChannelSkeleton::CheckWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs)
{
    const char *fn = "vWriteMsgs()";
    for (uint32_t i = 0; i < *pNumMsgs; ++i) {
        if (pMsg[i].ProtocolID != m_ProtocolID) {
            J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(J2534_ERR_MSG_PROTOCOL_ID));
            return J2534_ERR_MSG_PROTOCOL_ID;
        }
    }
    int32_t result = ValidateMsgs(pMsg, pNumMsgs);
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    result = ValidateWrite(pMsg, *pNumMsgs);
    if (result != J2534_STATUS_NOERROR)
        return result;
    for (uint32_t i = 0; i < *pNumMsgs; ++i) {
        if (!HasAllowedWidth(pMsg[i])) {
            Log(fn, 1, "returned J2534_ERR_INVALID_MSG(1)");
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::WriteAndWait(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t timeout)
{
    TxWaiter w = {0, 0, 0, 0};
    int32_t result;
    {
        // The writer takes nothing from the queue meanwhile, so the waiter
        // is in place before any of its transfers can end.
        std::lock_guard<std::mutex> lk(m_TxLock);
        if (m_TxClosed.load())
            return J2534_ERR_INVALID_CHANNEL_ID;
        m_TxDoneEvent->Reset();
        w.first = m_TxQueued;
        result = WriteToBuffer(pMsg, pNumMsgs);
        w.end = m_TxQueued;
        if (result != J2534_STATUS_NOERROR) {
            m_TxDoneEvent->Set();
            return result;
        }
        std::lock_guard<std::mutex> out(m_TxOutcomeLock);
        m_TxWaiters.push_back(&w);
    }
    const uint64_t count = w.end - w.first;
    uint32_t done;
    {
        std::unique_lock<std::mutex> out(m_TxOutcomeLock);
        m_TxOutcome.wait_for(out, std::chrono::milliseconds(timeout),
                             [&] { return w.done + w.failed >= count || m_TxClosed.load(); });
        for (auto it = m_TxWaiters.begin(); it != m_TxWaiters.end(); ++it)
            if (*it == &w) {
                m_TxWaiters.erase(it);
                break;
            }
        done = w.done;
    }
    // A disconnect dropped them, or may drop them yet.
    if (m_TxClosed.load())
        return J2534_ERR_INVALID_CHANNEL_ID;
    // Each ended once the device had taken it (no more than its transmit
    // FIFO is ahead of it on the bus), or when the device reported it sent.
    if (done == count)
        return J2534_STATUS_NOERROR;
    // Out of time, or a transfer failed.
    if (CountsTransfersDone())
        *pNumMsgs = done;
    return J2534_ERR_TIMEOUT;
}

void CChannelSkeleton::CountOutcomes(uint64_t first, uint64_t end, bool ok)
{
    for (TxWaiter *w : m_TxWaiters) {
        const uint64_t from = first > w->first ? first : w->first, to = end < w->end ? end : w->end;
        if (from < to)
            (ok ? w->done : w->failed) += uint32_t(to - from);
    }
    m_TxOutcome.notify_all();
}

void CChannelSkeleton::TransferEnded(uint64_t number, bool ok)
{
    std::lock_guard<std::mutex> lk(m_TxOutcomeLock);
    CountOutcomes(number, number + 1, ok);
}

bool CChannelSkeleton::EndsTransferItself(const PASSTHRU_MSG &) const { return false; }

bool CChannelSkeleton::CountsTransfersDone() const { return false; }

void CChannelSkeleton::OnTxCleared() {}

void CChannelSkeleton::BeforeQueue(const PASSTHRU_MSG &) {}

void CChannelSkeleton::ClearTxBuffer()
{
    if (!TxCircBuffer)
        return;
    {
        std::lock_guard<std::mutex> lk(m_TxLock);
        TxCircBuffer->Clear();
        // The dropped messages never go out.
        std::lock_guard<std::mutex> out(m_TxOutcomeLock);
        CountOutcomes(m_TxTaken, m_TxQueued, false);
        m_TxTaken = m_TxQueued;
    }
    OnTxCleared();
}

void CChannelSkeleton::CloseTransmit()
{
    bool wrote;
    {
        std::lock_guard<std::mutex> lk(m_TxLock);
        m_TxClosed = true;
        wrote = m_TxQueued > 0;
    }
    {
        std::lock_guard<std::mutex> out(m_TxOutcomeLock);
        m_TxOutcome.notify_all();
    }
    // A message being sent goes first; the writer takes no other.
    StopWriter();
    ClearTxBuffer();
    // What the device channel still holds of ours would go on the bus after
    // the disconnect: its controller, initialised again, drops it.
    if (wrote && DeviceChannel())
        DeviceIoctl(IOCTL_REINIT, nullptr, 0);
}

// The caller holds m_TxLock.
int32_t CChannelSkeleton::WriteToBuffer(const PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs)
{
    const char *fn = "WriteToBuffer()";
    Log(fn, 2, "Start");
    // The channel is being disconnected.
    if (m_TxClosed.load())
        return J2534_ERR_INVALID_CHANNEL_ID;
    if (!TxCircBuffer) {
        Log(fn, 1, "J2534_ERR_FAILED");
        return J2534_ERR_FAILED;
    }
    for (uint32_t i = 0; i < *pNumMsgs; ++i) {
        BeforeQueue(pMsg[i]);
        uint8_t full = 0;
        TxCircBuffer->IsFull(full);
        if (full) {
            *pNumMsgs = i;
            Log(fn, 1, "J2534_ERR_BUFFER_FULL");
            return J2534_ERR_BUFFER_FULL;
        }
        if (!TxCircBuffer->Write(&pMsg[i], PASSTHRU_MSG_HEADER_SIZE + pMsg[i].DataSize)) {
            Log(fn, 1, "J2534_ERR_FAILED");
            return J2534_ERR_FAILED;
        }
        ++m_TxQueued;
        m_TxWork.Set();
    }
    Log(fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

int32_t CChannelSkeleton::StartWriter()
{
    std::lock_guard<std::mutex> lk(m_WriterLock);
    if (m_WriterStopped.load() == 0)
        return J2534_STATUS_NOERROR;
    // A disconnected channel starts nothing more.
    if (m_CleanupDone.load() || m_TxClosed.load() || !m_TxDoneEvent)
        return J2534_ERR_FAILED;
    if (m_WriterThread) {
        // The last writer ended by itself; it is through its loop already.
        m_WriterEnded.Wait(kWriterJoinMs);
        if (m_WriterThread->joinable())
            m_WriterThread->join();
        delete m_WriterThread;
        m_WriterThread = nullptr;
    }
    m_WriterStopped = 0;
    m_WriterEnded.Reset();
    try {
        m_WriterThread = new std::thread([this] { WriteThread(); });
    } catch (const std::exception &) {
        m_WriterStopped = 1;
        m_WriterEnded.Set();
        return J2534_ERR_FAILED;
    }
    return J2534_STATUS_NOERROR;
}

void CChannelSkeleton::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame)
{
    // A 2-byte header takes the two low identifier bytes; the two high ones are dropped.
    const uint32_t skipped = headerLength == 2 ? 2 : 0;
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(static_cast<unsigned char>(headerLength));
    frame.SetDataLength(static_cast<unsigned short>(msg.DataSize - 4));
    frame.SetExtraLength(0);
    frame.SetHeaderBits(headerLength == 4 ? 29 : 11);
    frame.SetPayload(msg.Data + skipped);
}

bool CChannelSkeleton::SendTxFrame(const PASSTHRU_MSG &, qvDataFrame &frame)
{
    qvChannel *hw = DeviceChannel();
    return hw && SendWhole(frame, *hw);
}

bool CChannelSkeleton::SendWhole(qvFrame &frame, const qvHalcyraNode &node)
{
    qvHalcyra *session = theDeviceStore.m_pSession;
    if (!session)
        return false;
    // A send that fails with the session still up sent nothing (a frame
    // begun is always finished): the device held us back for the session
    // timeout. The same frame goes again, so that it is neither lost nor
    // sent twice.
    while (!session->SendFrame(&frame, node)) {
        if (!session->SessionActive() || m_WriterStopped.load() != 0)
            return false;
    }
    return true;
}

uint32_t CChannelSkeleton::ConfirmWindow() const
{
    const uint32_t frames = m_DataRate / kUnconfirmedBits;
    return frames < 1 ? 1 : frames > kMostUnconfirmed ? kMostUnconfirmed : frames;
}

void CChannelSkeleton::MarkSent(TxMarks &marks)
{
    qvHalcyra *session = theDeviceStore.m_pSession;
    TxMarks::Mark mark;
    mark.transfers.swap(marks.sent);
    marks.sentCount = 0;
    // A mark that cannot go now goes again when it is waited for.
    mark.placed = session && session->SendSync(&mark.context);
    marks.placed.push_back(std::move(mark));
}

void CChannelSkeleton::ConfirmOldest(TxMarks &marks)
{
    qvHalcyra *session = theDeviceStore.m_pSession;
    TxMarks::Mark &mark = marks.placed.front();
    bool taken = false;
    // The device answers in the order of the stream and takes a channel's
    // frames only as its transmit FIFO has room: its answer to the mark
    // says that what went before it is in the FIFO or on the bus. A mark
    // not answered in time is placed again, behind the same frames.
    while (session && m_WriterStopped.load() == 0 && session->SessionActive()) {
        if (mark.placed && session->WaitSync(mark.context, kConfirmWaitMs, &m_WriterStopped)) {
            taken = true;
            break;
        }
        mark.placed = session->SendSync(&mark.context);
    }
    // Not known to be taken when the writer stops first (the disconnect
    // drops them) or the session is gone.
    for (uint64_t number : mark.transfers)
        TransferEnded(number, taken);
    marks.placed.pop_front();
}

bool CChannelSkeleton::HasTxWaiters()
{
    std::lock_guard<std::mutex> out(m_TxOutcomeLock);
    return !m_TxWaiters.empty();
}

void CChannelSkeleton::ConfirmAll(TxMarks &marks)
{
    if (marks.sentCount)
        MarkSent(marks);
    while (!marks.placed.empty())
        ConfirmOldest(marks);
}

void CChannelSkeleton::WriteThread()
{
    const char *fn = "WriteThread()";
    Log(fn, 2, "Start");
    const uint32_t fixedHeaderLength = CANHeaderSupport ? 0 : HeaderLengthOf(CANHeaderBits);
    PASSTHRU_MSG msg;
    qvDataFrame frame;
    TxMarks marks;
    while (m_WriterStopped.load() == 0) {
        RunWriterJobs();
        uint32_t n = 1;
        bool read;
        {
            std::lock_guard<std::mutex> lk(m_TxLock);
            read = TxCircBuffer && TxCircBuffer->Read(&msg, &n);
            if (read && n == 1)
                m_TxSending = m_TxTaken++;
        }
        if (!read) {
            Log(fn, 1, "TxCircBuffer->Read()  failed");
            break;
        }
        if (n == 0) {
            // Nothing more for now. A blocking write learns at once that the
            // device has its messages; otherwise the next window, or the
            // next blocking write, confirms them.
            if ((marks.sentCount || !marks.placed.empty()) && HasTxWaiters())
                ConfirmAll(marks);
            else
                m_TxWork.Wait(kWriterIdleMs);
            continue;
        }
        uint32_t headerLength = fixedHeaderLength;
        if (CANHeaderSupport)
            headerLength = (msg.TxFlags & CAN_29BIT_ID) ? 4 : 2;
        BuildTxFrame(msg, headerLength, frame);
        if (m_Traits.logWriteToChannel)
            J2534Log(m_Traits.source, fn, 2, "Write to channel %d", m_DeviceChannel);
        // Lost only with the session, or when the writer is stopped.
        const bool sent = SendTxFrame(msg, frame);
        const bool reported = EndsTransferItself(msg);
        if (sent) {
            ++marks.sentCount;
            if (!reported)
                marks.sent.push_back(m_TxSending);
        } else if (!reported) {
            TransferEnded(m_TxSending, false);
        }
        if (sent && reported) {
            // A whole message for a transport service may keep the device
            // busy far longer than a frame: each is confirmed on its own.
            ConfirmAll(marks);
        } else if (marks.sentCount >= ConfirmWindow()) {
            // A mark behind each window of frames; the writer goes on while
            // the device takes them, but no further than one more window.
            MarkSent(marks);
            while (marks.placed.size() > kMarksAhead)
                ConfirmOldest(marks);
        }
        std::lock_guard<std::mutex> lk(m_TxLock);
        if (TxCircBuffer->EmptyFlag() && !marks.sentCount && marks.placed.empty())
            m_TxDoneEvent->Set();
    }
    // Stopped before the device was known to take them.
    for (uint64_t number : marks.sent)
        TransferEnded(number, false);
    for (const TxMarks::Mark &mark : marks.placed)
        for (uint64_t number : mark.transfers)
            TransferEnded(number, false);
    m_WriterStopped = 1;
    Log(fn, 2, "End");
    m_WriterEnded.Set();
}

bool CChannelSkeleton::RunOnWriter(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lk(m_JobLock);
        m_Jobs.push_back(std::move(job));
    }
    if (StartWriter() != J2534_STATUS_NOERROR) {
        std::lock_guard<std::mutex> lk(m_JobLock);
        m_Jobs.clear();
        m_JobsDone.notify_all();
        return false;
    }
    m_TxWork.Set();
    return true;
}

void CChannelSkeleton::RunWriterJobs()
{
    std::unique_lock<std::mutex> lk(m_JobLock);
    while (!m_Jobs.empty() && m_WriterStopped.load() == 0) {
        std::function<void()> job = std::move(m_Jobs.front());
        m_Jobs.pop_front();
        m_JobRunning = true;
        lk.unlock();
        job();
        lk.lock();
        m_JobRunning = false;
    }
    m_JobsDone.notify_all();
}

bool CChannelSkeleton::WaitForWriterJobs(uint32_t ms)
{
    std::unique_lock<std::mutex> lk(m_JobLock);
    return m_JobsDone.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_Jobs.empty() && !m_JobRunning; });
}

void CChannelSkeleton::StopWriter()
{
    std::lock_guard<std::mutex> lk(m_WriterLock);
    m_WriterStopped = 1;
    {
        // Work for a channel that is going away is dropped.
        std::lock_guard<std::mutex> jobs(m_JobLock);
        m_Jobs.clear();
        m_JobsDone.notify_all();
    }
    if (!m_WriterThread)
        return;
    m_TxWork.Set();
    if (!m_WriterEnded.Wait(kWriterJoinMs)) {
        // Its sends end within the session timeout, so this does not happen;
        // the base destructor joins it should it ever.
        Log("Cleanup()", 1, "Writer thread did not end");
        return;
    }
    if (m_WriterThread->joinable())
        m_WriterThread->join();
    delete m_WriterThread;
    m_WriterThread = nullptr;
}

// ------------------------------------------------------------------ reading

int32_t CChannelSkeleton::vReadMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    if (PinsPending()) {
        *pNumMsgs = 0;
        return J2534_ERR_PIN_INVALID;
    }
    const char *fn = "vReadMsgs()";
    Log(fn, 2, "Start");
    const uint32_t requested = *pNumMsgs;
    *pNumMsgs = 0;
    int32_t result = J2534_STATUS_NOERROR;
    const uint32_t start = plat::TickCount();
    uint32_t got = 0;
    for (;;) {
        uint32_t elapsed = plat::TicksSince(start);
        uint32_t remaining = elapsed >= Timeout ? 0 : Timeout - elapsed;
        if (!m_pCCircBuffer) {
            result = J2534_ERR_FAILED;
            break;
        }
        uint32_t n = requested - got;
        uint8_t overflowed = 0;
        if (!m_pCCircBuffer->Read(pMsg + got, &n, &overflowed)) {
            result = J2534_ERR_FAILED;
            break;
        }
        if (overflowed)
            result = J2534_ERR_BUFFER_OVERFLOW;
        got += n;
        *pNumMsgs = got;
        if (remaining == 0 || got >= requested)
            break;
        WaitForRx(requested - got, remaining);
    }
    if (result != J2534_ERR_FAILED) {
        if (got == 0)
            result = EmptyReadResult();
        else if (got < requested)
            result = J2534_ERR_TIMEOUT;
    }
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    Log(fn, 2, "End");
    return result;
}

int32_t CChannelSkeleton::EmptyReadResult() { return J2534_ERR_BUFFER_EMPTY; }

void CChannelSkeleton::QueueRx(const PASSTHRU_MSG &msg)
{
    m_pCCircBuffer->Write(&msg, PASSTHRU_MSG_HEADER_SIZE + msg.DataSize);
    // Wake the reader only when it has its batch: a wake-up per message
    // costs more than the message itself. With two readers, wake at once.
    const uint32_t waiters = m_RxWaiters.load();
    if (waiters > 1 || (waiters == 1 && m_pCCircBuffer->Count() >= m_RxWanted.load()))
        if (!DeferReaderWake(m_DeviceChannel))
            m_RxQueued.Set();
}

void CChannelSkeleton::WakeReader() { m_RxQueued.Set(); }

void CChannelSkeleton::WaitForRx(uint32_t needed, uint32_t ms)
{
    // A full buffer must wake it, even for a batch larger than the buffer.
    const uint32_t capacity = m_pCCircBuffer->Capacity();
    m_RxWanted = needed < capacity ? needed : capacity;
    // Announced before the count is looked at: a message queued meanwhile
    // either shows in the count or sees the waiter and wakes it.
    ++m_RxWaiters;
    if (m_pCCircBuffer->Count() < m_RxWanted.load())
        m_RxQueued.Wait(ms);
    --m_RxWaiters;
}

// ---------------------------------------------------------------- receiving

void CChannelSkeleton::RouteData(qvFrame &frame, const ChannelTraits &caller)
{
    unsigned char source = 0;
    frame.GetSrcChannel(&source);
    CChannelSkeleton *channel = dynamic_cast<CChannelSkeleton *>(theDeviceStore.FindChannelByHwChannel(source));
    if (!channel) {
        J2534Log(caller.source, caller.rxData, 1, "pCJ2534Base = NULL");
        return;
    }
    channel->ReceiveData(static_cast<qvDataFrame &>(frame));
}

void CChannelSkeleton::RouteEvent(qvFrame &frame, const ChannelTraits &caller)
{
    unsigned char source = 0;
    frame.GetSrcChannel(&source);
    CChannelSkeleton *channel = dynamic_cast<CChannelSkeleton *>(theDeviceStore.FindChannelByHwChannel(source));
    if (!channel) {
        J2534Log(caller.source, caller.rxEvent, 1, "pCJ2534Base = NULL");
        return;
    }
    channel->ReceiveEvent(static_cast<qvEventFrame &>(frame));
}

bool CChannelSkeleton::CompleteRxMessage(const qvDataFrame &frame, uint8_t, PASSTHRU_MSG &)
{
    // The USDT service's whole messages are not bus frames.
    unsigned char sourceType = 0;
    frame.GetSrc(&sourceType);
    if (sourceType == SD_USDT)
        return true;
    // A classic controller cannot take a CAN FD frame: more than 8 data
    // bytes, or the FD format bit.
    const RxFrameFields f(frame);
    if (f.dataLength <= kClassicDataBytes && !(f.errorStatus & kCanFdFormatStatus))
        return true;
    J2534Log(m_Traits.source, m_Traits.rxData, 1, "CAN FD frame of %u data bytes dropped", unsigned(f.dataLength));
    return false;
}

bool CChannelSkeleton::AcceptRxMessage(const PASSTHRU_MSG &, bool, uint32_t) { return true; }

void CChannelSkeleton::ReceiveData(qvDataFrame &frame)
{
    const char *source = m_Traits.source, *fn = m_Traits.rxData;
    J2534Log(source, fn, 2, "Start");
    unsigned char headerLength = 0, headerBits = 0, mode = 0;
    unsigned short dataLength = 0;
    unsigned int timestamp = 0;
    frame.GetHeaderLength(&headerLength);
    frame.GetDataLength(&dataLength);
    frame.GetTimestamp(&timestamp);
    frame.GetHeaderBits(&headerBits);
    frame.GetMode(&mode);

    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = FaultStateRxStatus(mode);
    msg.TxFlags = 0;
    msg.Timestamp = timestamp * 10u;  // device ticks of 10 us; wraps in 32 bits

    if (CANHeaderSupport == 0 && headerBits != CANHeaderBits) {
        J2534Log(source, fn, 1, "HeaderBits != CANHeaderBits && CANHeaderSupport = 0");
        return;
    }
    // A header that is not the identifier of its width would shift every byte.
    if (!((headerBits == 11 && headerLength == 2) || (headerBits == 29 && headerLength == 4))) {
        J2534Log(source, fn, 1, "Header length %u does not match %u header bits", unsigned(headerLength),
                 unsigned(headerBits));
        return;
    }
    // An 11-bit identifier is stored as four bytes, the two high ones zero.
    const uint32_t lead = headerBits == 11 ? 2 : 0;
    unsigned int copied = 0;
    if (!frame.GetPayload(msg.Data + lead, PASSTHRU_MSG_DATA_SIZE - lead, &copied)) {
        J2534Log(source, fn, 1, "Payload of %u bytes does not fit a message", frame.PayloadLength());
        return;
    }
    if (lead) {
        msg.Data[0] = 0;
        msg.Data[1] = 0;
    }
    if (headerBits == 29) {
        msg.RxStatus |= CAN_29BIT_ID;
        if (mode & MODE_TX)
            msg.TxFlags = CAN_29BIT_ID;
    }
    msg.DataSize = lead + headerLength + dataLength;
    msg.ExtraDataIndex = msg.DataSize;
    if (!CompleteRxMessage(frame, mode, msg))
        return;
    QueueReceived(msg, mode, dataLength);
}

void CChannelSkeleton::QueueReceived(PASSTHRU_MSG &msg, uint8_t mode, uint32_t dataLength)
{
    const char *source = m_Traits.source, *fn = m_Traits.rxData;
    if ((mode & MODE_TX) && LoopbackByte() == 1) {
        PASSTHRU_MSG &echo = msg;
        echo.RxStatus |= TX_MSG_TYPE;
        if (AcceptRxMessage(echo, true, dataLength))
            QueueRx(echo);
        echo.RxStatus &= ~uint32_t(TX_MSG_TYPE);
    }
    if ((mode & MODE_RX) && m_pCFilterMsg) {
        if (!HostFiltersPass(msg, fn))
            return;
        if (!AcceptRxMessage(msg, false, dataLength))
            return;
        QueueRx(msg);
    }
    J2534Log(source, fn, 2, "End");
}

uint32_t CChannelSkeleton::FaultStateRxStatus(uint8_t mode) const
{
    // Frames from the bus while the fault-tolerant bus is in its fault state.
    return m_Traits.faultState && (mode & MODE_RX) && m_FaultState.load() == 1 ? kFaultStateRxStatus : 0;
}

bool CChannelSkeleton::HostFiltersPass(const PASSTHRU_MSG &msg, const char *logFunction)
{
    // Runs on the dispatcher thread: the table cannot go away meanwhile, as
    // deleting it takes the callback lock, which this thread holds.
    CFilterMsg *table = m_pCFilterMsg;
    if (!table)
        return false;
    plat::TimedLock lock(table->GetLock(), kFilterLockMs);
    if (!lock.Locked())
        return false;
    if (!table->IsFilterSet()) {
        if (logFunction)
            J2534Log(m_Traits.source, logFunction, 1, "IsFilterSet()  failed");
        return false;
    }
    if (!table->IsMsgRequired(&msg, 0)) {
        if (logFunction)
            J2534Log(m_Traits.source, logFunction, 1, "IsMsgRequired()  failed");
        return false;
    }
    return true;
}

bool CChannelSkeleton::OnDeviceEvent(uint8_t, const qvEventFrame &) { return false; }

void CChannelSkeleton::ReceiveEvent(qvEventFrame &frame)
{
    const char *source = m_Traits.source, *fn = m_Traits.rxEvent;
    J2534Log(source, fn, 2, "Start");
    unsigned char eventId = 0;
    unsigned int timestamp = 0;
    frame.GetEventId(&eventId);
    frame.GetTimestamp(&timestamp);
    m_LastEventTime = timestamp * 10u;
    if (m_Traits.faultState && eventId == kFaultStateEvent) {
        // Only a single byte 0 or 1 is a fault state; it queues nothing.
        unsigned char data[8] = {};
        unsigned int count = 0;
        frame.GetData(data, sizeof data, &count);
        if (count == 1 && data[0] <= 1)
            m_FaultState = data[0];
        J2534Log(source, fn, 2, "End");
        return;
    }
    if (OnDeviceEvent(eventId, frame)) {
        J2534Log(source, fn, 2, "End");
        return;
    }
    uint32_t status = 0;
    for (size_t i = 0; i < m_Traits.eventCount; ++i)
        if (m_Traits.events[i].eventId == eventId)
            status = m_Traits.events[i].rxStatus;
    if (status != 0 && EventReportingByte() == 1) {
        PASSTHRU_MSG msg;
        msg.ProtocolID = m_ProtocolID;
        msg.RxStatus = status;
        msg.TxFlags = 0;
        msg.Timestamp = m_LastEventTime;
        msg.DataSize = 0;
        msg.ExtraDataIndex = 0;
        QueueRx(msg);
    }
    J2534Log(source, fn, 2, "End");
}

// ------------------------------------------------------------------ filters

bool CChannelSkeleton::LoadDeviceFilter(uint32_t filterId, const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern)
{
    qvChannel *hw = DeviceChannel();
    if (!hw)
        return false;
    // Always a new filter: one the device still holds from before must not
    // come back with its old blocks and handle.
    qvFilter &filter = m_DeviceFilters[filterId - 1];
    filter = qvFilter();
    return AddDeviceFilterBlocks(mask, pattern, filter) && hw->AddFilter(&filter);
}

bool CChannelSkeleton::AddFilterBlock(qvFilter &filter, uint8_t type, uint16_t offset, uint32_t length,
                                      const uint8_t *pattern, const uint8_t *mask)
{
    if (length == 0)
        return true;
    m_FilterBlock = qvFilterblock();
    return m_FilterBlock.SetDataType(type) && m_FilterBlock.SetOperator(0) && m_FilterBlock.SetByteOffset(offset) &&
           m_FilterBlock.SetValues(static_cast<unsigned short>(length), const_cast<uint8_t *>(pattern),
                                   const_cast<uint8_t *>(mask)) &&
           filter.AddFilterblock(m_FilterBlock);
}

bool CChannelSkeleton::AddHeaderByteFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern,
                                                 qvFilter &filter)
{
    // The one-byte bus header, then the data bytes behind it.
    const uint32_t size = pattern.DataSize;
    bool ok = AddFilterBlock(filter, DATA_TYPE_HEADER, 0, size < 1 ? size : 1, pattern.Data, mask.Data);
    if (size > 1)
        ok = ok && AddFilterBlock(filter, DATA_TYPE_DATA, 0, size - 1, pattern.Data + 1, mask.Data + 1);
    return ok;
}

bool CChannelSkeleton::AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern,
                                             qvFilter &filter)
{
    const uint8_t *p = pattern.Data, *m = mask.Data;
    const bool wide = FilterIs29Bit(pattern);
    const uint32_t size = pattern.DataSize;
    // Block 1: the identifier width, from the header-bits byte of the data header.
    uint8_t bits = wide ? 29 : 11;
    bool ok = AddFilterBlock(filter, DATA_TYPE_DATA_HEADER, 1, 1, &bits, &bits);
    // Block 2: the identifier bytes the frame's header carries.
    const uint32_t idBytes = size < 4 ? size : 4;
    if (wide)
        ok = ok && AddFilterBlock(filter, DATA_TYPE_HEADER, 0, idBytes, p, m);
    else if (size >= 2)
        ok = ok && AddFilterBlock(filter, DATA_TYPE_HEADER, 0, idBytes - 2, p + 2, m + 2);
    // Block 3: the data bytes.
    if (size > 4)
        ok = ok && AddFilterBlock(filter, DATA_TYPE_DATA, 0, size - 4, p + 4, m + 4);
    return ok;
}

const char *CChannelSkeleton::FilterMsgLog(unsigned which) const
{
    static const char *const kTexts[] = {"J2534_ERR_INVALID_MSG", "J2534_ERR_INVALID_MSG(1)",
                                         "J2534_ERR_INVALID_MSG(2)", "J2534_ERR_INVALID_MSG(3)"};
    return (m_Traits.filterMsgLogs ? m_Traits.filterMsgLogs : kTexts)[which];
}

bool CChannelSkeleton::FilterIs29Bit(const PASSTHRU_MSG &pattern) const
{
    return (pattern.TxFlags & CAN_29BIT_ID) != 0;
}

int32_t CChannelSkeleton::vStartMsgFilter(uint32_t FilterType, PASSTHRU_MSG *pMask, PASSTHRU_MSG *pPattern,
                                          PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID)
{
    if (PinsPending())
        return J2534_ERR_PIN_INVALID;
    const char *fn = "vStartMsgFilter()";
    Log(fn, 2, "Start");
    if (pMask->ProtocolID != m_ProtocolID || pPattern->ProtocolID != m_ProtocolID) {
        Log(fn, 1, "J2534_ERR_MSG_PROTOCOL_ID");
        return J2534_ERR_MSG_PROTOCOL_ID;
    }
    if (FilterType == FLOW_CONTROL_FILTER) {
        Log(fn, 1, "J2534_ERR_INVALID_FILTER_ID");
        return J2534_ERR_FAILED;
    }
    if (pFlowControl) {
        Log(fn, 1, FilterMsgLog(0));
        return J2534_ERR_INVALID_MSG;
    }
    if (pMask->DataSize > kMaxMsgSize || pPattern->DataSize > kMaxMsgSize || pMask->DataSize != pPattern->DataSize ||
        pMask->TxFlags != pPattern->TxFlags) {
        Log(fn, 1, FilterMsgLog(1));
        return J2534_ERR_INVALID_MSG;
    }
    if (m_Traits.canIdentifier && CANHeaderSupport == 0 && ((pPattern->TxFlags & CAN_29BIT_ID) != 0) != (m_29BitFlag != 0)) {
        Log(fn, 1, "returned J2534_ERR_INVALID_MSG");
        return J2534_ERR_INVALID_MSG;
    }

    std::lock_guard<std::mutex> op(m_FilterOpLock);
    if (!m_pCFilterMsg && !CreateFilterTable()) {
        Log(fn, 1, FilterMsgLog(2));
        return J2534_ERR_INVALID_MSG;
    }
    CFilterMsg &table = *m_pCFilterMsg;
    uint32_t added = 0;
    {
        plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
        added = lock.Locked() ? table.AddFilter(FilterType, pMask, pPattern, pFilterID) : 2;
    }
    if (added == 1) {
        Log(fn, 1, "J2534_ERR_EXCEEDED_LIMIT");
        return J2534_ERR_EXCEEDED_LIMIT;
    }
    if (added != 0) {
        Log(fn, 1, FilterMsgLog(3));
        return J2534_ERR_INVALID_MSG;
    }
    if (!m_Traits.deviceFilters) {
        // The host table alone decides; the device passes every frame.
        if (qvChannel *hw = DeviceChannel())
            hw->SetFilterMode(m_Traits.passFilterMode);
    } else if (FilterType == PASS_FILTER) {
        // A BLOCK filter lives only in the host table.
        if (!LoadDeviceFilter(*pFilterID, *pMask, *pPattern)) {
            // The device would not take it: the filter does not exist.
            plat::TimedLock lock(table.GetLock(), kCallbackLockMs);
            if (lock.Locked())
                table.DeleteFilter(*pFilterID);
            *pFilterID = 0;
            Log(fn, 1, "J2534_ERR_FAILED");
            return J2534_ERR_FAILED;
        }
        if (qvChannel *hw = DeviceChannel())
            hw->SetFilterMode(m_Traits.passFilterMode);
    }
    Log(fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

bool CChannelSkeleton::CreateFilterTable()
{
    CFilterMsg *table = new (std::nothrow) CFilterMsg;
    if (!table)
        return false;
    // The callbacks read the pointer under the callback lock.
    plat::TimedLock lock(CallbackLock(), kCallbackLockMs);
    if (!lock.Locked()) {
        delete table;
        return false;
    }
    m_pCFilterMsg = table;
    return true;
}

int32_t CChannelSkeleton::vStopMsgFilter(uint32_t FilterID)
{
    const char *fn = "vStopMsgFilter()";
    Log(fn, 2, "Start");
    std::lock_guard<std::mutex> op(m_FilterOpLock);
    CFilterMsg *table = m_pCFilterMsg;
    uint32_t type = 0;
    if (table) {
        plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
        type = lock.Locked() && table->IsValidFilterId(FilterID) ? table->GetFilterType(FilterID) : 0;
    }
    if (type == 0) {
        Log(fn, 1, "J2534_ERR_INVALID_FILTER_ID");
        return J2534_ERR_INVALID_FILTER_ID;
    }
    qvChannel *hw = m_Traits.deviceFilters ? DeviceChannel() : nullptr;
    if (type == PASS_FILTER && hw)
        hw->DeleteFilter(&m_DeviceFilters[FilterID - 1]);
    bool passLeft = false;
    {
        plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
        if (lock.Locked()) {
            table->DeleteFilter(FilterID);
            passLeft = table->IsPassFilterSet();
        }
    }
    if (!passLeft && hw)
        hw->SetFilterMode(static_cast<unsigned char>(FilterModeWithoutPassFilters()));
    if (!passLeft && !m_Traits.deviceFilters && m_Traits.noPassFilterMode)
        if (qvChannel *channel = DeviceChannel())
            channel->SetFilterMode(m_Traits.noPassFilterMode);
    Log(fn, 2, "End");
    return J2534_STATUS_NOERROR;
}

uint32_t CChannelSkeleton::FilterModeWithoutPassFilters() const { return m_Traits.passFilterMode; }

void CChannelSkeleton::ClearMsgFilters()
{
    std::lock_guard<std::mutex> op(m_FilterOpLock);
    CFilterMsg *table = m_pCFilterMsg;
    if (!table)
        return;
    // Without device filters the device's filter mode stays as it is.
    qvChannel *hw = m_Traits.deviceFilters ? DeviceChannel() : nullptr;
    if (hw)
        hw->SetFilterMode(m_Traits.passFilterMode);
    else if (m_Traits.noPassFilterMode && DeviceChannel())
        DeviceChannel()->SetFilterMode(m_Traits.noPassFilterMode);
    for (uint32_t id = 1; id <= kMaxDeviceFilters; ++id) {
        uint32_t type = 0;
        {
            plat::TimedLock lock(table->GetLock(), kCallbackLockMs);
            if (lock.Locked())
                type = table->GetFilterType(id);
        }
        if (type != 0)
            OnFilterCleared(*table, id, type);
    }
    // The callbacks read the table under the callback lock: it goes only
    // while none of them runs. The default device filter stays, so echoes
    // still arrive.
    plat::TimedLock lock(CallbackLock(), kCallbackLockMs);
    if (!lock.Locked()) {
        Log("vIoctl()", 1, "Filter table kept: callback lock busy");
        return;
    }
    m_pCFilterMsg = nullptr;
    delete table;
}

void CChannelSkeleton::OnFilterCleared(CFilterMsg &, uint32_t filterId, uint32_t type)
{
    qvChannel *hw = DeviceChannel();
    if (type == PASS_FILTER && hw)
        hw->DeleteFilter(&m_DeviceFilters[filterId - 1]);
}

// -------------------------------------------------------- periodic messages

int32_t CChannelSkeleton::vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval)
{
    if (PinsPending())
        return J2534_ERR_PIN_INVALID;
    const char *fn = "vStartPeriodicMsg()";
    Log(fn, 2, "Start");
    int32_t interval = CheckPeriodicInterval(TimeInterval);
    if (interval != J2534_STATUS_NOERROR)
        return interval;
    if (int32_t result = CheckPeriodicMsg(*pMsg))
        return result;
    std::lock_guard<std::mutex> lk(m_PeriodicLock);
    if (!m_pCPeriodicMsg) {
        if (CANHeaderSupport)
            CANHeaderBits = (pMsg->TxFlags & CAN_29BIT_ID) ? 29 : 11;
        uint32_t error = 0;
        m_pCPeriodicMsg = new (std::nothrow)
            CPeriodicMsg(uint32_t(m_DeviceChannel), m_Traits.periodicKind, CANHeaderBits, error, LoopbackByte());
        if (!m_pCPeriodicMsg || error != 0) {
            delete m_pCPeriodicMsg;
            m_pCPeriodicMsg = nullptr;
            Log(fn, 1, "J2534_ERR_FAILED(1)");
            return J2534_ERR_FAILED;
        }
    }
    const uint8_t *bytes = pMsg->Data;
    const uint32_t size = PeriodicFrameBytes(*pMsg, &bytes);
    switch (m_pCPeriodicMsg->Start(pMsg->ProtocolID, bytes, size, pMsg->TxFlags, PeriodicExtraLength(*pMsg),
                                   TimeInterval, pMsgID)) {
    case PERIODIC_OK:
        Log(fn, 2, "End");
        return J2534_STATUS_NOERROR;
    case PERIODIC_NO_FREE_SLOT:
        Log(fn, 1, "J2534_ERR_EXCEEDED_LIMIT");
        return J2534_ERR_EXCEEDED_LIMIT;
    case PERIODIC_INVALID_MSG:
        Log(fn, 1, "returned J2534_ERR_INVALID_MSG");
        return J2534_ERR_INVALID_MSG;
    default:
        Log(fn, 1, "J2534_ERR_FAILED(2)");
        return J2534_ERR_FAILED;
    }
}

int32_t CChannelSkeleton::CheckPeriodicMsg(const PASSTHRU_MSG &msg)
{
    const char *fn = "vStartPeriodicMsg()";
    if (msg.ProtocolID != m_ProtocolID) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(J2534_ERR_MSG_PROTOCOL_ID));
        return J2534_ERR_MSG_PROTOCOL_ID;
    }
    uint32_t one = 1;
    int32_t result = ValidateMsgs(&msg, &one);
    if (result != J2534_STATUS_NOERROR) {
        J2534Log(m_Traits.source, fn, 1, "Returned 0x%02X", unsigned(result));
        return result;
    }
    if (!HasAllowedWidth(msg)) {
        Log(fn, 1, "returned J2534_ERR_INVALID_MSG");
        return J2534_ERR_INVALID_MSG;
    }
    return J2534_STATUS_NOERROR;
}

uint32_t CChannelSkeleton::PeriodicFrameBytes(const PASSTHRU_MSG &msg, const uint8_t **bytes)
{
    *bytes = msg.Data;
    return msg.DataSize;
}
int32_t CChannelSkeleton::CheckPeriodicInterval(uint32_t) { return J2534_STATUS_NOERROR; }

uint32_t CChannelSkeleton::PeriodicExtraLength(const PASSTHRU_MSG &) { return 0; }

int32_t CChannelSkeleton::vStopPeriodicMsg(uint32_t MsgID)
{
    const char *fn = "vStopPeriodicMsg()";
    Log(fn, 2, "Start");
    std::lock_guard<std::mutex> lk(m_PeriodicLock);
    if (!m_pCPeriodicMsg) {
        Log(fn, 1, "J2534_ERR_INVALID_MSG_ID(1)");
        return J2534_ERR_INVALID_MSG_ID;
    }
    switch (m_pCPeriodicMsg->Stop(MsgID)) {
    case PERIODIC_INVALID_ID:
        Log(fn, 1, "J2534_ERR_INVALID_MSG_ID(2)");
        return J2534_ERR_INVALID_MSG_ID;
    case PERIODIC_OK:
        Log(fn, 2, "End");
        return J2534_STATUS_NOERROR;
    default:
        // The device still sends it: the message is not stopped.
        Log(fn, 1, "J2534_ERR_FAILED");
        return J2534_ERR_FAILED;
    }
}

void CChannelSkeleton::ClearPeriodicMsgs()
{
    std::lock_guard<std::mutex> lk(m_PeriodicLock);
    // Its destructor stops every schedule still running.
    delete m_pCPeriodicMsg;
    m_pCPeriodicMsg = nullptr;
}

// ----------------------------------------------------------------- clean-up

void CChannelSkeleton::Cleanup()
{
    const char *fn = "Cleanup()";
    const bool lines = m_Traits.logCleanup;
    if (lines)
        Log(fn, 2, "Start");
    std::lock_guard<std::mutex> cleaning(m_CleanupLock);
    if (m_CleanupDone.load()) {
        if (lines)
            Log(fn, 2, " Already done");
        return;
    }
    // First of all: nothing more for the bus, and nothing of ours left
    // waiting on the way there.
    CloseTransmit();
    OnCleanupStart();
    qvChannel *hw = DeviceChannel();
    const bool events = m_Traits.onEvent != nullptr;
    if (hw) {
        hw->SetFilterMode(FILTER_MODE_BLOCK_ALL);
        if (events && m_Traits.eventsOffAtCleanup)
            hw->ReportAllEvents(false);
    }
    // Once these succeed no callback of the channel runs any more.
    if (UnsetRxCallback(J2534BASE_CALLBACK_DATA) != J2534_STATUS_NOERROR)
        Log(fn, 1, m_Traits.unsetDataCallbackLog ? m_Traits.unsetDataCallbackLog
                                                 : "UnsetRxCallback(J2534BASE_CALLBACK_DATA)  failed");
    if (events && UnsetRxCallback(J2534BASE_CALLBACK_EVENT) != J2534_STATUS_NOERROR)
        Log(fn, 1, m_Traits.unsetEventCallbackLog ? m_Traits.unsetEventCallbackLog
                                                  : "UnsetRxCallback(J2534BASE_CALLBACK_EVENT)  failed");
    if (hw && (m_Traits.deviceFilters || m_DefaultFilterLoaded))
        hw->DeleteFilter(&m_DefaultDeviceFilter);
    // A class without device filters loaded no others to delete.
    if (!m_Traits.deviceFilters)
        hw = nullptr;
    StopWriter();
    OnWriterStopped();
    CleanupServices();
    ClearPeriodicMsgs();
    {
        std::lock_guard<std::mutex> op(m_FilterOpLock);
        if (m_pCFilterMsg) {
            {
                // Should the lock stay busy, the base destructor deletes it.
                plat::TimedLock lock(CallbackLock(), kCallbackLockMs);
                if (lock.Locked()) {
                    delete m_pCFilterMsg;
                    m_pCFilterMsg = nullptr;
                }
            }
            for (qvFilter &f : m_DeviceFilters)
                if (hw)
                    hw->DeleteFilter(&f);
        }
    }
    // The tx-done event stays until the object goes: a write that raced the
    // disconnect may still wait on it.
    m_CleanupDone = true;
    if (lines)
        Log(fn, 2, "End");
}

void CChannelSkeleton::OnCleanupStart() {}

void CChannelSkeleton::OnWriterStopped() {}
void CChannelSkeleton::CleanupServices() {}

int32_t CChannelSkeleton::vDisconnect()
{
    Log("vDisconnect()", 2, "Start");
    // An unbound pin-switched channel has nothing on the device to undo;
    // its destructor cleans up.
    if (!PinsPending() || m_PinSwitching->keepsConnectChannel)
        Cleanup();
    Log("vDisconnect()", 2, "End");
    return J2534_STATUS_NOERROR;
}
