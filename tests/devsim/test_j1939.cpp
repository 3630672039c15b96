// The J1939 service: messages to and from 29-bit CAN frames, the transport
// of long messages (BAM and RTS/CTS between two channels of one bus) and
// address claims.
#include "ChannelFixture.h"

using namespace support;

namespace {

const unsigned char CMD_J1939_SERVICE = 0x54, CMD_J1939_CLAIM_ADDRESS = 0x55;

class J1939 : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
        for (unsigned char ch : {1, 2}) {
            ASSERT_EQ(Command(session, SD_SERVER, ch, CMD_J1939_SERVICE, {0x30}).code, 0u);
            ASSERT_EQ(ChannelCommand(session, ch, devsim::CMD_CARD_SET_FILTER_MODE, {3}).code, 0u);
        }
    }
    // A message to the service of channel 2: J1939 header, then the data.
    void Send(const Bytes &header, const Bytes &data, unsigned char channel = 2)
    {
        qvDataFrame f = DataFrame(header, data, Bytes(), MODE_TX, 29);
        ASSERT_TRUE(session.SendFrame(&f, Node(SD_J1939, channel)));
    }
    // The next message from the service of the channel: its payload.
    Bytes Received(unsigned char channel)
    {
        qvDataFrame f;
        if (!session.RecvFrame(&f, Node(SD_J1939, channel), 0, false))
            return Bytes();
        unsigned char hl = 0;
        f.GetHeaderLength(&hl);
        EXPECT_EQ(hl, 6);
        return PayloadOf(f);
    }
    Bytes Event(unsigned char channel)
    {
        qvEventFrame e;
        if (!session.RecvFrame(&e, Node(SD_J1939, channel), 0, false))
            return Bytes();
        Bytes d(8);
        unsigned int n = 0;
        e.GetData(d.data(), 8, &n);
        d.resize(n);
        return d;
    }
    // A claim of the address under the NAME by the service of the channel:
    // the return code of the answer (from the channel's server node), once
    // what the claim put on the bus has left it for every node to hear.
    unsigned int Claim(unsigned char channel, unsigned char address, const Bytes &name)
    {
        Bytes claim = {0, 0, 0, 1, 0};
        claim.insert(claim.end(), name.begin(), name.end());
        claim.push_back(address);
        claim.push_back(0);
        qvCmdFrame f;
        f.SetCmdID(CMD_J1939_CLAIM_ADDRESS);
        f.SetCmdData(claim.data(), static_cast<unsigned int>(claim.size()));
        qvRespFrame resp;
        if (!session.SendFrame(&f, Node(SD_J1939, channel)) ||
            !session.RecvFrame(&resp, Node(SD_SERVER, channel), CMD_J1939_CLAIM_ADDRESS, false))
            return 0xFFFFFFFFu;
        unsigned int code = 0xFFFFFFFFu;
        resp.GetReturnCode(&code);
        EXPECT_TRUE(device.WaitForQuietBus(channel, 5000));
        return code;
    }
    std::vector<Bytes> Payloads(unsigned char channel)
    {
        std::vector<Bytes> out;
        for (const devsim::TransmittedFrame &t : device.Transmitted(channel))
            out.push_back(t.Payload());
        return out;
    }
};

TEST_F(J1939, ShortMessagesTranslateBothWays)
{
    Send({0x00, 0xEA, 0x00, 0x06, 0xF9, 0x00}, {0x00, 0xEE, 0x00});
    ASSERT_TRUE(device.WaitForTransmitted(2, 1, 5000));
    EXPECT_EQ(Payloads(2)[0], (Bytes{0x18, 0xEA, 0x00, 0xF9, 0x00, 0xEE, 0x00}));
    // Channel 1 took it off the bus: PF 0xEA carries the destination.
    EXPECT_EQ(Received(1), (Bytes{0x00, 0xEA, 0x00, 0x06, 0xF9, 0x00, 0x00, 0xEE, 0x00}));

    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(device.InjectBusFrame(1, DataFrame({0x18, 0xFE, 0xCA, 0xF9}, data, Bytes(), MODE_RX, 29)));
    Bytes got = Received(2);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x00, 0xFE, 0xCA, 0x06, 0xF9, 0xFF}));
    EXPECT_EQ(Bytes(got.begin() + 6, got.end()), data);
    // The client of the service gets no raw CAN frames of the channel.
    qvDataFrame raw;
    EXPECT_FALSE(session.RecvFrame(&raw, Node(SD_CARD, 2), 0, true));
}

TEST_F(J1939, BroadcastGoesAsBam)
{
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i);
    Send({0x00, 0xFE, 0xCA, 0x06, 0xF9, 0xFF}, data);
    EXPECT_EQ(Event(2), (Bytes{1, 4, 0, 0, 0x18, 0xFE, 0xCA, 0xF9}));
    ASSERT_TRUE(device.WaitForTransmitted(2, 4, 5000));
    std::vector<Bytes> p = Payloads(2);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], (Bytes{0x1C, 0xEC, 0xFF, 0xF9, 32, 20, 0, 3, 0xFF, 0xCA, 0xFE, 0x00}));
    EXPECT_EQ(p[3], (Bytes{0x1C, 0xEB, 0xFF, 0xF9, 3, 14, 15, 16, 17, 18, 19, 0xFF}));
    // Channel 1 reassembled it.
    EXPECT_EQ(Event(1), (Bytes{4, 4, 0, 0, 0x18, 0xFE, 0xCA, 0xF9}));
    Bytes got = Received(1);
    ASSERT_EQ(got.size(), 26u);
    EXPECT_EQ(Bytes(got.begin() + 6, got.end()), data);
}

TEST_F(J1939, ClaimedAddressTakesRtsCts)
{
    qvRespFrame resp;
    Bytes claim = {0, 0, 0, 1, 0, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0x80, 0};
    // The claim is answered by the server node of the channel.
    qvCmdFrame f;
    f.SetCmdID(CMD_J1939_CLAIM_ADDRESS);
    f.SetCmdData(claim.data(), static_cast<unsigned int>(claim.size()));
    ASSERT_TRUE(session.SendFrame(&f, Node(SD_J1939, 1)));
    ASSERT_TRUE(session.RecvFrame(&resp, Node(SD_SERVER, 1), CMD_J1939_CLAIM_ADDRESS, false));
    EXPECT_EQ(device.J1939Claimed(1), Bytes{0x80});
    EXPECT_EQ(Received(2), (Bytes{0x00, 0xEE, 0x00, 0x06, 0x80, 0xFF, 0x0B, 0, 0, 0, 0, 0, 0, 0}));
    device.ClearTransmitted(1);

    Bytes data(10, 0x5A);
    Send({0x00, 0xEF, 0x00, 0x06, 0xF9, 0x80}, data);
    Bytes got = Received(1);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x00, 0xEF, 0x00, 0x06, 0xF9, 0x80}));
    EXPECT_EQ(Bytes(got.begin() + 6, got.end()), data);
    EXPECT_EQ(Event(2), (Bytes{1, 4, 0, 0, 0x18, 0xEF, 0x80, 0xF9}));
    std::vector<Bytes> sent = Payloads(2), answered = Payloads(1);
    ASSERT_EQ(sent.size(), 3u);  // RTS and two packets
    EXPECT_EQ(sent[0], (Bytes{0x1C, 0xEC, 0x80, 0xF9, 16, 10, 0, 2, 0xFF, 0x00, 0xEF, 0x00}));
    ASSERT_EQ(answered.size(), 2u);  // CTS and end of message
    EXPECT_EQ(answered[0], (Bytes{0x1C, 0xEC, 0xF9, 0x80, 17, 2, 1, 0xFF, 0xFF, 0x00, 0xEF, 0x00}));
    EXPECT_EQ(answered[1], (Bytes{0x1C, 0xEC, 0xF9, 0x80, 19, 10, 0, 2, 0xFF, 0x00, 0xEF, 0x00}));

    // No node holds 0x81: the message waits for a CTS that never comes.
    session.SetTimeout(500);
    Send({0x00, 0xEF, 0x00, 0x06, 0xF9, 0x81}, data);
    EXPECT_TRUE(Received(1).empty());
}

// Two nodes claiming one address: the lower NAME (least significant byte
// first) keeps it; the other sends Cannot Claim from the null address 0xFE.
TEST_F(J1939, ClaimsAreArbitratedByName)
{
    const Bytes low = {0x01, 0, 0, 0, 0, 0, 0, 0x80}, high = {0x00, 0, 0, 0, 0, 0, 0, 0x81};
    auto cannotClaim = [](const Bytes &name) {
        Bytes b = {0x18, 0xEE, 0xFF, 0xFE};
        b.insert(b.end(), name.begin(), name.end());
        return b;
    };
    // The holder has the lower NAME: the newcomer's claim is refused.
    EXPECT_EQ(Claim(1, 0x80, low), 0u);
    device.ClearTransmitted(2);
    EXPECT_NE(Claim(2, 0x80, high), 0u);
    EXPECT_EQ(device.J1939Claimed(1), Bytes{0x80});
    EXPECT_TRUE(device.J1939Claimed(2).empty());
    EXPECT_EQ(Payloads(2), std::vector<Bytes>{cannotClaim(high)});

    // The newcomer has the lower NAME: the holder loses the address.
    EXPECT_EQ(Claim(2, 0x81, high), 0u);
    device.ClearTransmitted(1);
    EXPECT_EQ(Claim(1, 0x81, low), 0u);
    EXPECT_EQ(device.J1939Claimed(1), Bytes{0x81});  // 0x80 went with the NAME's new claim
    EXPECT_TRUE(device.J1939Claimed(2).empty());
    std::vector<Bytes> lost = Payloads(2);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost.back(), cannotClaim(high));
}

// Claims of nodes outside the device count the same.
TEST_F(J1939, ClaimsFromOtherNodesOfTheBus)
{
    auto claimFrom = [](unsigned char address, unsigned char nameByte) {
        return DataFrame({0x18, 0xEE, 0xFF, address}, {0, 0, 0, 0, 0, 0, 0, nameByte}, Bytes(), MODE_RX, 29);
    };
    const Bytes mine = {0, 0, 0, 0, 0, 0, 0, 0x50};
    ASSERT_EQ(Claim(1, 0x80, mine), 0u);
    // A higher NAME: channel 1 answers with its claim and keeps the address.
    device.ClearTransmitted(1);
    ASSERT_TRUE(device.InjectBusFrame(2, claimFrom(0x80, 0x60)));
    ASSERT_TRUE(device.WaitForQuietBus(1, 5000));  // channel 1's answer has left the bus
    EXPECT_EQ(Payloads(1), (std::vector<Bytes>{{0x18, 0xEE, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x50}}));
    EXPECT_EQ(device.J1939Claimed(1), Bytes{0x80});
    // A lower one takes it.
    ASSERT_TRUE(device.InjectBusFrame(2, claimFrom(0x80, 0x40)));
    EXPECT_TRUE(device.J1939Claimed(1).empty());
    // And an address held by a lower NAME is not to be had.
    EXPECT_NE(Claim(1, 0x80, mine), 0u);
    EXPECT_NE(Claim(2, 0x80, mine), 0u);
    // Once that node cannot claim any more, it is.
    ASSERT_TRUE(device.InjectBusFrame(2, claimFrom(0xFE, 0x40)));
    EXPECT_EQ(Claim(2, 0x80, mine), 0u);
}

} // namespace
