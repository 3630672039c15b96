#include "devsim/VirtualDevice.h"

#include "Device.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

Bytes LoggedFrame::CommandData() const
{
    if (wire.size() < 12)
        return Bytes();
    size_t body = (size_t(wire[4]) << 8) | wire[5];
    size_t end = 8 + body < wire.size() ? 8 + body : wire.size();
    return end > 12 ? Bytes(wire.begin() + 12, wire.begin() + static_cast<long>(end)) : Bytes();
}

VirtualDevice::VirtualDevice(const DeviceDescription &description) : m_device(new Device(description)) {}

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

bool VirtualDevice::WaitForLog(size_t n, uint32_t ms) const
{
    return m_device->Log().WaitFor([n](const std::vector<LoggedFrame> &f) { return f.size() >= n; }, ms);
}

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
    qvFrame f(frame);
    f.SetDest(SD_CLIENT);
    f.SetDestChannel(client);
    return m_device->SendTo(client, f.Data(), f.Size());
}

bool VirtualDevice::InjectRaw(uint8_t client, const Bytes &bytes)
{
    return m_device->SendTo(client, bytes.data(), bytes.size());
}

uint64_t VirtualDevice::Clock() const { return m_device->Clock().Now(); }
void VirtualDevice::SetClock(uint64_t ticks) { m_device->Clock().Set(ticks); }
void VirtualDevice::FreezeClock(bool frozen) { m_device->Clock().Freeze(frozen); }

Device &VirtualDevice::Core() { return *m_device; }

} // namespace devsim
