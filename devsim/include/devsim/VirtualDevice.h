// The virtual device: a device server on a TCP port, for tests (in-process,
// on an ephemeral loopback port) and for halcyra-sim.
//
// Besides serving clients like the real device, it offers the controls that
// tests need to reach every path of a client: the log of every frame
// received, scripted answers, injected frames, dropped, reset and stalled
// connections, and a clock that can be set or frozen.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devsim/DeviceDescription.h"

class qvFrame;

namespace devsim {

typedef std::vector<uint8_t> Bytes;

// One frame the device received, as it arrived.
struct LoggedFrame {
    uint8_t client = 0;  // id of the connection it came on
    uint64_t tick = 0;   // device clock at arrival
    Bytes wire;          // header, body and padding

    uint8_t Type() const { return wire.size() > 6 ? wire[6] : 0; }
    uint8_t SourceType() const { return wire.size() > 0 ? wire[0] : 0; }
    uint8_t SourceId() const { return wire.size() > 1 ? wire[1] : 0; }
    uint8_t DestType() const { return wire.size() > 2 ? wire[2] : 0; }
    uint8_t DestId() const { return wire.size() > 3 ? wire[3] : 0; }
    // Command frames: command id, context and the data after the command header.
    uint8_t Command() const { return wire.size() > 8 ? wire[8] : 0; }
    uint8_t Context() const { return wire.size() > 9 ? wire[9] : 0; }
    Bytes CommandData() const;
};

// How to answer the next command(s) that match: anything not set comes
// from the device's own handling of the command.
struct ScriptedAnswer {
    uint8_t nodeType = 2;      // destination node type of the command (SD_SERVER)
    int nodeId = -1;           // destination node id; -1: any
    uint8_t command = 0;       // command id
    int client = -1;           // client id; -1: any
    unsigned times = 1;        // commands it answers; 0: every one until cleared
    bool silent = false;       // no answer at all
    std::optional<uint32_t> code;
    std::optional<Bytes> data;
    std::optional<size_t> dataLimit;  // cut the answer's data to this many bytes
    uint32_t delayMs = 0;      // answer this late ...
    uint32_t jitterMs = 0;     // ... plus a random 0..jitter ms
    unsigned copies = 1;       // 2 or more: the same answer again
};

class Device;

class VirtualDevice {
public:
    explicit VirtualDevice(const DeviceDescription &description = DefaultDevice());
    ~VirtualDevice();
    VirtualDevice(const VirtualDevice &) = delete;
    VirtualDevice &operator=(const VirtualDevice &) = delete;

    // Listens on address:port (port 0: a free one, see Port()).
    bool Start(uint16_t port = 0, const std::string &address = "127.0.0.1", std::string *error = nullptr);
    void Stop();
    uint16_t Port() const;
    const DeviceDescription &Description() const;

    // ---- clients (ids in connection order, from 1)
    std::vector<uint8_t> Clients() const;
    bool WaitForClients(size_t n, uint32_t ms) const;
    // Waits until the client's connection is gone (closed by either side).
    bool WaitForDisconnect(uint8_t client, uint32_t ms) const;
    void DropClient(uint8_t client);   // orderly close
    void ResetClient(uint8_t client);  // close with a reset
    // A stalled client is not read from: its sends fill the buffers.
    void StallClient(uint8_t client, bool stalled);

    // ---- frames received
    std::vector<LoggedFrame> Log() const;
    void ClearLog();
    bool WaitForLog(size_t n, uint32_t ms) const;
    // Waits for a command to (nodeType, any id) with this command id.
    bool WaitForCommand(uint8_t nodeType, uint8_t command, uint32_t ms, LoggedFrame *out = nullptr) const;

    // ---- scripted answers, applied in the order given
    void Script(const ScriptedAnswer &answer);
    void ClearScripts();

    // ---- frames to a client: Inject addresses the frame to the client
    // (destination SD_CLIENT, its id) and sends its bytes; InjectRaw sends
    // any bytes at all.
    bool Inject(uint8_t client, const qvFrame &frame);
    bool InjectRaw(uint8_t client, const Bytes &bytes);

    // ---- clock, in ticks of 10 microseconds
    uint64_t Clock() const;
    void SetClock(uint64_t ticks);
    void FreezeClock(bool frozen);

    // The device itself, for code of devsim that extends it.
    Device &Core();

private:
    std::unique_ptr<Device> m_device;
};

} // namespace devsim
