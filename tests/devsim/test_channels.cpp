// The channel commands: I/O controls with their log and scripted answers,
// speed presets, event names, the bus-load monitor, the short USDT
// registration and channel initialisation.
#include <gtest/gtest.h>

#include "ChannelFixture.h"

using namespace support;

namespace {

// Adds one shorthand to the shared channel fixture: IOCtl() sends an I/O control through the
// session and returns the whole Reply, so a test can check return code and data together. The
// tests work the device from both ends: commands go in through session, while device is the
// simulator's own side, used to script answers, inject bus frames and read back logs and
// controller state.
class Channels : public ChannelTest {
protected:
    Reply IOCtl(unsigned char channel, uint32_t code, const Bytes &payload = Bytes())
    {
        return ChannelIOCtl(session, channel, code, payload);
    }
};

} // namespace

TEST_F(Channels, IOCtlsAreLoggedInOrderAndAnsweredPerCode)
{
    // Names no channel, and times = 1 limits it to a single call: the first 0x11100017 below gets
    // 6, the second falls through to the ordinary answer 0.
    devsim::IOCtlAnswer once;
    once.code = 0x11100017;
    once.times = 1;
    once.returnCode = 6;
    device.ScriptIOCtl(once);
    devsim::IOCtlAnswer onTwo;  // channel 2 only, until cleared
    onTwo.code = 0x11100021;
    onTwo.channel = 2;
    onTwo.data = {0x20, 0xA1, 0x07, 0x00};
    device.ScriptIOCtl(onTwo);

    // The worked frame: IOCtl 0x11100001 without data on channel 2.
    devsim::LoggedFrame logged;
    Reply r = IOCtl(2, 0x11100001);
    EXPECT_EQ(r.code, 0u);
    EXPECT_TRUE(r.data.empty());
    ASSERT_TRUE(device.WaitForCommand(SD_CARD, devsim::CMD_CARD_IOCTL, 0, &logged));
    // The control code travels high byte first, 0x11100001 as 11 10 00 01, and without a payload
    // nothing follows it.
    EXPECT_EQ(logged.CommandData(), Bytes({0x11, 0x10, 0x00, 0x01}));

    EXPECT_EQ(IOCtl(2, 0x11100020, {0x20, 0xA1, 0x07, 0x00, 0x20, 0x03, 0x00, 0x00}).code, 0u);
    EXPECT_EQ(IOCtl(2, 0x11100017, {0x01}).code, 6u);
    EXPECT_EQ(IOCtl(2, 0x11100017, {0x01}).code, 0u);  // the script is used up
    r = IOCtl(2, 0x11100021);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.data, onTwo.data);
    EXPECT_EQ(IOCtl(2, 0x11100021).data, onTwo.data);
    EXPECT_TRUE(IOCtl(1, 0x11100021).data.empty());  // another channel
    // Built with ChannelCommand() because IOCtl() takes a full uint32_t and could not send half a
    // code. The device answers 8 and logs nothing: eight calls go to channel 2 in this test, but
    // only seven entries are expected below.
    EXPECT_EQ(ChannelCommand(session, 2, devsim::CMD_CARD_IOCTL, {0x11, 0x10}).code, 8u);  // no whole code
    // onTwo has no limit on its uses, so it would go on supplying data until it is removed here.
    device.ClearIOCtlScripts();
    EXPECT_TRUE(IOCtl(2, 0x11100021).data.empty());

    std::vector<devsim::IOCtlCall> log = device.IOCtlLog(2);
    // One entry per call in call order, whatever the answer was: the control answered 6 and the
    // ones answered from a script are listed like the rest.
    const std::vector<std::pair<uint32_t, Bytes>> expected = {
        {0x11100001, {}},
        {0x11100020, {0x20, 0xA1, 0x07, 0x00, 0x20, 0x03, 0x00, 0x00}},
        {0x11100017, {0x01}},
        {0x11100017, {0x01}},
        {0x11100021, {}},
        {0x11100021, {}},
        {0x11100021, {}},
    };
    // Must stop the test on a mismatch, since the loop uses the log's size to index expected.
    ASSERT_EQ(log.size(), expected.size());
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].code, expected[i].first) << i;
        EXPECT_EQ(log[i].payload, expected[i].second) << i;
        EXPECT_EQ(log[i].client, ClientId());
    }
    ASSERT_EQ(device.IOCtlLog(1).size(), 1u);
    EXPECT_TRUE(device.IOCtlLog(3).empty());
}

// What the device does not have is refused with "unsupported", never taken
// as done; what it has keeps answering 0.
TEST_F(Channels, CodesAndOptionsTheDeviceDoesNotHaveAreRefused)
{
    // Whether a code is taken depends on the channel as well: 0x11700112 with the same payload
    // gets 3 on channel 7 and 0 on channel 9.
    const struct {
        const char *what;
        unsigned char channel;
        uint32_t code;
        Bytes payload;
        unsigned int answer;
    } calls[] = {
        {"no such code", 1, 0x11FFFFFF, {}, 3},
        {"LIN rate on CAN", 1, 0x11C00002, {0x00, 0x4B, 0x00, 0x00}, 3},
        {"K-line protocol on J1850", 7, 0x11700112, {0x01}, 3},
        {"PWM speed on VPW", 7, 0x11300002, {0x02}, 3},
        {"CAN re-initialisation", 1, 0x11100001, {}, 0},
        {"K-line protocol", 9, 0x11700112, {0x01}, 0},
    };
    for (const auto &c : calls)
        EXPECT_EQ(IOCtl(c.channel, c.code, c.payload).code, c.answer) << c.what;

    EXPECT_EQ(Command(session, SD_SERVER, 0, CMD_SERVER_SET_OPT, {0x02}).code, 3u);
    EXPECT_EQ(Command(session, SD_SERVER, 0, CMD_SERVER_SET_OPT, {0x01}).code, 0u);
}

// The CAN controllers keep what their I/O controls set: rate records on the
// rate-programmed channel 1, bus-timing bytes on the register-programmed
// channel 3; malformed controls are refused and change nothing.
TEST_F(Channels, CanControllerKeepsTimingAndModes)
{
    // The rows run in order against one device, and refused rows follow the accepted ones they
    // could spoil. A rate record is two 32-bit values, low byte first: the bit rate, then the
    // sample point in tenths of a percent, so BC 02 00 00 is 700 (70 %) and E9 03 00 00 is 1001,
    // just over the limit. A wrong length gets 8, a bad value 6, and a control the channel lacks
    // 3.
    const struct {
        unsigned char channel;
        uint32_t code;
        Bytes payload;
        unsigned int answer;
    } calls[] = {
        {1, 0x11100020, {0x20, 0xA1, 0x07, 0x00, 0xBC, 0x02, 0x00, 0x00}, 0},  // 500000 bit/s, 70 %
        {1, 0x11100024, {0x01}, 0},
        {1, 0x11100017, {0x07}, 0},
        {1, 0x11250002, {0x01}, 0},
        {1, 0x11250006, {0x01}, 0},
        {1, 0x11250011, {0x01}, 0},
        {1, 0x11100001, {}, 0},
        {1, 0x11100020, {0x20, 0xA1, 0x07, 0x00}, 8},                         // short record
        {1, 0x11100020, {0x20, 0xA1, 0x07, 0x00, 0xE9, 0x03, 0x00, 0x00}, 6},  // 100.1 %
        {1, 0x11250002, {0x02}, 6},
        {1, 0x11100001, {0x00}, 8},
        {3, 0x11200002, {0x00, 0x94}, 0},
        {3, 0x11200002, {0x40}, 8},
        {7, 0x11200002, {0x00, 0x94}, 3},                                     // J1850: no CAN controller
    };
    for (const auto &c : calls) {
        // std::to_string takes the unsigned char channel as an int, so it prints as a number. The
        // code prints in decimal: 0x11100020 shows as 286261280.
        SCOPED_TRACE(std::to_string(c.channel) + " " + std::to_string(c.code));
        EXPECT_EQ(IOCtl(c.channel, c.code, c.payload).code, c.answer);
    }
    devsim::CanControllerState one = device.CanController(1);
    EXPECT_EQ(one.bitRate, 500000u);
    // Still the value from the first record; the refused 1001 must not have replaced it.
    EXPECT_EQ(one.samplePoint, 700u);
    EXPECT_EQ(one.jumpWidthByte, 1);
    EXPECT_EQ(one.setupByte, 7);
    // Three options set to 1 add up to 3. Had the refused value 2 been stored, the sum would be 4.
    EXPECT_EQ(one.option02 + one.option06 + one.option11, 3);
    // 0x11100001 is sent twice, but the call with a stray payload byte is refused and must not
    // count.
    EXPECT_EQ(one.reinits, 1u);
    EXPECT_EQ(device.CanController(3).bitTiming, Bytes({0x00, 0x94}));
    // Seven accepted and four refused controls went to channel 1.
    EXPECT_EQ(device.IOCtlLog(1).size(), 11u);  // refused ones are logged too
}

TEST_F(Channels, SpeedPresetsAndEventNames)
{
    Reply speeds = ChannelCommand(session, 1, devsim::CMD_CARD_GET_SPEEDS);
    ASSERT_EQ(speeds.code, 0u);
    ASSERT_GE(speeds.data.size(), 10u);
    // The reply starts with two 32-bit words, then the size of one preset record and the number of
    // records. The records follow from byte 10, which is why at least 10 bytes are required before
    // these two are read.
    unsigned int size = speeds.data[8], count = speeds.data[9];
    EXPECT_GT(count, 1u);
    EXPECT_EQ(speeds.data.size(), 10u + size * count);
    EXPECT_NE(plat::GetBE32(&speeds.data[0]), plat::GetBE32(&speeds.data[4]));

    Reply current = ChannelCommand(session, 1, devsim::CMD_CARD_GET_SPEED);
    ASSERT_EQ(current.code, 0u);
    ASSERT_EQ(current.data.size(), 1u);
    // Presets are numbered from 1, so the valid range is 1 to count.
    EXPECT_GE(current.data[0], 1u);
    EXPECT_LE(current.data[0], count);
    EXPECT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_SET_SPEED, {2}).code, 0u);
    EXPECT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_GET_SPEED).data, Bytes({2}));
    EXPECT_EQ(device.CanController(1).busRate, 250000u) << "the preset programs the controller";
    // Tries the values just outside the range on either side; preset 2 must still be selected
    // afterwards.
    for (unsigned char bad : {0u, count + 1})
        EXPECT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_SET_SPEED, {bad}).code, 6u) << int(bad);
    EXPECT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_GET_SPEED).data, Bytes({2}));

    Reply names = ChannelCommand(session, 1, devsim::CMD_CARD_GET_EVNAMES);
    ASSERT_EQ(names.code, 0u);
    ASSERT_FALSE(names.data.empty());
    // Records are 20 bytes each, with the event id in byte 0 and a closing NUL in byte 19. Without
    // a whole number of records the loop would read past the end.
    ASSERT_EQ(names.data.size() % 20, 0u);
    for (size_t i = 0; i < names.data.size(); i += 20) {
        EXPECT_NE(names.data[i], 0) << "event id 0 means every event";
        EXPECT_EQ(names.data[i + 19], 0) << "meanings are NUL-terminated";
    }
}

TEST_F(Channels, BusLoadMonitorCountsTheChannelsTraffic)
{
    ASSERT_EQ(Command(session, SD_BLM, 1, devsim::CMD_BLM_SET_MODE, {0, 0, 0, 1, 0, 0, 0, 100}).code, 0u);
    // Half of the eight-byte argument is refused with 8. The monitor was already set by then, and
    // the counts below are expected regardless.
    EXPECT_EQ(Command(session, SD_BLM, 1, devsim::CMD_BLM_SET_MODE, {0, 0, 0, 1}).code, 8u);
    ASSERT_TRUE(SendData(session, 1, DataFrame({0x07, 0xE0}, {1, 2, 3})));
    // Waits until the frame has gone out, so that the statistics read below can include it.
    ASSERT_TRUE(device.WaitForTransmitted(1, 1, 5000));
    // The frame enters through channel 2, yet channel 1's monitor has to count it as received.
    ASSERT_TRUE(device.InjectBusFrame(2, DataFrame({0x07, 0xE8}, {1, 2, 3, 4, 5})));
    Reply stats = Command(session, SD_BLM, 1, devsim::CMD_BLM_GET_STATS);
    ASSERT_EQ(stats.code, 0u);
    ASSERT_EQ(stats.data.size(), 36u);
    // The 36 bytes hold nine 32-bit counters, high byte first. The byte counts leave out the two
    // header bytes: the frame sent as 07 E0 plus 1, 2, 3 counts as 3.
    const uint8_t *s = stats.data.data();
    EXPECT_EQ(plat::GetBE32(s), 2u);        // frames on the bus
    EXPECT_EQ(plat::GetBE32(s + 12), 1u);   // sent
    EXPECT_EQ(plat::GetBE32(s + 16), 1u);   // received
    EXPECT_EQ(plat::GetBE32(s + 24), 3u);   // data bytes sent
    EXPECT_EQ(plat::GetBE32(s + 28), 5u);   // data bytes received
    EXPECT_EQ(Command(session, SD_BLM, 99, devsim::CMD_BLM_GET_STATS).code, 4u);
}

TEST_F(Channels, ShortUsdtRegistrationIsTakenOnExistingChannels)
{
    // The channel is given by the node address, not by the four bytes. All zeros are accepted too,
    // but a channel that does not exist gets 4.
    EXPECT_EQ(Command(session, SD_USDT, 1, devsim::CMD_USDT_REGISTER, {1, 0x0C, 0x0D, 0}).code, 0u);
    EXPECT_EQ(Command(session, SD_USDT, 1, devsim::CMD_USDT_REGISTER, {0, 0, 0, 0}).code, 0u);
    EXPECT_EQ(Command(session, SD_USDT, 99, devsim::CMD_USDT_REGISTER, {0, 0, 0, 0}).code, 4u);
}

TEST_F(Channels, InitPutsTheChannelBackAsNobodySetItUp)
{
    // Loopback on, everything blocked: nothing comes back.
    ASSERT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    ASSERT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_SET_FILTER_MODE, {devsim::FILTER_MODE_BLOCK_ALL}).code,
              0u);
    // Picks a preset other than 3, so that the check at the end shows the speed was really put
    // back.
    ASSERT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_SET_SPEED, {1}).code, 0u);
    // Has to undo all three settings above: loopback, filter mode and speed.
    ASSERT_EQ(ChannelCommand(session, 1, devsim::CMD_INIT, {0}).code, 0u);
    // Pass all again, loopback off: the bus frame arrives, the echo does not.
    ASSERT_TRUE(SendData(session, 1, DataFrame({0x07, 0xE0}, {0x01})));
    // Waiting here puts an echo, if there were one, ahead of the injected frame in the receive
    // order.
    ASSERT_TRUE(device.WaitForTransmitted(1, 1, 5000));
    ASSERT_TRUE(device.InjectBusFrame(1, DataFrame({0x07, 0xE8}, {0x02})));
    qvDataFrame in;
    // A filter still blocking would leave nothing to receive, and a surviving loopback would
    // deliver the echo first, which the mode check would catch.
    ASSERT_TRUE(RecvData(session, 1, &in));
    EXPECT_EQ(ModeOf(in), MODE_RX);
    EXPECT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_GET_SPEED).data, Bytes({3}));  // 500 kbit/s
    EXPECT_EQ(device.CanController(1).busRate, 500000u);
}
