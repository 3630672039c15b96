/*
 * Carries J1939 messages between the application and the device's J1939 service, converting the
 * four identifier bytes to the service's header on the way out and back on the way in. Until the
 * pins are chosen there is no device channel to address; SetUpPinnedDevice then programs it and
 * switches the service on, and CleanupServices switches it off. ProtectAddress fills a small table
 * of claimed addresses that both directions consult: ValidateWrite for the source of long
 * messages, ReceiveData for their destination. API calls write that table while the dispatcher
 * thread reads it, hence its atomic fields.
 */
#include "J1939PS.h"

#include <cstring>

#include "DeviceStore.h"
#include "J2534Log.h"

namespace {

const char kSource[] = "J1939PS";
const uint32_t kJ1939Rates[] = {250000, 500000, 1000000};

// Each value holds one pin number per byte: 0x060E is pins 6 and 14, 0x030B is 3 and 11, 0x0C0D is
// 12 and 13.
const PinPair kJ1939Pins[] = {
    {0x060E, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins6_14},
    {0x030B, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins3_11},
    {0x0C0D, PinPair::FROM_PIN_MAP, &CJ2534APIApp::m_Pins12_13},
};

const PinSwitching kJ1939PinSwitching = {J1939_PS, kJ1939Pins, sizeof(kJ1939Pins) / sizeof(kJ1939Pins[0]),
                                         "PassThruConnect()"};

// Commands of the device's J1939 service.
const uint8_t CMD_J1939_SERVICE = 0x54, CMD_J1939_CLAIM_ADDRESS = 0x55;
const uint8_t kServiceOn = 0x30, kServiceOff = 0;

const uint32_t kHeaderLength = 6;    // the service's J1939 header
const uint32_t kMinMsgSize = 4;      // the identifier bytes
// Four identifier bytes plus the most the J1939 transport protocol carries, 255 packets of 7 bytes
// = 1785.
const uint32_t kMaxMsgSize = 4 + 1785;
// Four identifier bytes plus the 8 data bytes of one CAN frame.
const uint32_t kMaxSingleFrame = 12;  // longer messages go by the transport protocol
const uint8_t kGlobal = 0xFF;
const uint32_t kNameSize = 8;
// The device's ticks of 10 us reduced so that ticks x 10 fits 32 bits.
const uint32_t kTickModulus = 429496729u;
const uint8_t kJ1939Event = 0x40;
const uint32_t kEventSize = 8;
// RxStatus of the message that reports a protected address.
const uint32_t kAddressIndication = 0x10000;

} // namespace

const ChannelTraits kJ1939PsTraits = {
    kSource, "CJ1939PS()", "~CJ1939PS()", "J1939RxData()", "J1939RxEvent()",
    CJ1939PS::J1939RxData, CJ1939PS::J1939RxEvent,
    250000,                          // defaultRate (the connect's Baud replaces it)
    88.0f,                           // samplePoint
    6.0f,                            // jumpWidth
    false,                           // kind1SamplePointZero: the record carries 880
    0,                               // kind1JumpWidthByte
    0,                               // setupByte: not sent
    5, 1000000,                      // minRate, maxRate
    kJ1939Rates, sizeof(kJ1939Rates) / sizeof(kJ1939Rates[0]),
    CCanBitTiming::SEARCH_REGULAR,
    J1939_PS,                        // periodicKind
    false,                           // logChannelAtSetUp
    false,                           // logWriteToChannel
    false,                           // logWriteSuccess
    true,                            // logUnknownGetConfig
    true,                            // hasCanOption11
    nullptr, 0,                      // events: J1939RxEvent reads its own
};

CJ1939PS::CJ1939PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                   uint32_t rxCapacity, bool &ok)
    : CChannelSkeleton(kJ1939PsTraits, deviceChannel, protocolId, txCapacity, rxCapacity), m_ProtectedCount(0)
{
    // Only the deferred part of the set-up happens here; the device itself is programmed in
    // SetUpPinnedDevice, once the pins are known.
    SetUpDeferred(flags, kJ1939PinSwitching, ok);
}

CJ1939PS::~CJ1939PS()
{
    // Called from this destructor rather than left to the base class, because during the base
    // destructor virtual calls no longer reach this class's overrides, such as CleanupServices.
    CleanupLogged();
}

// ------------------------------------------------------------ the header

void CJ1939PS::HeaderFromId(const uint8_t *id, uint8_t *h)
{
    // Splits the identifier into page bits, PF, group extension, priority, source and destination.
    // 18 EA 21 F9 has PF 0xEA, below 0xF0, so 0x21 is a destination and the header is 00 EA 00 06
    // F9 21. 18 FE F1 00 has PF 0xFE, so 0xF1 belongs to the group and the header is 00 FE F1 06
    // 00 FF.
    const bool pdu2 = id[1] >= 0xF0;  // PS is a group extension, the message goes to all
    h[0] = id[0] & 0x03;
    h[1] = id[1];
    h[2] = pdu2 ? id[2] : 0;
    h[3] = (id[0] >> 2) & 0x07;
    h[4] = id[3];
    h[5] = pdu2 ? kGlobal : id[2];
}

// The reverse of HeaderFromId: PF again decides whether the third byte comes from the group
// extension or the destination. From 00 EA 00 06 F9 21 the first byte is 6 << 2 = 0x18, giving 18
// EA 21 F9. The top three bits of the first byte are not carried in the header and come back as 0.
void CJ1939PS::IdFromHeader(const uint8_t *h, uint8_t *id)
{
    id[0] = static_cast<uint8_t>(((h[3] & 0x07) << 2) | (h[0] & 0x03));
    id[1] = h[1];
    id[2] = h[1] >= 0xF0 ? h[2] : h[5];
    id[3] = h[4];
}

// ------------------------------------------------------------ set-up

bool CJ1939PS::ServiceCommand(uint8_t cmd, uint8_t nodeType, const uint8_t *data, uint32_t n, uint8_t answerFrom)
{
    // Device channel 0 means none is assigned yet, so there is no node to address.
    qvHalcyra *session = theDeviceStore.m_pSession;
    if (!session || m_DeviceChannel < 1)
        return false;
    // The request and its answer may belong to different node types: the address claim goes to
    // SD_J1939 but is answered from SD_SERVER. Both use the device channel as node id.
    qvHalcyraNode node, answering;
    node.SetNodeType(nodeType);
    node.SetNodeId(static_cast<uint8_t>(m_DeviceChannel));
    answering.SetNodeType(answerFrom);
    answering.SetNodeId(static_cast<uint8_t>(m_DeviceChannel));
    qvCmdFrame command;
    command.SetCmdID(cmd);
    command.SetContext(0);
    if (!command.SetCmdData(data, n) || !session->SendFrame(&command, node))
        return false;
    qvRespFrame answer;
    if (!session->RecvFrame(&answer, answering, cmd, false))
        return false;
    // Preset to an error, so that only a return code actually read as QV_OK counts as success.
    unsigned int code = QV_ERR_UNKNOWN;
    answer.GetReturnCode(&code);
    return code == QV_OK;
}

void CJ1939PS::SetUpPinnedDevice()
{
    // The service is started last, after timing, loopback and the blocking filter mode are in
    // place and the channel has been reinitialised, so it does not begin on a half-configured
    // channel.
    qvChannel *hw = DeviceChannel();
    if (hw)
        hw->EnableLoopback(false);
    ProgramTiming();
    Loopback(0);
    if (hw) {
        // Nothing reaches the channel until a PASS filter is set.
        hw->SetFilterMode(FILTER_MODE_BLOCK_ALL);
        hw->AddFilter(&m_DefaultDeviceFilter);
    }
    DeviceIoctl(IOCTL_REINIT, nullptr, 0);
    ServiceCommand(CMD_J1939_SERVICE, SD_SERVER, &kServiceOn, 1, SD_SERVER);
}

void CJ1939PS::CleanupServices()
{
    ServiceCommand(CMD_J1939_SERVICE, SD_J1939, &kServiceOff, 1, SD_J1939);
}

// ------------------------------------------------------------ configuration

bool CJ1939PS::IsAcceptedSamplePoint(uint32_t percent) const { return percent == 88; }

// Only the value the traits already set is accepted, so the jump width can be confirmed but not
// changed; the sample point is held to 88 in the same way.
bool CJ1939PS::IsAcceptedJumpWidth(uint32_t percent) const { return percent == 6; }

// J1939 uses 29-bit identifiers, so the pattern's own flags are not consulted.
bool CJ1939PS::FilterIs29Bit(const PASSTHRU_MSG &) const { return true; }

int32_t CJ1939PS::Loopback(uint32_t on)
{
    if (on > 1) {
        J2534Log(kSource, "Loopback()", 1, "J2534_ERR_INVALID_IOCTL_VALUE");
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    // Asking for the present state succeeds without touching the device.
    if (on == LoopbackByte())
        return J2534_STATUS_NOERROR;
    // The J1939 service's node: it has no loopback of its own to switch.
    qvHalcyraNode node;
    node.SetNodeType(SD_J1939);
    node.SetNodeId(static_cast<uint8_t>(m_DeviceChannel));
    if (!node.EnableLoopback(on != 0)) {
        J2534Log(kSource, "Loopback()", 1, "J2534_ERR_FAILED");
        return J2534_ERR_FAILED;
    }
    // Updated only after the node has switched, so a failed call can be repeated and is not cut
    // short by the test above. ReceiveData reads this byte to decide whether echoes are delivered.
    SetLoopbackByte(static_cast<uint8_t>(on));
    return J2534_STATUS_NOERROR;
}

int32_t CJ1939PS::SetConfigParam(uint32_t parameter, uint32_t value)
{
    // No pins at all is a pair the class does not serve.
    if (parameter == J1962_PINS && !m_PinsSet.load() && value == 0)
        return J2534_ERR_NOT_SUPPORTED;
    // Handled here so that this class's Loopback runs, which needs a device channel for its node
    // id; while the pins are pending there is none.
    if (parameter == LOOPBACK)
        return PinsPending() ? J2534_ERR_PIN_INVALID : Loopback(value);
    return CChannelSkeleton::SetConfigParam(parameter, value);
}

int32_t CJ1939PS::vIoctl(uint32_t IoctlID, void *pInput, void *pOutput)
{
    // The listed controls go on to the base class; PROTECT_J1939_ADDR is carried out by IoctlOther
    // below.
    switch (IoctlID) {
    case GET_CONFIG: case SET_CONFIG: case CLEAR_TX_BUFFER: case CLEAR_RX_BUFFER: case CLEAR_PERIODIC_MSGS:
    case CLEAR_MSG_FILTERS: case SET_CAN_OPTION_11: case PROTECT_J1939_ADDR:
        return CChannelSkeleton::vIoctl(IoctlID, pInput, pOutput);
    default:
        break;
    }
    // The CAN family's other I/O controls are not the J1939 channel's.
    J2534Log(kSource, "vIoctl()", 2, "Start");
    // Pending pins take precedence, so even an unsupported control reports J2534_ERR_PIN_INVALID
    // until they are set.
    int32_t result = PinsPending() ? J2534_ERR_PIN_INVALID : J2534_ERR_NOT_SUPPORTED;
    J2534Log(kSource, "vIoctl()", 1, "Returned 0x%02X", unsigned(result));
    return result;
}

int32_t CJ1939PS::IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput)
{
    if (PinsPending())
        return J2534_ERR_PIN_INVALID;
    if (IoctlID == PROTECT_J1939_ADDR)
        return ProtectAddress(static_cast<const SBYTE_ARRAY *>(pInput), pOutput);
    return J2534_ERR_NOT_SUPPORTED;
}

// ------------------------------------------------------------ addresses

bool CJ1939PS::Protects(uint8_t address) const
{
    // Tests inUse before address, matching the order in which ProtectAddress publishes a slot.
    for (const Slot &s : m_Protected)
        if (s.inUse.load() && s.address.load() == address)
            return true;
    return false;
}

bool CJ1939PS::ProtectsAny() const
{
    for (const Slot &s : m_Protected)
        if (s.inUse.load())
            return true;
    return false;
}

int32_t CJ1939PS::ProtectAddress(const SBYTE_ARRAY *pInput, const void *pOutput)
{
    // One call does two jobs, told apart by the NAME: eight zero bytes release the address,
    // anything else claims it. Both forms must supply all nine bytes, and an output pointer must
    // not be given.
    if (!pInput)
        return J2534_ERR_NULLPARAMETER;
    if (pOutput)
        return J2534_ERR_FAILED;
    // The address and the 8-byte NAME: nine bytes to read, no more than the
    // array holds.
    if (!pInput->BytePtr)
        return J2534_ERR_NULLPARAMETER;
    if (pInput->NumOfBytes < 1 + kNameSize)
        return J2534_ERR_INVALID_IOCTL_VALUE;
    const uint8_t address = pInput->BytePtr[0];
    const uint8_t *name = pInput->BytePtr + 1;
    // In J1939, 0xFE is the null address and 0xFF the global one, so neither can be claimed by a
    // node.
    if (address == 0xFE || address == kGlobal) {
        J2534Log(kSource, "vIoctl()", 1, "Addr = 0x%02X", unsigned(address));
        return J2534_ERR_INVALID_IOCTL_VALUE;
    }
    bool release = true;
    for (uint32_t i = 0; i < kNameSize; ++i)
        release = release && name[i] == 0;
    // Releasing an address that is not in the table changes nothing and still succeeds.
    if (release) {
        for (uint32_t i = 0; i < kProtectSlots; ++i) {
            Slot &s = m_Protected[i];
            if (!s.inUse.load() || s.address.load() != address)
                continue;
            s.inUse = 0;
            --m_ProtectedCount;
            J2534Log(kSource, "vIoctl()", 2, "Canceled address 0x%02X", unsigned(address));
            break;
        }
        return J2534_STATUS_NOERROR;
    }
    if (m_ProtectedCount >= 1)
        return J2534_ERR_NOT_SUPPORTED;
    uint32_t slot = kProtectSlots;
    for (uint32_t i = 0; i < kProtectSlots && slot == kProtectSlots; ++i)
        if (!m_Protected[i].inUse.load())
            slot = i;
    if (slot == kProtectSlots)
        return J2534_STATUS_NOERROR;
    // The claim carries the application's NAME: other nodes claiming the
    // address arbitrate by it, and the device refuses a claim it lost.
    uint8_t claim[15] = {0, 0, 0, 1, 0};
    // The NAME fills bytes 5 to 12 and the address follows in byte 13.
    std::memcpy(claim + 5, name, kNameSize);
    claim[13] = address;
    claim[14] = 0;
    // The table is changed only after the device has accepted the claim, so a refusal leaves no
    // slot behind.
    if (!ServiceCommand(CMD_J1939_CLAIM_ADDRESS, SD_J1939, claim, sizeof claim, SD_SERVER)) {
        J2534Log(kSource, "vIoctl()", 1, "Claim of address 0x%02X refused", unsigned(address));
        return J2534_ERR_FAILED;
    }
    // The address is stored before inUse: the dispatcher thread looks at inUse first, and in the
    // other order it could match a slot against the address left from an earlier claim.
    m_Protected[slot].address = address;
    m_Protected[slot].inUse = 1;
    ++m_ProtectedCount;
    J2534Log(kSource, "vIoctl()", 2, "Protected address 0x%02X", unsigned(address));

    // The application learns of the address through an indication message.
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = kAddressIndication;
    msg.TxFlags = 0;
    // Stays 0 when there is no session to ask for the time.
    unsigned int ticks = 0;
    if (theDeviceStore.m_pSession)
        theDeviceStore.m_pSession->GetTimestamp(&ticks);
    msg.Timestamp = ticks * 10u;
    msg.DataSize = 1;
    msg.ExtraDataIndex = 0;
    msg.Data[0] = address;
    QueueRx(msg);
    return J2534_STATUS_NOERROR;
}

// ------------------------------------------------------------ writing

int32_t CJ1939PS::ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count)
{
    // The lower limit protects later steps: ValidateWrite reads Data[3] and BuildTxFrame subtracts
    // 4 from the size. One bad message refuses the batch and sets the count to 0.
    for (uint32_t i = 0; i < *count; ++i) {
        if (pMsg[i].DataSize < kMinMsgSize || pMsg[i].DataSize > kMaxMsgSize) {
            *count = 0;
            J2534Log(kSource, "vWriteMsgs()", 1, "J2534_ERR_INVALID_MSG");
            return J2534_ERR_INVALID_MSG;
        }
    }
    return J2534_STATUS_NOERROR;
}

int32_t CJ1939PS::ValidateWrite(const PASSTHRU_MSG *pMsg, uint32_t count)
{
    // A transport message needs a source address this channel protects.
    for (uint32_t i = 0; i < count; ++i) {
        // Data[3] is the source address, the last identifier byte. A message of 12 bytes passes
        // from any source, one of 13 only from a protected address.
        if (pMsg[i].DataSize > kMaxSingleFrame && !Protects(pMsg[i].Data[3])) {
            J2534Log(kSource, "vWriteMsgs()", 1, "J2534_ERR_ADDRESS_NOT_CLAIMED");
            return J2534_ERR_ADDRESS_NOT_CLAIMED;
        }
    }
    return J2534_STATUS_NOERROR;
}

void CJ1939PS::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame)
{
    uint8_t payload[kHeaderLength + PASSTHRU_MSG_DATA_SIZE];
    // Needs a DataSize of at least 4, as n is unsigned and would wrap below that. A 12-byte
    // message leaves n = 8 and a payload of 6 + 8 = 14 bytes.
    const uint32_t n = msg.DataSize - kMinMsgSize;
    HeaderFromId(msg.Data, payload);
    std::memcpy(payload + kHeaderLength, msg.Data + kMinMsgSize, n);
    frame.SetMode(MODE_TX);
    frame.SetHeaderBits(29);
    frame.SetHeaderLength(kHeaderLength);
    frame.SetDataLength(static_cast<unsigned short>(n));
    frame.SetExtraLength(0);
    frame.SetPayload(payload);
}

bool CJ1939PS::SendTxFrame(const PASSTHRU_MSG &, qvDataFrame &frame)
{
    if (m_DeviceChannel < 1)
        return false;
    // Addressed to the J1939 service's node rather than the plain CAN channel, since the payload
    // begins with the service's header.
    qvHalcyraNode node;
    node.SetNodeType(SD_J1939);
    node.SetNodeId(static_cast<uint8_t>(m_DeviceChannel));
    return SendWhole(frame, node);
}

// ------------------------------------------------------------ receiving

void CJ1939PS::J1939RxData(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kJ1939PsTraits); }

void CJ1939PS::ReceiveData(qvDataFrame &frame)
{
    const char *fn = kJ1939PsTraits.rxData;
    unsigned char headerLength = 0, headerBits = 0, mode = 0;
    unsigned short dataLength = 0;
    unsigned int ticks = 0;
    frame.GetHeaderLength(&headerLength);
    frame.GetHeaderBits(&headerBits);
    frame.GetDataLength(&dataLength);
    frame.GetTimestamp(&ticks);
    frame.GetMode(&mode);

    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    // Reducing first keeps the product below 2^32: 429496728 ticks give 4294967280, and 429496729
    // start again at 0.
    msg.Timestamp = (ticks % kTickModulus) * 10u;
    // A mode of 0 counts as an echo as well as one with the transmit bit.
    const bool echo = (mode & MODE_TX) || mode == 0;
    if (echo) {
        if (LoopbackByte() == 0) {
            J2534Log(kSource, fn, 2, "Message is loopbacked and loopback flag is false");
            return;
        }
        msg.RxStatus = TX_MSG_TYPE;
    }
    // The six-byte header is 48 bits long; counting it as 29 lets the identifier test below and
    // the CAN_29BIT_ID flag work as for a CAN frame.
    if (headerBits == 48)
        headerBits = 29;
    if (headerBits != CANHeaderBits && CANHeaderSupport == 0) {
        J2534Log(kSource, fn, 2, "2nd occurence: HeaderBits != CANHeaderBits and CANHeaderSupport = 0");
        return;
    }
    // Anything but the service's header would shift every byte; a payload
    // beyond a message's Data cannot be taken.
    if (headerLength != kHeaderLength || dataLength > PASSTHRU_MSG_DATA_SIZE - kMinMsgSize) {
        J2534Log(kSource, fn, 1, "Frame of header length %u and %u data bytes is not a J1939 message",
                 unsigned(headerLength), unsigned(dataLength));
        return;
    }
    uint8_t payload[kHeaderLength + PASSTHRU_MSG_DATA_SIZE];
    unsigned int copied = 0;
    // The buffer is filled by the frame's real payload, so the declared lengths are checked
    // against what was copied; otherwise the memcpy below could take uninitialised bytes.
    if (!frame.GetPayload(payload, sizeof payload, &copied) || copied < kHeaderLength + dataLength) {
        J2534Log(kSource, fn, 1, "Frame holds less than its lengths declare");
        return;
    }
    // An echo carries the flag in TxFlags too, a received message in RxStatus only.
    if (headerBits == 29) {
        msg.RxStatus |= CAN_29BIT_ID;
        if (echo)
            msg.TxFlags = CAN_29BIT_ID;
    }
    IdFromHeader(payload, msg.Data);
    std::memcpy(msg.Data + kMinMsgSize, payload + kHeaderLength, dataLength);
    msg.DataSize = kMinMsgSize + dataLength;
    msg.ExtraDataIndex = msg.DataSize;
    // Echoes and single-frame messages skip this test. With 0x21 protected, a 20-byte message with
    // PF 0xEA is queued for destination 0x21 or 0xFF and dropped without a log entry for 0x22.
    if (!echo && msg.DataSize > kMaxSingleFrame) {
        // A transport message is for this node when it goes to an address
        // this channel protects, or to all (PF 0xF0 and above, or
        // destination 0xFF) while it protects one.
        const bool toAll = msg.Data[1] >= 0xF0 || msg.Data[2] == kGlobal;
        if (toAll ? !ProtectsAny() : !Protects(msg.Data[2]))
            return;
    }
    QueueRx(msg);
}

void CJ1939PS::J1939RxEvent(qvFrame &frame)
{
    const char *fn = kJ1939PsTraits.rxEvent;
    qvEventFrame &event = static_cast<qvEventFrame &>(frame);
    uint8_t data[kEventSize];
    unsigned int n = 0;
    event.GetData(data, sizeof data, &n);
    // ReceiveEvent reads all eight bytes without a length of its own, so shorter events must stop
    // here.
    if (n < kEventSize) {
        J2534Log(kSource, fn, 1, "Invalid Event Data Length");
        return;
    }
    unsigned char id = 0, source = 0;
    unsigned int ticks = 0;
    event.GetEventId(&id);
    event.GetTimestamp(&ticks);
    if (id != kJ1939Event) {
        J2534Log(kSource, fn, 1, "This Event currently not processed");
        return;
    }
    event.GetSrcChannel(&source);
    // The callback is static and finds its object by the event's source channel. The cast yields
    // null both when no channel is found and when the one found is of another class.
    CJ1939PS *channel = dynamic_cast<CJ1939PS *>(theDeviceStore.FindChannelByHwChannel(source));
    if (!channel) {
        J2534Log(kSource, fn, 1, "Could not get handle to Base object");
        return;
    }
    channel->ReceiveEvent(data, ticks);
}

void CJ1939PS::ReceiveEvent(const uint8_t *data, uint32_t ticks)
{
    PASSTHRU_MSG msg;
    // Byte 0 selects the report: 1 for a finished transmission, 4 for the start of a message.
    // Other values are dropped without a log entry.
    switch (data[0]) {
    case 1:
        msg.RxStatus = TX_DONE | TX_MSG_TYPE;
        break;
    case 4:
        msg.RxStatus = START_OF_MESSAGE;
        break;
    default:
        return;
    }
    if (data[1] == 4)
        msg.RxStatus |= CAN_29BIT_ID;
    msg.ProtocolID = m_ProtocolID;
    msg.TxFlags = 0;
    msg.Timestamp = ticks * 10u;
    // The message consists of the event's last four bytes alone, with no data after them.
    msg.DataSize = 4;
    msg.ExtraDataIndex = 4;
    std::memcpy(msg.Data, data + 4, 4);
    QueueRx(msg);
}
