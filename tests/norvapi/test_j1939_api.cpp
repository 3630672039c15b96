// J1939 channels through the shared library, loaded as an application loads
// it, against the virtual device: pins from the registry's pin map, two
// nodes on one bus, each with an address of its own, messages too long for
// one CAN frame between them, and claims the device arbitrates by NAME.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::vector<uint8_t> Bytes;

// The device channels the pin pairs lead to: 6/14 and 3/11 to the two
// channels of one bus, 12/13 to a channel of its own.
const uint8_t kChannelA = 2, kChannelB = 1;
// The device's J1939 service node, and its claim command.
const uint8_t kServiceNode = 0x30, kClaimCommand = 0x55;

const Bytes kNameA = {0x01, 0, 0, 0, 0, 0, 0, 0x80}, kNameB = {0x02, 0, 0, 0, 0, 0, 0, 0x80};

PASSTHRU_MSG Msg(const Bytes &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = J1939_PS;
    m.TxFlags = CAN_29BIT_ID;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

Bytes DataOf(const PASSTHRU_MSG &m) { return Bytes(m.Data, m.Data + m.DataSize); }

// A message of 20 data bytes (RTS/CTS to a node, or BAM to all) from sa.
Bytes LongMessage(uint8_t pf, uint8_t ps, uint8_t sa)
{
    Bytes m = {0x18, pf, ps, sa};
    for (uint8_t i = 0; i < 20; ++i)
        m.push_back(static_cast<uint8_t>(0xA0 + i));
    return m;
}

class J1939ThroughTheLibrary : public ApiTest {
protected:
    std::vector<RegValue> MoreEntryValues() const override
    {
        return {RegValue::Dword("DWCAN J1962 Pins 6, 14", kChannelA),
                RegValue::Dword("DWCAN J1962 Pins 3, 11", kChannelB),
                RegValue::Dword("DWCAN J1962 Pins 12, 13", 3)};
    }
    // A J1939 channel on the pins that passes every message.
    uint32_t Node(uint32_t pins)
    {
        uint32_t channel = 0, filterId = 0;
        EXPECT_EQ(api.Connect(deviceId, J1939_PS, CAN_29BIT_ID, 250000, &channel), J2534_STATUS_NOERROR);
        SCONFIG p = {J1962_PINS, pins};
        SCONFIG_LIST list = {1, &p};
        EXPECT_EQ(api.Ioctl(channel, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
        PASSTHRU_MSG mask = Msg({0, 0, 0, 0});
        EXPECT_EQ(api.StartMsgFilter(channel, PASS_FILTER, &mask, &mask, nullptr, &filterId), J2534_STATUS_NOERROR);
        return channel;
    }
    int32_t Protect(uint32_t channel, uint8_t address, const Bytes &name)
    {
        Bytes bytes = {address};
        bytes.insert(bytes.end(), name.begin(), name.end());
        SBYTE_ARRAY in = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        return api.Ioctl(channel, PROTECT_J1939_ADDR, &in, nullptr);
    }
    // Up to n messages, waiting at most ms for them.
    std::vector<PASSTHRU_MSG> Read(uint32_t channel, uint32_t n, uint32_t ms)
    {
        std::vector<PASSTHRU_MSG> in(n);
        api.ReadMsgs(channel, in.data(), &n, ms);
        in.resize(n);
        return in;
    }
    int32_t Write(uint32_t channel, const std::vector<Bytes> &messages, uint32_t *count = nullptr)
    {
        std::vector<PASSTHRU_MSG> out;
        for (const Bytes &m : messages)
            out.push_back(Msg(m));
        uint32_t n = static_cast<uint32_t>(out.size());
        int32_t result = api.WriteMsgs(channel, out.data(), &n, 5000);
        if (count)
            *count = n;
        return result;
    }
    // The long message arrives: its start, then the whole of it (the
    // reports of the channel's own messages sent are passed over).
    void ExpectLongMessage(uint32_t channel, const Bytes &message)
    {
        std::vector<PASSTHRU_MSG> got;
        while (got.size() < 2) {
            std::vector<PASSTHRU_MSG> one = Read(channel, 1, 5000);
            ASSERT_EQ(one.size(), 1u);
            if (!(one[0].RxStatus & TX_DONE))
                got.push_back(one[0]);
        }
        EXPECT_EQ(got[0].RxStatus, uint32_t(START_OF_MESSAGE | CAN_29BIT_ID));
        EXPECT_EQ(DataOf(got[1]), message);
    }

};

} // namespace

// Each node takes the long messages to its own address; a third channel
// coming and going changes nothing of theirs.
TEST_F(J1939ThroughTheLibrary, EachNodeTakesTransportToItsOwnAddress)
{
    const uint32_t a = Node(0x060E), b = Node(0x030B);
    ASSERT_EQ(Protect(a, 0xF9, kNameA), J2534_STATUS_NOERROR);
    ASSERT_EQ(Protect(b, 0x80, kNameB), J2534_STATUS_NOERROR);
    // Each has its own indication and hears the other's claim, in either order.
    for (uint32_t channel : {a, b}) {
        std::vector<PASSTHRU_MSG> got = Read(channel, 2, 5000);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(Read(channel, 1, 200).empty());
        const bool first = got[0].RxStatus == 0x10000u;
        const PASSTHRU_MSG &indication = got[first ? 0 : 1], &claim = got[first ? 1 : 0];
        EXPECT_EQ(indication.RxStatus, 0x10000u);
        EXPECT_EQ(DataOf(indication), Bytes{uint8_t(channel == a ? 0xF9 : 0x80)});
        EXPECT_EQ(Bytes(claim.Data, claim.Data + 4), (Bytes{0x18, 0xEE, 0xFF, uint8_t(channel == a ? 0x80 : 0xF9)}));
    }

    const Bytes toA = LongMessage(0xEF, 0xF9, 0x80);
    ASSERT_EQ(Write(b, {toA}), J2534_STATUS_NOERROR);
    ExpectLongMessage(a, toA);

    uint32_t c = Node(0x0C0D);
    ASSERT_EQ(api.Disconnect(c), J2534_STATUS_NOERROR);
    const Bytes toB = LongMessage(0xEF, 0x80, 0xF9);
    ASSERT_EQ(Write(a, {toB}), J2534_STATUS_NOERROR);
    ExpectLongMessage(b, toB);
    // The one to all reaches both as well.
    const Bytes toAll = LongMessage(0xFE, 0xCA, 0xF9);
    ASSERT_EQ(Write(a, {toAll}), J2534_STATUS_NOERROR);
    ExpectLongMessage(b, toAll);
}

// Every message of a write is checked: one transport message from an
// address the channel does not hold refuses the whole call.
TEST_F(J1939ThroughTheLibrary, EveryLongMessageNeedsAClaimedSource)
{
    const uint32_t a = Node(0x060E);
    ASSERT_EQ(Protect(a, 0xF9, kNameA), J2534_STATUS_NOERROR);
    const Bytes shortOne = {0x18, 0xEA, 0x00, 0xF9, 0x00, 0xEE, 0x00};
    ASSERT_TRUE(device.WaitForQuietBus(kChannelA, 5000));  // the address claim has left the bus
    device.ClearTransmitted(kChannelA);
    EXPECT_EQ(Write(a, {LongMessage(0xEF, 0x80, 0xF9), LongMessage(0xEF, 0x80, 0x33)}),
              J2534_ERR_ADDRESS_NOT_CLAIMED);
    EXPECT_EQ(Write(a, {shortOne, LongMessage(0xFE, 0xCA, 0x33)}), J2534_ERR_ADDRESS_NOT_CLAIMED);
    // Nothing of the refused calls went: the first frame on the bus is the next call's.
    ASSERT_EQ(Write(a, {shortOne}), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kChannelA, 1, 5000));
    std::vector<devsim::TransmittedFrame> sent = device.Transmitted(kChannelA);
    EXPECT_EQ(sent[0].Payload(), shortOne);
}

// Two nodes claim one address: the lower NAME keeps it. The refused claim
// answers J2534_ERR_FAILED and protects nothing; the loser's Cannot Claim is
// on the bus.
TEST_F(J1939ThroughTheLibrary, ClaimLostToALowerNameProtectsNothing)
{
    const uint32_t a = Node(0x060E), b = Node(0x030B);
    ASSERT_EQ(Protect(a, 0x33, kNameA), J2534_STATUS_NOERROR);
    ASSERT_EQ(Read(a, 1, 5000).size(), 1u);  // the indication
    ASSERT_EQ(Read(b, 1, 5000).size(), 1u);  // a's claim
    device.ClearLog();
    EXPECT_EQ(Protect(b, 0x33, kNameB), J2534_ERR_FAILED);
    // The claim carried b's NAME.
    ASSERT_TRUE(device.WaitForCommand(kServiceNode, kClaimCommand, 5000));
    bool sentName = false;
    for (const devsim::LoggedFrame &f : device.Log())
        if (f.DestType() == kServiceNode && f.Command() == kClaimCommand)
            sentName = f.CommandData() == Bytes{0, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0x80, 0x33, 0};
    EXPECT_TRUE(sentName);
    EXPECT_TRUE(Read(b, 1, 300).empty());  // no indication
    EXPECT_EQ(Write(b, {LongMessage(0xFE, 0xCA, 0x33)}), J2534_ERR_ADDRESS_NOT_CLAIMED);
    std::vector<PASSTHRU_MSG> heard = Read(a, 1, 5000);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(DataOf(heard[0]), (Bytes{0x18, 0xEE, 0xFF, 0xFE, 2, 0, 0, 0, 0, 0, 0, 0x80}));
    // Nothing was protected, so another address may be.
    EXPECT_EQ(Protect(b, 0x34, kNameB), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    deviceId = 0;

    std::vector<std::string> ioctl = EventsOf(Log(), "vIoctl()");
    EXPECT_NE(std::find(ioctl.begin(), ioctl.end(), "J1939PS, vIoctl(), ERROR, Claim of address 0x33 refused"),
              ioctl.end());
}
