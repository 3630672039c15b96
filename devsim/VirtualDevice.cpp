/*
 * Lets the hosting program run a simulated device, feed it traffic and observe what it does. Calls
 * pass through to the parts of one Device, which the constructor creates and Start opens on a
 * port; Stop, or at the latest the destructor, ends it. Observation works on copies: logged client
 * frames come from the device's log, while channel state and transmitted frames are read under
 * that channel's lock, which other threads may hold. The waiting methods block up to a time in
 * milliseconds and report whether their condition was met. Where a method here looks up a channel
 * itself, an unknown number gives an empty, zero or false result, or no action.
 */
#include "devsim/VirtualDevice.h"

#include "Device.h"
#include "devsim/Protocol.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

// Bytes 4 and 5 hold the body length, high byte first, counted from byte 8; the command's data
// begins at byte 12, so the first four body bytes are left out. A length of 6 ends the body at 14
// and returns bytes 12 and 13. A length of 4 or less gives an empty result.
Bytes LoggedFrame::CommandData() const
{
    if (wire.size() < 12)
        return Bytes();
    size_t body = (size_t(wire[4]) << 8) | wire[5];
    // A length field that runs past the captured bytes is cut to what is there, so a truncated
    // frame still yields the data it has.
    size_t end = 8 + body < wire.size() ? 8 + body : wire.size();
    return end > 12 ? Bytes(wire.begin() + 12, wire.begin() + static_cast<long>(end)) : Bytes();
}

// Byte 0 of the body counts extra header bytes between the fixed 16 and the data; bytes 2 and 3
// give the data length, high byte first. With 2 extra bytes and a length of 8, the data is bytes
// 18 to 25.
Bytes TransmittedFrame::Data() const
{
    if (body.size() < 16)
        return Bytes();
    size_t start = 16 + size_t(body[0]);
    size_t end = start + ((size_t(body[2]) << 8) | body[3]);
    // Unlike CommandData, a body too short for its stated length yields nothing rather than a
    // part.
    if (end > body.size())
        return Bytes();
    return Bytes(body.begin() + static_cast<long>(start), body.begin() + static_cast<long>(end));
}

VirtualDevice::VirtualDevice(const DeviceDescription &description) : m_device(new Device(description)) {}

// Runs even after an explicit Stop, so Device::Stop has to accept being called twice.
VirtualDevice::~VirtualDevice() { m_device->Stop(); }

bool VirtualDevice::Start(uint16_t port, const std::string &address, std::string *error)
{
    return m_device->Start(address, port, error);
}

void VirtualDevice::Stop() { m_device->Stop(); }
uint16_t VirtualDevice::Port() const { return m_device->Port(); }
const DeviceDescription &VirtualDevice::Description() const { return m_device->Description(); }

std::vector<uint8_t> VirtualDevice::Clients() const { return m_device->ClientIds(); }
bool VirtualDevice::WaitForClients(size_t n, uint32_t ms) const { return m_device->WaitForClients(n, ms); }
bool VirtualDevice::WaitForDisconnect(uint8_t client, uint32_t ms) const
{
    return m_device->WaitForDisconnect(client, ms);
}

// An id with no connected client is ignored. ResetClient takes the same path and differs only in
// the flag it passes to RequestClose.
void VirtualDevice::DropClient(uint8_t client)
{
    if (auto c = m_device->Client(client))
        c->RequestClose(false);
}

void VirtualDevice::ResetClient(uint8_t client)
{
    if (auto c = m_device->Client(client))
        c->RequestClose(true);
}

void VirtualDevice::StallClient(uint8_t client, bool stalled)
{
    if (auto c = m_device->Client(client))
        c->SetStalled(stalled);
}

std::vector<LoggedFrame> VirtualDevice::Log() const { return m_device->Log().Frames(); }
void VirtualDevice::ClearLog() { m_device->Log().Clear(); }

// The count is of all frames the log holds, including those logged before the call. To wait for
// new ones, clear the log first or add the current size to n.
bool VirtualDevice::WaitForLog(size_t n, uint32_t ms) const
{
    return m_device->Log().WaitFor([n](const std::vector<LoggedFrame> &f) { return f.size() >= n; }, ms);
}

// Finds the earliest match in the log, so a command logged before the call satisfies it at once.
// On a timeout, out is left as it was.
bool VirtualDevice::WaitForCommand(uint8_t nodeType, uint8_t command, uint32_t ms, LoggedFrame *out) const
{
    return m_device->Log().WaitFor(
        [&](const std::vector<LoggedFrame> &frames) {
            for (const LoggedFrame &f : frames) {
                if (f.Type() == QV_FRAME_CMD && f.DestType() == nodeType && f.Command() == command) {
                    if (out)
                        *out = f;
                    return true;
                }
            }
            return false;
        },
        ms);
}

void VirtualDevice::Script(const ScriptedAnswer &answer) { m_device->Scripts().Add(answer); }
void VirtualDevice::ClearScripts() { m_device->Scripts().Clear(); }

bool VirtualDevice::Inject(uint8_t client, const qvFrame &frame)
{
    // The destination is rewritten on a copy, leaving the caller's frame unchanged. InjectRaw
    // sends its bytes exactly as given, so it can carry malformed frames.
    qvFrame f(frame);
    f.SetDest(SD_CLIENT);
    f.SetDestChannel(client);
    return m_device->SendTo(client, f.Data(), f.Size());
}

bool VirtualDevice::InjectRaw(uint8_t client, const Bytes &bytes)
{
    return m_device->SendTo(client, bytes.data(), bytes.size());
}

std::vector<TransmittedFrame> VirtualDevice::Transmitted(uint8_t channel) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return {};
    std::lock_guard<std::mutex> lk(ch->lock);
    return ch->transmitted;
}

size_t VirtualDevice::TransmittedCount(uint8_t channel) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return 0;
    std::lock_guard<std::mutex> lk(ch->lock);
    return ch->transmitted.size();
}

unsigned VirtualDevice::InTransmitFifo(uint8_t channel) const { return m_device->Pacing().InFifo(channel); }

bool VirtualDevice::WaitForTransmitted(uint8_t channel, size_t n, uint32_t ms) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return false;
    std::unique_lock<std::mutex> lk(ch->lock);
    // The wait releases the channel's lock while it sleeps, which lets senders add frames. The
    // count includes frames already recorded since the last ClearTransmitted.
    return ch->transmittedCond.wait_for(lk, std::chrono::milliseconds(ms),
                                        [&] { return ch->transmitted.size() >= n; });
}

void VirtualDevice::ClearTransmitted(uint8_t channel)
{
    if (ChannelState *ch = m_device->Channels().Channel(channel)) {
        std::lock_guard<std::mutex> lk(ch->lock);
        ch->transmitted.clear();
    }
}

std::vector<IOCtlCall> VirtualDevice::IOCtlLog(uint8_t channel) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return {};
    std::lock_guard<std::mutex> lk(ch->lock);
    return ch->ioctls;
}

// Copies one member of the channel's state under its lock, so the caller gets a consistent
// snapshot. An unknown channel gives a value-initialised T, which can't be told apart from a real
// state with the same values.
template <class T> T VirtualDevice::StateOf(uint8_t channel, T ChannelState::*member) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return T();
    std::lock_guard<std::mutex> lk(ch->lock);
    return ch->*member;
}

CanControllerState VirtualDevice::CanController(uint8_t channel) const { return StateOf(channel, &ChannelState::can); }

J1850State VirtualDevice::J1850(uint8_t channel) const { return StateOf(channel, &ChannelState::j1850); }

KLineControllerState VirtualDevice::KLineController(uint8_t channel) const { return StateOf(channel, &ChannelState::kline); }

void VirtualDevice::ScriptKLineInit(uint8_t channel, const KLineInitScript &script)
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return;
    std::lock_guard<std::mutex> lk(ch->lock);
    // Replaces the script set before, whereas ScriptIOCtl adds to those already there.
    ch->klineInit = script;
}

void VirtualDevice::ScriptIOCtl(const IOCtlAnswer &answer) { m_device->IOCtlScripts().Add(answer); }
void VirtualDevice::ClearIOCtlScripts() { m_device->IOCtlScripts().Clear(); }

bool VirtualDevice::WaitForQuietBus(uint8_t channel, uint32_t ms) const
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return false;
    // Channels on one bus share its traffic, so the wait covers the numbers of all of them, not
    // just the one asked about.
    std::vector<uint8_t> channels;
    for (const ChannelState *c : ch->bus->Channels())
        channels.push_back(c->number);
    return m_device->Pacing().WaitQuiet(channels, ms);
}

namespace {
// The data-frame body of a frame (without the frame header and padding).
Bytes BodyOf(const qvDataFrame &frame)
{
    unsigned short n = 0;
    // The qualified call takes the length from the qvFrame base, which counts the body after the
    // frame header, even if qvDataFrame declares a function of the same name.
    frame.qvFrame::GetDataLength(&n);
    // A stated length beyond the frame's real size would read past its end, so it gives an empty
    // body.
    if (frame.Size() < QV_FRAME_HEADER_SIZE + n)
        return Bytes();
    return Bytes(frame.Data() + QV_FRAME_HEADER_SIZE, frame.Data() + QV_FRAME_HEADER_SIZE + n);
}
} // namespace

bool VirtualDevice::InjectBusFrame(uint8_t channel, const qvDataFrame &frame)
{
    Bytes body = BodyOf(frame);
    return m_device->Traffic().InjectOnBus(channel, body.data(), body.size());
}

bool VirtualDevice::InjectEvent(uint8_t channel, uint8_t eventId, const Bytes &data, uint8_t client)
{
    if (!m_device->Channels().Channel(channel))
        return false;
    return m_device->Traffic().SendEvent(SD_CARD, channel, client, eventId, data.data(), data.size());
}

bool VirtualDevice::SetBusFault(uint8_t channel, bool faulted)
{
    ChannelState *ch = m_device->Channels().Channel(channel);
    if (!ch)
        return false;
    const uint8_t state = faulted ? 1 : 0;
    bool sent = true;
    // SendEvent stands before the && so that a failure on one channel does not keep the event from
    // the rest; the result is true only if all were sent.
    for (ChannelState *c : ch->bus->Channels())
        sent = m_device->Traffic().SendEvent(SD_CARD, c->number, 0, kFaultStateEvent, &state, 1) && sent;
    return sent;
}

uint32_t VirtualDevice::StartInjection(uint8_t channel, const qvDataFrame &frame, const InjectionPlan &plan)
{
    // The body is extracted once, here. The number returned identifies the job for
    // SetInjectionRate, Injected, WaitForInjection and StopInjection.
    return m_device->Injections().Start(channel, BodyOf(frame), plan);
}

bool VirtualDevice::SetInjectionRate(uint32_t job, double perSecond)
{
    return m_device->Injections().SetRate(job, perSecond);
}

uint64_t VirtualDevice::Injected(uint32_t job) const { return m_device->Injections().Sent(job); }
bool VirtualDevice::WaitForInjection(uint32_t job, uint32_t ms) const { return m_device->Injections().Wait(job, ms); }
void VirtualDevice::StopInjection(uint32_t job) { m_device->Injections().Stop(job); }

void VirtualDevice::SetUsdtTimeout(uint32_t ms) { m_device->Usdt().SetTimeout(ms); }

std::vector<uint32_t> VirtualDevice::Schedules() const { return m_device->Schedules().Running(); }
uint64_t VirtualDevice::DroppedFrames(uint8_t client) const { return m_device->Dropped(client); }

std::vector<uint8_t> VirtualDevice::Responders(uint8_t channel) const
{
    return m_device->MessageResponders().Loaded(channel);
}

std::vector<StoredFile> VirtualDevice::StoredFiles() const { return m_device->Programs().Files(); }

std::vector<RunningProgram> VirtualDevice::RunningPrograms() const { return m_device->Programs().Running(); }

std::vector<uint8_t> VirtualDevice::J1939Claimed(uint8_t channel) const { return m_device->J1939().Claimed(channel); }

uint64_t VirtualDevice::Clock() const { return m_device->Clock().Now(); }
void VirtualDevice::SetClock(uint64_t ticks) { m_device->Clock().Set(ticks); }
void VirtualDevice::FreezeClock(bool frozen) { m_device->Clock().Freeze(frozen); }

Device &VirtualDevice::Core() { return *m_device; }

} // namespace devsim
