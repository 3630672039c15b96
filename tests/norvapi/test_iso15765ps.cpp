// The pin-switched ISO 15765 channel through the exports, against the
// virtual device: nothing of the bus exists and nothing reaches the USDT
// service until J1962_PINS binds the channel to the device channel of its
// pin pair; from then on it is an ISO 15765 channel that takes
// flow-control pairs only.
#include <gtest/gtest.h>

#include <functional>

#include "CanFixture.h"
#include "ISO15765PS.h"

using namespace cantest;

namespace {

const Bytes kTester = {0x00, 0x00, 0x07, 0xE0}, kEcu = {0x00, 0x00, 0x07, 0xE8};

class IsoPsTest : public CanTest {
protected:
    void SetUp() override
    {
        CanTest::SetUp();
        theApp.m_Pins6_14 = kBusA2;
        theApp.m_Pins3_11 = kRegisterChannel;
        theApp.m_Pins12_13 = 0;
    }

    int32_t SetPins(uint32_t channel, uint32_t pins) { return SetConfig(channel, {{J1962_PINS, pins}}); }

    // Every frame the channel's USDT service or its device channel took.
    size_t FramesTo(uint8_t channel)
    {
        size_t n = 0;
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.DestId() == channel && (f.DestType() == SD_USDT || f.DestType() == SD_CARD))
                ++n;
        return n;
    }
};

} // namespace

TEST_F(IsoPsTest, NothingButJ1962PinsBeforeThePinsAreSet)
{
    const uint32_t channel = Connect(ISO15765_PS);
    device.ClearLog();
    PASSTHRU_MSG msg = Msg(ISO15765_PS, {0x00, 0x00, 0x07, 0xE0, 0x01});
    PASSTHRU_MSG read[2];
    uint32_t id = 0, one = 1;
    SCONFIG param = {DATA_RATE, 0};
    SCONFIG_LIST get = {1, &param};
    const struct {
        const char *what;
        int32_t answer;
        std::function<int32_t()> call;
    } cases[] = {
        {"read, counting nothing", J2534_ERR_PIN_INVALID,
         [&] {
             uint32_t n = 2;
             int32_t r = PassThruReadMsgs(channel, read, &n, 0);
             return n == 0 ? r : -1;
         }},
        {"write", J2534_ERR_PIN_INVALID, [&] { return PassThruWriteMsgs(channel, &msg, &one, 0); }},
        {"flow-control filter", J2534_ERR_PIN_INVALID, [&] { return FlowControl(channel, ISO15765_PS, kEcu, kTester); }},
        {"periodic", J2534_ERR_PIN_INVALID, [&] { return PassThruStartPeriodicMsg(channel, &msg, &id, 100); }},
        {"GET_CONFIG", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, GET_CONFIG, &get, nullptr); }},
        {"CLEAR_MSG_FILTERS", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr); }},
        {"DATA_RATE", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{DATA_RATE, 250000}}); }},
        {"ISO15765_BS", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{ISO15765_BS, 8}}); }},
        {"ISO15765_PARAM_8060", J2534_ERR_PIN_INVALID,
         [&] { return SetConfig(channel, {{ISO15765_PARAM_8060, 1}}); }},
        {"stop filter", J2534_ERR_INVALID_FILTER_ID, [&] { return PassThruStopMsgFilter(channel, 1); }},
        {"stop periodic", J2534_ERR_INVALID_MSG_ID, [&] { return PassThruStopPeriodicMsg(channel, 1); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.answer) << c.what;
    EXPECT_EQ(FramesTo(kBusA2), 0u);

    // The pairs of the class, and two different pins without ground or battery.
    const struct {
        uint32_t pins;
        int32_t answer;
    } refused[] = {
        {0x0604, J2534_ERR_NOT_SUPPORTED},       {0x0406, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x0E06, J2534_ERR_NOT_SUPPORTED},       {0x0606, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x0109, J2534_ERR_NOT_SUPPORTED},       {0x10000, J2534_ERR_INVALID_IOCTL_VALUE},
    };
    for (const auto &r : refused)
        EXPECT_EQ(SetPins(channel, r.pins), r.answer) << std::hex << r.pins;
    EXPECT_EQ(FramesTo(kBusA2), 0u);
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
}

// Pins 6 and 14 bind the channel to device channel 2, which shares its bus
// with device channel 1: a message longer than a single frame crosses to a
// plain ISO 15765 channel there and back, segmented by the USDT service.
TEST_F(IsoPsTest, J1962PinsBindsTheChannelAndSegmentedMessagesCross)
{
    const uint32_t ecu = Connect(ISO15765);
    const uint32_t tester = Connect(ISO15765_PS);
    ASSERT_EQ(SetPins(tester, 0x060E), J2534_STATUS_NOERROR);
    EXPECT_EQ(Object<CISO15765PS>(tester)->m_DeviceChannel, int(kBusA2));
    EXPECT_EQ(SetPins(tester, 0x060E), J2534_ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(GetConfig(tester, J1962_PINS), 0x060Eu);
    EXPECT_EQ(GetConfig(tester, DATA_RATE), 500000u);
    EXPECT_EQ(GetConfig(tester, BIT_SAMPLE_POINT), 80u);

    // Raw CAN filters are not taken, not even with the mixed format.
    ASSERT_EQ(SetConfig(tester, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(Filter(tester, PASS_FILTER, {0, 0, 0x07, 0xFF}, kEcu, 0, CAN_PS), J2534_ERR_FAILED);
    ASSERT_EQ(SetConfig(tester, {{CAN_MIXED_FORMAT, 0}}), J2534_STATUS_NOERROR);

    uint32_t testerPair = 0;
    ASSERT_EQ(FlowControl(tester, ISO15765_PS, kEcu, kTester, 0, &testerPair), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(ecu, ISO15765, kTester, kEcu), J2534_STATUS_NOERROR);

    Bytes request = kTester, response = kEcu;
    for (uint8_t i = 0; i < 30; ++i)
        request.push_back(static_cast<uint8_t>(0x10 + i));
    for (uint8_t i = 0; i < 100; ++i)
        response.push_back(static_cast<uint8_t>(0x80 + i));
    const struct {
        const char *what;
        uint32_t from, to, fromProtocol, toProtocol;
        Bytes message;
    } legs[] = {
        {"request", tester, ecu, ISO15765_PS, ISO15765, request},
        {"response", ecu, tester, ISO15765, ISO15765_PS, response},
    };
    for (const auto &leg : legs) {
        SCOPED_TRACE(leg.what);
        ASSERT_EQ(Write(leg.from, {Msg(leg.fromProtocol, leg.message)}, 5000), J2534_STATUS_NOERROR);
        int32_t r = 0;
        std::vector<PASSTHRU_MSG> in = Read(leg.to, 2, 3000, &r);
        ASSERT_EQ(r, J2534_STATUS_NOERROR);
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0].RxStatus, uint32_t(START_OF_MESSAGE));
        EXPECT_EQ(in[1].ProtocolID, leg.toProtocol);
        EXPECT_EQ(DataOf(in[1]), leg.message);
        in = Read(leg.from, 1, 2000, &r);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].RxStatus, uint32_t(TX_MSG_TYPE | TX_DONE));
    }

    // Without a pair left the device channel passes nothing.
    device.ClearLog();
    ASSERT_EQ(PassThruStopMsgFilter(tester, testerPair), J2534_STATUS_NOERROR);
    const std::vector<std::string> commands = ChannelCommands(kBusA2);
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "4D 04");
}
