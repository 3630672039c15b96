// The USDT service of the CAN channels (SD_USDT, channel number): ISO
// 15765-2 transport on the device. A client registers identifier pairs (the
// identifier it sends on, the one it receives from) with options; the
// service then takes whole messages from the client and sends them as single
// frames, or as a first frame and consecutive frames paced by the
// receiver's flow control; it reassembles the segmented messages that
// arrive on a registered pair, answering them with flow control of its own,
// and hands each whole message to the client. Indications (a message sent,
// a segmented message begun, a transfer failed) go to the client as events.
//
// A message is taken with the registration in force when it arrives, in
// the order of its client's stream. Messages to one identifier go one after
// the other; those to other identifiers go beside them, as a receiver that
// does not answer holds up only its own. The messages of a channel waiting
// to go or going are as many as its transmit FIFO holds: while they are
// more, the client that sends another is held back.
//
// One thread runs the transfers' timers and takes the frames from the
// buses, which are queued to it, so that nothing it sends is sent while a
// channel is locked.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "CommandTable.h"
#include "platform/thread.h"

namespace devsim {

class Device;
class ClientConnection;
struct ChannelState;

class UsdtService {
public:
    explicit UsdtService(Device &device);
    ~UsdtService();
    UsdtService(const UsdtService &) = delete;
    UsdtService &operator=(const UsdtService &) = delete;

    // The USDT node and its commands.
    void Register(CommandTable &table);
    bool Start();
    void Stop();

    // A data frame a client addressed to a USDT node: one whole message.
    void OnMessage(ClientConnection &c, const uint8_t *frame, unsigned int len);
    // The client's messages on the channel, waiting or going, end (the
    // controller is re-initialised), each with its failure indication.
    void Drop(uint8_t channel, uint8_t client);
    // A frame the channel received on its bus; the channel is locked, so
    // the frame is only queued.
    void OnBusFrame(uint8_t channel, const uint8_t *body, size_t len, uint32_t timestamp);
    // The client has gone: its registrations and transfers end.
    void Forget(uint8_t client);
    // How long a sender waits for flow control, and a receiver for the next
    // consecutive frame (1000 ms unless a test shortens it).
    void SetTimeout(uint32_t ms);

    // One end of a registered pair.
    struct Address {
        uint32_t id = 0;
        uint8_t width = 11;     // 11 or 29; 0: either width
        bool ext = false;       // extended addressing: data byte 0 is the address
        bool anyExt = false;    // ... and any address byte will do
        uint8_t extByte = 0;
    };
    struct Pair {
        Address tx;             // what the client sends on, and the service's flow control
        Address rx;             // what the client receives from, and the peer's flow control
        bool padFlowControl = false;
    };

private:
    typedef std::chrono::steady_clock Clock;

    struct Registration {
        uint8_t opt1 = 0;
        uint8_t opt2 = 0;
        bool fd = false;
        std::vector<Pair> pairs;
        std::vector<uint32_t> extIds;  // identifiers whose messages carry their address as data byte 0

        bool Loopback() const { return (opt1 & 0x11) != 0; }
        bool Padding() const { return ((opt1 >> 1) & 3) == 1; }
        bool TxDoneEvents() const { return (opt1 & 0x08) != 0; }
        bool FirstFrameEvents() const { return (opt2 & 0x04) != 0; }
        bool FailureEvents() const { return (opt2 & 0x08) != 0; }
        bool BlocksAll() const { return (opt2 & 0x03) == 0x02; }
    };
    // Flow-control and framing settings of one client on one channel; they
    // outlast re-registrations.
    struct Params {
        uint8_t blockSize = 0;
        uint8_t stmin = 0;
        uint8_t stminTx = 0;
        bool stminTxOverride = false;
        uint8_t param8060 = 0;
        uint8_t fdTxLength = 8;
    };
    struct Session {
        bool registered = false;
        Registration reg;
        Params params;
        // The address byte last sent on each identifier: the flow control of
        // pairs registered without their address bytes carries it.
        std::map<uint32_t, uint8_t> lastAddress;
    };
    // A message on its way out; the options are those of the moment the
    // client sent it.
    struct Transfer {
        uint8_t client = 0;
        Address to;             // identifier, width and address byte of the message
        Address flowControl;    // where the receiver's flow control comes from
        Registration reg;
        Params params;
        std::vector<uint8_t> data;
        size_t sent = 0;
        uint8_t sn = 1;
        bool waiting = false;   // for flow control
        bool started = false;
        bool hasPair = false;   // a registered pair names the receiver's flow control
        uint32_t blockLeft = 0;
        std::chrono::microseconds gap{0};
        Clock::time_point due;
    };
    // A segmented message coming in on a pair.
    struct Reception {
        uint8_t client = 0;
        Pair pair;
        Address from;           // the identifier it arrives on, as seen
        std::vector<uint8_t> data;
        size_t expected = 0;
        uint8_t sn = 1;
        uint32_t blockLeft = 0;
        Clock::time_point due;
    };
    // The messages to one identifier, in order; the first is the one going.
    typedef std::deque<Transfer> Lane;
    struct ChannelUsdt {
        std::map<uint8_t, Session> sessions;
        // By identifier (bit 31: 29 bits).
        std::map<uint32_t, Lane> out;
        size_t outCount = 0;  // messages in all lanes
        std::vector<Reception> in;
    };
    // A frame from the bus, for the thread.
    struct Input {
        uint8_t channel = 0;
        uint32_t timestamp = 0;
        std::vector<uint8_t> body;
    };
    // A CAN frame as the service reads it.
    struct CanFrame {
        uint32_t id = 0;
        bool is29 = false;
        bool fd = false;        // a CAN FD frame
        const uint8_t *data = nullptr;
        size_t length = 0;
        uint32_t timestamp = 0;
    };

    Answer Activate(CommandContext &x, bool fd);
    Answer RegisterShort(CommandContext &x);
    Answer SetParam(CommandContext &x, size_t n, void (*apply)(Params &, const uint8_t *));
    Answer Unregister(CommandContext &x);
    void Install(const Command &c, const Registration &reg);
    // Recomputes m_served for the channel (state locked).
    void Recount(uint8_t channel);

    void Queue(Input in);
    void Run(const std::atomic<bool> &stop);
    // A client's message (state locked), taken at once.
    void TakeMessage(ChannelState &ch, uint8_t client, const uint8_t *body);
    void TakeFrame(const Input &in);
    Clock::duration RunTimers(Clock::time_point now);
    // Waits while the channel's messages fill its FIFO; false when it gave
    // up (the client is closing, the service stops).
    bool WaitForRoom(std::unique_lock<std::mutex> &lk, const ChannelState &ch, const ClientConnection &c);

    void StartNext(ChannelState &ch, ChannelUsdt &u, Lane &q);
    void SendConsecutive(ChannelState &ch, ChannelUsdt &u, Lane &q, Clock::time_point now);
    void FinishTransfer(ChannelState &ch, ChannelUsdt &u, Lane &q);
    void FailTransfer(ChannelState &ch, ChannelUsdt &u, Lane &q, uint8_t reason);
    void OnFlowControl(ChannelState &ch, ChannelUsdt &u, Lane &q, const CanFrame &f, size_t pci);
    // Lanes left empty go.
    void Prune(ChannelUsdt &u);
    void Receive(ChannelState &ch, ChannelUsdt &u, const Session &owner, uint8_t client, const Pair &pair,
                 const CanFrame &f, size_t pci);
    void Deliver(ChannelState &ch, uint8_t client, const Address &from, const std::vector<uint8_t> &data,
                 uint8_t mode, uint32_t timestamp);
    // Both give the time the frame has left the bus.
    Clock::time_point SendFlowControl(ChannelState &ch, uint8_t client, const Address &to, bool is29, bool padding,
                                      bool fd, uint8_t status, uint8_t blockSize, uint8_t stmin);
    Clock::time_point SendFrame(ChannelState &ch, uint8_t client, const Address &to, bool is29,
                                std::vector<uint8_t> bytes, bool padding, bool fd);
    void SendIndication(uint8_t channel, uint8_t client, uint8_t kind, const Address &a, bool is29,
                        uint8_t reason = 0);

    Device &m_device;
    std::atomic<uint32_t> m_timeoutMs;

    // Registrations, parameters and transfers; taken by the commands and by
    // the service's thread, before any channel lock.
    std::mutex m_stateLock;
    std::condition_variable m_roomCond;  // messages ended or dropped
    std::map<uint8_t, ChannelUsdt> m_channels;
    // Per channel: some client is registered, so its bus traffic matters.
    // Read without the lock by the buses, which hold a channel's lock.
    std::atomic<bool> m_served[256];
    std::atomic<bool> m_serving{false};  // between Start and Stop

    // The work queued for the thread.
    std::mutex m_queueLock;
    std::condition_variable m_queueCond;
    std::vector<Input> m_inputs;
    bool m_timersChanged = false;  // a transfer started outside the thread
    bool m_running;
    plat::Thread m_thread;
};

} // namespace devsim
