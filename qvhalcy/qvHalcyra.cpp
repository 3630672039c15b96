// qvHalcyra: connection, registration, device configuration and clean-up.
#include "qvhalcy/qvhalcyra.h"

#include <cstring>

#include "FieldText.h"
#include "SessionCore.h"
#include "platform/byteorder.h"

namespace {

// Opens, describes and ends a TCP session with the device server. BeginSession connects, starts
// the receive thread, registers to obtain a client id, then fetches the configuration block, which
// DecodeConfig splits into identity texts and a channel list. The text getters and the channel
// enumeration read those stored copies without further traffic, and refuse to while the session is
// inactive. Connection state lives in the shared Core, and SessionCleanup is the common way back
// from a failed start, an ended session and destruction.
const char kNotActive[] = "Session not active.";

// Field offsets of the configuration block and of one channel record.
const unsigned int CFG_NAME = 0, CFG_VERSION = 20, CFG_SERIAL = 28, CFG_COUNT = 48;
// The offsets follow from the field widths: the name takes 20 bytes, so the version starts at 20,
// its 8 bytes put the security field at 28, and 16 more put the header word at 44. The last field,
// two bytes at 78, makes a record 80 bytes long.
const unsigned int REC_NAME = 0, REC_VERSION = 20, REC_SECURITY = 28, REC_HEADERS = 44, REC_DATAMAX = 48,
                   REC_DATAMIN = 50, REC_SERIAL = 52, REC_TYPE = 72, REC_SUBTYPE = 73, REC_CHANNEL = 74,
                   REC_SLOT = 75, REC_EXTRAMAX = 76, REC_EXTRAMIN = 78;

// Copies exactly width bytes and does not stop at a NUL, so padding stays in the string: an 8-byte
// field holding "1.2" and NULs gives a string of size 8. The caller guarantees that width bytes
// are readable.
std::string Field(const unsigned char *p, unsigned int width) { return std::string(reinterpret_cast<const char *>(p), width); }

} // namespace

std::atomic<unsigned char> qvHalcyra::m_UID(0);

// The atomic add returns the old value, hence the + 1: the first call gives 1, and after 255 the
// counter wraps to 0. The counter is shared by all instances.
unsigned char qvHalcyra::NextContext() { return static_cast<unsigned char>(m_UID.fetch_add(1) + 1); }

// A cursor of -1 lets GetNextChannel start at index 0 even when GetFirstChannel was not called
// before it.
qvHalcyra::qvHalcyra() : m_core(std::make_shared<Core>()), m_channelCount(0), m_cursor(-1) {}

qvHalcyra::~qvHalcyra()
{
    SessionCleanup();
}

bool qvHalcyra::SessionActive() const { return m_core->active; }

// Leaves the receive queue alone, so frames that already arrived can still be taken afterwards.
// The name, serial and version texts also stay, but their getters refuse while the session is
// inactive.
void qvHalcyra::SessionCleanup()
{
    // The session is ended before its resources are released, because releasing joins the receive
    // thread.
    m_core->EndConnection();
    m_core->ReleaseConnection();
    m_core->ClearCallbacks();
    m_channels.clear();
    m_config.clear();
}

bool qvHalcyra::BeginSession(const std::string &host, const std::string &user, const std::string &password,
                             unsigned char sourceType, unsigned short port)
{
    return BeginSession(host.c_str(), user.c_str(), password.c_str(), sourceType, port);
}

bool qvHalcyra::BeginSession(const char *host, const char *user, const char *password, unsigned char sourceType,
                             unsigned short port)
{
    if (SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, "Session already active");
        return false;
    }
    // A null user or password counts as empty, which gives the length checks and copies below a
    // valid pointer.
    if (!user)
        user = "";
    if (!password)
        password = "";
    // The registration fields hold 15 and 31 characters and a NUL.
    if (strnlen(user, QV_REGISTER_USER_SIZE) >= QV_REGISTER_USER_SIZE) {
        // strnlen stops at the field size, so an overlong name is refused without being read to
        // its end.
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "User name longer than 15 characters. ");
        return false;
    }
    if (strnlen(password, QV_REGISTER_PASSWORD_SIZE) >= QV_REGISTER_PASSWORD_SIZE) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Password longer than 31 characters. ");
        return false;
    }
    // Whatever an ended session left behind (its thread, its socket).
    m_core->ReleaseConnection();

    if (!Connect(host, port))
        return false;

    Core &c = *m_core;
    // Old frames and old error text must go before the thread starts: GetNextFrame fails on a
    // stored receive error, and a leftover frame could be taken for the registration answer. Doing
    // it later could discard frames of the new session.
    c.queue.Flush();
    c.queue.Open();
    c.TakeRxError();
    if (!c.StartReceiving()) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_UNKNOWN, "Thread run error.");
        return false;
    }
    // SendFrame stamps this into each frame, so it has to be set before the first command.
    c.sourceType = sourceType;

    // The zero fill supplies the terminators, since the copies below take only the characters. The
    // password starts at its fixed offset however short the user name is.
    unsigned char reg[QV_REGISTER_USER_SIZE + QV_REGISTER_PASSWORD_SIZE] = {};
    std::memcpy(reg, user, std::strlen(user));
    std::memcpy(reg + QV_REGISTER_USER_SIZE, password, std::strlen(password));
    qvRespFrame resp;
    if (!ServerCommand(CMD_SERVER_REGISTER, 0, reg, sizeof reg, 1, 0, c.timeout, &resp,
                       "Server registration failed: ", false)) {
        // ServerCommand has already set the status that describes the failure, so only the
        // teardown remains.
        SessionCleanup();
        return false;
    }
    unsigned char id = 0;
    unsigned int got = 0;
    resp.GetRespData(&id, 1, &got);
    // A positive answer without a data byte carries no client id, and the session cannot go on
    // without one.
    if (got < 1) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, "Server registration failed: ");
        return false;
    }
    // Stored before the next command, so that the configuration request already carries the id as
    // its source channel.
    c.clientId = id;

    if (!ServerCommand(CMD_GET_CONFIG, 0, nullptr, 0, 1, 0, c.timeout, &resp, "Server config retrieval failed: ",
                       false)) {
        SessionCleanup();
        return false;
    }
    // Zero-filled at full size, because DecodeConfig reads the head fields whatever the answer's
    // length; bytes that did not arrive read as zero.
    std::vector<unsigned char> block(QV_CONFIG_BLOCK_SIZE, 0);
    resp.GetRespData(block.data(), QV_CONFIG_BLOCK_SIZE, &got);
    DecodeConfig(block, got);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::Connect(const char *host, unsigned short port)
{
    Core &c = *m_core;
    if (!plat::SocketStartup()) {
        SetLastOpStatus(QV_ERR_UNKNOWN, "Unable to initiate WinSock services");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(c.lifeLock);
        c.socketsStarted = true;
    }
    uint32_t address = 0;
    // A numeric address is used directly; only other text goes through name resolution.
    if (!plat::ParseIPv4(host, &address)) {
        switch (plat::ResolveHost(host, &address)) {
        case plat::ResolveResult::Ok:
            break;
        case plat::ResolveResult::NotFound:
            SessionCleanup();
            SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Invalid IP hostname or address ");
            return false;
        case plat::ResolveResult::NotIPv4:
            SessionCleanup();
            SetLastOpStatus(QV_ERR_UNSUPPORTED, "Resolved address type is not AF_INET. ");
            return false;
        case plat::ResolveResult::BadLength:
            SessionCleanup();
            SetLastOpStatus(QV_ERR_UNSUPPORTED, "Resolved address length is not 4");
            return false;
        }
    }

    int err = 0;
    plat::SocketHandle s = plat::TcpSocket(&err);
    if (s == plat::kInvalidSocket) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_LIBRARY, "Unable to allocate a socket");
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(c.lifeLock);
        // Stored before the connection is complete, so the failure paths below can leave the
        // socket to SessionCleanup. SessionActive is therefore already true while the connect is
        // pending.
        c.socket = s;
        c.active = true;
    }
    // The connect is non-blocking so that the session timeout can bound it. Zero means connected
    // at once, SOCK_EWOULDBLOCK means still in progress, and a failed mode change passes its own
    // error on as the result.
    int r = plat::SetNonBlocking(s, true, &err) ? plat::ConnectStart(s, address, port) : err;
    if (r == 0)
        return true;
    if (r != plat::SOCK_EWOULDBLOCK) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_LIBRARY, "Unable to connect to the server");
        return false;
    }
    unsigned int timeout = c.timeout;
    bool writable = false;
    // A timeout of 0 waits without limit.
    int w = plat::WaitConnect(s, timeout ? static_cast<int>(timeout) : plat::kWaitForever, &writable, &err);
    const char *failure = nullptr;
    // A writable socket only shows that the attempt has finished, perhaps by being refused. The
    // pending error tells which, and only zero counts as connected.
    int pending = 0;
    if (w == plat::kWaitFailed)
        failure = "select() error after connect()";
    else if (w == plat::kWaitTimeout) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_TIMED_OUT);
        return false;
    } else if (!writable)
        failure = "Connect failed: FD_ISSET failed";
    else if (!plat::PendingError(s, &pending, &err))
        failure = "getsockopt failed";
    else if (pending != 0)
        failure = "Connect failed: socket pending error found";
    if (failure) {
        SessionCleanup();
        SetLastOpStatus(QV_ERR_LIBRARY, failure);
        return false;
    }
    return true;
}

// The block must hold the whole head and at least as many bytes as received states, since both are
// read without a further check.
void qvHalcyra::DecodeConfig(const std::vector<unsigned char> &block, unsigned int received)
{
    const unsigned char *b = block.data();
    m_config = block;
    m_name = Field(b + CFG_NAME, 20);
    m_version = Field(b + CFG_VERSION, 8);
    m_serial = Field(b + CFG_SERIAL, 20);
    // Keeps the count the device announced, which can exceed the number of entries in m_channels.
    m_channelCount = b[CFG_COUNT];
    m_channels.clear();
    // Only records that arrived whole are decoded, however many the count
    // promises.
    unsigned int whole = received > QV_CONFIG_HEAD_SIZE ? (received - QV_CONFIG_HEAD_SIZE) / QV_CHANNEL_RECORD_SIZE : 0;
    // With 5 channels announced and 2 whole records received, n is 2; with 1 announced and 2
    // received, it is 1.
    unsigned int n = m_channelCount < whole ? m_channelCount : whole;
    for (unsigned int i = 0; i < n; ++i) {
        const unsigned char *r = b + QV_CONFIG_HEAD_SIZE + i * QV_CHANNEL_RECORD_SIZE;
        qvChannelInfo info;
        info.name = Field(r + REC_NAME, 20);
        info.version = Field(r + REC_VERSION, 8);
        info.security = Field(r + REC_SECURITY, 16);
        // Multi-byte numbers in a record are big-endian and are converted here.
        info.validHeaderLengths = plat::GetBE32(r + REC_HEADERS);
        info.dataMaxLen = plat::GetBE16(r + REC_DATAMAX);
        info.dataMinLen = plat::GetBE16(r + REC_DATAMIN);
        info.serial = Field(r + REC_SERIAL, 20);
        info.type = r[REC_TYPE];
        info.subtype = r[REC_SUBTYPE];
        info.channel = r[REC_CHANNEL];
        info.slot = r[REC_SLOT];
        info.extraMaxLen = plat::GetBE16(r + REC_EXTRAMAX);
        info.extraMinLen = plat::GetBE16(r + REC_EXTRAMIN);
        m_channels.push_back(info);
    }
}

bool qvHalcyra::EndSession(bool flushQueue)
{
    SetLastOpStatus(QV_OK);
    if (!SessionActive()) {
        // A session the receive thread ended still has a thread to join
        // and a socket to close; registrations made meanwhile stay.
        m_core->ReleaseConnection();
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    SessionCleanup();
    // Without the flush, GetNextFrame goes on delivering queued frames after the session has
    // ended.
    if (flushQueue)
        m_core->queue.Flush();
    return true;
}

bool qvHalcyra::ChannelAtCursor(qvChannel *channel, bool first)
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    if (!channel) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // The cursor moves forward only on success. With 3 channels and the cursor at 2, the next
    // index 3 is refused and the cursor stays at 2, so repeated calls keep reporting
    // QV_ERR_UNAVAILABLE.
    int next = first ? 0 : m_cursor + 1;
    if (first)
        m_cursor = 0;
    if (next < 0 || static_cast<size_t>(next) >= m_channels.size()) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE);
        return false;
    }
    m_cursor = next;
    channel->SetChannelInfo(m_channels[static_cast<size_t>(next)], this);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::GetFirstChannel(qvChannel *channel) { return ChannelAtCursor(channel, true); }
bool qvHalcyra::GetNextChannel(qvChannel *channel) { return ChannelAtCursor(channel, false); }

bool qvHalcyra::GetId(unsigned char *id) const
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    if (!id) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *id = m_core->clientId;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::CopyDeviceText(const std::string &field, char *buf, unsigned int size) const
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    // A null buffer is accepted only together with size 0.
    if (!buf && size) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    qvh::CopyFieldText(field, buf, size);
    SetLastOpStatus(QV_OK);
    return true;
}

// Hands out the stored field at its full width, padding included, so a name from the configuration
// block has size 20 however short its text is.
bool qvHalcyra::CopyDeviceText(const std::string &field, std::string *s) const
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    if (!s) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *s = field;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::GetName(char *buf, unsigned int size) const { return CopyDeviceText(m_name, buf, size); }
bool qvHalcyra::GetName(std::string *s) const { return CopyDeviceText(m_name, s); }
bool qvHalcyra::GetSerial(char *buf, unsigned int size) const { return CopyDeviceText(m_serial, buf, size); }
bool qvHalcyra::GetSerial(std::string *s) const { return CopyDeviceText(m_serial, s); }
bool qvHalcyra::GetVersion(char *buf, unsigned int size) const { return CopyDeviceText(m_version, buf, size); }
bool qvHalcyra::GetVersion(std::string *s) const { return CopyDeviceText(m_version, s); }

void qvLibGetVersion(char *buffer, unsigned int size)
{
    static const char kVersion[] = "5.0";
    if (!buffer || size == 0)
        return;
    // The text is cut to fit and always terminated: size 3 gives "5." and size 1 an empty string.
    // Size 0 has returned above, so size - 1 cannot wrap.
    unsigned int n = sizeof kVersion - 1;
    if (n > size - 1)
        n = size - 1;
    std::memcpy(buffer, kVersion, n);
    buffer[n] = '\0';
}

void qvLibGetVersion(std::string *version)
{
    if (version)
        *version = "5.0";
}
