// The J1939 service (SD_J1939, channel number) of the CAN channels.
//
// A client switches it on for a channel (CMD_J1939_SERVICE [0x30] to
// (SD_SERVER, channel)) and from then on exchanges J1939 messages with the
// service instead of raw CAN frames with the channel: a data frame carries a
// 6-byte J1939 header (data page, PF, group extension, priority, source,
// destination) and the message's data. The service puts messages on the
// bus as 29-bit CAN frames, using the transport protocol for those longer
// than 8 bytes (BAM to the global address, RTS/CTS to one node), and
// reassembles what other nodes send the same way. It claims addresses on
// request (CMD_J1939_CLAIM_ADDRESS) and answers RTS to them.
//
// Address claims are arbitrated by NAME as on a J1939 network: every
// channel keeps the claims it hears on its bus (also while no client uses
// its service). A claim of an address that another node holds with a lower
// NAME is lost: the service sends Cannot Claim and refuses the command. A
// claim heard for an address the channel holds takes it away when its NAME
// is lower (Cannot Claim follows) and is answered by the channel's own
// claim again when it is higher.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "CommandTable.h"

namespace devsim {

class Device;
class ClientConnection;
struct ChannelState;

class J1939Service {
public:
    // The longest message: 255 packets of 7 bytes.
    static const size_t kMaxMessage = 1785;
    // Event of the service to its client: data byte 0 is 1 (message sent)
    // or 4 (a long message begins to arrive), bytes 4..7 the identifier.
    static const uint8_t kEvent = 0x40;
    // Transfers to single nodes under way on one channel.
    static const size_t kMaxTransfers = 16;

    explicit J1939Service(Device &device) : m_device(device) {}
    J1939Service(const J1939Service &) = delete;
    J1939Service &operator=(const J1939Service &) = delete;

    void Register(CommandTable &table);
    // A data frame from a client to (SD_J1939, channel).
    void OnDataFrame(ClientConnection &c, const uint8_t *frame, unsigned int len);
    // A scheduled data-frame body of the client for the channel: a J1939
    // message (6-byte header) of a client of the service goes out as one;
    // false for any other frame.
    bool TakeScheduled(ChannelState &ch, uint8_t client, const uint8_t *body, size_t len);
    // The channel received the CAN data-frame body from its bus; called
    // with no channel locked.
    void OnReceived(uint8_t channel, const uint8_t *body, size_t len);
    void Forget(uint8_t client);
    // Addresses claimed on the channel.
    std::vector<uint8_t> Claimed(uint8_t channel) const;

private:
    // A transport session, keyed by (source, destination) address.
    typedef std::pair<uint8_t, uint8_t> Key;
    struct Transfer {
        uint8_t client = 0;     // sending side: the client to tell when done
        uint8_t id[4] = {};     // the message's 29-bit identifier bytes
        uint32_t pgn = 0;
        size_t size = 0;
        uint8_t packets = 0;
        uint8_t nextSeq = 1;    // receiving side: the next packet expected
        std::vector<uint8_t> data;
    };
    struct Channel {
        std::map<uint8_t, uint64_t> claimed;  // address -> NAME, this channel's
        std::map<uint8_t, uint64_t> heard;    // address -> NAME, other nodes' claims on the bus
        std::map<Key, Transfer> sending;
        std::map<Key, Transfer> receiving;
    };
    // A CAN frame to put on the bus, or a message or event for clients,
    // collected under the lock and sent after it.
    struct Work {
        std::vector<std::vector<uint8_t>> frames;  // CAN bodies to transmit
        uint8_t client = 0;                        // whose they are
        bool host = false;                         // a client's own message: its frames wait in the FIFO
        std::vector<std::vector<uint8_t>> messages;  // CAN bodies to hand to the clients as J1939 messages
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> events;  // client, event data
    };

    Answer Enable(CommandContext &x);
    Answer Disable(CommandContext &x);
    Answer Claim(CommandContext &x);
    // A message of the client's (host: handed over as a data frame, not
    // repeated by a schedule).
    void Send(ChannelState &ch, uint8_t client, const uint8_t *header, const uint8_t *data, size_t n,
              bool host);
    void Run(ChannelState &ch, Work &w);
    void RunNow(ChannelState &ch, const Work &w);
    // Delivers the CAN body as a J1939 message to the channel's clients of
    // the service when the channel's filters pass it.
    void Deliver(ChannelState &ch, const std::vector<uint8_t> &body);
    void OnTransport(Channel &c, const uint8_t *id, const uint8_t *data, size_t n, Work &w);
    // An Address Claimed frame heard on the channel's bus.
    void OnAddressClaimed(Channel &c, uint8_t address, const uint8_t *name, Work &w);

    Device &m_device;
    mutable std::mutex m_lock;
    std::map<uint8_t, Channel> m_channels;
};

} // namespace devsim
