/*
 * Runs the session with the device and keeps the table of open channels that use it. ConnectDevice
 * begins the session, lists the device channels and gives each a protocol family. A connect then
 * goes from ProtocolID to selector, from selector to device channel, claims that channel and has
 * CreateChannel build the object and put it in a slot, whose number is the channel id. m_Mutex
 * guards the slots, the in-use marks and the open state; it is not recursive, so methods ending in
 * Locked expect it to be held already. Slots hold shared pointers, so an object taken with
 * AcquireChannel outlives its removal from the table.
 */
#include "DeviceStore.h"

#include <cstdio>
#include <cstring>

#include "Can.h"
#include "FT_Can.h"
#include "FT_CanPS.h"
#include "SWCan.h"
#include "SWCanPS.h"
#include "CanPS.h"
#include "ISO15765.h"
#include "ISO15765PS.h"
#include "FD_ISO15765.h"
#include "FT_ISO15765.h"
#include "FT_ISO15765PS.h"
#include "J1850PWM.h"
#include "J1850VPW.h"
#include "ISO14230.h"
#include "J1939PS.h"
#include "Can_FD.h"
#include "Can_FDPS.h"
#include "SWISO15765.h"
#include "ISO9141.h"
#include "J1708PS.h"
#include "LIN.h"
#include "J2534APIApp.h"
#include "J2534Log.h"
#include "ProtocolIds.h"
#include "platform/time.h"

namespace {

const char kSource[] = "DeviceStore";

// The channel classes the factory builds, one line per class and range of
// ProtocolIDs. Accepted ids without a line here cannot be connected.
std::vector<CDeviceStore::ChannelClassLine> BuiltInChannelClasses()
{
    return {
        {CAN, 1, CreateChannelOf<CCAN>},
        {CAN_CH1, 12, CreateChannelOf<CCAN>},
        {FT_CAN_CH1, 12, CreateChannelOf<CFTCAN>},
        {SW_CAN_CAN_CH1, 12, CreateChannelOf<CSWCAN>},
        {CAN_PS, 1, CreateChannelOf<CCANPS>},
        {FT_CAN_PS, 1, CreateChannelOf<CFTCANPS>},
        {SW_CAN_PS, 1, CreateChannelOf<CSWCANPS>},
        {ISO15765, 1, CreateChannelOf<CISO15765>},
        {ISO15765_CH1, 12, CreateChannelOf<CISO15765>},
        {ISO15765_PS, 1, CreateChannelOf<CISO15765PS>},
        {J1850VPW, 1, CreateChannelWithoutFlags<CJ1850VPW>},
        {J1850VPW_CH1, 12, CreateChannelWithoutFlags<CJ1850VPW>},
        {J1850PWM, 1, CreateChannelWithoutFlags<CJ1850PWM>},
        {J1850PWM_CH1, 12, CreateChannelWithoutFlags<CJ1850PWM>},
        {ISO14230, 1, CreateChannelOf<CISO14230>},
        {ISO14230_CH1, 12, CreateChannelOf<CISO14230>},
        {J1939_PS, 1, CreateChannelOf<CJ1939PS>},
        {CAN_FD_CH1, 12, CreateChannelOf<CCAN_FD>},
        {CAN_FD_PS, 1, CreateChannelOf<CCAN_FDPS>},
        {ISO9141, 1, CreateChannelOf<CISO9141>},
        {ISO9141_CH1, 12, CreateChannelOf<CISO9141>},
        {J1708_PS, 1, CreateChannelOf<CJ1708PS>},
        {LIN, 1, CreateChannelOf<CLIN>},
        {LIN_CH1, 12, CreateChannelOf<CLIN>},
        {FD_ISO15765_CH1, 12, CreateChannelOf<CFDISO15765>},
        {FT_ISO15765_CH1, 12, CreateChannelOf<CFTISO15765>},
        {FT_ISO15765_PS, 1, CreateChannelOf<CFTISO15765PS>},
        {SW_CAN_ISO15765_CH1, 12, CreateChannelOf<CSWISO15765>},
        {SW_ISO15765_PS, 1, CreateChannelOf<CSWISO15765PS>},
    };
}

enum class Selector { FromFlags, Direct, Counted };

// One run of consecutive ids, first up to first + count - 1, which all get their selector in the
// same way.
struct AcceptedIds {
    uint32_t first;
    uint32_t count;
    Selector selector;
};

// Every ProtocolID a connect accepts, and where its channel selector comes
// from: the Flags, the id's number n in its range, or 0x80 + n.
const AcceptedIds kAcceptedIds[] = {
    {J1850VPW, 10, Selector::FromFlags},  // J1850VPW .. SCI_B_TRANS
    {CAN_PS, 2, Selector::FromFlags},     // CAN_PS, ISO15765_PS
    {SW_ISO15765_PS, 2, Selector::FromFlags},
    {J1939_PS, 2, Selector::FromFlags},   // J1939_PS, J1708_PS
    {FT_CAN_PS, 3, Selector::FromFlags},  // FT_CAN_PS, FT_ISO15765_PS, CAN_FD_PS
    {LIN, 1, Selector::FromFlags},
    {CAN_CH1, 12, Selector::Direct},
    {J1850VPW_CH1, 12, Selector::Counted},
    {J1850PWM_CH1, 12, Selector::Counted},
    {ISO9141_CH1, 12, Selector::Counted},
    {ISO14230_CH1, 12, Selector::Counted},
    {ISO15765_CH1, 12, Selector::Direct},
    {SW_CAN_CAN_CH1, 12, Selector::Counted},
    {SW_CAN_ISO15765_CH1, 12, Selector::Counted},
    {FT_CAN_CH1, 12, Selector::Counted},
    {FT_ISO15765_CH1, 12, Selector::Counted},
    {J1939_CH1, 12, Selector::Direct},
    {CAN_FD_CH1, 12, Selector::Direct},
    {FD_ISO15765_CH1, 12, Selector::Direct},
    {LIN_CH1, 12, Selector::Counted},
};

// Comparing the offset with count, not the id with first + count, avoids a sum that could
// overflow. The first range that holds the id wins.
const AcceptedIds *FindAccepted(uint32_t protocolId)
{
    for (const AcceptedIds &a : kAcceptedIds)
        if (protocolId >= a.first && protocolId - a.first < a.count)
            return &a;
    return nullptr;
}

bool In(uint32_t id, uint32_t first) { return ChannelNumberIn(id, first) != 0; }

// The ids a classic CAN device channel carries.
bool IsCanSet(uint32_t p)
{
    return p == CAN || p == ISO15765 || p == CAN_PS || p == ISO15765_PS || p == J1939_PS || In(p, CAN_CH1) ||
           In(p, ISO15765_CH1);
}

// Channels of one family may not share a device channel; the value names the family.
uint32_t FamilyOf(uint32_t p)
{
    if (p == CAN || p == ISO15765 || p == CAN_PS || p == ISO15765_PS || In(p, CAN_CH1) || In(p, ISO15765_CH1))
        return CAN;
    if (p == SW_ISO15765_PS || p == SW_CAN_PS || In(p, SW_CAN_CAN_CH1) || In(p, SW_CAN_ISO15765_CH1))
        return SW_CAN_PS;
    if (p == FT_CAN_PS || p == FT_ISO15765_PS || In(p, FT_CAN_CH1) || In(p, FT_ISO15765_CH1))
        return FT_CAN_PS;
    if (p == ISO9141 || p == ISO14230 || In(p, ISO9141_CH1) || In(p, ISO14230_CH1))
        return ISO9141;
    if (p == J1850VPW || In(p, J1850VPW_CH1))
        return J1850VPW;
    if (p == J1850PWM || In(p, J1850PWM_CH1))
        return J1850PWM;
    if (p == CAN_FD_PS || In(p, CAN_FD_CH1))
        return CAN_FD_PS;
    if (p == LIN || In(p, LIN_CH1))
        return LIN;
    // An id in none of the groups is a family of its own. J1939_PS is one, although IsCanSet lets
    // it run on a classic CAN device channel; there the in-use mark, not the family, keeps it and
    // a CAN channel apart.
    return p;
}

// Turns the type and subtype a device channel reports into the family it serves: type 2 with
// subtype 33 gives CAN, kind 1. Entries not written in a subtypes list are zero-filled, which is
// why 0 can end it.
struct Classification {
    uint8_t type;
    uint8_t subtypes[8];  // 0 ends the list
    int32_t family;
    uint8_t kind;
};

const Classification kClassifications[] = {
    {2, {1, 2, 5, 17, 20, 23, 24}, CAN, 0},
    {2, {32, 33}, CAN, 1},
    {2, {3, 6, 19, 21, 22}, SW_CAN_PS, 0},
    {2, {27, 34}, SW_CAN_PS, 1},
    {2, {25}, CAN_FD_PS, 0},
    {2, {26, 48}, CAN_FD_PS, 1},
    {2, {16, 18}, FT_CAN_PS, 0},
    {2, {28, 35}, FT_CAN_PS, 1},
    {3, {1}, J1850PWM, 0},
    {3, {2, 3, 4, 5}, J1850VPW, 0},
    {4, {1}, ISO14230, 0},
    {11, {1, 2, 3}, LIN, 0},
    {14, {1}, J1708_PS, 0},
};

// Device I/O controls of the CAN FD controller mode.
const unsigned int kIoctlGetFdMode = 0x11200005;
const unsigned int kIoctlSetFdMode = 0x11200006;
const unsigned int kIoctlReinit = 0x11100001;

// A failed try is followed by its wait, the last one too, so ending a session can sleep 5 * 500 +
// 1000 = 3500 ms on top of the time the EndSession calls take.
const uint32_t kEndSessionTries = 5;
const uint32_t kEndSessionRetryMs = 500;
const uint32_t kEndSessionSettleMs = 1000;
const unsigned int kSessionTimeoutMs = 500;
// The terminator then lands at index 1022 at the latest, so the address buffer must have room for
// 1023 bytes.
const size_t kMaxHostName = 1022;

// How the device channel is being picked. IsCompatible looks at it only for CAN FD device
// channels, which accept different ids in each case.
enum Selection { kAutomatic, kCountedSelection, kDirectSelection };

} // namespace

CDeviceStore::CDeviceStore()
    : m_pSession(new qvHalcyra), m_ChannelTypes(), m_ChannelSubtypes(), m_ChannelCount(0), m_ChannelKind(),
      m_InUse(), m_ChannelClasses(BuiltInChannelClasses()), m_Open(false), m_Changing(false),
      m_FilterModeSet(false), m_DeviceIdCounter(0), m_Abandoned(false)
{
    // In m_ChannelFamily, -1 means not classified yet and 0 means that the channel serves nothing;
    // a value above 0 is the ProtocolID that names the family. IsCompatible matches neither -1 nor
    // 0.
    for (int32_t &f : m_ChannelFamily)
        f = -1;
}

CDeviceStore::~CDeviceStore()
{
    // Moving each pointer into a heap object that is never deleted keeps its reference alive, so
    // the destruction of m_Slots runs no channel destructor. The session is a raw pointer and is
    // simply not deleted.
    if (m_Abandoned) {
        // Nothing of it may run: the channels and the session stay as they are.
        for (Slot &s : m_Slots)
            new std::shared_ptr<CJ2534Base>(std::move(s.channel));
        return;
    }
    // The clean-up of channels left open when the library unloads, or the
    // process exits, is bounded like that of an export.
    qvCommandSequence cleanup;
    // Channels go while the session is still there, because their destructors undo what was set up
    // on the device. Slot 0 is never filled: 0 stands for no slot.
    for (uint32_t slot = 1; slot < DEVICE_STORE_SLOTS; ++slot)
        DeleteChannel(slot);
    ResetChannelTables();
    if (m_Open)
        EndDeviceSession();
    delete m_pSession;
    m_pSession = nullptr;
    m_DeviceIdCounter = 0;
}

// ------------------------------------------------------------------ session

bool CDeviceStore::ConnectDevice(const char *hostName)
{
    if (!m_Open) {
        if (!m_pSession)
            return false;
        // A null name, or one that begins with the 8 characters J2534-2:, keeps the address theApp
        // already holds. Another name replaces it before the session is tried, so it stays there
        // even if the connect fails.
        if (hostName && std::strncmp(hostName, "J2534-2:", 8) != 0) {
            size_t n = strnlen(hostName, kMaxHostName);
            std::memcpy(theApp.m_IPAddress, hostName, n);
            theApp.m_IPAddress[n] = '\0';
        }
        if (!m_pSession->BeginSession(theApp.m_IPAddress, "", "", SD_CLIENT,
                                      static_cast<unsigned short>(theApp.m_PortNum & 0xFFFF))) {
            J2534LogLibraryError(kSource, "ConnectDevice()", "BeginSession()", *m_pSession);
            return false;
        }
        if (!m_pSession->SetCommOpt(3)) {
            J2534LogLibraryError(kSource, "ConnectDevice()", "SetCommOpt()", *m_pSession);
            return false;
        }
        // Must come before the queue limit, which is computed from m_ChannelCount, and before
        // m_Open is set, so that the store does not count as open with its tables half filled.
        // With 4 device channels the limit is 4 times the buffer size; with none it is taken as
        // for 1, not 0.
        EnumerateDeviceChannels();
        // Frames on their way to the channels never need more room than
        // the channels' buffers: what the application cannot take is then
        // dropped where it learns of it, not stored without end.
        m_pSession->SetQueueLimit((m_ChannelCount ? m_ChannelCount : 1) * DEVICE_CHANNEL_BUFFER_MESSAGES);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Open = true;
        }
        m_pSession->SetTimeout(kSessionTimeoutMs);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Each successful connect gets a new number, starting at 1. After a second connect the id is
    // 2, and IsCurrentDevice and BeginClose refuse 1.
    ++m_DeviceIdCounter;
    return true;
}

// Tries to end the session until that succeeds or the session is no longer active. The waits run
// without m_Mutex, so state queries are not held up. m_Open is cleared even when each try failed,
// so the next ConnectDevice begins a session anew.
void CDeviceStore::EndDeviceSession()
{
    // An ended session has nothing more to end: a failed try on it is final.
    for (uint32_t i = 0; i < kEndSessionTries && m_pSession; ++i) {
        if (m_pSession->EndSession(true) || !m_pSession->SessionActive())
            break;
        plat::SleepMs(kEndSessionRetryMs);
    }
    // A device that stopped answering during this clean-up gets no more waits.
    if (!qvCommandSequence::CurrentDeviceSilent())
        plat::SleepMs(kEndSessionSettleMs);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Open = false;
    m_FilterModeSet = false;
}

// Takes the same order as the destructor, channels before session, but keeps the session object
// for the next ConnectDevice. The result is true however the session ended.
bool CDeviceStore::CloseAllChannels()
{
    for (uint32_t slot = 1; slot < DEVICE_STORE_SLOTS; ++slot)
        DeleteChannel(slot);
    ResetChannelTables();
    EndDeviceSession();
    return true;
}

void CDeviceStore::ResetChannelTables()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (uint32_t d = 0; d < 15; ++d) {
        m_ChannelFamily[d] = -1;
        m_ChannelKind[d] = 0;
    }
    // A count of 0 is what makes the next ConnectDevice read the device's channels again;
    // EnumerateDeviceChannels returns at once while it is not 0. Names, types and subtypes stay
    // until that read overwrites them.
    m_ChannelCount = 0;
}

void CDeviceStore::EnumerateDeviceChannels()
{
    if (m_ChannelCount != 0 || !m_pSession)
        return;
    // Device channel n is the n-th record, readable or not, so that a
    // record that cannot be read moves no other channel to another number.
    uint32_t records = 0;
    // Records are stored from index 1, because 0 means no device channel throughout the store.
    bool more = m_pSession->GetFirstChannel(&m_DeviceChannels[1]);
    while (more) {
        uint32_t d = ++records;
        qvChannel &channel = m_DeviceChannels[d];
        std::string name;
        unsigned char type = 0, subtype = 0;
        channel.GetName(&name);
        channel.GetType(&type);
        bool readable = channel.GetSubtype(&subtype);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_DeviceChannelNames[d] = name.c_str();  // without the field's padding
            m_ChannelTypes[d] = type;
            m_ChannelSubtypes[d] = subtype;
            // The 0 also tells ClassifyDeviceChannels to pass the record over; with -1 it would be
            // classified from a subtype that was never read.
            m_ChannelFamily[d] = readable ? -1 : 0;  // unreadable: serves nothing
            m_ChannelKind[d] = 0;
        }
        if (readable)
            channel.EnableLoopback(true);
        // Leaves before asking for another record, so that the walk stands just in front of the
        // first one that has no place in the tables.
        if (records == DEVICE_STORE_HW_CHANNELS)
            break;
        more = m_pSession->GetNextChannel(&m_DeviceChannels[records + 1]);
    }
    // The tables hold 14 device channels; say what the rest were.
    if (records == DEVICE_STORE_HW_CHANNELS) {
        qvChannel extra;
        // Goes on with the same walk, reading into a scratch object. With 14 records stored, n
        // starts at 15, the first one not served.
        for (uint32_t n = records + 1; m_pSession->GetNextChannel(&extra); ++n) {
            std::string name;
            unsigned char type = 0, subtype = 0;
            extra.GetName(&name);
            extra.GetType(&type);
            extra.GetSubtype(&subtype);
            J2534Log(kSource, "EnumerateDeviceChannels()", 2, "Device channel %u not served: %s type %u subtype %u",
                     n, name.c_str(), unsigned(type), unsigned(subtype));
        }
    }
    {
        // The count is published after the records are filled in. Until ClassifyDeviceChannels
        // sets a family, a counted channel still has -1 and IsCompatible turns it down.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ChannelCount = records;
    }
    ClassifyDeviceChannels();
}

void CDeviceStore::ClassifyDeviceChannels()
{
    for (uint32_t d = 1; d <= m_ChannelCount && d < 15; ++d) {
        if (m_ChannelFamily[d] == 0)
            continue;  // a record that could not be read serves nothing
        // A type and subtype that no line lists keep this 0, so the channel serves nothing. No
        // pair is listed twice; if one were, the later line would win, since the search does not
        // stop at a match.
        int32_t family = 0;
        uint8_t kind = 0;
        for (const Classification &c : kClassifications) {
            if (c.type != m_ChannelTypes[d])
                continue;
            for (uint8_t s : c.subtypes)
                if (s != 0 && s == m_ChannelSubtypes[d]) {
                    family = c.family;
                    kind = c.kind;
                }
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_ChannelFamily[d] = family;
            m_ChannelKind[d] = kind;
        }
        if (m_ChannelTypes[d] == 2 && m_ChannelSubtypes[d] == 26)
            PutCanFdInMode2(d);
    }
}

// mode starts at 0, so if the query leaves it untouched, mode 2 is set all the same. The
// controller is reinitialised only when the mode was not 2 already.
void CDeviceStore::PutCanFdInMode2(uint32_t d)
{
    unsigned char mode = 0;
    m_DeviceChannels[d].IOCtl(kIoctlGetFdMode, &mode, 1);
    if (mode != 2) {
        unsigned char two = 2;
        m_DeviceChannels[d].IOCtl(kIoctlSetFdMode, &two, 1);
        m_DeviceChannels[d].IOCtl(kIoctlReinit, nullptr, 0);
    }
}

// buffer20 must have room for 20 bytes: a longer version is cut to 19 characters and the
// terminator. Without a session the text is empty, and the result is still true.
bool CDeviceStore::ReadDeviceVersion(char *buffer20)
{
    std::string version;
    if (m_pSession)
        m_pSession->GetVersion(&version);
    std::snprintf(buffer20, 20, "%s", version.c_str());
    return true;
}

// Only leaves the mark; the destructor acts on it.
void CDeviceStore::AbandonAtExit() { m_Abandoned = true; }

// The store believes it is open but the session has ended by itself. While an open or close runs,
// m_Changing hides this, because the session may then be inactive for an expected reason.
bool CDeviceStore::IsSessionLost() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Open && !m_Changing && m_pSession && !m_pSession->SessionActive();
}

bool CDeviceStore::IsOpen() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Open && !m_Changing;
}

uint32_t CDeviceStore::DeviceId() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DeviceIdCounter;
}

bool CDeviceStore::IsCurrentDevice(uint32_t deviceId) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Open && !m_Changing && deviceId == m_DeviceIdCounter;
}

// Test and mark happen under one lock, so of two threads only one gets true. That one must call
// EndOpen whether its open worked or not, or later opens and closes are all refused. Until then
// IsOpen stays false, even after ConnectDevice has set m_Open.
bool CDeviceStore::BeginOpen()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Open || m_Changing)
        return false;
    m_Changing = true;
    return true;
}

void CDeviceStore::EndOpen()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Changing = false;
}

// The counterpart for closing, which also refuses an id from an earlier connect. It shares
// m_Changing with BeginOpen, so an open and a close cannot overlap.
bool CDeviceStore::BeginClose(uint32_t deviceId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!m_Open || m_Changing || deviceId != m_DeviceIdCounter)
        return false;
    m_Changing = true;
    return true;
}

void CDeviceStore::EndClose() { EndOpen(); }

// ------------------------------------------------------------ ProtocolIDs

bool CDeviceStore::IsSupportedProtocolId(uint32_t protocolId) { return FindAccepted(protocolId) != nullptr; }

// The third id of the CAN_CH1 range gives 3, the third of FT_CAN_CH1 gives 0x83, and J1850VPW with
// flags 0x02000000 gives 2. An id that is not accepted gives 0, which SelectHwChannel takes as an
// automatic pick, so IsSupportedProtocolId has to tell that case apart.
uint32_t CDeviceStore::ChannelSelector(uint32_t protocolId, uint32_t flags)
{
    const AcceptedIds *a = FindAccepted(protocolId);
    if (!a)
        return 0;
    switch (a->selector) {
    case Selector::Direct:
        return protocolId - a->first + 1;
    case Selector::Counted:
        return 0x80 + protocolId - a->first + 1;
    default:
        return flags >> 24;
    }
}

// ------------------------------------------------------- channel selection

bool CDeviceStore::IsCompatible(uint32_t d, uint32_t p, int selection) const
{
    switch (m_ChannelFamily[d]) {
    case J1850VPW:
        return p == J1850VPW || In(p, J1850VPW_CH1);
    case J1850PWM:
        return p == J1850PWM || In(p, J1850PWM_CH1);
    case ISO9141:
    case ISO14230:
        return p == ISO9141 || p == ISO14230 || In(p, ISO9141_CH1) || In(p, ISO14230_CH1);
    case CAN:
    case ISO15765:
        return IsCanSet(p);
    // An automatic pick may put classic CAN ids on a CAN FD channel. Counting leaves them out, so
    // CAN with selector 0x82 means the second classic CAN channel, however many CAN FD channels
    // come before it. A direct number also admits the numbered CAN and ISO15765 ids.
    case CAN_FD_PS: {
        bool fd = p == CAN_FD_PS || In(p, CAN_FD_CH1);
        if (selection == kAutomatic)
            return fd || IsCanSet(p);
        fd = fd || In(p, FD_ISO15765_CH1);
        if (selection == kCountedSelection)
            return fd;
        return fd || In(p, CAN_CH1) || In(p, ISO15765_CH1) || p == J1939_CH1;
    }
    case SW_ISO15765_PS:
    case SW_CAN_PS:
        return p == SW_ISO15765_PS || p == SW_CAN_PS || In(p, SW_CAN_CAN_CH1) || In(p, SW_CAN_ISO15765_CH1);
    case FT_CAN_PS:
    case FT_ISO15765_PS:
        return p == FT_CAN_PS || p == FT_ISO15765_PS || In(p, FT_CAN_CH1) || In(p, FT_ISO15765_CH1);
    case LIN:
        return p == LIN || In(p, LIN_CH1);
    default:
        // The sign test comes first because -1 would become 0xFFFFFFFF in the cast. A family
        // without a case above, such as J1708_PS, takes just its own id.
        return m_ChannelFamily[d] > 0 && uint32_t(m_ChannelFamily[d]) == p;
    }
}

uint32_t CDeviceStore::SelectHwChannel(uint32_t protocolId, uint32_t selector)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    uint32_t count = m_ChannelCount < DEVICE_STORE_HW_CHANNELS ? m_ChannelCount : DEVICE_STORE_HW_CHANNELS;
    // Returns the first compatible device channel that is free. If all are taken it returns the
    // last one seen, so the caller can tell busy, where ClaimHwChannel then refuses, from 0, where
    // nothing fits. With channels 1 and 2 compatible and only 1 in use the result is 2; with both
    // in use it is 2 as well.
    if (selector == 0) {
        uint32_t remembered = 0;
        for (uint32_t d = 1; d <= count; ++d) {
            if (FindChannelOnHwChannelLocked(d, protocolId)) {
                remembered = d;
                continue;
            }
            if (!IsCompatible(d, protocolId, kAutomatic))
                continue;
            if (!m_InUse[d])
                return d;
            remembered = d;
        }
        return remembered;
    }
    // 0x82 means the second compatible device channel, whether free or not. 0x80 gives n = 0,
    // which never matches because seen is already 1 at the first candidate, so the result is 0.
    if (selector >= 0x80) {
        uint32_t n = selector - 0x80;
        uint32_t seen = 0;
        for (uint32_t d = 1; d <= count; ++d)
            if (IsCompatible(d, protocolId, kCountedSelection) && ++seen == n)
                return d;
        return 0;
    }
    // What remains is the device channel's own number, so values between the last table entry and
    // 0x80 name nothing.
    if (selector > DEVICE_STORE_HW_CHANNELS)
        return 0;
    if (protocolId == CAN)
        return selector;
    return IsCompatible(selector, protocolId, kDirectSelection) ? selector : 0;
}

// Returns the slot, not the device channel, and 0 when there is none. Detached objects count too,
// and families are compared, not ids: an ISO15765 channel on d is found when asked for CAN.
uint32_t CDeviceStore::FindChannelOnHwChannelLocked(uint32_t d, uint32_t protocolId) const
{
    uint32_t family = FamilyOf(protocolId);
    for (uint32_t slot = 1; slot < DEVICE_STORE_SLOTS; ++slot) {
        const CJ2534Base *c = m_Slots[slot].channel.get();
        if (c && c->m_AssignedChannel == d && FamilyOf(c->m_ProtocolID) == family)
            return slot;
    }
    return 0;
}

uint32_t CDeviceStore::FindChannelOnHwChannel(uint32_t deviceChannel, uint32_t protocolId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return FindChannelOnHwChannelLocked(deviceChannel, protocolId);
}

// Both tests are needed. The objects show who is bound to d, while the mark also covers a claim
// that has no object yet; that mark is not held against the channel already bound to d. With
// channel null, whoever holds d counts as another.
bool CDeviceStore::HeldByOtherLocked(uint32_t d, const CJ2534Base *channel) const
{
    // A detached object still holds its device channel: it comes back to it
    // unless J1962_PINS moves it.
    for (const Slot &s : m_Slots)
        if (s.channel && s.channel.get() != channel && s.channel->m_AssignedChannel == d)
            return true;
    // A connect between its claim and its channel object.
    return m_InUse[d] && !(channel && channel->m_AssignedChannel == d);
}

// Checking and marking under one lock lets only one of two simultaneous connects have d.
// CreateChannel later turns the claim into a bound object; if that fails, UnclaimHwChannel gives d
// back.
bool CDeviceStore::ClaimHwChannel(uint32_t d, uint32_t protocolId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (d == 0 || d >= 15 || HeldByOtherLocked(d, nullptr) || FindChannelOnHwChannelLocked(d, protocolId))
        return false;
    m_InUse[d] = 1;
    return true;
}

// For moving an existing object. It succeeds when the channel already holds d, and a refusal
// leaves the old binding as it was.
bool CDeviceStore::ClaimHwChannelFor(CJ2534Base *channel, uint32_t d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!channel || d == 0 || d >= 15 || HeldByOtherLocked(d, channel))
        return false;
    BindLocked(channel, d);
    return true;
}

// Moving from 3 to 5 clears mark 3 and sets mark 5, while d = 0 only frees the old one. m_InUse
// and m_AssignedChannel have to change together here; m_DeviceChannel is not touched.
void CDeviceStore::BindLocked(CJ2534Base *channel, uint32_t d)
{
    const uint32_t old = channel->m_AssignedChannel;
    if (old != d && old > 0 && old < 15)
        m_InUse[old] = 0;
    channel->m_AssignedChannel = d;
    if (d > 0 && d < 15)
        m_InUse[d] = 1;
}

void CDeviceStore::UnclaimHwChannel(uint32_t d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (d == 0 || d >= 15)
        return;
    // Once an object is bound to d the mark belongs to it, and TakeSlot clears it when the object
    // leaves its slot.
    for (const Slot &s : m_Slots)
        if (s.channel && s.channel->m_AssignedChannel == d)
            return;
    m_InUse[d] = 0;
}

bool CDeviceStore::IsHwChannelInUse(uint32_t d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return d < 15 && m_InUse[d];
}

bool CDeviceStore::SetFilterMode(bool blockAll, uint32_t d)
{
    if (d == 0 || d >= 15)
        return false;
    // The device is asked before m_Mutex is taken, so a slow answer blocks no other user of the
    // store. m_FilterModeSet records only a success and is reset when the session ends.
    if (!m_DeviceChannels[d].SetFilterMode(blockAll ? FILTER_MODE_BLOCK_ALL : FILTER_MODE_PASS_ALL)) {
        J2534LogLibraryError(kSource, "SetFilterMode()",
                             blockAll ? "SetFilterMode(block all)" : "SetFilterMode(pass all)", m_DeviceChannels[d]);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_FilterModeSet = true;
    return true;
}

// ------------------------------------------------------------ the factory

void CDeviceStore::RegisterChannelClass(uint32_t firstId, uint32_t count, ChannelCreator create)
{
    // New lines go in front and FindCreator takes the first match, so a registered class replaces
    // the built-in one for its ids. Registering CAN with a count of 1 leaves CAN_CH1 and its range
    // with the built-in class.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ChannelClasses.insert(m_ChannelClasses.begin(), ChannelClassLine{firstId, count, create});
}

// An accepted id can still have no creator: J1939_CH1 passes IsSupportedProtocolId, yet without a
// registered class it yields nullptr here and CreateChannel fails.
ChannelCreator CDeviceStore::FindCreator(uint32_t protocolId) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const ChannelClassLine &c : m_ChannelClasses)
        if (protocolId >= c.firstId && protocolId - c.firstId < c.count)
            return c.create;
    return nullptr;
}

// Expects d to be claimed already, as it does not check whether another channel holds it. On
// false, *slot is unchanged and the claim is still in place for the caller to give back.
bool CDeviceStore::CreateChannel(uint32_t d, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                                 uint32_t rxCapacity, uint32_t *slot)
{
    ChannelCreator create = FindCreator(protocolId);
    if (!create)
        return false;
    // The constructor programs the device channel: no lock around it.
    bool ok = false;
    CJ2534Base *made = nullptr;
    try {
        made = create(d, flags, protocolId, txCapacity, rxCapacity, ok);
    } catch (...) {
        made = nullptr;
    }
    if (!made)
        return false;
    // Owned from here on, before ok is looked at, so a failed set-up and a full table both destroy
    // the object. The lock below ends with its block, so that destructor runs without m_Mutex.
    std::shared_ptr<CJ2534Base> channel(made);
    if (ok) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (uint32_t s = 1; s < DEVICE_STORE_SLOTS; ++s) {
            if (m_Slots[s].channel)
                continue;
            m_Slots[s].channel = channel;
            m_Slots[s].detached = false;
            if (d < 15)
                m_InUse[d] = 1;
            if (slot)
                *slot = s;
            return true;
        }
    }
    return false;  // the object goes here, its destructor undoing the set-up
}

// The common way out of the table. With expected given, the slot is emptied only if it still holds
// that object, which protects a newer channel that has taken the same number. The pointer is
// handed to the caller so that the destructor runs after the lock is gone; under it, a destructor
// calling back into the store would deadlock.
std::shared_ptr<CJ2534Base> CDeviceStore::TakeSlot(uint32_t slot, const CJ2534Base *expected)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (slot == 0 || slot >= DEVICE_STORE_SLOTS || !m_Slots[slot].channel)
        return nullptr;
    if (expected && m_Slots[slot].channel.get() != expected)
        return nullptr;
    std::shared_ptr<CJ2534Base> channel = std::move(m_Slots[slot].channel);
    m_Slots[slot] = Slot();
    // The mark belongs to the channel the store bound the object to.
    uint32_t d = channel->m_AssignedChannel;
    if (d > 0 && d < 15)
        m_InUse[d] = 0;
    return channel;
}

void CDeviceStore::DeleteChannel(uint32_t slot)
{
    // The slot is empty before the object goes, and the object goes when
    // its last user (an export still inside it) lets go.
    TakeSlot(slot, nullptr);
}

// The null check matters because TakeSlot reads a null expected as whatever is there and would
// remove any channel.
void CDeviceStore::DeleteChannelIf(uint32_t slot, const CJ2534Base *channel)
{
    if (channel)
        TakeSlot(slot, channel);
}

// Reserves nothing: the slot may be taken once the lock is released, so CreateChannel does its own
// search.
uint32_t CDeviceStore::FindFreeSlot()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (uint32_t s = 1; s < DEVICE_STORE_SLOTS; ++s)
        if (!m_Slots[s].channel)
            return s;
    return 0;
}

bool CDeviceStore::IsValidChannelId(uint32_t channelId) { return Channel(channelId) != nullptr; }

// The shared pointer is dropped on return, so the raw one is good only while the slot keeps the
// object. Code that may run beside a delete needs AcquireChannel instead.
CJ2534Base *CDeviceStore::Channel(uint32_t slot) { return AcquireChannel(slot).get(); }

std::shared_ptr<CJ2534Base> CDeviceStore::AcquireChannel(uint32_t channelId)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A detached channel cannot be reached by its id although its slot is still occupied. For an
    // empty slot the copy returned below is null too.
    if (channelId == 0 || channelId >= DEVICE_STORE_SLOTS || m_Slots[channelId].detached)
        return nullptr;
    return m_Slots[channelId].channel;
}

// Matches m_DeviceChannel, not the m_AssignedChannel that claims go by, and passes over detached
// objects. The pointer has the same limited life as that of Channel.
CJ2534Base *CDeviceStore::FindChannelByHwChannel(uint32_t deviceChannel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (uint32_t s = 1; s < DEVICE_STORE_SLOTS; ++s) {
        CJ2534Base *c = m_Slots[s].channel.get();
        if (c && !m_Slots[s].detached && c->m_DeviceChannel == int(deviceChannel))
            return c;
    }
    return nullptr;
}

// Takes the device channel away from the objects bound to it but leaves them in their slots. With
// m_AssignedChannel at 0, a later TakeSlot clears no mark, so d can go to another channel in the
// meantime.
void CDeviceStore::ReleaseHwChannel(uint32_t d)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Slot &s : m_Slots) {
        if (s.channel && s.channel->m_AssignedChannel == d) {
            s.channel->m_AssignedChannel = 0;
            s.channel->m_DeviceChannel = 0;
        }
    }
    if (d < 15)
        m_InUse[d] = 0;
}

// Hides the object from AcquireChannel until AttachChannel brings it back. A null, unknown or
// already detached channel changes nothing.
void CDeviceStore::DetachChannel(CJ2534Base *channel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Slot &s : m_Slots) {
        if (!channel || s.channel.get() != channel || s.detached)
            continue;
        // The slot stays reserved: no connect can take it meanwhile. The
        // object keeps its device channel until it is bound to another.
        s.detached = true;
        return;
    }
}

bool CDeviceStore::AttachChannel(CJ2534Base *channel, uint32_t deviceChannel)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (Slot &s : m_Slots) {
        if (!channel || s.channel.get() != channel || !s.detached)
            continue;
        // Cleared before the check below, so the object is reachable again even when the new
        // device channel is refused. False can therefore mean attached with its old binding, as
        // well as that no detached object matched.
        s.detached = false;
        // Another object's device channel stays its own: this one comes
        // back with what it held.
        if (deviceChannel > 0 && deviceChannel < 15 && HeldByOtherLocked(deviceChannel, channel))
            return false;
        BindLocked(channel, deviceChannel);
        return true;
    }
    return false;
}
