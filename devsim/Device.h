// The virtual device's server: listener, client connections, command
// dispatch and the parts that answer commands.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BusTraffic.h"
#include "ChannelModel.h"
#include "ClientConnection.h"
#include "CommandTable.h"
#include "DelayedSender.h"
#include "DeviceClock.h"
#include "FrameLog.h"
#include "Injector.h"
#include "J1939Service.h"
#include "Outbox.h"
#include "Pacer.h"
#include "ProgramLoader.h"
#include "Responders.h"
#include "Scheduler.h"
#include "Scripts.h"
#include "UsdtService.h"
#include "devsim/DeviceDescription.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace devsim {

// Builders of the answers on the server node and on the channels' nodes;
// each registers its nodes and commands.
void RegisterServerCommands(CommandTable &table);
void RegisterChannelCommands(CommandTable &table);

class Device {
public:
    explicit Device(const DeviceDescription &d);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    bool Start(const std::string &address, uint16_t port, std::string *error);
    void Stop();
    uint16_t Port() const { return m_port; }

    const DeviceDescription &Description() const { return m_description; }
    const std::vector<uint8_t> &ConfigBlock() const { return m_configBlock; }
    DeviceClock &Clock() { return m_clock; }
    FrameLog &Log() { return m_log; }
    ScriptBook &Scripts() { return m_scripts; }
    IOCtlScriptBook &IOCtlScripts() { return m_ioctlScripts; }
    CommandTable &Commands() { return m_commands; }
    ChannelModel &Channels() { return m_channels; }
    BusTraffic &Traffic() { return m_traffic; }
    Pacer &Pacing() { return m_pacer; }
    Scheduler &Schedules() { return m_scheduler; }
    Injector &Injections() { return m_injector; }
    UsdtService &Usdt() { return m_usdt; }
    Responders &MessageResponders() { return m_responders; }
    ProgramLoader &Programs() { return m_programs; }
    J1939Service &J1939() { return m_j1939; }

    // Frames of a type other than commands (bus traffic and the like) go to
    // the handler registered for their type; register before Start.
    typedef std::function<void(Device &, ClientConnection &, const uint8_t *frame, unsigned int len)> FrameHandler;
    void SetFrameHandler(uint8_t frameType, FrameHandler h);

    // ---- clients
    std::shared_ptr<ClientConnection> Client(uint8_t id) const;
    std::vector<uint8_t> ClientIds() const;
    bool WaitForClients(size_t n, uint32_t ms) const;
    bool WaitForDisconnect(uint8_t id, uint32_t ms) const;
    bool SendTo(uint8_t client, const uint8_t *frame, size_t len);
    void SendLater(uint8_t client, std::vector<uint8_t> frame, uint32_t delayMs);
    // Frames the device sends on its own (bus traffic, events), in order per
    // client, through the delivery thread; false when dropped.
    bool Deliver(uint8_t client, const uint8_t *frame, size_t len) { return m_outbox.Post(client, frame, len); }
    uint64_t Dropped(uint8_t client) const { return m_outbox.Dropped(client); }

    // ---- called by the connections' readers
    void OnFrame(ClientConnection &c, const uint8_t *frame, unsigned int len);
    // The connection is closing: what the device keeps for the client ends.
    void OnClientClosing(ClientConnection &c);
    void OnDisconnect(ClientConnection &c);

private:
    void AcceptLoop(const std::atomic<bool> &stop);
    void HandleCommand(ClientConnection &c, const uint8_t *frame, unsigned int len);
    uint32_t RandomBelow(uint32_t n);

    DeviceDescription m_description;
    std::vector<uint8_t> m_configBlock;
    DeviceClock m_clock;
    FrameLog m_log;
    ScriptBook m_scripts;
    IOCtlScriptBook m_ioctlScripts;
    CommandTable m_commands;
    ChannelModel m_channels;
    std::map<uint8_t, FrameHandler> m_frameHandlers;
    DelayedSender m_delayed;
    Outbox m_outbox;
    BusTraffic m_traffic;
    Pacer m_pacer;
    Scheduler m_scheduler;
    Injector m_injector;
    UsdtService m_usdt;
    Responders m_responders;
    ProgramLoader m_programs;
    J1939Service m_j1939;

    plat::SocketHandle m_listener;
    bool m_socketsStarted;
    uint16_t m_port;
    plat::Thread m_acceptor;

    mutable std::mutex m_clientsLock;
    mutable std::condition_variable m_clientsCond;
    std::map<uint8_t, std::shared_ptr<ClientConnection>> m_clients;
    uint8_t m_lastId;

    std::mutex m_randomLock;
    std::minstd_rand m_random;
};

} // namespace devsim
