/*
 * Runs the network side of the device: it accepts clients, gives each an id and answers their
 * commands. AcceptLoop creates the connections; their reader threads call OnFrame, which sends
 * commands through the command table and other frames to the handler set for their type. Answers
 * go out directly, or through the delayed sender when a script asks for a delay. m_clientsLock
 * guards the client map and must not be held while waiting for a reader to end, since the reader
 * takes it on its way out.
 */
#include "Device.h"

#include <chrono>

#include "CanController.h"
#include "J1850Bus.h"
#include "KLineController.h"
#include "J1708Controller.h"
#include "LinController.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {
// The longest AcceptLoop waits before it looks at its stop flag again.
const int kAcceptSliceMs = 50;
const uint32_t kJoinMs = 5000;
} // namespace

Device::Device(const DeviceDescription &d)
    : m_description(d), m_configBlock(BuildConfigBlock(d)), m_channels(d),
      m_delayed([this](uint8_t client, const std::vector<uint8_t> &frame) {
          SendTo(client, frame.data(), frame.size());
      }),
      m_outbox([this](uint8_t client, const uint8_t *bytes, size_t len) { return SendTo(client, bytes, len); }),
      m_traffic(*this), m_pacer(*this), m_scheduler(*this), m_injector(*this), m_usdt(*this), m_responders(*this),
      m_programs(*this), m_j1939(*this),
      m_listener(plat::kInvalidSocket), m_socketsStarted(false), m_port(0), m_lastId(0), m_random(20270203u)
{
    // The server node of a channel (id = channel number) serves the
    // channel's services.
    m_commands.RegisterNode(SD_SERVER, [](Device &d, uint8_t id) -> uint32_t {
        // Id 0 is accepted without a channel behind it; other ids must name an existing channel.
        return id == 0 || d.Channels().Channel(id) ? 0u : static_cast<uint32_t>(QV_ERR_INVALID_DESTINATION);
    });
    RegisterServerCommands(m_commands);
    RegisterChannelCommands(m_commands);
    RegisterCanController(m_channels);
    RegisterJ1850(m_channels);
    RegisterKLineController(m_channels);
    RegisterJ1708Controller(m_channels);
    RegisterLinController(m_channels);
    m_scheduler.Register(m_commands);
    m_usdt.Register(m_commands);
    m_responders.Register(m_commands);
    m_programs.Register(m_commands);
    m_j1939.Register(m_commands);
    // Data frames split on the destination node type in byte 2: those for SD_USDT go to that
    // service, the rest to the channel traffic.
    SetFrameHandler(QV_FRAME_DATA, [](Device &d, ClientConnection &c, const uint8_t *frame, unsigned int len) {
        if (frame[2] == SD_USDT)
            d.Usdt().OnMessage(c, frame, len);
        else
            d.Traffic().OnDataFrame(c, frame, len);
    });
}

Device::~Device() { Stop(); }

// Reader threads look handlers up without a lock, so they have to be set before Start.
void Device::SetFrameHandler(uint8_t frameType, FrameHandler h) { m_frameHandlers[frameType] = std::move(h); }

bool Device::Start(const std::string &address, uint16_t port, std::string *error)
{
    // Start can fail halfway, so Stop undoes whatever steps were already done.
    auto fail = [&](const std::string &what) {
        if (error)
            *error = what;
        Stop();
        return false;
    };
    if (m_listener != plat::kInvalidSocket)
        return fail("already started");
    if (!plat::SocketStartup())
        return fail("socket services unavailable");
    // Noted at once, so that a failure further down still pairs the startup with a cleanup in
    // Stop.
    m_socketsStarted = true;
    uint32_t a = 0;
    if (!plat::ParseIPv4(address.c_str(), &a))
        return fail("not an IPv4 address: " + address);
    int err = 0;
    m_listener = plat::ListenTcp(a, port, 16, &err);
    if (m_listener == plat::kInvalidSocket)
        return fail("cannot listen on " + address + ":" + std::to_string(port) + " (error " +
                    std::to_string(err) + ")");
    // A connection can vanish between the wait and the accept; a blocking listener would then hold
    // up AcceptLoop and its stop.
    plat::SetNonBlocking(m_listener, true, &err);
    // Read back from the socket, because with port 0 the system picks the port.
    m_port = plat::LocalPort(m_listener);
    if (!m_delayed.Start() || !m_outbox.Start() || !m_pacer.Start() || !m_scheduler.Start() || !m_usdt.Start() ||
        !m_acceptor.Start([this](const std::atomic<bool> &stop) { AcceptLoop(stop); }))
        return fail("cannot start threads");
    return true;
}

void Device::Stop()
{
    m_acceptor.RequestStop();
    // The acceptor ends before the listener closes, as its loop still uses that socket, and before
    // the clients are collected, so that none is added afterwards.
    m_acceptor.Join(kJoinMs);
    if (m_listener != plat::kInvalidSocket) {
        plat::CloseSocket(m_listener);
        m_listener = plat::kInvalidSocket;
    }
    m_injector.StopAll();
    m_usdt.Stop();
    m_scheduler.Stop();
    m_pacer.Stop();
    m_outbox.Stop();
    m_delayed.Stop();
    std::map<uint8_t, std::shared_ptr<ClientConnection>> clients;
    {
        std::lock_guard<std::mutex> lk(m_clientsLock);
        // Swapped out so that the connections are stopped without the lock: each Stop waits for a
        // reader, which needs the lock in OnDisconnect.
        clients.swap(m_clients);
    }
    for (auto &c : clients)
        c.second->Stop();
    clients.clear();
    if (m_socketsStarted) {
        plat::SocketCleanup();
        m_socketsStarted = false;
    }
}

void Device::AcceptLoop(const std::atomic<bool> &stop)
{
    while (!stop) {
        int err = 0;
        if (plat::WaitReadable(m_listener, kAcceptSliceMs, &err) != plat::kWaitReady)
            continue;
        plat::SocketHandle s = plat::Accept(m_listener, &err);
        if (s == plat::kInvalidSocket)
            continue;
        std::shared_ptr<ClientConnection> old;
        std::shared_ptr<ClientConnection> conn;
        {
            std::lock_guard<std::mutex> lk(m_clientsLock);
            // Next free id from 1 to 255; a disconnected client gives its up.
            uint8_t id = 0;
            // Ids go round rather than restarting at the lowest free one, so a freed id rests as
            // long as possible: after 7 comes 8, and after 255 comes 1 (255 % 255 + 1).
            for (int i = 0; i < 255 && !id; ++i) {
                uint8_t candidate = static_cast<uint8_t>(m_lastId % 255 + 1);
                m_lastId = candidate;
                auto it = m_clients.find(candidate);
                if (it == m_clients.end() || !it->second->Connected())
                    id = candidate;
            }
            if (id) {
                auto it = m_clients.find(id);
                if (it != m_clients.end())
                    old = it->second;
                conn = std::make_shared<ClientConnection>(*this, s, id);
                m_clients[id] = conn;
            }
        }
        // Outside the lock: the old reader may have marked itself disconnected but still be about
        // to take the lock in OnDisconnect.
        if (old)
            old->Stop();
        if (!conn) {
            plat::CloseSocket(s);  // 255 clients at once: no id left
            continue;
        }
        // The connection is in the map before its reader starts, so answers sent by id to its
        // first frames find it.
        conn->Start();
        std::lock_guard<std::mutex> lk(m_clientsLock);
        m_clientsCond.notify_all();
    }
}

// The shared pointer keeps the connection alive for the caller even if the map entry is replaced
// meanwhile.
std::shared_ptr<ClientConnection> Device::Client(uint8_t id) const
{
    std::lock_guard<std::mutex> lk(m_clientsLock);
    auto it = m_clients.find(id);
    return it == m_clients.end() ? nullptr : it->second;
}

std::vector<uint8_t> Device::ClientIds() const
{
    std::lock_guard<std::mutex> lk(m_clientsLock);
    std::vector<uint8_t> ids;
    for (auto &c : m_clients)
        if (c.second->Connected())
            ids.push_back(c.first);
    return ids;
}

bool Device::WaitForClients(size_t n, uint32_t ms) const
{
    std::unique_lock<std::mutex> lk(m_clientsLock);
    return m_clientsCond.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        size_t connected = 0;
        for (auto &c : m_clients)
            connected += c.second->Connected() ? 1 : 0;
        return connected >= n;
    });
}

bool Device::WaitForDisconnect(uint8_t id, uint32_t ms) const
{
    std::unique_lock<std::mutex> lk(m_clientsLock);
    return m_clientsCond.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        auto it = m_clients.find(id);
        return it == m_clients.end() || !it->second->Connected();
    });
}

// Runs on the client's reader thread while Connected() is still true. AcceptLoop therefore cannot
// hand out the id until the services have dropped what they hold for it, and a new client does not
// inherit it.
void Device::OnClientClosing(ClientConnection &c)
{
    m_scheduler.Forget(c.Id());
    // What it queued for the buses goes; the frames on the wire finish.
    m_pacer.Drop(0, c.Id());
    m_traffic.Forget(c.Id());
    m_usdt.Forget(c.Id());
    m_outbox.Forget(c.Id());
    m_programs.Forget(c.Id());
    m_j1939.Forget(c.Id());
}

void Device::OnDisconnect(ClientConnection &)
{
    // The connected flag changes without this lock. Taking it here means a waiter has either seen
    // the change or is already waiting, so the wake-up is not lost.
    std::lock_guard<std::mutex> lk(m_clientsLock);
    m_clientsCond.notify_all();
}

bool Device::SendTo(uint8_t client, const uint8_t *frame, size_t len)
{
    std::shared_ptr<ClientConnection> c = Client(client);
    // False covers both an unknown id and a failed send.
    return c && c->Send(frame, len);
}

void Device::SendLater(uint8_t client, std::vector<uint8_t> frame, uint32_t delayMs)
{
    m_delayed.Post(client, std::move(frame), delayMs);
}

// Draws from 0 to n - 1. The generator starts from a fixed seed, so the same order of calls gives
// the same numbers in each run.
uint32_t Device::RandomBelow(uint32_t n)
{
    if (n == 0)
        return 0;
    std::lock_guard<std::mutex> lk(m_randomLock);
    return static_cast<uint32_t>(m_random() % n);
}

void Device::OnFrame(ClientConnection &c, const uint8_t *frame, unsigned int len)
{
    m_log.Add(c.Id(), m_clock.Now(), frame, len);
    // A client that addresses a channel gets the channel's traffic.
    if (frame[2] == SD_CARD)
        m_traffic.Attach(c.Id(), frame[3]);
    unsigned char type = frame[6];
    if (type == QV_FRAME_CMD) {
        HandleCommand(c, frame, len);
        return;
    }
    // A frame type without a handler is dropped without an answer.
    auto h = m_frameHandlers.find(type);
    if (h != m_frameHandlers.end())
        h->second(*this, c, frame, len);
}

void Device::HandleCommand(ClientConnection &c, const uint8_t *frame, unsigned int len)
{
    Command cmd;
    cmd.client = c.Id();
    cmd.nodeType = frame[2];
    cmd.nodeId = frame[3];
    unsigned int body = plat::GetBE16(frame + 4);
    // The stated length is cut to the bytes received, so the reads below stay inside the frame.
    if (body > len - QV_FRAME_HEADER_SIZE)
        body = len - QV_FRAME_HEADER_SIZE;
    const uint8_t *b = frame + QV_FRAME_HEADER_SIZE;
    cmd.id = body > 0 ? b[0] : 0;
    cmd.context = body > 1 ? b[1] : 0;
    if (body > 4)
        cmd.data.assign(b + 4, b + body);

    std::optional<ScriptedAnswer> script = m_scripts.Take(cmd.client, cmd.nodeType, cmd.nodeId, cmd.id);
    Answer a;
    if (body < 4) {
        a.code = QV_ERR_INVALID_LENGTH;
    } else {
        CommandContext ctx{*this, c, cmd};
        a = m_commands.Dispatch(ctx);
    }
    unsigned copies = 1;
    uint32_t delay = 0;
    if (script) {
        // The command has already run by now; a silent script withholds just the answer.
        if (script->silent)
            return;
        // Tests whether a code is scripted, not its value, so a scripted 0 still replaces an
        // error.
        if (script->code)
            a.code = *script->code;
        if (script->data)
            a.data = *script->data;
        // Applied after the replacement, so the limit cuts scripted data as well as the handler's
        // own.
        if (script->dataLimit && a.data.size() > *script->dataLimit)
            a.data.resize(*script->dataLimit);
        copies = script->copies ? script->copies : 1;
        // Drawn once for all copies. A delay of 100 with a jitter of 20 gives 100 to 120 ms, both
        // ends included.
        delay = script->delayMs + RandomBelow(script->jitterMs + 1);
    }

    qvRespFrame r;
    r.SetSrc(a.sourceType ? a.sourceType : cmd.nodeType);
    r.SetSrcChannel(cmd.nodeId);
    r.SetDest(SD_CLIENT);
    r.SetDestChannel(c.Id());
    r.SetCmd(cmd.id);
    r.SetContext(cmd.context);
    r.SetReturnCode(a.code);
    // Eight bytes of the body limit are kept back for what is not response data; longer data is
    // cut, not refused.
    if (a.data.size() > QV_FRAME_MAX_BODY - 8)
        a.data.resize(QV_FRAME_MAX_BODY - 8);
    r.SetRespData(a.data.data(), static_cast<unsigned int>(a.data.size()));
    std::vector<uint8_t> wire(r.Data(), r.Data() + r.Size());
    for (unsigned i = 0; i < copies; ++i) {
        // An undelayed answer is sent on the client's own reader thread, so a client slow to take
        // it also holds up the reading of its next commands.
        if (delay == 0)
            c.Send(wire.data(), wire.size());
        else
            SendLater(c.Id(), wire, delay);
    }
}

} // namespace devsim
