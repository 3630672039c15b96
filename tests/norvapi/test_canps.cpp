// The pin-switched CAN channel through the exports, against the virtual
// device: nothing reaches the device and every bus operation answers
// J2534_ERR_PIN_INVALID until J1962_PINS, which binds the channel to the
// device channel of its pin pair (or the first free one of the family)
// and sets it up there.
#include <gtest/gtest.h>

#include <functional>

#include "CanFixture.h"
#include "CanPS.h"

using namespace cantest;

namespace {

const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";

class CanPsTest : public CanTest {
protected:
    // The base set-up runs first so that it can't overwrite this pin map. Pins 6/14 and 3/11 get a
    // device channel each, and 0 leaves pins 12/13 without one.
    void SetUp() override
    {
        CanTest::SetUp();
        theApp.m_Pins6_14 = 2;
        theApp.m_Pins3_11 = kRegisterChannel;
        theApp.m_Pins12_13 = 0;
    }

    // The value holds one pin in each of its two low bytes: 0x060E is pins 6 and 14.
    int32_t SetPins(uint32_t channel, uint32_t pins) { return SetConfig(channel, {{J1962_PINS, pins}}); }

    // Every command the device channels took since the log was cleared.
    std::vector<std::string> AllChannelCommands()
    {
        // Device channels count from 1. The result is grouped by channel, not by time, and the
        // prefix shows where a command went, which matters while a channel is unbound.
        std::vector<std::string> all;
        for (uint8_t ch = 1; ch <= device.Description().channels.size(); ++ch)
            for (const std::string &line : ChannelCommands(ch))
                all.push_back(std::to_string(ch) + ": " + line);
        return all;
    }
};

std::vector<std::string> Lines(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

} // namespace

TEST_F(CanPsTest, BusOperationsAnswerPinInvalidUntilJ1962Pins)
{
    device.ClearLog();
    const uint32_t channel = Connect(CAN_PS);
    CCANPS *object = Object<CCANPS>(channel);
    ASSERT_NE(object, nullptr);
    // 0 means that no device channel is bound, since real ones start at 1.
    EXPECT_EQ(object->m_DeviceChannel, 0);
    EXPECT_EQ(AllChannelCommands(), Lines({"1: 4D 04"})) << "only the connect's block-all";
    // From here to the disconnect the log must stay empty, which the last check relies on.
    device.ClearLog();

    PASSTHRU_MSG msg = Msg(CAN_PS, {0x00, 0x00, 0x07, 0xDF, 0x01});
    PASSTHRU_MSG mask = Msg(CAN_PS, {0, 0, 0, 0});
    PASSTHRU_MSG read[2];
    uint32_t id = 0, one = 1;
    uint8_t byte = 1, pair[2] = {0x12, 0x34};
    SCONFIG param = {DATA_RATE, 0};
    SCONFIG_LIST get = {1, &param};
    // Each operation is wrapped in a callable, so building the table runs nothing and the loop
    // below makes the calls in order. They share the variables above by reference.
    const struct {
        const char *what;
        int32_t answer;
        std::function<int32_t()> call;
    } cases[] = {
        {"read, counting nothing", J2534_ERR_PIN_INVALID,
         [&] {
             uint32_t n = 2;
             int32_t r = PassThruReadMsgs(channel, read, &n, 0);
             // A refused read must also set the count from 2 to 0. If it doesn't, -1 is returned,
             // which matches no expected answer.
             return n == 0 ? r : -1;
         }},
        {"write", J2534_ERR_PIN_INVALID, [&] { return PassThruWriteMsgs(channel, &msg, &one, 0); }},
        {"filter", J2534_ERR_PIN_INVALID,
         [&] { return PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &mask, nullptr, &id); }},
        {"periodic", J2534_ERR_PIN_INVALID, [&] { return PassThruStartPeriodicMsg(channel, &msg, &id, 100); }},
        {"GET_CONFIG", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, GET_CONFIG, &get, nullptr); }},
        {"CLEAR_TX_BUFFER", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, CLEAR_TX_BUFFER, nullptr, nullptr); }},
        {"CLEAR_RX_BUFFER", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr); }},
        {"CLEAR_PERIODIC_MSGS", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, CLEAR_PERIODIC_MSGS, nullptr, nullptr); }},
        {"CLEAR_MSG_FILTERS", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr); }},
        {"bit-timing registers", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, SET_BIT_TIMING_REGISTERS, pair, nullptr); }},
        {"option 02", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, SET_CAN_OPTION_02, &byte, nullptr); }},
        {"event reporting", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, SET_EVENT_REPORTING, &byte, nullptr); }},
        {"option 06", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, SET_CAN_OPTION_06, &byte, nullptr); }},
        {"option 11", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, SET_CAN_OPTION_11, &byte, nullptr); }},
        {"DATA_RATE", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{DATA_RATE, 250000}}); }},
        {"LOOPBACK", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{LOOPBACK, 1}}); }},
        {"BIT_SAMPLE_POINT", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{BIT_SAMPLE_POINT, 70}}); }},
        {"SYNC_JUMP_WIDTH", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{SYNC_JUMP_WIDTH, 15}}); }},
        // What never existed cannot be stopped.
        {"stop filter", J2534_ERR_INVALID_FILTER_ID, [&] { return PassThruStopMsgFilter(channel, 1); }},
        {"stop periodic", J2534_ERR_INVALID_MSG_ID, [&] { return PassThruStopPeriodicMsg(channel, 1); }},
        {"not a CAN control", J2534_ERR_NOT_SUPPORTED,
         [&] { return PassThruIoctl(channel, FIVE_BAUD_INIT, nullptr, nullptr); }},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(), c.answer) << c.what;
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // Even the disconnect of an unbound channel sends nothing.
    EXPECT_TRUE(AllChannelCommands().empty());
}

TEST_F(CanPsTest, J1962PinsNamesTwoPinsOfTheClass)
{
    const uint32_t channel = Connect(CAN_PS);
    // Two kinds of refusal. A value that can't name a pair is an invalid value: 0x110E has a pin
    // 17, 0x0606 names one pin twice. Others are well formed but not a pair of this class, and are
    // not supported: 0x0E06 is 6 and 14 in the wrong order, and 0x0109 is taken by the CAN FD form
    // but not here.
    const struct {
        uint32_t pins;
        int32_t answer;
    } refused[] = {
        {0x10000, J2534_ERR_INVALID_IOCTL_VALUE}, {0x110E, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x0611, J2534_ERR_INVALID_IOCTL_VALUE},  {0x0606, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x0410, J2534_ERR_INVALID_IOCTL_VALUE},  {0x0506, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x1006, J2534_ERR_INVALID_IOCTL_VALUE},  {0x0004, J2534_ERR_INVALID_IOCTL_VALUE},
        {0x0E06, J2534_ERR_NOT_SUPPORTED},        {0x0109, J2534_ERR_NOT_SUPPORTED},
        {0x0000, J2534_ERR_INVALID_IOCTL_VALUE},  {0x0100, J2534_ERR_NOT_SUPPORTED},
    };
    device.ClearLog();
    for (const auto &r : refused)
        EXPECT_EQ(SetPins(channel, r.pins), r.answer) << std::hex << r.pins;
    EXPECT_TRUE(AllChannelCommands().empty());
    // Still unbound and still reached by its ChannelID.
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_ERR_PIN_INVALID);
}

// Pins 6 and 14 lead to device channel 2 by the pin map; the set-up there
// keeps the sample point on the rate-programmed channel, programs the rate
// of the connect and sends 0x11100024 with 0.
TEST_F(CanPsTest, J1962PinsBindsAndSetsUpTheChannelOfThePinMap)
{
    // The second object is bound first, so a lookup that took the first waiting CAN_PS object
    // instead of the one with this ChannelID would fail.
    const uint32_t first = Connect(CAN_PS, 0, 250000), second = Connect(CAN_PS, 0, 250000);
    device.ClearLog();
    ASSERT_EQ(SetPins(second, 0x060E), J2534_STATUS_NOERROR);
    // In the rate record 90 D0 03 00 is 0x0003D090, or 250000, and 20 03 is 0x0320 = 800, the
    // sample point in tenths of a percent. The temporary string behind c_str() lives until the end
    // of the whole statement, by when Lines has copied it.
    EXPECT_EQ(AllChannelCommands(), Lines({
                                        "2: 47 11 10 00 20 90 D0 03 00 20 03 00 00",  // 250000, 80 %
                                        "2: 47 11 10 00 24 00",
                                        "2: 47 11 10 00 17 01",
                                        "2: 46",
                                        (std::string("2: ") + kDefaultFilter).c_str(),
                                        "2: 4D 05",
                                        "2: 47 11 10 00 01",
                                        "2: 04 00",
                                    }));
    // Fetched by ChannelID after the binding, since that number must still lead to the object once
    // it has moved.
    CCANPS *bound = Object<CCANPS>(second);
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->m_AssignedChannel, 2u);
    EXPECT_EQ(bound->m_DeviceChannel, 2);
    // The device channel has to be marked as taken, or the fallback for another pin pair could
    // hand it out again.
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(2));
    EXPECT_EQ(GetConfig(second, J1962_PINS), 0x060Eu);
    EXPECT_EQ(GetConfig(second, DATA_RATE), 250000u);
    EXPECT_EQ(GetConfig(second, BIT_SAMPLE_POINT), 80u);
    // Once bound, a different pair and the very same pair are both refused.
    EXPECT_EQ(SetPins(second, 0x030B), J2534_ERR_INVALID_IOCTL_VALUE) << "bound for good";
    EXPECT_EQ(SetPins(second, 0x060E), J2534_ERR_INVALID_IOCTL_VALUE);
    // Only the object J1962_PINS was for has moved.
    CCANPS *waiting = Object<CCANPS>(first);
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->m_AssignedChannel, 0u);
    EXPECT_TRUE(waiting->PinsPending());

    // The channel works on its bus: channel 1 at the same rate hears it.
    const uint32_t listener = Connect(CAN, 1u << 24, 250000);
    ASSERT_EQ(Filter(listener, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN), J2534_STATUS_NOERROR);
    ASSERT_EQ(Write(second, {Msg(CAN_PS, {0x00, 0x00, 0x07, 0xE0, 0x01, 0x02})}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> heard = Read(listener, 1, 5000);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(DataOf(heard[0]), Bytes({0x00, 0x00, 0x07, 0xE0, 0x01, 0x02}));

    // And the register-programmed channel of pins 3 and 11 gets its pair.
    device.ClearLog();
    ASSERT_EQ(SetPins(first, 0x030B), J2534_STATUS_NOERROR);
    // The first object kept its connect rate of 250000 while it waited. 0x41 and 0xAB are the pair
    // that the bit-timing table has for that rate at 80 %.
    EXPECT_EQ(ChannelCommands(kRegisterChannel).front(), "47 11 20 00 02 41 AB");  // 250000 at 80 %
}

TEST_F(CanPsTest, OrderOfTheConfigurationList)
{
    const uint32_t channel = Connect(CAN_PS);
    // The list is worked through in order and ends at the first refusal. DATA_RATE comes while the
    // channel is unbound, so the pins after it are never applied.
    std::vector<SCONFIG> rateFirst = {{DATA_RATE, 250000}, {J1962_PINS, 0x060E}};
    SCONFIG_LIST list = {2, rateFirst.data()};
    EXPECT_EQ(PassThruIoctl(channel, SET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);
    EXPECT_TRUE(Object<CCANPS>(channel)->PinsPending());

    // With the pins first, the channel is bound by the time DATA_RATE is reached, and the rate
    // goes to the device.
    std::vector<SCONFIG> pinsFirst = {{J1962_PINS, 0x060E}, {DATA_RATE, 250000}};
    list.ConfigPtr = pinsFirst.data();
    EXPECT_EQ(PassThruIoctl(channel, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 250000u);
    EXPECT_EQ(device.CanController(2).bitRate, 250000u);
    // Its own rates: 100000 is classic CAN's only.
    EXPECT_EQ(SetConfig(channel, {{DATA_RATE, 100000}}), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(SetConfig(channel, {{DATA_RATE, 83333}}), J2534_STATUS_NOERROR);
}

// A pair without a usable device channel in the pin map falls back to the
// first free device channel of the family; with none free the channel
// stays unbound, but its ChannelID still reaches it.
TEST_F(CanPsTest, PinMapFallbackAndNoChannelLeft)
{
    // In each case the mapped number can't be used, so the search starts over the family's own
    // channels and finds channel 1.
    const struct {
        const char *what;
        uint32_t mapped;
    } cases[] = {
        {"no device channel", 0},
        {"beyond the device's channels", 99},
        {"a channel of another family", 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        theApp.m_Pins12_13 = c.mapped;
        const uint32_t channel = Connect(CAN_PS);
        ASSERT_EQ(SetPins(channel, 0x0C0D), J2534_STATUS_NOERROR);
        EXPECT_EQ(Object<CCANPS>(channel)->m_AssignedChannel, 1u);
        // Frees channel 1 again; otherwise the next case would fall back to a different one.
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }

    // Opened after the loop, so that the successful bindings above don't appear in the lines
    // compared at the end.
    OpenLog();
    theApp.m_Pins12_13 = 0;
    const uint32_t channel = Connect(CAN_PS);
    // These four connects take up the device channels the fallback could choose from. The CAN_PS
    // channel can be connected before them because it holds none until its pins are set.
    for (uint32_t selector : {1u, 2u, 3u, 6u})
        Connect(CAN, selector << 24);
    EXPECT_EQ(SetPins(channel, 0x0C0D), J2534_ERR_NOT_SUPPORTED);
    CCANPS *object = Object<CCANPS>(channel);
    // A failed binding must put the object back where its ChannelID finds it, so that it can still
    // be used and disconnected.
    ASSERT_NE(object, nullptr) << "back in its slot";
    EXPECT_TRUE(object->PinsPending());
    EXPECT_EQ(object->m_AssignedChannel, 0u);
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_ERR_PIN_INVALID);
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);

    std::vector<std::string> lines;
    for (const LogLine &l : LogOf("CanPS"))
        if (l.function == "PassThruConnect()" || l.level == "ERROR")
            lines.push_back(l.function + " " + l.level + " " + l.text);
    // Each refusal is logged on its way out, by SetConfig() and then vIoctl(). 0x01 is
    // J2534_ERR_NOT_SUPPORTED from the pins, and 0x13 is J2534_ERR_PIN_INVALID from LOOPBACK on
    // the channel that is still unbound.
    EXPECT_EQ(lines, Lines({"PassThruConnect() COMMENT Start", "PassThruConnect() ERROR J2534_ERR_NOT_SUPPORTED",
                            "SetConfig() ERROR Returned 0x01", "vIoctl() ERROR Returned 0x01",
                            "SetConfig() ERROR Returned 0x13", "vIoctl() ERROR Returned 0x13"}));
}
