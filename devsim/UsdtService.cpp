/*
 * Runs ISO 15765-2 transport for the clients of CAN channels: it cuts their messages into single,
 * first and consecutive frames, and joins received frames into messages for the client registered
 * for them. OnMessage puts a client's message, on the caller's thread, into a lane per identifier,
 * of which only the front transfer is on the bus. OnBusFrame just queues a bus frame; the
 * service's own thread takes the queue, then runs the timeouts and the paced sends. Sessions,
 * lanes and receptions are guarded by m_stateLock, the input queue by m_queueLock.
 */
#include "UsdtService.h"

#include <algorithm>
#include <cstring>

#include "BusTraffic.h"
#include "CanController.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {

// The one channel type served; commands for other channels are refused, their messages and frames
// ignored.
const uint8_t kCanType = 2;
const uint32_t kJoinMs = 5000;
// How long a sender waits for flow control and a receiver for the next consecutive frame, until
// SetTimeout changes it.
const uint32_t kDefaultTimeoutMs = 1000;
// Counts the blocks a registration message carries, including unused ones that are skipped when
// read.
const size_t kMaxBlocks = 64;
// RegisterShort reads 16-byte blocks, which give no address byte; Activate reads 20-byte blocks,
// which do.
const size_t kShortBlock = 16;
const size_t kDirectBlock = 20;
// The longest message a client can be handed: one data frame holding a
// 29-bit identifier, the message and its address byte.
const size_t kMaxMessage = QV_DATA_MAX_PAYLOAD - 4 - 1;
// The longest first-frame length of classic framing; longer messages take
// the 32-bit form, which only CAN FD receivers take.
const size_t kMaxShortLength = 4095;
// The most a CAN FD receiver takes: what one J2534 message holds besides its
// four identifier bytes (and the address byte, with extended addressing).
const size_t kMaxFdReceived = 4124;
const size_t kClassicFrame = 8;
// Bit 31 of a registered identifier says 29 bits wide, bit 29 says extended addressing; kIdMask
// strips both.
const uint32_t kRegistered29 = 0x80000000u;
const uint32_t kRegisteredExt = 0x20000000u;
const uint32_t kIdMask = 0x1FFFFFFFu;

// Frame types, in the high half of the protocol control byte. It is data byte 0, or byte 1 after
// an address byte.
enum : uint8_t { kSingle = 0, kFirst = 1, kConsecutive = 2, kFlowControl = 3 };
// Flow statuses, in the low half of a flow control's control byte.
enum : uint8_t { kContinue = 0, kWait = 1, kOverflow = 2 };

// The frame lengths CAN FD allows above 8 bytes.
const size_t kFdLengths[] = {12, 16, 20, 24, 32, 48, 64};

// 8 is valid too, although it is not in the table; 10, for example, is refused.
bool ValidFdLength(uint8_t n) { return n == 8 || std::find(std::begin(kFdLengths), std::end(kFdLengths), n) != std::end(kFdLengths); }

// The length a frame of n bytes goes out with: CAN FD frames above 8 bytes
// take the next length the bus allows; padding fills classic frames.
size_t WireLength(size_t n, bool padding)
{
    // With n = 13 the loop returns 16 and SendFrame fills the three added bytes with zeros. This
    // happens without padding too, as the bus has no 13-byte frame.
    if (n > kClassicFrame) {
        for (size_t l : kFdLengths)
            if (n <= l)
                return l;
        return n;
    }
    return padding ? kClassicFrame : n;
}

// STmin as a pause: 0-127 ms, 100-900 microseconds, and the longest pause
// for the values ISO 15765-2 reserves.
std::chrono::microseconds Pause(uint8_t stmin)
{
    if (stmin <= 0x7F)
        return std::chrono::milliseconds(stmin);
    // 0xF3, for example, gives 300 microseconds.
    if (stmin >= 0xF1 && stmin <= 0xF9)
        return std::chrono::microseconds(100 * (stmin - 0xF0));
    return std::chrono::milliseconds(0x7F);
}

// Width 0 means the registration left the width open, so frames of both widths match.
bool WidthMatches(const UsdtService::Address &a, bool is29) { return a.width == 0 || (a.width == 29) == is29; }

// Compares addresses as registered, flags and address byte included, so two pairs that share an
// identifier but differ in their address byte stay separate receptions.
bool SameAddress(const UsdtService::Address &a, const UsdtService::Address &b)
{
    return a.id == b.id && a.width == b.width && a.ext == b.ext && a.anyExt == b.anyExt && a.extByte == b.extByte;
}

// An identifier of the 20-byte blocks: flags in bits 31 and 29.
bool DirectAddress(uint32_t v, uint8_t extByte, UsdtService::Address *a)
{
    a->width = (v & kRegistered29) ? 29 : 11;
    a->ext = (v & kRegisteredExt) != 0;
    a->extByte = a->ext ? extByte : 0;  // the byte means nothing without extended addressing
    a->id = v & kIdMask;
    // An 11-bit identifier ends at 0x7FF: 0x800 is refused, unless bit 31 marks it as 29 bits
    // wide.
    return a->width == 29 || a->id <= 0x7FF;
}

// An identifier of the 16-byte blocks: its width from the registration's
// identifier size unless bit 31 says 29 bits; the address byte is not given.
bool ShortAddress(uint32_t v, uint8_t idSize, const std::vector<uint32_t> &extIds, uint32_t txId,
                  UsdtService::Address *a)
{
    a->id = v & kIdMask;
    // Size 0 means 11 bits and 1 means 29. Size 2 goes by the value: 0x18DA10F1 can only be 29
    // bits wide, while 0x7E0 gets width 0 and matches both.
    if (v & kRegistered29)
        a->width = 29;
    else
        a->width = idSize == 0 ? 11 : idSize == 1 ? 29 : (a->id > 0x7FF ? 29 : 0);
    // The list is searched for the transmit identifier even when v is the receive one, so both
    // directions of a pair become extended together.
    a->ext = (v & kRegisteredExt) || std::find(extIds.begin(), extIds.end(), txId & kIdMask) != extIds.end();
    // With no byte to compare, any address byte is accepted; Receive answers with the last one the
    // client sent.
    a->anyExt = a->ext;
    return a->width != 11 || a->id <= 0x7FF;
}

void PutHeader(std::vector<uint8_t> *out, uint32_t id, bool is29)
{
    uint8_t h[4];
    // Big-endian, so an 11-bit identifier lies wholly in the last two of the four bytes.
    plat::PutBE32(h, id);
    if (is29)
        out->insert(out->end(), h, h + 4);
    else
        out->insert(out->end(), h + 2, h + 4);
}

// A data-frame body: the 16-byte data header, the identifier, the data and
// the extra bytes.
std::vector<uint8_t> DataBody(uint32_t id, bool is29, const uint8_t *data, size_t n, const uint8_t *extra,
                              size_t extraLength, uint8_t mode, uint32_t timestamp)
{
    std::vector<uint8_t> b(dh::kSize, 0);
    b[dh::kHeaderLength] = is29 ? 4 : 2;
    b[dh::kHeaderBits] = is29 ? 29 : 11;
    // The length field has 16 bits, so n must stay below 65536.
    plat::PutBE16(&b[dh::kDataLength], static_cast<uint16_t>(n));
    b[dh::kExtraLength] = static_cast<uint8_t>(extraLength);
    b[dh::kMode] = mode;
    plat::PutBE32(&b[dh::kTimestamp], timestamp);
    PutHeader(&b, id, is29);
    b.insert(b.end(), data, data + n);
    b.insert(b.end(), extra, extra + extraLength);
    return b;
}

} // namespace

UsdtService::UsdtService(Device &device) : m_device(device), m_timeoutMs(kDefaultTimeoutMs), m_running(false)
{
    // m_served repeats, per channel, whether any session is registered, so that OnBusFrame can ask
    // without taking m_stateLock.
    for (std::atomic<bool> &s : m_served)
        s = false;
}

// Run uses the members that are destroyed next, so the thread has to be asked to end and waited
// for first.
UsdtService::~UsdtService() { Stop(); }

// Applies to deadlines set from now on; one already running keeps its time.
void UsdtService::SetTimeout(uint32_t ms) { m_timeoutMs = ms; }

// ---------------------------------------------------------------- commands

void UsdtService::Register(CommandTable &t)
{
    t.RegisterNode(SD_USDT, [](Device &dev, uint8_t id) -> uint32_t {
        ChannelState *ch = dev.Channels().Channel(id);
        if (!ch)
            return QV_ERR_INVALID_CHANNEL;
        return ch->description.type == kCanType ? 0u : static_cast<uint32_t>(QV_ERR_UNSUPPORTED);
    });
    t.Register(SD_USDT, CMD_USDT_REGISTER, [this](CommandContext &x) { return RegisterShort(x); });
    t.Register(SD_USDT, CMD_USDT_ACTIVATE, [this](CommandContext &x) { return Activate(x, false); });
    t.Register(SD_USDT, CMD_USDT_ACTIVATE_FD, [this](CommandContext &x) { return Activate(x, true); });
    // The setters below give the fewest data bytes they need and how to store them. Their inner
    // lambdas capture nothing, which lets them convert to the plain function pointer SetParam
    // takes.
    t.Register(SD_USDT, CMD_USDT_SET_STMIN, [this](CommandContext &x) {
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.stmin = d[0]; });
    });
    t.Register(SD_USDT, CMD_USDT_SET_BS, [this](CommandContext &x) {
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.blockSize = d[0]; });
    });
    t.Register(SD_USDT, CMD_USDT_SET_STMIN_TX, [this](CommandContext &x) {
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.stminTx = d[0]; });
    });
    t.Register(SD_USDT, CMD_USDT_STMIN_TX_OVERRIDE, [this](CommandContext &x) {
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.stminTxOverride = d[0] != 0; });
    });
    t.Register(SD_USDT, CMD_USDT_SET_PARAM_8060, [this](CommandContext &x) {
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.param8060 = d[0]; });
    });
    t.Register(SD_USDT, CMD_USDT_SET_FC_PARAMS, [this](CommandContext &x) {
        // Looks at byte 3 only if it is there; a shorter message passes on to SetParam, which
        // refuses it for its length. Byte 2 is not used.
        if (x.command.data.size() >= 4 && !ValidFdLength(x.command.data[3]))
            return Code(QV_ERR_INVALID_PARAMETER);
        return SetParam(x, 5, [](Params &p, const uint8_t *d) {
            p.blockSize = d[0];
            p.stmin = d[1];
            p.fdTxLength = d[3];
            p.param8060 = d[4];
        });
    });
    t.Register(SD_USDT, CMD_USDT_SET_FD_TX_LENGTH, [this](CommandContext &x) {
        if (!x.command.data.empty() && !ValidFdLength(x.command.data[0]))
            return Code(QV_ERR_INVALID_PARAMETER);
        return SetParam(x, 1, [](Params &p, const uint8_t *d) { p.fdTxLength = d[0]; });
    });
}

Answer UsdtService::SetParam(CommandContext &x, size_t n, void (*apply)(Params &, const uint8_t *))
{
    if (x.command.data.size() < n)
        return Code(QV_ERR_INVALID_LENGTH);
    std::lock_guard<std::mutex> lk(m_stateLock);
    // Indexing creates a missing session, so parameters may be set before registering, and Install
    // leaves them alone. Transfers already queued keep the copy TakeMessage made; receptions read
    // the new values from their next flow control on.
    apply(m_channels[x.command.nodeId].sessions[x.command.client].params, x.command.data.data());
    return Answer();
}

Answer UsdtService::Unregister(CommandContext &x)
{
    std::lock_guard<std::mutex> lk(m_stateLock);
    ChannelUsdt &u = m_channels[x.command.nodeId];
    Session &s = u.sessions[x.command.client];
    // The session itself stays, so its parameters and last address bytes are still there when the
    // client registers again.
    s.registered = false;
    // Transfers carry their own copy of the registration, so clearing this one does not disturb
    // them.
    s.reg = Registration();
    // Messages on their way out keep going; what was coming in is dropped.
    uint8_t client = x.command.client;
    u.in.erase(std::remove_if(u.in.begin(), u.in.end(), [client](const Reception &r) { return r.client == client; }),
               u.in.end());
    Recount(x.command.nodeId);
    return Answer();
}

// Looks through all sessions of the channel, since other clients may still be registered when one
// leaves. The caller holds m_stateLock.
void UsdtService::Recount(uint8_t channel)
{
    bool served = false;
    for (const auto &s : m_channels[channel].sessions)
        served = served || s.second.registered;
    m_served[channel] = served;
}

// Called once the whole message has been read without error, so a refused one leaves the earlier
// registration in force. Receptions under way are not dropped.
void UsdtService::Install(const Command &c, const Registration &reg)
{
    std::lock_guard<std::mutex> lk(m_stateLock);
    Session &s = m_channels[c.nodeId].sessions[c.client];
    s.registered = true;
    s.reg = reg;
    Recount(c.nodeId);
}

// Message layout: byte 0 holds the on bit and the identifier size, bytes 1 and 2 the options, byte
// 3 the number k of extended identifiers. Then come k identifiers of 4 bytes and the 16-byte
// blocks.
Answer UsdtService::RegisterShort(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < 4)
        return Code(QV_ERR_INVALID_LENGTH);
    // Bit 0 clear means off, and the rest of the message is not looked at.
    if (!(d[0] & 1))
        return Unregister(x);
    uint8_t idSize = (d[0] >> 1) & 3;
    size_t k = d[3];
    if (idSize == 3)
        return Code(QV_ERR_INVALID_PARAMETER);
    // Two extended identifiers and one block make 4 + 8 + 16 = 28 bytes. The first test must come
    // first, because the unsigned subtraction in the second would wrap for a shorter message.
    if (d.size() < 4 + 4 * k || (d.size() - 4 - 4 * k) % kShortBlock)
        return Code(QV_ERR_INVALID_LENGTH);
    size_t m = (d.size() - 4 - 4 * k) / kShortBlock;
    if (m > kMaxBlocks)
        return Code(QV_ERR_INVALID_PARAMETER);
    Registration reg;
    reg.opt1 = d[1];
    reg.opt2 = d[2];
    for (size_t i = 0; i < k; ++i)
        reg.extIds.push_back(plat::GetBE32(&d[4 + 4 * i]) & kIdMask);
    for (size_t i = 0; i < m; ++i) {
        const uint8_t *p = &d[4 + 4 * k + kShortBlock * i];
        // A block whose first word is zero is unused, and its identifiers are not checked.
        if (plat::GetBE32(p) == 0)
            continue;
        uint32_t b = plat::GetBE32(p + 4), c = plat::GetBE32(p + 8);
        Pair pair;
        // The second word is what the client sends on, the third what it receives on. The second
        // is passed both times because it decides extended addressing for the pair.
        if (!ShortAddress(b, idSize, reg.extIds, b, &pair.tx) || !ShortAddress(c, idSize, reg.extIds, b, &pair.rx))
            return Code(QV_ERR_INVALID_PARAMETER);
        reg.pairs.push_back(pair);
    }
    Install(x.command, reg);
    return Answer();
}

Answer UsdtService::Activate(CommandContext &x, bool fd)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < 4)
        return Code(QV_ERR_INVALID_LENGTH);
    if (!(d[0] & 1))
        return Unregister(x);
    // Only the value 3 is refused; the identifier size has no other effect here, as bit 31 of each
    // identifier gives its width.
    if (((d[0] >> 1) & 3) == 3)
        return Code(QV_ERR_INVALID_PARAMETER);
    // Two blocks, for example, make 4 + 40 = 44 bytes.
    if ((d.size() - 4) % kDirectBlock)
        return Code(QV_ERR_INVALID_LENGTH);
    size_t n = (d.size() - 4) / kDirectBlock;
    if (n > kMaxBlocks)
        return Code(QV_ERR_INVALID_PARAMETER);
    Registration reg;
    reg.opt1 = d[1];
    reg.opt2 = d[2];
    // extIds stays empty in this form, so TakeMessage takes an address byte only from after the
    // data, not from data byte 0.
    reg.fd = fd;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = &d[4 + kDirectBlock * i];
        if (plat::GetBE32(p) == 0)
            continue;
        Pair pair;
        // Bytes 16 and 17 are the address bytes of the transmit and the receive side.
        if (!DirectAddress(plat::GetBE32(p + 4), p[16], &pair.tx) ||
            !DirectAddress(plat::GetBE32(p + 8), p[17], &pair.rx))
            return Code(QV_ERR_INVALID_PARAMETER);
        // Pads this pair's flow control even when the registration does not ask for padding.
        pair.padFlowControl = (p[19] & 0x04) != 0;
        reg.pairs.push_back(pair);
    }
    Install(x.command, reg);
    return Answer();
}

// ---------------------------------------------------------------- the thread

bool UsdtService::Start()
{
    m_serving = true;
    {
        std::lock_guard<std::mutex> lk(m_queueLock);
        // Must be set before the thread starts, because Run returns as soon as it finds it false.
        m_running = true;
    }
    return m_thread.Start([this](const std::atomic<bool> &stop) { Run(stop); });
}

void UsdtService::Stop()
{
    {
        std::lock_guard<std::mutex> lk(m_queueLock);
        // Cleared under the lock its waiter checks it with, so Run cannot miss the change between
        // its check and its sleep. From here on Queue drops what arrives.
        m_running = false;
        m_inputs.clear();
        m_queueCond.notify_all();
    }
    {
        std::lock_guard<std::mutex> lk(m_stateLock);
        // Releases callers blocked in WaitForRoom, which then give up their message.
        m_serving = false;
        m_roomCond.notify_all();
    }
    m_thread.RequestStop();
    m_thread.Join(kJoinMs);
    // The state is cleared only after waiting for the thread, which works on it in Run.
    std::lock_guard<std::mutex> lk(m_stateLock);
    m_channels.clear();
    for (std::atomic<bool> &s : m_served)
        s = false;
}

void UsdtService::Forget(uint8_t client)
{
    std::lock_guard<std::mutex> lk(m_stateLock);
    for (auto &c : m_channels) {
        ChannelUsdt &u = c.second;
        u.sessions.erase(client);
        u.in.erase(std::remove_if(u.in.begin(), u.in.end(), [client](const Reception &r) { return r.client == client; }),
                   u.in.end());
        ChannelState *ch = m_device.Channels().Channel(c.first);
        for (auto &l : u.out) {
            Lane &q = l.second;
            // A transfer under way stops where it is; the next one starts.
            bool frontGone = !q.empty() && q.front().client == client;
            const size_t before = q.size();
            q.erase(std::remove_if(q.begin(), q.end(), [client](const Transfer &t) { return t.client == client; }),
                    q.end());
            // outCount is the number of transfers in all lanes of the channel, and WaitForRoom
            // relies on it, so whatever takes transfers out of a lane must lower it.
            u.outCount -= before - q.size();
            // If another client's transfer was at the front, it is still under way and starts the
            // next one itself when it ends.
            if (frontGone && ch)
                StartNext(*ch, u, q);
        }
        // Empty lanes are removed only after the loop, since erasing them inside it would
        // invalidate its iterator.
        Prune(u);
        Recount(c.first);
    }
    // The removed transfers may have made room for other clients' messages.
    m_roomCond.notify_all();
}

// Takes a client's outgoing messages off one channel. Unlike Forget it keeps the registration and
// what is coming in, and it reports the lost messages as failed, if the client asked for failure
// events.
void UsdtService::Drop(uint8_t channel, uint8_t client)
{
    ChannelState *ch = m_device.Channels().Channel(channel);
    if (!ch)
        return;
    std::lock_guard<std::mutex> lk(m_stateLock);
    auto c = m_channels.find(channel);
    if (c == m_channels.end())
        return;
    ChannelUsdt &u = c->second;
    for (auto &l : u.out) {
        Lane &q = l.second;
        bool frontGone = !q.empty() && q.front().client == client;
        Lane kept;
        // Other clients' transfers move to a new lane in their old order, including one that is
        // under way.
        for (Transfer &t : q) {
            if (t.client != client) {
                kept.push_back(std::move(t));
                continue;
            }
            --u.outCount;
            if (t.reg.FailureEvents())
                SendIndication(channel, client, USDT_FAILED, t.to, t.to.width == 29, USDT_FAIL_RESET);
        }
        q.swap(kept);
        // Called after the swap, so that it sees the lane without the dropped transfers.
        if (frontGone)
            StartNext(*ch, u, q);
    }
    Prune(u);
    m_roomCond.notify_all();
}

// Erases lanes from the map, so a caller must not use a Lane reference or go on with a loop over
// u.out afterwards.
void UsdtService::Prune(ChannelUsdt &u)
{
    for (auto it = u.out.begin(); it != u.out.end();)
        it = it->second.empty() ? u.out.erase(it) : std::next(it);
}

bool UsdtService::WaitForRoom(std::unique_lock<std::mutex> &lk, const ChannelState &ch, const ClientConnection &c)
{
    // A channel described with fifo 0 still takes one message; with a capacity of 0 the loop below
    // would find no room even when the channel is empty.
    const size_t capacity = ch.description.fifo ? ch.description.fifo : 1;
    // Messages end as the bus carries them or their receivers time out, so
    // each slice either finds room or ends with the client or the service.
    while (m_serving && m_channels[ch.number].outCount >= capacity) {
        if (c.CloseRequested())
            return false;
        // Waiting gives up m_stateLock, without which the thread could not finish a transfer and
        // make room. The 50 ms limit brings the loop back to CloseRequested even if nobody
        // notifies.
        m_roomCond.wait_for(lk, std::chrono::milliseconds(50));
    }
    // False if the service stopped during the wait, so OnMessage drops the message.
    return m_serving;
}

void UsdtService::OnMessage(ClientConnection &c, const uint8_t *frame, unsigned int len)
{
    size_t bodyLen = plat::GetBE16(frame + 4);
    // The caller must pass at least a whole frame header, as the subtraction is unsigned.
    if (bodyLen > len - QV_FRAME_HEADER_SIZE)
        return;
    const uint8_t *body = frame + QV_FRAME_HEADER_SIZE;
    // TakeMessage reads the lengths inside the body without checking them again, so a body for
    // which WholeBody gives 0 must stop here.
    size_t used = BusTraffic::WholeBody(body, bodyLen);
    ChannelState *ch = m_device.Channels().Channel(frame[3]);
    if (!used || !ch || ch->description.type != kCanType)
        return;
    {
        std::unique_lock<std::mutex> lk(m_stateLock);
        if (!WaitForRoom(lk, *ch, c))
            return;
        TakeMessage(*ch, c.Id(), body);
    }
    // The thread's timers may have to run sooner now.
    std::lock_guard<std::mutex> lk(m_queueLock);
    // The notification alone would not end the thread's wait, whose condition is checked again on
    // waking; this flag makes it true.
    m_timersChanged = true;
    m_queueCond.notify_all();
}

// Takes m_queueLock and not m_stateLock, so a frame reported while this service is sending under
// m_stateLock cannot deadlock.
void UsdtService::OnBusFrame(uint8_t channel, const uint8_t *body, size_t len, uint32_t timestamp)
{
    // Channels nobody registered with cost the buses nothing.
    if (!m_served[channel])
        return;
    Input in;
    in.channel = channel;
    in.timestamp = timestamp;
    // The body is copied because the thread reads it after this call has returned.
    in.body.assign(body, body + len);
    Queue(std::move(in));
}

void UsdtService::Queue(Input in)
{
    std::lock_guard<std::mutex> lk(m_queueLock);
    if (!m_running)
        return;
    m_inputs.push_back(std::move(in));
    m_queueCond.notify_all();
}

void UsdtService::Run(const std::atomic<bool> &stop)
{
    std::vector<Input> batch;
    Clock::duration wait = std::chrono::milliseconds(200);
    while (!stop) {
        {
            std::unique_lock<std::mutex> lk(m_queueLock);
            m_queueCond.wait_for(lk, wait, [this] { return !m_inputs.empty() || m_timersChanged || !m_running; });
            if (!m_running)
                return;
            // Takes the whole queue at once and leaves the emptied batch in its place, so new
            // frames can queue while these are handled.
            batch.swap(m_inputs);
            m_timersChanged = false;
        }
        std::lock_guard<std::mutex> lk(m_stateLock);
        // Frames go before timers, so a flow control already in the queue still saves a transfer
        // whose wait is just running out.
        for (const Input &in : batch)
            TakeFrame(in);
        batch.clear();
        wait = RunTimers(Clock::now());
    }
}

// Handles what is due and returns how long Run may sleep: until the earliest deadline left, at
// most 200 ms. The caller holds m_stateLock.
UsdtService::Clock::duration UsdtService::RunTimers(Clock::time_point now)
{
    Clock::time_point next = now + std::chrono::milliseconds(200);
    for (auto &c : m_channels) {
        ChannelState *ch = m_device.Channels().Channel(c.first);
        ChannelUsdt &u = c.second;
        if (!ch)
            continue;
        for (auto &l : u.out) {
            Lane &q = l.second;
            if (!q.empty() && q.front().started) {
                Transfer &t = q.front();
                if (t.due <= now) {
                    // due has two meanings: for a waiting transfer it is the flow control timeout,
                    // otherwise the time to send the next frame or to finish.
                    if (t.waiting)
                        FailTransfer(*ch, u, q, USDT_FAIL_NO_FLOW_CONTROL);
                    else
                        SendConsecutive(*ch, u, q, now);
                }
            }
            // Looks at the front again, because the calls above may have removed the transfer and
            // started another.
            if (!q.empty() && q.front().started)
                next = std::min(next, q.front().due);
        }
        Prune(u);
        for (auto it = u.in.begin(); it != u.in.end();) {
            if (it->due > now) {
                next = std::min(next, it->due);
                ++it;
                continue;
            }
            // An incoming message whose next frame did not come in time is dropped, and reported
            // only if its client still wants failure events.
            auto s = u.sessions.find(it->client);
            if (s != u.sessions.end() && s->second.registered && s->second.reg.FailureEvents())
                SendIndication(c.first, it->client, USDT_FAILED, it->from, it->from.width == 29, USDT_FAIL_TIMEOUT);
            it = u.in.erase(it);
        }
    }
    // A deadline that passed meanwhile gives zero, so Run comes back without sleeping.
    return next > now ? next - now : Clock::duration::zero();
}

// ---------------------------------------------------------------- sending

void UsdtService::TakeMessage(ChannelState &ch, uint8_t client, const uint8_t *b)
{
    ChannelUsdt &u = m_channels[ch.number];
    auto s = u.sessions.find(client);
    // Only registered clients are served.
    if (s == u.sessions.end() || !s->second.registered)
        return;
    Session &session = s->second;
    size_t headerLength = b[dh::kHeaderLength];
    size_t n = plat::GetBE16(b + dh::kDataLength);
    size_t extra = b[dh::kExtraLength];
    const uint8_t *header = b + dh::kSize;
    const uint8_t *data = header + headerLength;
    Transfer t;
    t.client = client;
    // Copies, so that a later registration or parameter change does not alter a message already
    // accepted.
    t.reg = session.reg;
    t.params = session.params;
    t.to.width = b[dh::kHeaderBits] == 29 ? 29 : 11;
    for (size_t i = 0; i < headerLength; ++i)
        t.to.id = (t.to.id << 8) | header[i];
    t.to.id &= kIdMask;
    // The address byte comes after the data, or as data byte 0 for the
    // identifiers registered as extended.
    if (extra == 1) {
        t.to.ext = true;
        t.to.extByte = data[n];
    } else if (n > 0 && std::find(t.reg.extIds.begin(), t.reg.extIds.end(), t.to.id) != t.reg.extIds.end()) {
        t.to.ext = true;
        t.to.extByte = data[0];
        ++data;
        --n;
    }
    t.data.assign(data, data + n);
    // Kept for Receive, which needs an address byte for flow control when the registration gave
    // none.
    if (t.to.ext)
        session.lastAddress[t.to.id] = t.to.extByte;
    // Finds the pair this message belongs to, whose receive address is where flow control will
    // come from. Without one the message can still go out as a single frame.
    for (const Pair &p : t.reg.pairs) {
        if (p.tx.id == t.to.id && WidthMatches(p.tx, t.to.width == 29) && p.tx.ext == t.to.ext &&
            (p.tx.anyExt || p.tx.extByte == t.to.extByte)) {
            t.flowControl = p.rx;
            // A pair that left the width open expects flow control in the width of the message.
            t.flowControl.width = p.rx.width ? p.rx.width : t.to.width;
            t.hasPair = true;
            break;
        }
    }
    // Bit 31 keeps the widths apart: 0x123 with 11 bits and 0x123 with 29 bits are different lanes
    // and can be sent side by side.
    Lane &q = u.out[t.to.id | (t.to.width == 29 ? 0x80000000u : 0u)];
    q.push_back(std::move(t));
    ++u.outCount;
    // With more in the lane, the transfer ahead starts this one when it ends.
    if (q.size() == 1) {
        StartNext(ch, u, q);
        Prune(u);
    }
}

// Puts the front transfer's first or only frame on the bus. It loops because a single frame that
// has already left finishes at once, and the next message can follow.
void UsdtService::StartNext(ChannelState &ch, ChannelUsdt &u, Lane &q)
{
    while (!q.empty() && !q.front().started) {
        Transfer &t = q.front();
        size_t off = t.to.ext ? 1 : 0;
        size_t frameLength = t.reg.fd ? t.params.fdTxLength : kClassicFrame;
        size_t n = t.data.size();
        bool padding = t.reg.Padding();
        bool is29 = t.to.width == 29;
        std::vector<uint8_t> f;
        if (t.to.ext)
            f.push_back(t.to.extByte);
        if (n == 0 || n > kMaxMessage) {
            // FailTransfer removes the front and calls StartNext itself, so t no longer refers to
            // this message and the loop must not go on.
            FailTransfer(ch, u, q, USDT_FAIL_LENGTH);
            return;
        }
        // A classic single frame holds 7 bytes, or 6 with an address byte. With CAN FD frames of
        // 64 bytes, the limit is 62, or 61 with an address byte.
        if (n <= 7 - off || (frameLength > kClassicFrame && n <= frameLength - 2 - off)) {
            if (n <= 7 - off) {
                f.push_back(static_cast<uint8_t>(n));
            } else {
                // The longer form has a zero control byte, then the length in a byte of its own.
                f.push_back(0);
                f.push_back(static_cast<uint8_t>(n));
            }
            f.insert(f.end(), t.data.begin(), t.data.end());
            // With everything counted as sent, SendConsecutive finishes the transfer when the
            // thread finds it due.
            t.sent = n;
            t.started = true;
            t.due = SendFrame(ch, t.client, t.to, is29, f, padding, t.reg.fd);
            // Done once the frame has left the bus.
            if (t.due > Clock::now())
                return;
            FinishTransfer(ch, u, q);
            continue;
        }
        // A segmented message needs the pair that names the receiver's flow control.
        if (!t.hasPair) {
            FailTransfer(ch, u, q, USDT_FAIL_NO_PAIR);
            return;
        }
        size_t room;
        if (n <= kMaxShortLength) {
            // A length of 300 is 0x12C, so the frame begins 0x11 0x2C and has room for 6 data
            // bytes in a classic frame without an address byte.
            f.push_back(static_cast<uint8_t>(0x10 | (n >> 8)));
            f.push_back(static_cast<uint8_t>(n));
            room = frameLength - 2 - off;
        } else {
            // Length bits of zero announce the 32-bit length that follows and takes 4 more bytes
            // of room.
            f.push_back(0x10);
            f.push_back(0);
            uint8_t len[4];
            plat::PutBE32(len, static_cast<uint32_t>(n));
            f.insert(f.end(), len, len + 4);
            room = frameLength - 6 - off;
        }
        // room is smaller than n here, because a message that fits has already gone out as a
        // single frame.
        f.insert(f.end(), t.data.begin(), t.data.begin() + static_cast<long>(room));
        t.sent = room;
        // The first frame counts as number 0, so consecutive frames start at 1.
        t.sn = 1;
        t.started = true;
        t.waiting = true;
        // The receiver's flow control is awaited from when the first frame has left.
        t.due = SendFrame(ch, t.client, t.to, is29, f, padding, t.reg.fd) + std::chrono::milliseconds(m_timeoutMs.load());
        return;
    }
}

// Sends consecutive frames until one is not yet due, the block is used up or the message is
// through. The caller holds m_stateLock.
void UsdtService::SendConsecutive(ChannelState &ch, ChannelUsdt &u, Lane &q, Clock::time_point now)
{
    while (!q.empty()) {
        Transfer &t = q.front();
        if (!t.started || t.waiting || t.due > now)
            return;
        if (t.sent == t.data.size()) {  // the last frame has left
            FinishTransfer(ch, u, q);
            StartNext(ch, u, q);
            return;
        }
        size_t off = t.to.ext ? 1 : 0;
        size_t frameLength = t.reg.fd ? t.params.fdTxLength : kClassicFrame;
        // 7 bytes in a classic frame, 6 with an address byte. The 300-byte message above has 294
        // left after its first frame, which makes 42 consecutive frames.
        size_t chunk = std::min(frameLength - 1 - off, t.data.size() - t.sent);
        std::vector<uint8_t> f;
        if (t.to.ext)
            f.push_back(t.to.extByte);
        f.push_back(static_cast<uint8_t>(0x20 | t.sn));
        f.insert(f.end(), t.data.begin() + static_cast<long>(t.sent),
                 t.data.begin() + static_cast<long>(t.sent + chunk));
        t.sent += chunk;
        // The number has 4 bits, so 0 follows 15.
        t.sn = (t.sn + 1) & 0x0F;
        const Clock::time_point left = SendFrame(ch, t.client, t.to, t.to.width == 29, f, t.reg.Padding(), t.reg.fd);
        // The transfer stays in the lane until its last frame has left, so that the done event
        // does not come early; the next pass or the thread finishes it.
        if (t.sent == t.data.size()) {
            t.due = left;
            continue;
        }
        // A block size of 0 sets no limit, and the rest goes without another flow control. With 8,
        // the eighth frame starts a new wait.
        if (t.blockLeft && --t.blockLeft == 0) {
            t.waiting = true;
            t.due = left + std::chrono::milliseconds(m_timeoutMs.load());
            return;
        }
        // STmin counts from when the frame has left the bus.
        t.due = left + t.gap;
    }
}

void UsdtService::FinishTransfer(ChannelState &ch, ChannelUsdt &u, Lane &q)
{
    // Moved out before the pop, because the events below still need the transfer. The caller
    // starts the next message, unlike with FailTransfer.
    Transfer t = std::move(q.front());
    q.pop_front();
    --u.outCount;
    m_roomCond.notify_all();
    if (t.reg.TxDoneEvents())
        SendIndication(ch.number, t.client, USDT_TX_DONE, t.to, t.to.width == 29);
    // The client gets its own message back, marked as sent by MODE_TX and carrying the low 32 bits
    // of the device clock.
    if (t.reg.Loopback())
        Deliver(ch, t.client, t.to, t.data, MODE_TX, static_cast<uint32_t>(m_device.Clock().Now()));
}

void UsdtService::FailTransfer(ChannelState &ch, ChannelUsdt &u, Lane &q, uint8_t reason)
{
    Transfer t = std::move(q.front());
    q.pop_front();
    --u.outCount;
    m_roomCond.notify_all();
    if (t.reg.FailureEvents())
        SendIndication(ch.number, t.client, USDT_FAILED, t.to, t.to.width == 29, reason);
    // The following message may fail as well; StartNext and FailTransfer then call each other
    // until one starts or the lane is empty.
    StartNext(ch, u, q);
}

// Acts on a flow control for the lane's front transfer, which TakeFrame has found started and
// waiting. That transfer may be gone when this returns.
void UsdtService::OnFlowControl(ChannelState &ch, ChannelUsdt &u, Lane &q, const CanFrame &f, size_t pci)
{
    Transfer &t = q.front();
    Clock::time_point now = Clock::now();
    uint8_t status = f.data[pci] & 0x0F;
    if (status == kContinue) {
        // Bytes missing from a short frame count as 0: no block limit and no pause.
        uint8_t bs = f.length > pci + 1 ? f.data[pci + 1] : 0;
        uint8_t st = f.length > pci + 2 ? f.data[pci + 2] : 0;
        t.blockLeft = bs;
        // The client's own pause replaces the receiver's when the override is set.
        t.gap = Pause(t.params.stminTxOverride ? t.params.stminTx : st);
        t.waiting = false;
        // The first frame after a flow control goes at once; the pause applies between the frames
        // that follow.
        t.due = now;
        SendConsecutive(ch, u, q, now);
    } else if (status == kWait) {
        // The receiver asks for more time, so the timeout starts again.
        t.due = now + std::chrono::milliseconds(m_timeoutMs.load());
    } else if (status == kOverflow) {
        FailTransfer(ch, u, q, USDT_FAIL_OVERFLOW);
    } else {
        // A reserved flow status ends the transfer at once.
        FailTransfer(ch, u, q, USDT_FAIL_FLOW_STATUS);
    }
}

UsdtService::Clock::time_point UsdtService::SendFrame(ChannelState &ch, uint8_t client, const Address &to, bool is29,
                                                      std::vector<uint8_t> bytes, bool padding, bool fd)
{
    bytes.resize(WireLength(bytes.size(), padding), 0);
    std::vector<uint8_t> body = DataBody(to.id, is29, bytes.data(), bytes.size(), nullptr, 0, MODE_TX, 0);
    // CAN FD transport goes in CAN FD frames, their data at the data-phase rate.
    if (fd)
        body[dh::kErrorStatus] = kFdFormatStatus | kFdBrsStatus;
    // The returned time is when the frame leaves the bus, which callers use as the base for their
    // pauses and timeouts.
    return m_device.Traffic().Transmit(ch, client, 0, body.data(), body.size()).end;
}

// ---------------------------------------------------------------- receiving

void UsdtService::TakeFrame(const Input &in)
{
    auto c = m_channels.find(in.channel);
    ChannelState *ch = m_device.Channels().Channel(in.channel);
    if (c == m_channels.end() || !ch || ch->description.type != kCanType)
        return;
    ChannelUsdt &u = c->second;
    const uint8_t *b = in.body.data();
    size_t headerLength = b[dh::kHeaderLength];
    // Other header lengths would not fit the 32-bit identifier built below.
    if (headerLength < 1 || headerLength > 4)
        return;
    CanFrame f;
    for (size_t i = 0; i < headerLength; ++i)
        f.id = (f.id << 8) | b[dh::kSize + i];
    f.id &= kIdMask;
    f.is29 = b[dh::kHeaderBits] == 29;
    f.data = b + dh::kSize + headerLength;
    f.length = plat::GetBE16(b + dh::kDataLength);
    f.fd = IsFdFrame(b);
    f.timestamp = in.timestamp;

    auto belongs = [&f](const Address &a) {
        // A match also promises that the control byte exists: one data byte is enough without an
        // address byte, two are needed with one. The callers read f.data[pci] relying on this.
        if (f.id != a.id || !WidthMatches(a, f.is29))
            return false;
        if (!a.ext)
            return f.length >= 1;
        return f.length >= 2 && (a.anyExt || f.data[0] == a.extByte);
    };

    // Flow control for a message on its way out.
    for (auto &l : u.out) {
        Lane &q = l.second;
        // Flow control is taken only while a transfer waits for it; at other times the frame goes
        // on to the sessions, where Receive ignores its type.
        if (q.empty() || !q.front().started || !q.front().waiting)
            continue;
        const Address &fc = q.front().flowControl;
        size_t pci = fc.ext ? 1 : 0;
        if (belongs(fc) && (f.data[pci] >> 4) == kFlowControl) {
            OnFlowControl(*ch, u, q, f, pci);
            Prune(u);
            // The search has to end here, since Prune may have erased the lane the loop stands on.
            return;
        }
    }
    for (auto &s : u.sessions) {
        const Session &session = s.second;
        if (!session.registered || session.reg.BlocksAll())
            continue;
        for (const Pair &p : session.reg.pairs) {
            if (belongs(p.rx)) {
                // The first matching pair takes the frame, so two clients registered for the same
                // address do not both get it.
                Receive(*ch, u, session, s.first, p, f, p.rx.ext ? 1 : 0);
                return;
            }
        }
    }
}

void UsdtService::Receive(ChannelState &ch, ChannelUsdt &u, const Session &owner, uint8_t client, const Pair &pair,
                          const CanFrame &f, size_t pci)
{
    const Registration &reg = owner.reg;
    Clock::time_point now = Clock::now();
    uint8_t type = f.data[pci] >> 4;
    Address from = pair.rx;
    from.width = f.is29 ? 29 : 11;
    // Reports the address byte that really came, which matters when the pair accepts any.
    from.extByte = pair.rx.ext ? f.data[0] : 0;
    // The service's flow control goes out on the pair's other identifier.
    Address to = pair.tx;
    if (to.ext && to.anyExt) {
        // Flow control uses the byte the client last sent with on this identifier, or 0 if it has
        // not sent yet.
        auto last = owner.lastAddress.find(to.id);
        to.extByte = last == owner.lastAddress.end() ? 0 : last->second;
    }
    // A pair with open width answers in the width of the frame it got.
    bool toIs29 = pair.tx.width ? pair.tx.width == 29 : f.is29;
    bool padFc = pair.padFlowControl || reg.Padding();

    // A client has at most one incoming message per receive address; the others in the list belong
    // to other pairs or clients.
    auto current = std::find_if(u.in.begin(), u.in.end(), [&](const Reception &r) {
        return r.client == client && SameAddress(r.pair.rx, pair.rx);
    });
    // A new message on the same address ends the unfinished one. It is called only once the new
    // frame has proved valid, so a malformed one does no harm to it.
    auto interrupt = [&]() {
        if (current == u.in.end())
            return;
        if (reg.FailureEvents())
            SendIndication(ch.number, client, USDT_FAILED, current->from, current->from.width == 29,
                           USDT_FAIL_INTERRUPTED);
        u.in.erase(current);
        current = u.in.end();
    };

    if (type == kSingle) {
        size_t n = f.data[pci] & 0x0F, start = pci + 1;
        // 0x05 announces 5 bytes right after it. In a CAN FD frame, 0x00 0x14 announces 20 bytes
        // starting one byte later.
        if (n == 0 && f.length > kClassicFrame && f.length > pci + 1) {
            n = f.data[pci + 1];
            start = pci + 2;
        } else if (n > 7 - pci) {
            return;
        }
        // A length beyond the bytes that came is ignored, which keeps the copy below inside the
        // frame.
        if (n == 0 || start + n > f.length)
            return;
        interrupt();
        Deliver(ch, client, from, std::vector<uint8_t>(f.data + start, f.data + start + n), MODE_RX, f.timestamp);
        return;
    }
    if (type == kFirst) {
        if (f.length < pci + 2)
            return;
        // 0x11 0x2C gives 0x12C, or 300 bytes.
        size_t n = (size_t(f.data[pci] & 0x0F) << 8) | f.data[pci + 1], start = pci + 2;
        // A 12-bit length of zero means a 32-bit length follows, so the data begins 4 bytes later.
        if (n == 0) {
            if (f.length < pci + 6)
                return;
            n = plat::GetBE32(f.data + pci + 2);
            start = pci + 6;
        }
        // A first frame of a message that would have fitted a single frame is no first frame.
        size_t single = f.length > kClassicFrame ? f.length - 2 - pci : 7 - pci;
        // In a classic frame without an address byte, for example, a length of 7 or less is
        // ignored.
        if (n <= single || start >= f.length)
            return;
        interrupt();
        // A message longer than the receiver takes is refused before it
        // starts: 4095 bytes in classic frames, one J2534 message in CAN FD.
        const size_t most = f.fd ? kMaxFdReceived - (pair.rx.ext ? 1 : 0) : kMaxShortLength;
        if (n > most) {
            // No reception is stored, so consecutive frames the sender might still send are
            // ignored.
            SendFlowControl(ch, client, to, toIs29, padFc, reg.fd, kOverflow, 0, 0);
            return;
        }
        Reception r;
        r.client = client;
        r.pair = pair;
        r.from = from;
        r.expected = n;
        // Cut at the announced length, so that padding does not get into the message.
        r.data.assign(f.data + start, f.data + std::min(f.length, start + n));
        r.blockLeft = owner.params.blockSize;
        if (reg.FirstFrameEvents())
            SendIndication(ch.number, client, USDT_FIRST_FRAME, from, f.is29);
        const Clock::time_point left = SendFlowControl(ch, client, to, toIs29, padFc, reg.fd, kContinue,
                                                       owner.params.blockSize, owner.params.stmin);
        // The sender can only go on once the flow control has left, so on a busy bus the timeout
        // counts from then.
        r.due = std::max(now, left) + std::chrono::milliseconds(m_timeoutMs.load());
        u.in.push_back(std::move(r));
        return;
    }
    if (type != kConsecutive || current == u.in.end())
        return;
    Reception &r = *current;
    // A lost or repeated frame shows as a wrong number. The whole message is dropped, and the
    // sender's remaining frames then find no reception.
    if ((f.data[pci] & 0x0F) != r.sn) {
        if (reg.FailureEvents())
            SendIndication(ch.number, client, USDT_FAILED, r.from, r.from.width == 29, USDT_FAIL_SEQUENCE);
        u.in.erase(current);
        return;
    }
    // The last frame may be padded, so no more is taken than the message still lacks.
    size_t chunk = std::min(f.length - pci - 1, r.expected - r.data.size());
    r.data.insert(r.data.end(), f.data + pci + 1, f.data + pci + 1 + chunk);
    r.sn = (r.sn + 1) & 0x0F;
    if (r.data.size() == r.expected) {
        // Moved out first, because r refers to the element that the erase destroys.
        Reception done = std::move(r);
        u.in.erase(current);
        Deliver(ch, client, done.from, done.data, MODE_RX, f.timestamp);
        return;
    }
    r.due = now + std::chrono::milliseconds(m_timeoutMs.load());
    // With a block size of 2, every second frame draws a new flow control, except the last of the
    // message, which has returned above. 0 means that the first flow control was enough.
    if (r.blockLeft && --r.blockLeft == 0) {
        r.blockLeft = owner.params.blockSize;
        const Clock::time_point left = SendFlowControl(ch, client, to, toIs29, padFc, reg.fd, kContinue,
                                                       owner.params.blockSize, owner.params.stmin);
        r.due = std::max(now, left) + std::chrono::milliseconds(m_timeoutMs.load());
    }
}

UsdtService::Clock::time_point UsdtService::SendFlowControl(ChannelState &ch, uint8_t client, const Address &to,
                                                            bool is29, bool padding, bool fd, uint8_t status,
                                                            uint8_t blockSize, uint8_t stmin)
{
    std::vector<uint8_t> f;
    if (to.ext)
        f.push_back(to.extByte);
    // Gives 0x30 for continue and 0x32 for overflow.
    f.push_back(static_cast<uint8_t>((kFlowControl << 4) | status));
    f.push_back(blockSize);
    f.push_back(stmin);
    return SendFrame(ch, client, to, is29, f, padding, fd);
}

// ---------------------------------------------------------------- to the client

void UsdtService::Deliver(ChannelState &ch, uint8_t client, const Address &from, const std::vector<uint8_t> &data,
                          uint8_t mode, uint32_t timestamp)
{
    uint8_t ext = from.extByte;
    std::vector<uint8_t> body =
        DataBody(from.id, from.width == 29, data.data(), data.size(), &ext, from.ext ? 1 : 0, mode, timestamp);
    // The length has to fit the frame's body, so a longer message is dropped without an event.
    if (body.size() > QV_FRAME_MAX_BODY)
        return;
    std::vector<uint8_t> wire(QV_FRAME_HEADER_SIZE, 0);
    wire[0] = SD_USDT;
    wire[1] = ch.number;
    wire[2] = SD_CLIENT;
    wire[3] = client;
    plat::PutBE16(&wire[4], static_cast<uint16_t>(body.size()));
    wire[6] = QV_FRAME_DATA;
    wire.insert(wire.end(), body.begin(), body.end());
    // Fills the frame with zeros up to the length qvFrameLengthFor gives; the length field above
    // still counts the body alone.
    wire.resize(qvFrameLengthFor(static_cast<unsigned int>(body.size())), 0);
    m_device.Deliver(client, wire.data(), wire.size());
}

void UsdtService::SendIndication(uint8_t channel, uint8_t client, uint8_t kind, const Address &a, bool is29,
                                 uint8_t reason)
{
    // Byte 1 is 4 for a 29-bit identifier, byte 2 is 1 with extended addressing, and the
    // identifier follows the address byte in big-endian order.
    uint8_t d[9] = {kind, static_cast<uint8_t>(is29 ? 4 : 0), static_cast<uint8_t>(a.ext ? 1 : 0), a.extByte};
    plat::PutBE32(d + 4, a.id);
    d[8] = reason;
    // The reason byte goes out only with failures; the other events end after 8 bytes.
    m_device.Traffic().SendEvent(SD_USDT, channel, client, EVENT_USDT, d, kind == USDT_FAILED ? 9 : 8);
}

} // namespace devsim
