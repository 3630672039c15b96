/*
 * Answers frames that a channel receives with frames a client has loaded beforehand. Add turns a
 * client's message into a stored responder under a one-byte handle, by which Get and Modify find
 * it later. OnReceived compares an incoming frame with the active responders of its channel and
 * hands the frames of those that match to the bus traffic, which may lead to further calls of
 * OnReceived. Commands and the receive path share the map under one mutex, which is released
 * before a frame is sent.
 */
#include "Responders.h"

#include "BusTraffic.h"
#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {

// Flags, number of filter blocks, number of frames, handle to replace, action, a byte that Parse
// skips, and the action value in two bytes, big-endian.
const size_t kHead = 8;
const uint8_t kActive = 2;
// Responses may set off responders on other channels of the bus, and theirs
// others again: a chain stops after this many links.
const int kMaxChain = 4;
thread_local int t_chain = 0;

} // namespace

void Responders::Register(CommandTable &t)
{
    t.RegisterNode(SD_MSGRESP, [](Device &d, uint8_t id) -> uint32_t {
        return id == 0 || d.Channels().Channel(id) ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_CHANNEL);
    });
    t.Register(SD_MSGRESP, CMD_MSGRESP_ADD, [this](CommandContext &x) { return Add(x); });
    t.Register(SD_MSGRESP, CMD_MSGRESP_GET, [this](CommandContext &x) { return Get(x); });
    t.Register(SD_MSGRESP, CMD_MSGRESP_MODIFY, [this](CommandContext &x) { return Modify(x); });
}

// p is the offset of the next unread byte and must never pass msg.size(), or the size_t
// subtractions would wrap. out may be half filled when an error code comes back, so the caller
// must drop it then.
uint32_t Responders::Parse(const std::vector<uint8_t> &msg, Responder *out, uint8_t *oldHandle)
{
    if (msg.size() < kHead)
        return QV_ERR_INVALID_LENGTH;
    const uint8_t *m = msg.data();
    out->active = (m[0] & kActive) != 0;
    *oldHandle = m[3];
    out->action = m[4];
    out->actionValue = plat::GetBE16(m + 6);
    size_t p = kHead;
    for (unsigned i = 0; i < m[1]; ++i) {
        FilterBlock b;
        size_t used = 0;
        if (uint32_t code = ParseFilterBlock(m + p, msg.size() - p, &b, &used))
            return code;
        out->blocks.push_back(std::move(b));
        p += used;
    }
    for (unsigned i = 0; i < m[2]; ++i) {
        // A whole data frame: header, body, padding.
        if (msg.size() - p < QV_FRAME_HEADER_SIZE)
            return QV_ERR_INVALID_LENGTH;
        const uint8_t *f = m + p;
        size_t body = plat::GetBE16(f + 4);
        size_t frameLen = qvFrameLengthFor(static_cast<unsigned int>(body));
        if (msg.size() - p < frameLen)
            return QV_ERR_INVALID_LENGTH;
        if (f[6] != QV_FRAME_DATA)
            return QV_ERR_INVALID_MESSAGE;
        // Only the used bytes of the body are kept, while p steps over the whole frame, padding
        // included.
        size_t used = BusTraffic::WholeBody(f + QV_FRAME_HEADER_SIZE, body);
        if (!used)
            return QV_ERR_INVALID_MESSAGE;
        out->frames.emplace_back(f + QV_FRAME_HEADER_SIZE, f + QV_FRAME_HEADER_SIZE + used);
        out->frames.back()[dh::kMode] = MODE_TX;
        p += frameLen;
    }
    return 0;
}

Answer Responders::Add(CommandContext &x)
{
    if (x.command.nodeId == 0)
        return Code(QV_ERR_INVALID_CHANNEL);
    Responder r;
    uint8_t old = 0;
    // Parsed before the old responder is touched, so a malformed message leaves the old one
    // loaded.
    if (uint32_t code = Parse(x.command.data, &r, &old))
        return Code(code);
    r.channel = x.command.nodeId;
    r.client = x.client.Id();
    std::lock_guard<std::mutex> lk(m_lock);
    // A replacement gets a new handle, not the old one: replacing 3 when 5 was the last given out
    // yields 6 if that is free. As the old entry goes first, a replacement finds room even with
    // all 255 taken.
    if (old) {
        auto it = m_responders.find(old);
        if (it == m_responders.end() || it->second.channel != r.channel)
            return Code(QV_ERR_INVALID_PARAMETER);
        m_responders.erase(it);
    }
    for (int i = 0; i < 255; ++i) {
        uint8_t h = static_cast<uint8_t>(m_lastHandle % 255 + 1);
        m_lastHandle = h;
        if (m_responders.count(h))
            continue;
        m_responders[h] = std::move(r);
        Answer a;
        a.data.push_back(h);
        return a;
    }
    return Code(QV_ERR_BUFFER_FULL);
}

Answer Responders::Get(CommandContext &x)
{
    if (x.command.data.empty())
        return Code(QV_ERR_INVALID_LENGTH);
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_responders.find(x.command.data[0]);
    // The answer carries no data; it only tells whether the handle is loaded on that channel, or
    // on any channel for node 0.
    bool found = it != m_responders.end() && (x.command.nodeId == 0 || it->second.channel == x.command.nodeId);
    return Code(found ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_PARAMETER));
}

Answer Responders::Modify(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < 2)
        return Code(QV_ERR_INVALID_LENGTH);
    uint8_t handle = d[0], action = d[1], channel = x.command.nodeId;
    std::lock_guard<std::mutex> lk(m_lock);
    if (handle == 0) {
        // Handle 0 names every responder of the channel, or of the device.
        if (action != 0)
            return Code(QV_ERR_INVALID_PARAMETER);
        for (auto it = m_responders.begin(); it != m_responders.end();)
            it = channel == 0 || it->second.channel == channel ? m_responders.erase(it) : std::next(it);
        return Answer();
    }
    auto it = m_responders.find(handle);
    if (it == m_responders.end() || (channel != 0 && it->second.channel != channel))
        return Code(QV_ERR_INVALID_PARAMETER);
    // 0 removes the responder; 1 switches it on and 2 off, and it keeps its handle and frames.
    switch (action) {
    case 0:
        m_responders.erase(it);
        return Answer();
    case 1:
    case 2:
        it->second.active = action == 1;
        return Answer();
    default:
        return Code(QV_ERR_INVALID_PARAMETER);
    }
}

std::vector<uint8_t> Responders::Loaded(uint8_t channel) const
{
    std::lock_guard<std::mutex> lk(m_lock);
    std::vector<uint8_t> out;
    for (const auto &r : m_responders)
        if (channel == 0 || r.second.channel == channel)
            out.push_back(r.first);
    return out;
}

void Responders::OnReceived(uint8_t channel, const uint8_t *body, size_t len)
{
    // The outermost call on a thread sees 0, so four nested levels respond and the fifth returns
    // here.
    if (t_chain >= kMaxChain)
        return;
    // The frame as the channel took it in: a received frame.
    std::vector<uint8_t> rx(body, body + len);
    rx[dh::kMode] = MODE_RX;
    // Holds copies, because the lock must be released before sending: Transmit may come back into
    // OnReceived on this thread, and m_lock is not recursive.
    std::vector<std::pair<uint8_t, std::vector<std::vector<uint8_t>>>> due;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        for (const auto &entry : m_responders) {
            const Responder &r = entry.second;
            if (r.channel != channel || !r.active)
                continue;
            // Every block has to match; a responder without blocks matches each frame.
            bool match = true;
            for (const FilterBlock &b : r.blocks)
                match = match && b.Matches(rx.data(), rx.size());
            if (match)
                due.emplace_back(r.client, r.frames);
        }
    }
    ChannelState *ch = m_device.Channels().Channel(channel);
    if (!ch)
        return;
    ++t_chain;
    for (const auto &d : due)
        for (const std::vector<uint8_t> &f : d.second)
            m_device.Traffic().Transmit(*ch, d.first, 0, f.data(), f.size());
    --t_chain;
}

} // namespace devsim
