// The J1939 channel through the exports against the virtual device: pin
// switching onto a CAN device channel and the set-up of the device's J1939
// service there, the J1939 header both ways, protected addresses and the
// transport of long messages, the service's events and periodic messages.
#include <gtest/gtest.h>

#include <functional>

#include "CanFixture.h"
#include "J1939PS.h"

using namespace cantest;

namespace {

const unsigned char kService = 0x54, kClaim = 0x55;
const Bytes kName = {1, 2, 3, 4, 5, 6, 7, 8}, kNoName(8, 0);

class J1939Test : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        // Pins 6/14 and 3/11 lead to the two channels of one bus.
        theApp.m_Pins6_14 = kBusA2;
        theApp.m_Pins3_11 = kBusA1;
        theApp.m_Pins12_13 = kRegisterChannel;
    }
    uint32_t ConnectJ1939(uint32_t pins = 0)
    {
        uint32_t channel = Connect(J1939_PS, CAN_29BIT_ID, 250000);
        if (pins) {
            EXPECT_EQ(SetConfig(channel, {{J1962_PINS, pins}}), J2534_STATUS_NOERROR);
        }
        return channel;
    }
    // A channel that takes every 29-bit message.
    uint32_t Listener(uint32_t pins)
    {
        uint32_t channel = ConnectJ1939(pins);
        EXPECT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, CAN_29BIT_ID, J1939_PS),
                  J2534_STATUS_NOERROR);
        return channel;
    }
    int32_t Protect(uint32_t channel, uint8_t address, const Bytes &name)
    {
        Bytes bytes = {address};
        bytes.insert(bytes.end(), name.begin(), name.end());
        SBYTE_ARRAY in = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        return PassThruIoctl(channel, PROTECT_J1939_ADDR, &in, nullptr);
    }
    // Frames of a type the library sent to the node type.
    std::vector<devsim::LoggedFrame> SentTo(unsigned char nodeType, unsigned char frameType)
    {
        std::vector<devsim::LoggedFrame> out;
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.DestType() == nodeType && f.Type() == frameType)
                out.push_back(f);
        return out;
    }
    // The J1939 header and data of the data frames sent to the service.
    std::vector<Bytes> ServicePayloads()
    {
        std::vector<Bytes> out;
        for (const devsim::LoggedFrame &f : SentTo(SD_J1939, QV_FRAME_DATA)) {
            size_t n = 6 + ((size_t(f.wire[8 + 2]) << 8) | f.wire[8 + 3]);
            out.emplace_back(f.wire.begin() + 24, f.wire.begin() + 24 + static_cast<long>(n));
        }
        return out;
    }
    unsigned char ClientId()
    {
        unsigned char id = 0;
        theDeviceStore.m_pSession->GetId(&id);
        return id;
    }
    // A frame of the device's J1939 service of the channel to the library.
    void FromService(unsigned char channel, const qvFrame &frame)
    {
        qvFrame f(frame);
        f.SetSrc(SD_J1939);
        f.SetSrcChannel(channel);
        ASSERT_TRUE(device.Inject(ClientId(), f));
    }
};

TEST_F(J1939Test, NothingButJ1962PinsBeforeThePinsAreSet)
{
    device.ClearLog();
    const uint32_t channel = ConnectJ1939();
    PASSTHRU_MSG msg = Msg(J1939_PS, {0x18, 0xEA, 0x00, 0xF9, 0x00});
    PASSTHRU_MSG read[1];
    uint32_t id = 0, one = 1;
    uint8_t byte = 1, pair[2] = {1, 2};
    Bytes claim = {0xF9, 1, 2, 3, 4, 5, 6, 7, 8};
    SBYTE_ARRAY protect = {9, claim.data()};
    SCONFIG param = {DATA_RATE, 0};
    SCONFIG_LIST get = {1, &param};
    const struct {
        const char *what;
        int32_t answer;
        std::function<int32_t()> call;
    } cases[] = {
        {"read", J2534_ERR_PIN_INVALID, [&] { uint32_t n = 1; int32_t r = PassThruReadMsgs(channel, read, &n, 0); return n ? -1 : r; }},
        {"write", J2534_ERR_PIN_INVALID, [&] { return PassThruWriteMsgs(channel, &msg, &one, 0); }},
        {"filter", J2534_ERR_PIN_INVALID, [&] { return PassThruStartMsgFilter(channel, PASS_FILTER, &msg, &msg, nullptr, &id); }},
        {"periodic", J2534_ERR_PIN_INVALID, [&] { return PassThruStartPeriodicMsg(channel, &msg, &id, 100); }},
        {"GET_CONFIG", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, GET_CONFIG, &get, nullptr); }},
        {"CLEAR_RX_BUFFER", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr); }},
        {"PROTECT_J1939_ADDR", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, PROTECT_J1939_ADDR, &protect, nullptr); }},
        {"bit-timing registers", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, SET_BIT_TIMING_REGISTERS, pair, nullptr); }},
        {"option 11", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, SET_CAN_OPTION_11, &byte, nullptr); }},
        {"LOOPBACK", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{LOOPBACK, 0}}); }},
        {"stop filter", J2534_ERR_INVALID_FILTER_ID, [&] { return PassThruStopMsgFilter(channel, 1); }},
        {"stop periodic", J2534_ERR_INVALID_MSG_ID, [&] { return PassThruStopPeriodicMsg(channel, 1); }},
        {"pins 4 and 6", J2534_ERR_INVALID_IOCTL_VALUE, [&] { return SetConfig(channel, {{J1962_PINS, 0x0406}}); }},
        {"pins 6 and 4", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0x0604}}); }},
        {"pins 1 and 2", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0x0102}}); }},
        {"no pins", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0}}); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.answer) << c.what;
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    for (const devsim::LoggedFrame &f : device.Log())
        EXPECT_FALSE(f.Type() == QV_FRAME_CMD && f.DestType() != SD_CARD) << "a command beyond the connect's";
}

// The set-up on the rate-programmed device channel of pins 3 and 11, then
// the J1939 service switched on for it; the disconnect switches it off.
TEST_F(J1939Test, J1962PinsSetsUpTheServiceOfTheChannel)
{
    const uint32_t channel = ConnectJ1939();
    device.ClearLog();
    ASSERT_EQ(SetConfig(channel, {{J1962_PINS, 0x030B}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kBusA1), (std::vector<std::string>{
                                           "46",
                                           "47 11 10 00 20 90 D0 03 00 70 03 00 00",  // 250000, 88 %
                                           "47 11 10 00 24 00",
                                           "4D 04",
                                           "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00",
                                           "47 11 10 00 01",
                                       }));
    std::vector<devsim::LoggedFrame> on = SentTo(SD_SERVER, QV_FRAME_CMD);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].DestId(), kBusA1);
    EXPECT_EQ(on[0].Command(), kService);
    EXPECT_EQ(on[0].CommandData(), Bytes{0x30});
    EXPECT_EQ(GetConfig(channel, J1962_PINS), 0x030Bu);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 250000u);
    EXPECT_EQ(SetConfig(channel, {{J1962_PINS, 0x030B}}), J2534_ERR_INVALID_IOCTL_VALUE);

    // The service's node has no loopback to switch on.
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_ERR_FAILED);
    EXPECT_EQ(GetConfig(channel, LOOPBACK), 0u);
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 2}}), J2534_ERR_INVALID_IOCTL_VALUE);

    device.ClearLog();
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    std::vector<devsim::LoggedFrame> off = SentTo(SD_J1939, QV_FRAME_CMD);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].Command(), kService);
    EXPECT_EQ(off[0].CommandData(), Bytes{0});
}

TEST_F(J1939Test, TimingOfARegisterProgrammedChannel)
{
    const uint32_t channel = ConnectJ1939(0x0C0D);
    const struct {
        uint32_t parameter, value;
        int32_t answer;
    } cases[] = {
        {BIT_SAMPLE_POINT, 88, J2534_STATUS_NOERROR}, {BIT_SAMPLE_POINT, 80, J2534_ERR_NOT_SUPPORTED},
        {BIT_SAMPLE_POINT, 101, J2534_ERR_INVALID_IOCTL_VALUE}, {SYNC_JUMP_WIDTH, 6, J2534_STATUS_NOERROR},
        {SYNC_JUMP_WIDTH, 15, J2534_ERR_NOT_SUPPORTED}, {DATA_RATE, 500000, J2534_STATUS_NOERROR},
        {DATA_RATE, 125000, J2534_ERR_NOT_SUPPORTED}, {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.answer) << c.parameter << " " << c.value;
    EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), 88u);
    EXPECT_EQ(GetConfig(channel, SYNC_JUMP_WIDTH), 6u);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 500000u);
}

// The identifier bytes become the service's header: PF below 0xF0 takes PS
// as the destination, from 0xF0 on as the group extension to all.
TEST_F(J1939Test, HeaderBothWays)
{
    const uint32_t sender = ConnectJ1939(0x060E), listener = Listener(0x030B);
    device.ClearLog();
    ASSERT_EQ(Write(sender, {Msg(J1939_PS, {0x18, 0xEA, 0x00, 0xF9, 0x00, 0xEE, 0x00}, CAN_29BIT_ID),
                             Msg(J1939_PS, {0x18, 0xFE, 0xCA, 0xF9, 0x01}, CAN_29BIT_ID)},
                    2000),
              J2534_STATUS_NOERROR);
    ASSERT_TRUE(support::Eventually([&] { return ServicePayloads().size() == 2; }));
    EXPECT_EQ(ServicePayloads(), (std::vector<Bytes>{{0x00, 0xEA, 0x00, 0x06, 0xF9, 0x00, 0x00, 0xEE, 0x00},
                                                     {0x00, 0xFE, 0xCA, 0x06, 0xF9, 0xFF, 0x01}}));
    std::vector<PASSTHRU_MSG> got = Read(listener, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(DataOf(got[0]), (Bytes{0x18, 0xEA, 0x00, 0xF9, 0x00, 0xEE, 0x00}));
    EXPECT_EQ(got[0].RxStatus, uint32_t(CAN_29BIT_ID));
    EXPECT_EQ(DataOf(got[1]), (Bytes{0x18, 0xFE, 0xCA, 0xF9, 0x01}));

    // From another node on the bus.
    Bytes data = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(device.InjectBusFrame(kBusA1, BusFrame({0x18, 0xFE, 0xCA, 0xF9}, data, 29)));
    got = Read(listener, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    Bytes expected = {0x18, 0xFE, 0xCA, 0xF9};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(DataOf(got[0]), expected);
    EXPECT_EQ(got[0].DataSize, 12u);
    EXPECT_EQ(got[0].ExtraDataIndex, 12u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(CAN_29BIT_ID));

    // The identifier width of the channel, and sizes outside 4 .. 1789 bytes.
    EXPECT_EQ(Write(sender, {Msg(J1939_PS, {0x18, 0xEA, 0x00, 0xF9})}, 0), J2534_ERR_INVALID_MSG);
    uint32_t count = 2;
    EXPECT_EQ(Write(sender, {Msg(J1939_PS, {0x18, 0xEA, 0x00}), Msg(J1939_PS, {0x18, 0xEA, 0x00, 0xF9})}, 0, &count),
              J2534_ERR_INVALID_MSG);
    EXPECT_EQ(count, 0u);
}

TEST_F(J1939Test, TransportNeedsAProtectedSource)
{
    const uint32_t sender = ConnectJ1939(0x060E), listener = Listener(0x030B);
    Bytes data(16);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xA0 + i);
    Bytes message = {0x18, 0xFE, 0xCA, 0xF9};
    message.insert(message.end(), data.begin(), data.end());
    EXPECT_EQ(Write(sender, {Msg(J1939_PS, message, CAN_29BIT_ID)}, 0), J2534_ERR_ADDRESS_NOT_CLAIMED);

    device.ClearLog();
    ASSERT_EQ(Protect(sender, 0xF9, kName), J2534_STATUS_NOERROR);
    std::vector<devsim::LoggedFrame> claim = SentTo(SD_J1939, QV_FRAME_CMD);
    ASSERT_EQ(claim.size(), 1u);
    EXPECT_EQ(claim[0].Command(), kClaim);
    // The application's NAME goes with the claim.
    EXPECT_EQ(claim[0].CommandData(), (Bytes{0, 0, 0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF9, 0}));
    EXPECT_EQ(device.J1939Claimed(kBusA2), Bytes{0xF9});
    std::vector<PASSTHRU_MSG> got = Read(sender, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, 0x10000u);
    EXPECT_EQ(DataOf(got[0]), Bytes{0xF9});

    // One address a channel; released, another may follow.
    EXPECT_EQ(Protect(sender, 0x22, kName), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Protect(sender, 0xFE, kName), J2534_ERR_INVALID_IOCTL_VALUE);
    Bytes shortArray = {0x22, 1};
    SBYTE_ARRAY tooShort = {2, shortArray.data()};
    EXPECT_EQ(PassThruIoctl(sender, PROTECT_J1939_ADDR, &tooShort, nullptr), J2534_ERR_INVALID_IOCTL_VALUE);
    ASSERT_EQ(Protect(sender, 0xF9, kNoName), J2534_STATUS_NOERROR);
    EXPECT_EQ(Write(sender, {Msg(J1939_PS, message, CAN_29BIT_ID)}, 0), J2534_ERR_ADDRESS_NOT_CLAIMED);
    ASSERT_EQ(Protect(sender, 0x22, kName), J2534_STATUS_NOERROR);
    Read(sender, 1, 5000);
    // The device claimed both on the bus.
    got = Read(listener, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(DataOf(got[0]), (Bytes{0x18, 0xEE, 0xFF, 0xF9, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(DataOf(got[1]), (Bytes{0x18, 0xEE, 0xFF, 0x22, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Now from 0x22, to all: the device sends it in packets, the listener
    // (a node with an address of its own) reassembles it, the sender hears
    // it went.
    ASSERT_EQ(Protect(listener, 0x80, {8, 7, 6, 5, 4, 3, 2, 1}), J2534_STATUS_NOERROR);
    ASSERT_EQ(Read(listener, 1, 5000).size(), 1u);
    message[3] = 0x22;
    ASSERT_EQ(Write(sender, {Msg(J1939_PS, message, CAN_29BIT_ID)}, 5000), J2534_STATUS_NOERROR);
    got = Read(listener, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(START_OF_MESSAGE | CAN_29BIT_ID));
    EXPECT_EQ(DataOf(got[1]), message);
    got = Read(sender, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(TX_DONE | TX_MSG_TYPE | CAN_29BIT_ID));
    EXPECT_EQ(DataOf(got[0]), (Bytes{0x18, 0xFE, 0xCA, 0x22}));
}

// A long message from the service reaches the application when it goes to
// a protected address or to all; one to all is one of PF 0xF0 and above
// whatever its group extension, or one to 0xFF.
TEST_F(J1939Test, LongMessagesForOtherNodesAreDropped)
{
    const uint32_t channel = Listener(0x030B);
    auto longMessage = [](Bytes header) {
        qvDataFrame f = BusFrame(header, Bytes(10, 0x55), 29);
        f.SetHeaderLength(6);
        return f;
    };
    const struct {
        const char *what;
        Bytes header;  // the service's
        bool passes;
    } cases[] = {
        {"to 0x80", {0, 0xEF, 0, 6, 0x11, 0x80}, false},
        {"to all by PF", {0, 0xFE, 0xCA, 6, 0x11, 0xFF}, false},
        {"short to 0x80", {0, 0xEF, 0, 6, 0x11, 0x80}, true},
    };
    // Nothing protected: only the short one.
    for (const auto &c : cases) {
        qvDataFrame f = c.passes ? BusFrame(c.header, {1, 2}, 29) : longMessage(c.header);
        f.SetHeaderLength(6);
        FromService(kBusA1, f);
    }
    std::vector<PASSTHRU_MSG> got = ReadExactly(channel, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataOf(got[0]), (Bytes{0x18, 0xEF, 0x80, 0x11, 1, 2}));

    ASSERT_EQ(Protect(channel, 0x80, kName), J2534_STATUS_NOERROR);
    Read(channel, 1, 5000);
    for (Bytes header : {Bytes{0, 0xEF, 0, 6, 0x11, 0x80}, Bytes{0, 0xFE, 0xCA, 6, 0x11, 0xFF},
                         Bytes{0, 0xEF, 0, 6, 0x11, 0xFF}, Bytes{0, 0xEF, 0, 6, 0x11, 0x81}})
        FromService(kBusA1, longMessage(header));
    got = ReadExactly(channel, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(Bytes(got[0].Data, got[0].Data + 4), (Bytes{0x18, 0xEF, 0x80, 0x11}));
    EXPECT_EQ(Bytes(got[1].Data, got[1].Data + 4), (Bytes{0x18, 0xFE, 0xCA, 0x11}));
    EXPECT_EQ(Bytes(got[2].Data, got[2].Data + 4), (Bytes{0x18, 0xEF, 0xFF, 0x11}));

    // A frame whose header is not the service's is not taken apart.
    FromService(kBusA1, BusFrame({0x18, 0xEF, 0x80, 0x11}, {1}, 29));
    EXPECT_TRUE(Read(channel, 1, 200).empty());
}

TEST_F(J1939Test, ServiceEvents)
{
    const uint32_t channel = ConnectJ1939(0x030B);
    const struct {
        unsigned char id;
        Bytes data;
        uint32_t rxStatus;  // 0: nothing queued
    } cases[] = {
        {0x40, {1, 4, 0, 0, 0x18, 0xEF, 0x80, 0xF9}, TX_DONE | TX_MSG_TYPE | CAN_29BIT_ID},
        {0x40, {4, 0, 0, 0, 0x18, 0xEF, 0x80, 0xF9}, START_OF_MESSAGE},
        {0x40, {2, 4, 0, 0, 0x18, 0xEF, 0x80, 0xF9}, 0},
        {0x40, {1, 4, 0, 0, 0x18, 0xEF, 0x80}, 0},
        {0x41, {1, 4, 0, 0, 0x18, 0xEF, 0x80, 0xF9}, 0},
    };
    for (const auto &c : cases) {
        qvEventFrame e;
        e.SetEventId(c.id);
        e.SetTimestamp(100);
        e.SetData(c.data.data(), static_cast<unsigned int>(c.data.size()));
        FromService(kBusA1, e);
        std::vector<PASSTHRU_MSG> got = Read(channel, 1, c.rxStatus ? 1000 : 200);
        if (!c.rxStatus) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].RxStatus, c.rxStatus);
        EXPECT_EQ(got[0].Timestamp, 1000u);
        EXPECT_EQ(DataOf(got[0]), (Bytes{0x18, 0xEF, 0x80, 0xF9}));
    }
}

// A periodic message to a node whose address is 0xF0 or above still goes to
// that node: the PDU format, not the address, says whether it goes to all.
TEST_F(J1939Test, PeriodicMessageKeepsItsDestination)
{
    const uint32_t sender = ConnectJ1939(0x060E), listener = Listener(0x030B);
    PASSTHRU_MSG msg = Msg(J1939_PS, {0x18, 0xEA, 0xF9, 0x22, 0x00, 0xEE, 0x00}, CAN_29BIT_ID);
    uint32_t id = 0;
    ASSERT_EQ(PassThruStartPeriodicMsg(sender, &msg, &id, 20), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> got = Read(listener, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataOf(got[0]), DataOf(msg));
    EXPECT_EQ(PassThruStopPeriodicMsg(sender, id), J2534_STATUS_NOERROR);
}

} // namespace
