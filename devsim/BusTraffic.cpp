/*
 * Moves data frames between clients and the virtual buses. A client's frame is checked, shaped for
 * its channel type, and then either sent at once or booked with the pacing. Sending carries it to
 * the other channels of the bus first, and only then logs it and returns the echo. Channel locks
 * are taken one at a time, and the responders and the J1939 service run after a receiver's lock is
 * released. Events use the same client delivery but never touch a bus.
 */
#include "BusTraffic.h"

#include <cstring>
#include <vector>

#include "Device.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {

// A whole frame to a client, built on the stack.
struct WireFrame {
    uint8_t bytes[QV_FRAME_BUFFER_SIZE];
    size_t size = 0;

    WireFrame(uint8_t frameType, uint8_t srcType, uint8_t srcId, const uint8_t *body, size_t len)
    {
        // A body over the maximum is cut without notice, and the length field written below holds
        // the cut length.
        if (len > QV_FRAME_MAX_BODY)
            len = QV_FRAME_MAX_BODY;
        size = qvFrameLengthFor(static_cast<unsigned int>(len));
        bytes[0] = srcType;
        bytes[1] = srcId;
        bytes[2] = SD_CLIENT;
        bytes[3] = 0;
        plat::PutBE16(bytes + 4, static_cast<uint16_t>(len));
        bytes[6] = frameType;
        bytes[7] = 0;
        std::memcpy(bytes + QV_FRAME_HEADER_SIZE, body, len);
        // The frame length may exceed header plus body. The array starts uninitialised, so the
        // rest is zeroed to keep stray stack bytes from reaching a client.
        std::memset(bytes + QV_FRAME_HEADER_SIZE + len, 0, size - QV_FRAME_HEADER_SIZE - len);
    }
    uint8_t *Body() { return bytes + QV_FRAME_HEADER_SIZE; }
    // Only the client byte changes, so one built frame can be readdressed and delivered to many
    // clients.
    void To(uint8_t client) { bytes[3] = client; }
};

uint32_t DataBytes(const uint8_t *body) { return plat::GetBE16(body + dh::kDataLength); }

} // namespace

size_t BusTraffic::WholeBody(const uint8_t *body, size_t len)
{
    if (len < dh::kSize)
        return 0;
    // The sum covers the fixed header, extra header, data and extra bytes. With an extra header of
    // 4, 8 data bytes and no extra, it is dh::kSize + 12; if len is one less, the result is 0.
    // Zero can stand for a bad body because a good one is at least dh::kSize long.
    size_t used = dh::kSize + body[dh::kHeaderLength] + DataBytes(body) + body[dh::kExtraLength];
    return used <= len && used <= QV_FRAME_MAX_BODY ? used : 0;
}

void BusTraffic::OnDataFrame(ClientConnection &c, const uint8_t *frame, unsigned int len)
{
    if (frame[2] != SD_CARD && frame[2] != SD_J1939)
        return;
    ChannelState *ch = m_device.Channels().Channel(frame[3]);
    if (!ch)
        return;
    // A client that sends faster than its bus carries waits, as it would
    // for a real device's transmit FIFO: its stream is not read meanwhile.
    if (ch->bus->Paced() && !m_device.Pacing().WaitForRoom(*ch, [&c] { return c.CloseRequested(); }))
        return;
    // J1939 frames share the wait for room above, but go on whole, with no check of their body
    // here.
    if (frame[2] == SD_J1939) {
        m_device.J1939().OnDataFrame(c, frame, len);
        return;
    }
    size_t bodyLen = plat::GetBE16(frame + 4);
    if (bodyLen > len - QV_FRAME_HEADER_SIZE)
        return;
    const uint8_t *body = frame + QV_FRAME_HEADER_SIZE;
    size_t used = WholeBody(body, bodyLen);
    // Only transmissions go on the bus; a frame whose lengths do not fit is lost.
    if (!used || !(body[dh::kMode] & MODE_TX))
        return;
    // Passing used instead of bodyLen drops whatever trails the parts that the header declares.
    Transmit(*ch, c.Id(), 0, body, used, Clock::time_point(), true);
}

BusTraffic::Slot BusTraffic::Transmit(ChannelState &ch, uint8_t client, uint32_t schedule, const uint8_t *body,
                                      size_t len, Clock::time_point notBefore, bool host)
{
    // The log keeps the frame as the client gave it; the bus (and the echo)
    // carry what the channel's transmitter makes of it.
    std::vector<uint8_t> onBus;
    if (const ChannelModel::BusShaper *shaper = m_device.Channels().FindBusShaper(ch.description.type))
        onBus = (*shaper)(ch, body, len);
    else
        onBus.assign(body, body + len);
    const Clock::time_point now = Clock::now();
    if (notBefore == Clock::time_point() || notBefore > now)
        notBefore = now;
    // This return comes before any call to Send, so such a frame is neither logged, counted nor
    // echoed.
    if (onBus.empty())
        return Slot{notBefore, notBefore};  // nothing the bus can carry
    // The frame goes at the line the controller is set to now.
    const ChannelModel &model = m_device.Channels();
    Line line;
    {
        // The lock covers only this read. Send locks the same mutex, which is not recursive, so it
        // must be free again by then.
        std::lock_guard<std::mutex> lk(ch.lock);
        line = model.LineOfLocked(ch);
    }
    std::vector<uint8_t> given(body, body + len);
    if (!ch.bus->Paced()) {
        Send(ch, client, schedule, given, onBus, line, now);
        return Slot{notBefore, notBefore};
    }
    // The shaped frame decides the time on the bus, not the one the client gave. This must be
    // worked out before onBus is moved away below.
    const auto wire = model.WireTimeOf(ch.description.type, line, onBus.data(), onBus.size());
    const auto slot = m_device.Pacing().Schedule(ch, notBefore, std::chrono::duration_cast<Clock::duration>(wire),
                                                 client, schedule, host, std::move(given), std::move(onBus), line);
    return Slot{slot.first, slot.second};
}

void BusTraffic::Send(ChannelState &ch, uint8_t client, uint32_t schedule, const std::vector<uint8_t> &body,
                      const std::vector<uint8_t> &onBus, const Line &line, Clock::time_point left)
{
    uint64_t now = m_device.Clock().At(left);
    // Frames carry the low 32 bits of the device time; the log entry keeps all 64 in its tick.
    uint32_t timestamp = static_cast<uint32_t>(now);
    // Runs before ch.lock is taken, because Carry locks the receivers. Holding both could deadlock
    // two channels that send to each other.
    Carry(ch, &ch, line, onBus.data(), onBus.size(), timestamp);
    // The echo (and the log entry) follow the frame on the bus: whoever sees
    // them knows the other channels have it.
    WireFrame echo(QV_FRAME_DATA, SD_CARD, ch.number, onBus.data(), onBus.size());
    plat::PutBE32(echo.Body() + dh::kTimestamp, timestamp);
    echo.To(client);
    std::lock_guard<std::mutex> lk(ch.lock);
    TransmittedFrame t;
    t.client = client;
    t.schedule = schedule;
    t.tick = now;
    t.body = body;
    t.onBus = onBus;
    // A body shorter than the fixed header is logged without a timestamp.
    if (t.body.size() >= dh::kSize)
        plat::PutBE32(&t.body[dh::kTimestamp], timestamp);
    if (t.onBus.size() >= dh::kSize)
        plat::PutBE32(&t.onBus[dh::kTimestamp], timestamp);
    ch.transmitted.push_back(std::move(t));
    // Notified under the lock, so a waiter on this mutex goes on only after the counters are
    // updated and the echo is handed over.
    ch.transmittedCond.notify_all();
    ++ch.blm.txFrames;
    ch.blm.txBytes += DataBytes(onBus.data());
    // The sender's own filters judge the echo, in its shaped and timestamped form. Log and
    // counters do not depend on loopback.
    if (ch.loopback && ch.filters.Passes(echo.Body(), onBus.size()))
        m_device.Deliver(client, echo.bytes, echo.size);
}

bool BusTraffic::InjectOnBus(uint8_t channel, const uint8_t *body, size_t len)
{
    ChannelState *ch = m_device.Channels().Channel(channel);
    size_t used = WholeBody(body, len);
    if (!ch || !used)
        return false;
    Line line;
    {
        std::lock_guard<std::mutex> lk(ch->lock);
        line = m_device.Channels().LineOfLocked(*ch);
    }
    // With no sender to skip, the named channel can hear the frame too. The result is true even if
    // no channel takes it.
    Carry(*ch, nullptr, line, body, used, static_cast<uint32_t>(m_device.Clock().Now()));
    return true;
}

void BusTraffic::Carry(ChannelState &at, const ChannelState *sender, const Line &line, const uint8_t *body,
                       size_t len, uint32_t timestamp)
{
    const ChannelModel &model = m_device.Channels();
    std::vector<uint8_t> hearing;
    for (ChannelState *r : at.bus->Channels()) {
        if (r == sender)
            continue;
        std::lock_guard<std::mutex> lk(r->lock);
        if (model.LineOfLocked(*r).Takes(line, body) && ReceiveLocked(*r, body, len, timestamp))
            hearing.push_back(r->number);
    }
    // No receiver's lock is held by now, so a handler may lock a channel itself. Every channel has
    // had the frame before the first handler runs. Handlers get the frame as it was on the bus,
    // not the copy that ReceiveLocked may have changed.
    for (uint8_t r : hearing)
        m_device.MessageResponders().OnReceived(r, body, len);
    for (uint8_t r : hearing)
        m_device.J1939().OnReceived(r, body, len);
}

bool BusTraffic::ReceiveLocked(ChannelState &ch, const uint8_t *body, size_t len, uint32_t timestamp)
{
    std::vector<uint8_t> received;
    if (const ChannelModel::BusReceiver *receiver = m_device.Channels().FindBusReceiver(ch.description.type)) {
        // The receiver may rewrite the frame, so it works on a copy; the other channels still need
        // the original.
        received.assign(body, body + len);
        if (!(*receiver)(ch, received))
            return false;  // not for this node
        body = received.data();
        len = received.size();
    }
    // Counting and the USDT service come before the client and filter checks. True therefore means
    // the node heard the frame, even if no client gets it, and Carry relies on that to call the
    // handlers.
    ++ch.blm.rxFrames;
    ch.blm.rxBytes += DataBytes(body);
    m_device.Usdt().OnBusFrame(ch.number, body, len, timestamp);
    if (ch.clients.none())
        return true;
    WireFrame rx(QV_FRAME_DATA, SD_CARD, ch.number, body, len);
    uint8_t *b = rx.Body();
    // The header is rewritten before the filters run, so they judge exactly what a client would
    // see.
    b[dh::kMode] = MODE_RX;
    plat::PutBE32(b + dh::kTimestamp, timestamp);
    b[dh::kContext] = 0;  // the sender's context means nothing to others
    if (!ch.filters.Passes(b, len))
        return true;
    // The counter is wider than a client number, since a uint8_t would wrap after 255 and the loop
    // would not end. Client 0 is skipped.
    for (unsigned client = 1; client < 256; ++client) {
        // A client of the channel's J1939 service gets its messages instead.
        if (!ch.clients.test(client) || ch.j1939Clients.test(client))
            continue;
        rx.To(static_cast<uint8_t>(client));
        m_device.Deliver(static_cast<uint8_t>(client), rx.bytes, rx.size);
    }
    return true;
}

namespace {

const size_t kEventHead = 8;

// An event frame's body: the event id, the device time, the data.
size_t EventBody(uint8_t *body, uint8_t eventId, uint32_t now, const uint8_t *data, size_t n)
{
    // Leaves bytes 1 to 3 zero, between the id in byte 0 and the big-endian time in bytes 4 to 7.
    // The caller must have checked that n fits after this head.
    std::memset(body, 0, kEventHead);
    body[0] = eventId;
    plat::PutBE32(body + 4, now);
    if (n)
        std::memcpy(body + kEventHead, data, n);
    return kEventHead + n;
}

} // namespace

bool BusTraffic::SendEvent(uint8_t srcType, uint8_t srcId, uint8_t client, uint8_t eventId, const uint8_t *data,
                           size_t n)
{
    if (n > QV_FRAME_MAX_BODY - kEventHead)
        return false;
    // Client 0 works only with an existing card channel as source; other sources return false.
    if (!client) {
        ChannelState *ch = srcType == SD_CARD ? m_device.Channels().Channel(srcId) : nullptr;
        if (!ch)
            return false;
        std::lock_guard<std::mutex> lk(ch->lock);
        return SendEventLocked(*ch, eventId, data, n);
    }
    uint8_t body[QV_FRAME_MAX_BODY];
    size_t len = EventBody(body, eventId, static_cast<uint32_t>(m_device.Clock().Now()), data, n);
    WireFrame ev(QV_FRAME_EVENT, srcType, srcId, body, len);
    ev.To(client);
    // An event for one named client is sent without looking at the channel's event mask or its
    // client set.
    return m_device.Deliver(client, ev.bytes, ev.size);
}

bool BusTraffic::SendEventLocked(ChannelState &ch, uint8_t eventId, const uint8_t *data, size_t n)
{
    if (n > QV_FRAME_MAX_BODY - kEventHead)
        return false;
    // An event that is switched off counts as success; false is kept for data that does not fit.
    if (!ch.events.test(eventId))
        return true;
    uint8_t body[QV_FRAME_MAX_BODY];
    size_t len = EventBody(body, eventId, static_cast<uint32_t>(m_device.Clock().Now()), data, n);
    WireFrame ev(QV_FRAME_EVENT, SD_CARD, ch.number, body, len);
    for (unsigned c = 1; c < 256; ++c) {
        if (!ch.clients.test(c))
            continue;
        ev.To(static_cast<uint8_t>(c));
        m_device.Deliver(static_cast<uint8_t>(c), ev.bytes, ev.size);
    }
    return true;
}

void BusTraffic::Attach(uint8_t client, uint8_t channel)
{
    ChannelState *ch = m_device.Channels().Channel(channel);
    if (!ch)
        return;
    std::lock_guard<std::mutex> lk(ch->lock);
    ch->clients.set(client);
}

void BusTraffic::Forget(uint8_t client)
{
    // Channel numbers run from 1 to Count, so the lookup does not return null here. The J1939 mark
    // goes too, or a later client with the same number would inherit it and miss raw frames.
    for (size_t n = 1; n <= m_device.Channels().Count(); ++n) {
        ChannelState *ch = m_device.Channels().Channel(static_cast<uint8_t>(n));
        std::lock_guard<std::mutex> lk(ch->lock);
        ch->clients.reset(client);
        ch->j1939Clients.reset(client);
    }
}

} // namespace devsim
