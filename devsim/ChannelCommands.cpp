// The commands of the card channels (SD_CARD, channel number) and the
// bus-load monitor (SD_BLM, channel number).
#include "ChannelProfile.h"
#include "Device.h"
#include "FilterEngine.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {

ChannelState &ChannelOf(CommandContext &x) { return *x.device.Channels().Channel(x.command.nodeId); }

const ChannelProfile &ProfileOf(const ChannelState &ch)
{
    return ProfileFor(ch.description.type, ch.description.subtype);
}

// Runs f on the channel under its lock.
template <class F> Answer Locked(CommandContext &x, F f)
{
    ChannelState &ch = ChannelOf(x);
    std::lock_guard<std::mutex> lk(ch.lock);
    return f(ch);
}

// Commands that need at least n data bytes.
bool Short(CommandContext &x, size_t n) { return x.command.data.size() < n; }

// The controller runs at the rate of the speed preset (1-based).
void UsePresetLocked(CommandContext &x, ChannelState &ch, uint8_t preset)
{
    const ChannelProfile &p = ProfileOf(ch);
    ch.speedPreset = preset;
    if (preset >= 1 && preset <= p.rates.size())
        x.device.Channels().SetRateLocked(ch, p.rates[preset - 1]);
}

// A controller that is initialised again drops what the client queued for
// it: frames in its transmit FIFO and messages of its USDT service not yet
// sent. Run without the channel's lock, which the services take after
// their own.
void DropQueued(CommandContext &x)
{
    x.device.Pacing().Drop(x.command.nodeId, x.client.Id());
    x.device.Usdt().Drop(x.command.nodeId, x.client.Id());
}

Answer Init(CommandContext &x)
{
    Answer a = Locked(x, [&](ChannelState &ch) {
        ch.ResetLocked();
        UsePresetLocked(x, ch, ProfileOf(ch).defaultPreset);
        ch.initMode = x.command.data.empty() ? 0 : x.command.data[0];
        return Answer();
    });
    DropQueued(x);
    return a;
}

// The re-initialisation of every channel family's controller.
const uint32_t kIoctlReinit = 0x11100001;

Answer Loopback(CommandContext &x, bool on)
{
    return Locked(x, [&](ChannelState &ch) {
        ch.loopback = on;
        return Answer();
    });
}

Answer Events(CommandContext &x, bool on)
{
    if (Short(x, 1))
        return Code(QV_ERR_INVALID_LENGTH);
    uint8_t id = x.command.data[0];
    return Locked(x, [&](ChannelState &ch) {
        if (id == 0) {
            if (on)
                ch.events.set();
            else
                ch.events.reset();
        } else {
            ch.events.set(id, on);
        }
        return Answer();
    });
}

Answer IOCtl(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (Short(x, 4))
        return Code(QV_ERR_INVALID_LENGTH);
    IOCtlCall call;
    call.client = x.client.Id();
    call.code = plat::GetBE32(&d[0]);
    call.payload.assign(d.begin() + 4, d.end());
    ChannelState &ch = ChannelOf(x);
    std::optional<IOCtlAnswer> script = x.device.IOCtlScripts().Take(ch.number, call.code);
    const IOCtlHandler *handler = x.device.Channels().FindIOCtl(call.code, ch.description.type);
    // A code no part of the device acts on is refused, as the hardware
    // refuses it: an answer of 0 would tell the client it took effect.
    Answer a = Code(QV_ERR_UNSUPPORTED);
    bool reinitialised = false;
    {
        std::lock_guard<std::mutex> lk(ch.lock);
        ch.ioctls.push_back(call);
        if (handler)
            a = (*handler)(x.device, ch, call.payload);
        if (script) {
            a.code = script->returnCode;
            a.data = script->data;
        }
        reinitialised = call.code == kIoctlReinit && a.code == QV_OK;
    }
    if (reinitialised)
        DropQueued(x);
    return a;
}

Answer SetSpeed(CommandContext &x)
{
    if (Short(x, 1))
        return Code(QV_ERR_INVALID_LENGTH);
    uint8_t preset = x.command.data[0];
    return Locked(x, [&](ChannelState &ch) {
        if (preset == 0 || preset > ProfileOf(ch).presets.size())
            return Code(QV_ERR_INVALID_PARAMETER);
        UsePresetLocked(x, ch, preset);
        return Answer();
    });
}

Answer GetSpeed(CommandContext &x)
{
    return Locked(x, [&](ChannelState &ch) {
        Answer a;
        a.data.push_back(ch.speedPreset);
        return a;
    });
}

Answer GetSpeeds(CommandContext &x)
{
    Answer a;
    a.data = ProfileOf(ChannelOf(x)).SpeedsAnswer();
    return a;
}

Answer GetEventNames(CommandContext &x)
{
    Answer a;
    a.data = ProfileOf(ChannelOf(x)).EventsAnswer();
    return a;
}

Answer AddFilter(CommandContext &x)
{
    DeviceFilter f;
    const std::vector<uint8_t> &d = x.command.data;
    if (uint32_t code = ParseFilter(d.data(), d.size(), &f))
        return Code(code);
    return Locked(x, [&](ChannelState &ch) {
        uint8_t handle = 0;
        Answer a;
        a.code = ch.filters.Add(f, &handle);
        if (a.code == 0)
            a.data.push_back(handle);
        return a;
    });
}

Answer ModifyFilter(CommandContext &x)
{
    if (Short(x, 2))
        return Code(QV_ERR_INVALID_LENGTH);
    uint8_t handle = x.command.data[0], action = x.command.data[1];
    return Locked(x, [&](ChannelState &ch) { return Code(ch.filters.Modify(handle, action)); });
}

Answer SetDefaultFilter(CommandContext &x)
{
    if (Short(x, 1))
        return Code(QV_ERR_INVALID_LENGTH);
    return Locked(x, [&](ChannelState &ch) {
        ch.filters.SetDefaultAction(x.command.data[0]);
        return Answer();
    });
}

Answer SetFilterMode(CommandContext &x)
{
    if (Short(x, 1))
        return Code(QV_ERR_INVALID_LENGTH);
    return Locked(x, [&](ChannelState &ch) { return Code(ch.filters.SetMode(x.command.data[0])); });
}

Answer BlmSetMode(CommandContext &x)
{
    if (Short(x, 8))
        return Code(QV_ERR_INVALID_LENGTH);
    const std::vector<uint8_t> &d = x.command.data;
    uint64_t now = x.device.Clock().Now();
    return Locked(x, [&](ChannelState &ch) {
        ch.blm = BusLoadMonitor();
        ch.blm.first = plat::GetBE32(&d[0]);
        ch.blm.second = plat::GetBE32(&d[4]);
        ch.blm.since = now;
        return Answer();
    });
}

// Statistics of the monitor: frames on the bus, four load figures in tenths
// of a percent (current, average, peak, lowest; the virtual bus has no
// load, so 0), frames sent and received, error frames, data bytes sent and
// received, and the ticks since the monitor was set.
Answer BlmGetStats(CommandContext &x)
{
    uint64_t now = x.device.Clock().Now();
    return Locked(x, [&](ChannelState &ch) {
        const BusLoadMonitor &m = ch.blm;
        Answer a;
        a.data.assign(36, 0);
        uint8_t *p = a.data.data();
        plat::PutBE32(p, m.txFrames + m.rxFrames);
        plat::PutBE32(p + 12, m.txFrames);
        plat::PutBE32(p + 16, m.rxFrames);
        plat::PutBE32(p + 20, 0);
        plat::PutBE32(p + 24, m.txBytes);
        plat::PutBE32(p + 28, m.rxBytes);
        plat::PutBE32(p + 32, static_cast<uint32_t>(now - m.since));
        return a;
    });
}

uint32_t ChannelNode(Device &dev, uint8_t id)
{
    return dev.Channels().Channel(id) ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_CHANNEL);
}

} // namespace

void RegisterChannelCommands(CommandTable &t)
{
    t.RegisterNode(SD_CARD, ChannelNode);
    t.Register(SD_CARD, CMD_INIT, Init);
    t.Register(SD_CARD, CMD_CARD_TX_LOOP_ON, [](CommandContext &x) { return Loopback(x, true); });
    t.Register(SD_CARD, CMD_CARD_TX_LOOP_OFF, [](CommandContext &x) { return Loopback(x, false); });
    t.Register(SD_CARD, CMD_EVENT_ENABLE, [](CommandContext &x) { return Events(x, true); });
    t.Register(SD_CARD, CMD_EVENT_DISABLE, [](CommandContext &x) { return Events(x, false); });
    t.Register(SD_CARD, CMD_CARD_IOCTL, IOCtl);
    t.Register(SD_CARD, CMD_CARD_SET_SPEED, SetSpeed);
    t.Register(SD_CARD, CMD_CARD_GET_SPEED, GetSpeed);
    t.Register(SD_CARD, CMD_CARD_GET_SPEEDS, GetSpeeds);
    t.Register(SD_CARD, CMD_CARD_GET_EVNAMES, GetEventNames);
    t.Register(SD_CARD, CMD_CARD_ADD_FILTER, AddFilter);
    t.Register(SD_CARD, CMD_CARD_MODIFY_FILTER, ModifyFilter);
    t.Register(SD_CARD, CMD_CARD_SET_DEFAULT_FILTER, SetDefaultFilter);
    t.Register(SD_CARD, CMD_CARD_SET_FILTER_MODE, SetFilterMode);

    t.RegisterNode(SD_BLM, ChannelNode);
    t.Register(SD_BLM, CMD_BLM_SET_MODE, BlmSetMode);
    t.Register(SD_BLM, CMD_BLM_GET_STATS, BlmGetStats);
}

} // namespace devsim
