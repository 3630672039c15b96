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
class qvDataFrame;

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

// One frame a channel sent on its bus, from a client's data frame or from a
// schedule, as the client or schedule gave it (device timestamp filled in);
// what the bus carries may have more (the K-line and J1708 checksums).
struct TransmittedFrame {
    uint8_t client = 0;     // the client whose frame or schedule it was
    uint32_t schedule = 0;  // the schedule's id; 0 for a client's own frame
    uint64_t tick = 0;      // device clock at transmission
    Bytes body;             // data header (16 bytes), header, data and extra bytes, as the client gave them
    Bytes onBus;            // the same as the channel's transmitter put it on the bus (a J1850 CRC added, say)

    uint8_t Mode() const { return body.size() > 5 ? body[5] : 0; }
    // The bus header, data and extra bytes.
    Bytes Payload() const { return body.size() > 16 ? Bytes(body.begin() + 16, body.end()) : Bytes(); }
    Bytes BusPayload() const { return onBus.size() > 16 ? Bytes(onBus.begin() + 16, onBus.end()) : Bytes(); }
    Bytes Data() const;  // the data bytes alone
};

// One CMD_CARD_IOCTL a channel took.
struct IOCtlCall {
    uint8_t client = 0;
    uint32_t code = 0;
    Bytes payload;
};

// What the I/O controls have made of a CAN channel's controller. Channels
// of type 2 keep it; rate-programmed subtypes take the rate records,
// register-programmed ones the bit-timing bytes, and each keeps whatever it
// is sent.
struct CanControllerState {
    uint32_t bitRate = 500000;          // rate record (0x11100020), bit/s
    uint32_t samplePoint = 800;         // ... tenths of a percent
    uint32_t dataPhaseRate = 0;         // data-phase rate record (0x11100025)
    uint32_t dataPhaseSamplePoint = 0;
    Bytes bitTiming;                    // last bit-timing bytes (0x11200002): BTR0 BTR1, or 8 for CAN FD
    uint8_t jumpWidthByte = 0;          // 0x11100024
    uint8_t setupByte = 0;              // 0x11100017
    uint8_t option02 = 0;               // 0x11250002
    uint8_t option06 = 0;               // 0x11250006
    uint8_t option11 = 0;               // 0x11250011
    uint8_t fdByte = 0;                 // 0x11100029
    uint8_t fdMode = 0;                 // 0x11200006 sets it, 0x11200005 reads it
    uint8_t singleWireMode = 0;         // 0x11220002
    uint32_t reinits = 0;               // re-initialisations (0x11100001)
    // The bit rates the controller runs at, from the last rate records or
    // bit-timing registers (decoded): a channel hears only the frames sent
    // at its rate, and CAN FD frames with a bit-rate switch only at its
    // data-phase rate too.
    uint32_t busRate = 500000;
    uint32_t busDataRate = 0;
};

// What the I/O controls have made of a J1850 channel (type 3).
struct J1850State {
    uint8_t speed = 0;           // PWM 0x11300002: 2 or 3; VPW 0x11400002: 0 (1x) or 1 (4x)
    uint8_t nodeAddress = 0xF1;  // PWM 0x11300004; 0x11300003 reads it
    Bytes functional;            // PWM functional addresses (0x11300005), in the order added
    uint32_t reinits = 0;        // 0x11100001
};

// What the I/O controls have made of a K-line channel (type 4). The
// blocks and the request are kept as sent.
struct KLineControllerState {
    uint8_t protocol = 0;      // 0x11700112: 1 ISO 14230, 2 ISO 9141
    uint8_t bitTime = 0;       // 0x11700102: microseconds per bit (low byte)
    uint8_t initMode = 0;      // 0x11700106
    uint8_t initType = 0;      // 0x11700108: 0 fast, 2 five-baud
    uint8_t source = 0xF1;     // 0x11700104: tester address
    uint8_t target = 0x33;     // 0x1170010A: ECU address
    Bytes request;             // 0x1170010E: the fast initialisation's request
    Bytes pBlock;              // 0x11700011
    Bytes wBlock;              // 0x11700010
    uint32_t reinits = 0;      // 0x11100001
    uint32_t inits = 0;        // initialisations started (0x11700008)
};

// How a K-line channel ends the initialisations it is asked to run. By
// default it reports event 'A' (fast) or 'B' (five-baud) with the data
// [type, ECU address, key byte 1, key byte 2, 0, 0, 0, 0], then for a fast
// initialisation the ECU's response with its checksum, then the response's
// length and the status 0.
struct KLineInitScript {
    bool silent = false;          // no event: the initialisation never ends
    std::optional<Bytes> data;    // this event data in place of the device's own
};

// How the channels answer an I/O control code (by default: return code 0,
// no data).
struct IOCtlAnswer {
    uint32_t code = 0;      // the I/O control code
    int channel = -1;       // channel number; -1: any
    unsigned times = 0;     // calls it answers; 0: every one until cleared
    uint32_t returnCode = 0;
    Bytes data;
};

// Frames injected on a bus at a steady rate, as another node would send them.
struct InjectionPlan {
    uint64_t count = 0;        // frames in all
    double perSecond = 0;      // rate; 0: as fast as they can go
    int sequenceAt = -1;       // data byte offset of a BE32 running number (0, 1, ...); -1: none
};

// A file stored by the program loader.
struct StoredFile {
    std::string name;
    std::string description;
    uint8_t fileType = 21;  // 21 executable, 22 not
    uint8_t option1 = 0;    // value of option 1 (11 or 12), 0 when not sent
    Bytes data;
};

// A program started by a client (recorded: nothing runs).
struct RunningProgram {
    uint8_t id = 0;      // its client id
    uint8_t client = 0;  // the client that started it
    std::string name;
    std::string args;
};

class Device;
struct ChannelState;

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

    // ---- channels and buses. A client's traffic on a channel: the frames it
    // sent there, in order (also those of its schedules).
    std::vector<TransmittedFrame> Transmitted(uint8_t channel) const;
    size_t TransmittedCount(uint8_t channel) const;
    // Frames of the clients waiting in the channel's transmit FIFO (the one
    // on the wire included).
    unsigned InTransmitFifo(uint8_t channel) const;
    bool WaitForTransmitted(uint8_t channel, size_t n, uint32_t ms) const;
    void ClearTransmitted(uint8_t channel);
    // The I/O controls a channel took, in order, and how they are answered.
    std::vector<IOCtlCall> IOCtlLog(uint8_t channel) const;
    void ScriptIOCtl(const IOCtlAnswer &answer);
    void ClearIOCtlScripts();
    // The CAN controller of a channel of type 2 (empty for other channels).
    CanControllerState CanController(uint8_t channel) const;
    // What a J1850 channel keeps (defaults for other channels).
    J1850State J1850(uint8_t channel) const;
    // The K-line controller of a channel of type 4, and how it ends its
    // initialisations from now on.
    KLineControllerState KLineController(uint8_t channel) const;
    void ScriptKLineInit(uint8_t channel, const KLineInitScript &script);

    // Waits until the channel's bus has no frame on its way: on a paced bus
    // a frame arrives only when its time on the bus is over.
    bool WaitForQuietBus(uint8_t channel, uint32_t ms) const;
    // A frame sent by a node outside the device on the bus of the channel:
    // every channel of that bus receives it (mode 0x40). False when there is
    // no such channel or the frame is not a whole data frame.
    bool InjectBusFrame(uint8_t channel, const qvDataFrame &frame);
    // An event from the channel: to the client, or with client 0 to every
    // client that uses the channel and has the event reported.
    bool InjectEvent(uint8_t channel, uint8_t eventId, const Bytes &data, uint8_t client = 0);
    // A fault on (or off) the fault-tolerant bus of the channel: every
    // channel of the bus reports it with event 'T' and the data byte 1 (0).
    bool SetBusFault(uint8_t channel, bool faulted);
    // Starts injecting the frame on the channel's bus by the plan; returns
    // the job's id (0: refused). The rate can change while it runs.
    uint32_t StartInjection(uint8_t channel, const qvDataFrame &frame, const InjectionPlan &plan);
    bool SetInjectionRate(uint32_t job, double perSecond);
    uint64_t Injected(uint32_t job) const;
    // Waits until the job has injected all its frames.
    bool WaitForInjection(uint32_t job, uint32_t ms) const;
    void StopInjection(uint32_t job);

    // How long the USDT service waits for a receiver's flow control and for
    // the next consecutive frame of a message coming in (1000 ms).
    void SetUsdtTimeout(uint32_t ms);

    // Ids of the schedules running, in start order.
    std::vector<uint32_t> Schedules() const;
    // Frames for the client that the device dropped because the client did
    // not take them fast enough.
    uint64_t DroppedFrames(uint8_t client) const;

    // ---- services: handles of the message responders loaded on a channel
    // (0: on every channel); the program loader's files and programs.
    std::vector<uint8_t> Responders(uint8_t channel = 0) const;
    std::vector<StoredFile> StoredFiles() const;
    std::vector<RunningProgram> RunningPrograms() const;
    // Addresses the channel's J1939 service has claimed.
    std::vector<uint8_t> J1939Claimed(uint8_t channel) const;

    // ---- clock, in ticks of 10 microseconds
    uint64_t Clock() const;
    void SetClock(uint64_t ticks);
    void FreezeClock(bool frozen);

    // The device itself, for code of devsim that extends it.
    Device &Core();

private:
    // A copy of what a channel keeps, under its lock (defaults without the channel).
    template <class T> T StateOf(uint8_t channel, T ChannelState::*member) const;

    std::unique_ptr<Device> m_device;
};

} // namespace devsim
