/*
 * Carries J1939 messages between clients and a channel's CAN bus: up to eight bytes go as one
 * frame, more as transport-protocol packets, and arriving packets are put together again. Client
 * messages come in through OnDataFrame or TakeScheduled and go to Send; bus frames come in through
 * OnReceived. Both paths collect frames, messages and events in a Work, which Run carries out
 * after the locks are released. m_lock guards the claims and transfers, a channel's own lock its
 * clients and filters, and the two are not held together here.
 */
#include "J1939Service.h"

#include <cstring>
#include <deque>

#include "BusTraffic.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

const size_t kHeader = 6;        // the service's J1939 header
const uint8_t kServiceOn = 0x30;
const uint8_t kGlobal = 0xFF, kNullAddress = 0xFE;
const uint8_t PF_TP_CM = 0xEC, PF_TP_DT = 0xEB, PF_ADDRESS_CLAIMED = 0xEE;
const uint8_t CM_RTS = 16, CM_CTS = 17, CM_EOMA = 19, CM_BAM = 32, CM_ABORT = 255;
const uint8_t kTransportPriority = 7, kMessagePriority = 6;
// The value 4 has two uses: in the first event byte it means arriving, in the second a 29-bit
// identifier.
const uint8_t EVENT_SENT = 1, EVENT_ARRIVING = 4, EVENT_29BIT = 4;

// The identifier bytes of a 29-bit frame: priority and data page, PF, PS, SA.
void IdFromHeader(const uint8_t *h, uint8_t *id)
{
    // The priority goes above the two page bits: priority 6 with page 0 gives 0x18.
    id[0] = static_cast<uint8_t>(((h[3] & 0x07) << 2) | (h[0] & 0x03));
    id[1] = h[1];
    // A PF below 0xF0 addresses a node, so PS is the destination byte; from 0xF0 on PS belongs to
    // the PGN and the destination byte is ignored.
    id[2] = h[1] < 0xF0 ? h[5] : h[2];
    id[3] = h[4];
}

// The reverse of IdFromHeader, for messages going to clients: identifier 18 EA 05 21 becomes 00 EA
// 00 06 21 05. From PF 0xF0 on, PS stays in the third byte and the destination becomes 0xFF.
void HeaderFromId(const uint8_t *id, uint8_t *h)
{
    h[0] = id[0] & 0x03;
    h[1] = id[1];
    h[2] = id[1] >= 0xF0 ? id[2] : 0;
    h[3] = (id[0] >> 2) & 0x07;
    h[4] = id[3];
    h[5] = id[1] >= 0xF0 ? kGlobal : id[2];
}

// PS is left out while it is an address, so 18 EA 05 21 has PGN 0xEA00, but 18 FE CA 21 has
// 0xFECA.
uint32_t PgnOf(const uint8_t *id)
{
    return (uint32_t(id[0] & 0x03) << 16) | (uint32_t(id[1]) << 8) | (id[1] >= 0xF0 ? id[2] : 0);
}

// A CAN data-frame body with a 29-bit identifier.
std::vector<uint8_t> CanBody(const uint8_t *id, const uint8_t *data, size_t n)
{
    // Used for whole reassembled messages as well, so n may be more than the eight bytes of a CAN
    // frame. The mode is set for sending; Deliver changes it in its copy.
    std::vector<uint8_t> b(dh::kSize + 4 + n, 0);
    b[dh::kHeaderLength] = 4;
    b[dh::kHeaderBits] = 29;
    plat::PutBE16(&b[dh::kDataLength], static_cast<uint16_t>(n));
    b[dh::kMode] = MODE_TX;
    std::memcpy(&b[dh::kSize], id, 4);
    if (n)
        std::memcpy(&b[dh::kSize + 4], data, n);
    return b;
}

// A transport-protocol frame from sa to da.
std::vector<uint8_t> TpFrame(uint8_t pf, uint8_t da, uint8_t sa, const uint8_t (&data)[8])
{
    const uint8_t id[4] = {static_cast<uint8_t>(kTransportPriority << 2), pf, da, sa};
    return CanBody(id, data, 8);
}

// What a to d mean depends on the control byte. The PGN goes low byte first: 0xFECA is sent as CA
// FE 00.
std::vector<uint8_t> ConnectionFrame(uint8_t control, uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t pgn,
                                     uint8_t da, uint8_t sa)
{
    const uint8_t data[8] = {control, a, b, c, d, uint8_t(pgn), uint8_t(pgn >> 8), uint8_t(pgn >> 16)};
    return TpFrame(PF_TP_CM, da, sa, data);
}

// Rounds up to packets of seven bytes: 14 bytes need 2, 15 need 3. The result fits its byte up to
// 1785 bytes, which make 255 packets.
uint8_t PacketsFor(size_t size) { return static_cast<uint8_t>((size + 6) / 7); }

std::vector<uint8_t> EventData(uint8_t what, const uint8_t *id)
{
    return {what, EVENT_29BIT, 0, 0, id[0], id[1], id[2], id[3]};
}

// The NAME as the number whose lower value wins: sent least significant byte first.
uint64_t NameValue(const uint8_t *name)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | name[i];
    return v;
}

// Address Claimed from the address (Cannot Claim: from the null address).
std::vector<uint8_t> ClaimFrame(uint8_t address, uint64_t name)
{
    const uint8_t id[4] = {static_cast<uint8_t>(kMessagePriority << 2), PF_ADDRESS_CLAIMED, kGlobal, address};
    uint8_t data[8];
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<uint8_t>(name >> (8 * i));
    return CanBody(id, data, 8);
}

} // namespace

void J1939Service::Register(CommandTable &t)
{
    t.RegisterNode(SD_J1939, [](Device &d, uint8_t id) -> uint32_t {
        return d.Channels().Channel(id) ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_CHANNEL);
    });
    t.Register(SD_SERVER, CMD_J1939_SERVICE, [this](CommandContext &x) { return Enable(x); });
    // The same switch is reachable through two node types, and so Enable checks the channel
    // itself.
    t.Register(SD_J1939, CMD_J1939_SERVICE, [this](CommandContext &x) { return Enable(x); });
    t.Register(SD_J1939, CMD_J1939_CLAIM_ADDRESS, [this](CommandContext &x) { return Claim(x); });
}

Answer J1939Service::Enable(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    ChannelState *ch = x.device.Channels().Channel(x.command.nodeId);
    if (!ch)
        return Code(QV_ERR_INVALID_CHANNEL);
    if (d.empty())
        return Code(QV_ERR_INVALID_LENGTH);
    if (d[0] != 0 && d[0] != kServiceOn)
        return Code(QV_ERR_INVALID_PARAMETER);
    // Attached before the client is entered below. Switching the service off does not undo the
    // attachment.
    if (d[0] == kServiceOn)
        x.device.Traffic().Attach(x.client.Id(), ch->number);
    bool unused = false;
    {
        std::lock_guard<std::mutex> lk(ch->lock);
        ch->j1939Clients.set(x.client.Id(), d[0] == kServiceOn);
        // Taken under the channel's lock but acted on after its release, so that m_lock is not
        // acquired inside it.
        unused = ch->j1939Clients.none();
    }
    if (unused) {
        // No client left: the node leaves the network with its addresses.
        std::lock_guard<std::mutex> lk(m_lock);
        Channel &c = m_channels[ch->number];
        // The heard claims stay: they tell which addresses other nodes hold, whether or not a
        // client uses the service.
        c.claimed.clear();
        c.sending.clear();
        c.receiving.clear();
    }
    return Answer();
}

Answer J1939Service::Claim(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    const size_t kClaimSize = 15, kAddressAt = 13, kNameAt = 5;
    if (d.size() < kClaimSize)
        return Code(QV_ERR_INVALID_LENGTH);
    uint8_t address = d[kAddressAt];
    // 0xFE and 0xFF are the null and global addresses, which no node can own.
    if (address >= kNullAddress)
        return Code(QV_ERR_INVALID_PARAMETER);
    // Not tested for null: Claim is registered for SD_J1939 only and relies on the channel check
    // given to RegisterNode.
    ChannelState &ch = *x.device.Channels().Channel(x.command.nodeId);
    const uint64_t name = NameValue(&d[kNameAt]);
    // The claim is answered by the server node of the channel.
    Answer a;
    a.sourceType = SD_SERVER;
    bool lost = false;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        Channel &c = m_channels[ch.number];
        auto holder = c.heard.find(address);
        // An equal NAME loses too: against a holder with NAME 5, a claim with 5 is lost and one
        // with 4 wins.
        lost = holder != c.heard.end() && holder->second <= name;
        if (!lost) {
            // One address a NAME: one claimed before under this NAME is given up.
            for (auto it = c.claimed.begin(); it != c.claimed.end();)
                it = it->second == name ? c.claimed.erase(it) : std::next(it);
            // Entered before the claim is transmitted, so that an objection arriving during the
            // transmission finds the entry and can remove it.
            c.claimed[address] = name;
            c.heard.erase(address);
        }
    }
    if (lost) {
        std::vector<uint8_t> cannot = ClaimFrame(kNullAddress, name);
        x.device.Traffic().Transmit(ch, x.client.Id(), 0, cannot.data(), cannot.size());
        a.code = QV_ERR_UNAVAILABLE;
        return a;
    }
    std::vector<uint8_t> body = ClaimFrame(address, name);
    x.device.Traffic().Transmit(ch, x.client.Id(), 0, body.data(), body.size());
    // A holder with a lower NAME that had not been heard yet answers the
    // claim with its own, which takes the address away again.
    std::lock_guard<std::mutex> lk(m_lock);
    if (!m_channels[ch.number].claimed.count(address))
        a.code = QV_ERR_UNAVAILABLE;
    return a;
}

std::vector<uint8_t> J1939Service::Claimed(uint8_t channel) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_channels.find(channel);
    std::vector<uint8_t> addresses;
    if (it != m_channels.end())
        for (const auto &claim : it->second.claimed)
            addresses.push_back(claim.first);
    return addresses;
}

// Drops the client's outgoing transfers, so a later clear-to-send for one finds nothing. Claimed
// addresses belong to the channel, not to a client, and stay.
void J1939Service::Forget(uint8_t client)
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto &c : m_channels)
        for (auto it = c.second.sending.begin(); it != c.second.sending.end();)
            it = it->second.client == client ? c.second.sending.erase(it) : std::next(it);
}

void J1939Service::OnDataFrame(ClientConnection &c, const uint8_t *frame, unsigned int len)
{
    ChannelState *ch = m_device.Channels().Channel(frame[3]);
    size_t bodyLen = plat::GetBE16(frame + 4);
    if (!ch || bodyLen > len - QV_FRAME_HEADER_SIZE)
        return;
    const uint8_t *body = frame + QV_FRAME_HEADER_SIZE;
    size_t used = BusTraffic::WholeBody(body, bodyLen);
    // A message the service cannot carry is lost, as a frame that does not fit.
    if (!used || !(body[dh::kMode] & MODE_TX) || body[dh::kHeaderLength] != kHeader)
        return;
    size_t n = plat::GetBE16(body + dh::kDataLength);
    if (n > kMaxMessage)
        return;
    Send(*ch, c.Id(), body + dh::kSize, body + dh::kSize + kHeader, n, true);
}

// True means the service has taken the message, even when it is then lost. False leaves it with
// the caller: the header is not the service's six bytes, or the client has not switched the
// service on.
bool J1939Service::TakeScheduled(ChannelState &ch, uint8_t client, const uint8_t *body, size_t len)
{
    if (len < dh::kSize || body[dh::kHeaderLength] != kHeader)
        return false;
    {
        std::lock_guard<std::mutex> lk(ch.lock);
        if (!ch.j1939Clients.test(client))
            return false;
    }
    size_t n = plat::GetBE16(body + dh::kDataLength);
    if (n > kMaxMessage || dh::kSize + kHeader + n > len)
        return true;  // not a message the service can carry: lost
    Send(ch, client, body + dh::kSize, body + dh::kSize + kHeader, n, false);
    return true;
}

void J1939Service::Send(ChannelState &ch, uint8_t client, const uint8_t *header, const uint8_t *data, size_t n,
                        bool host)
{
    Work w;
    w.client = client;
    w.host = host;
    uint8_t id[4];
    IdFromHeader(header, id);
    // A single frame needs no handshake and raises no sent event.
    if (n <= 8) {
        w.frames.push_back(CanBody(id, data, n));
        Run(ch, w);
        return;
    }
    const uint32_t pgn = PgnOf(id);
    const uint8_t sa = id[3], da = id[1] < 0xF0 ? id[2] : kGlobal, packets = PacketsFor(n);
    const uint16_t size = static_cast<uint16_t>(n);
    if (da == kGlobal) {
        // Broadcast: announced, then every packet at once.
        w.frames.push_back(ConnectionFrame(CM_BAM, uint8_t(size), uint8_t(size >> 8), packets, 0xFF, pgn, kGlobal, sa));
        for (uint8_t seq = 1; seq <= packets; ++seq) {
            uint8_t dt[8] = {seq, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            size_t at = size_t(seq - 1) * 7;
            std::memcpy(dt + 1, data + at, std::min<size_t>(7, n - at));
            w.frames.push_back(TpFrame(PF_TP_DT, kGlobal, sa, dt));
        }
        // Nobody acknowledges a broadcast, so the event is queued right away; RunNow still raises
        // it after the last packet has been handed over.
        w.events.emplace_back(client, EventData(EVENT_SENT, id));
        Run(ch, w);
        return;
    }
    // To one node: the packets go as its clear-to-send frames ask for them.
    Transfer t;
    t.client = client;
    std::memcpy(t.id, id, 4);
    t.pgn = pgn;
    t.size = n;
    t.packets = packets;
    t.data.assign(data, data + n);
    {
        std::lock_guard<std::mutex> lk(m_lock);
        std::map<Key, Transfer> &sending = m_channels[ch.number].sending;
        // Transfers waiting for nodes that never answer must not pile up.
        if (sending.size() >= kMaxTransfers && !sending.count(Key(sa, da)))
            return;
        // Stored before the request to send goes out, since the clear-to-send may arrive while
        // that frame is being transmitted. A new message between the same two addresses replaces
        // the unfinished one, even when the table is full.
        sending[Key(sa, da)] = std::move(t);
    }
    w.frames.push_back(ConnectionFrame(CM_RTS, uint8_t(size), uint8_t(size >> 8), packets, 0xFF, pgn, da, sa));
    Run(ch, w);
}

void J1939Service::OnReceived(uint8_t channel, const uint8_t *body, size_t len)
{
    ChannelState *ch = m_device.Channels().Channel(channel);
    // Only 29-bit frames are J1939.
    if (!ch || len < dh::kSize + 4 || body[dh::kHeaderLength] != 4 || body[dh::kHeaderBits] != 29)
        return;
    const uint8_t *id = body + dh::kSize;
    size_t n = plat::GetBE16(body + dh::kDataLength);
    if (dh::kSize + 4 + n > len)
        return;
    Work w;
    // The address claims on the bus are kept whether the service is used or not.
    if (id[1] == PF_ADDRESS_CLAIMED && n >= 8) {
        std::lock_guard<std::mutex> lk(m_lock);
        // Only fills w: the answer is transmitted by Run, outside m_lock.
        OnAddressClaimed(m_channels[channel], id[3], id + 4, w);
    }
    bool served = false;
    {
        std::lock_guard<std::mutex> lk(ch->lock);
        served = ch->j1939Clients.any();
    }
    if (!served) {
        // An address can be claimed without the service being on, so an answer to a rival claim
        // must still go out.
        Run(*ch, w);
        return;
    }
    // Transport frames are not passed on singly; clients get the rebuilt message. Other frames,
    // address claims included, are delivered as they came.
    if (id[1] == PF_TP_CM || id[1] == PF_TP_DT) {
        std::lock_guard<std::mutex> lk(m_lock);
        OnTransport(m_channels[channel], id, id + 4, n, w);
    } else {
        w.messages.emplace_back(body, body + len);
    }
    Run(*ch, w);
}

void J1939Service::OnAddressClaimed(Channel &c, uint8_t address, const uint8_t *name, Work &w)
{
    const uint64_t theirs = NameValue(name);
    // A node holds one address: whatever it claimed before is free now, and
    // after Cannot Claim it holds none.
    for (auto it = c.heard.begin(); it != c.heard.end();)
        it = it->second == theirs ? c.heard.erase(it) : std::next(it);
    // Cannot Claim ends here, after the loop above has freed what the node held.
    if (address >= kNullAddress)
        return;
    auto own = c.claimed.find(address);
    // With our NAME 3 against 7 the claim is repeated; with 7 against 3 the address is given up
    // below. An equal NAME gives it up as well, in line with the comparison in Claim.
    if (own != c.claimed.end() && own->second < theirs) {
        // The lower NAME keeps the address, and says so again.
        w.frames.push_back(ClaimFrame(address, own->second));
        return;
    }
    c.heard[address] = theirs;
    if (own != c.claimed.end()) {
        w.frames.push_back(ClaimFrame(kNullAddress, own->second));
        c.claimed.erase(own);
    }
}

// Called with m_lock held, so it changes the transfer tables but leaves sending and delivery to
// the caller through w.
void J1939Service::OnTransport(Channel &c, const uint8_t *id, const uint8_t *data, size_t n, Work &w)
{
    if (n < 8)
        return;
    // Both transport PFs are below 0xF0, so PS is the destination address.
    const uint8_t sa = id[3], da = id[2];
    if (id[1] == PF_TP_DT) {
        auto it = c.receiving.find(Key(sa, da));
        if (it == c.receiving.end())
            return;
        Transfer &t = it->second;
        if (data[0] != t.nextSeq) {
            c.receiving.erase(it);  // a packet was lost: so is the message
            return;
        }
        // The last packet gives only what is still missing: of a 9-byte message the second packet
        // adds 2 bytes and its padding is dropped.
        t.data.insert(t.data.end(), data + 1, data + 1 + std::min<size_t>(7, t.size - t.data.size()));
        ++t.nextSeq;
        if (t.data.size() < t.size)
            return;
        w.messages.push_back(CanBody(t.id, t.data.data(), t.size));
        if (da != kGlobal)
            w.frames.push_back(ConnectionFrame(CM_EOMA, uint8_t(t.size), uint8_t(t.size >> 8), t.packets, 0xFF,
                                               t.pgn, sa, da));
        // Erased last, because t refers to this entry.
        c.receiving.erase(it);
        return;
    }
    const uint8_t control = data[0];
    const uint32_t pgn = data[5] | (uint32_t(data[6]) << 8) | (uint32_t(data[7]) << 16);
    const size_t size = plat::GetLE16(data + 1);
    switch (control) {
    case CM_BAM:
    case CM_RTS: {
        // A broadcast must go to the global address, and a request to send is taken only for an
        // address claimed here.
        if (control == CM_BAM ? da != kGlobal : !c.claimed.count(da))
            return;
        // Up to 8 bytes fit one frame and are not accepted as a transfer. The packet count must
        // agree with the size: 20 bytes need exactly 3.
        if (size <= 8 || size > kMaxMessage || data[3] != PacketsFor(size))
            return;
        Transfer t;
        // The announcement carries the PGN but not the message's priority, so the identifier is
        // rebuilt with priority 6: PGN 0xFECA from address 0x21 gives 18 FE CA 21.
        t.id[0] = static_cast<uint8_t>((kMessagePriority << 2) | ((pgn >> 16) & 0x03));
        t.id[1] = static_cast<uint8_t>(pgn >> 8);
        t.id[2] = t.id[1] < 0xF0 ? da : static_cast<uint8_t>(pgn);
        t.id[3] = sa;
        t.pgn = pgn;
        t.size = size;
        t.packets = data[3];
        t.data.reserve(size);
        // Client 0 addresses the event to every client using the service.
        w.events.emplace_back(0, EventData(EVENT_ARRIVING, t.id));
        c.receiving[Key(sa, da)] = std::move(t);
        // Asks for all packets in one go, starting with packet 1. A broadcast is not answered.
        if (control == CM_RTS)
            w.frames.push_back(ConnectionFrame(CM_CTS, data[3], 1, 0xFF, 0xFF, pgn, sa, da));
        return;
    }
    case CM_CTS: {
        // The answer comes from the receiver, so the addresses are swapped to match the key Send
        // stored.
        auto it = c.sending.find(Key(da, sa));
        if (it == c.sending.end())
            return;
        Transfer &t = it->second;
        w.client = t.client;
        // data[1] is how many packets are wanted and data[2] the first: 2 from packet 3 sends
        // packets 3 and 4, from byte 14 on. A count of 0 sends nothing. The transfer is kept, so
        // packets can be asked for again.
        for (unsigned seq = data[2], k = 0; k < data[1] && seq >= 1 && seq <= t.packets; ++seq, ++k) {
            // Bytes the last packet does not fill stay 0xFF.
            uint8_t dt[8] = {uint8_t(seq), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            size_t at = size_t(seq - 1) * 7;
            std::memcpy(dt + 1, t.data.data() + at, std::min<size_t>(7, t.size - at));
            w.frames.push_back(TpFrame(PF_TP_DT, sa, da, dt));
        }
        return;
    }
    case CM_EOMA: {
        auto it = c.sending.find(Key(da, sa));
        if (it == c.sending.end())
            return;
        // Only the receiver's acknowledgement counts as sent, not the last packet going out.
        w.events.emplace_back(it->second.client, EventData(EVENT_SENT, it->second.id));
        c.sending.erase(it);
        return;
    }
    case CM_ABORT:
        // Either side may abort, so the transfers in both directions between the two addresses go.
        c.sending.erase(Key(da, sa));
        c.receiving.erase(Key(sa, da));
        return;
    default:
        return;
    }
}

void J1939Service::Run(ChannelState &ch, Work &w)
{
    // What a frame sets off happens after the frame has gone: reactions from
    // within a transmission wait until it is through, so the bus carries
    // request, answer and data in their order.
    // The queue lives on the outermost call's stack: under the mingw
    // runtime, destroying a thread-local object with a destructor at thread
    // exit corrupts the heap.
    thread_local std::deque<std::pair<ChannelState *, Work>> *t_pending = nullptr;
    if (t_pending) {
        t_pending->emplace_back(&ch, std::move(w));
        return;
    }
    std::deque<std::pair<ChannelState *, Work>> pending;
    // Clears the pointer on every way out, an exception included, since it points to a queue on
    // this stack frame.
    struct Outermost {
        explicit Outermost(std::deque<std::pair<ChannelState *, Work>> *p) { t_pending = p; }
        ~Outermost() { t_pending = nullptr; }
    } outermost(&pending);
    RunNow(ch, w);
    // Work queued by these calls joins the end of the same queue, so a long exchange runs as a
    // loop and not as nested calls.
    while (!pending.empty()) {
        std::pair<ChannelState *, Work> next = std::move(pending.front());
        pending.pop_front();
        RunNow(*next.first, next.second);
    }
}

// Frames go first, then messages, then events. Must run without m_lock, as a transmission can lead
// back into OnReceived, which takes it.
void J1939Service::RunNow(ChannelState &ch, const Work &w)
{
    for (const std::vector<uint8_t> &f : w.frames)
        m_device.Traffic().Transmit(ch, w.client, 0, f.data(), f.size(), BusTraffic::Clock::time_point(), w.host);
    for (const std::vector<uint8_t> &m : w.messages)
        Deliver(ch, m);
    for (const auto &e : w.events) {
        std::bitset<256> to;
        if (e.first) {
            to.set(e.first);
        } else {
            std::lock_guard<std::mutex> lk(ch.lock);
            to = ch.j1939Clients;
        }
        // Starts at 1 because client 0 stands for all.
        for (unsigned c = 1; c < 256; ++c)
            if (to.test(c))
                m_device.Traffic().SendEvent(SD_J1939, ch.number, static_cast<uint8_t>(c), kEvent,
                                             e.second.data(), e.second.size());
    }
}

void J1939Service::Deliver(ChannelState &ch, const std::vector<uint8_t> &can)
{
    std::vector<uint8_t> rx(can);
    // Set before the filters look at the message, which they see in its CAN form with the 4-byte
    // identifier, not with the service's header.
    rx[dh::kMode] = MODE_RX;
    size_t n = plat::GetBE16(&rx[dh::kDataLength]);
    std::bitset<256> to;
    {
        std::lock_guard<std::mutex> lk(ch.lock);
        if (!ch.filters.Passes(rx.data(), rx.size()))
            return;
        // Copied so that the frames are delivered after the lock is released.
        to = ch.j1939Clients;
    }
    std::vector<uint8_t> payload(kHeader + n);
    HeaderFromId(&rx[dh::kSize], payload.data());
    if (n)
        std::memcpy(&payload[kHeader], &rx[dh::kSize + 4], n);
    qvDataFrame f;
    f.SetSrc(SD_J1939);
    f.SetSrcChannel(ch.number);
    f.SetDest(SD_CLIENT);
    f.SetHeaderBits(29);
    f.SetHeaderLength(kHeader);
    f.SetDataLength(static_cast<unsigned short>(n));
    f.SetMode(MODE_RX);
    f.SetTimestamp(static_cast<uint32_t>(m_device.Clock().Now()));
    f.SetPayload(payload.data());
    for (unsigned c = 1; c < 256; ++c) {
        if (!to.test(c))
            continue;
        // One frame serves all the clients; only its destination channel changes.
        f.SetDestChannel(static_cast<uint8_t>(c));
        m_device.Deliver(static_cast<uint8_t>(c), f.Data(), f.Size());
    }
}

} // namespace devsim
