// The fault-tolerant ISO 15765 channels through the exports, against the
// virtual device: their set-up on both channel kinds, the two rates, the
// fault state on received messages, how flow-control pairs reach the USDT
// service on each kind, the filters they refuse, and the pin-switched
// class's binding to pins 1 and 9.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "CanFixture.h"
#include "FT_ISO15765.h"
#include "FT_ISO15765PS.h"

using namespace cantest;

namespace {

// An RxStatus bit, OR-ed with the other flags of a message. In the step tables 0 in its place
// means that no fault is expected.
const uint32_t kFaultState = 0x20000;
// The identifiers differ in the order of their last two bytes. A channel's pattern is the
// identifier it receives and its flow-control message the one it sends, so the two ends of a
// connection use this pair crosswise.
const Bytes kTester = {0x18, 0xDA, 0x10, 0xF1}, kEcu = {0x18, 0xDA, 0xF1, 0x10};

std::vector<std::string> Lines(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

// Adds to the shared fixture the commands a channel's USDT service received, log lines flattened
// into single strings, and scripted refusals for the virtual device.
class FtIsoTest : public FtSwCanTest {
protected:
    // Asks for the SD_USDT node's commands, so that registrations can be compared apart from the
    // commands to the CAN channel itself.
    std::vector<std::string> UsdtCommands(uint8_t channel) { return ChannelCommands(channel, SD_USDT); }

    // The log lines of a source, as "function level text".
    std::vector<std::string> LogLines(const std::string &source)
    {
        std::vector<std::string> lines;
        for (const LogLine &l : LogOf(source))
            lines.push_back(l.function + " " + l.level + " " + l.text);
        return lines;
    }
    // The whole line must be equal. Where the end of a line can vary, the tests compare the
    // beginning instead.
    bool Logged(const std::string &source, const std::string &line)
    {
        std::vector<std::string> lines = LogLines(source);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Makes the device answer the given USDT command with code 14, the given number of times. A
    // path that sends the command twice needs a count that covers both. The filter calls log this
    // as Err Code 14, while a connect logs Err Code 7.
    static devsim::ScriptedAnswer Refuse(uint8_t command, unsigned times)
    {
        devsim::ScriptedAnswer a;
        a.nodeType = SD_USDT;
        a.command = command;
        a.code = 14;
        a.times = times;
        return a;
    }
};

} // namespace

TEST_F(FtIsoTest, SetUpOnEachChannelKind)
{
    // device holds the commands to the channel, usdt those to its USDT service. Both lists are
    // compared whole and in order, so one extra, missing or moved command fails the case. The
    // rate-programmed kind registers with B7, the register-programmed kind with B0.
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> device, usdt;
    } cases[] = {
        {"rate-programmed", FT_ISO15765_CH1, kFtRate,
         Lines({"4D 04", "46",
                "47 11 10 00 20 48 E8 01 00 20 03 00 00",  // 125000 bit/s, sample point 80 %
                "47 11 10 00 24 00", "47 11 10 00 17 07",  // set-up byte
                "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00", "4D 05", "47 11 10 00 01",
                "04 00",
                "47 11 10 00 20 48 E8 01 00 20 03 00 00", "47 11 10 00 01"}),  // DATA_RATE of the connect
         Lines({"B7 01 08 0D 00"})},
        {"register-programmed", FT_ISO15765_CH2, kFtRegisters,
         Lines({"4D 04", "46", "47 11 20 00 02 43 AB", "47 11 10 00 17 07",
                "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00", "4D 05", "47 11 10 00 01",
                "04 00", "47 11 20 00 02 43 AB", "47 11 10 00 01"}),
         Lines({"B0 01 0C 0D 00"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The expected lists start at the first command of this connect, so the traffic of the
        // case before has to go.
        device.ClearLog();
        const uint32_t channel = Connect(c.protocolId, 0, 125000);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.channel), c.device);
        EXPECT_EQ(UsdtCommands(c.channel), c.usdt);
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 125000u);
        EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), 80u);
        EXPECT_EQ(GetConfig(channel, SYNC_JUMP_WIDTH), 15u);
        // The rates are tried in this order on one channel. The refused ones get two different
        // answers: 250000 and 500000 are not supported, while 4 and 2000000 are invalid as values.
        const struct {
            uint32_t rate;
            int32_t answer;
        } rates[] = {{83333, 0}, {125000, 0}, {250000, J2534_ERR_NOT_SUPPORTED}, {500000, J2534_ERR_NOT_SUPPORTED},
                     {4, J2534_ERR_INVALID_IOCTL_VALUE}, {2000000, J2534_ERR_INVALID_IOCTL_VALUE}};
        for (const auto &r : rates)
            EXPECT_EQ(SetConfig(channel, {{DATA_RATE, r.rate}}), r.answer) << r.rate;
        // 125000 was the last rate accepted, and the four refusals after it must have left it in
        // place.
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 125000u);
        ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }

    // Only the two fault-tolerant rates connect; a refused registration of
    // either kind fails the connect.
    uint32_t id = 0;
    EXPECT_EQ(PassThruConnect(deviceId, FT_ISO15765_CH1, 0, 500000, &id), J2534_ERR_INVALID_BAUDRATE);
    OpenLog();
    // Each script lasts for one command and is used up by the connect that follows it. The two
    // kinds need different commands refused, because each registers with its own.
    device.Script(Refuse(CMD_USDT_ACTIVATE, 1));
    EXPECT_EQ(PassThruConnect(deviceId, FT_ISO15765_CH1, 0, 125000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    device.Script(Refuse(CMD_USDT_REGISTER, 1));
    EXPECT_EQ(PassThruConnect(deviceId, FT_ISO15765_CH2, 0, 125000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    J2534LogClose();
    EXPECT_TRUE(Logged("FT_ISO15765",
                       "CFTISO15765() ERROR SetActive(true) failed. Err Code 7 - no response from USDT server"));
    EXPECT_TRUE(Logged("FT_ISO15765",
                       "CFTISO15765() ERROR m_USDT.SetActive(true) failed. Err Code 7 - no response from USDT server"));
}

// A 29-bit pair between a rate-programmed and a register-programmed channel
// on one bus: the whole messages received in the fault state carry 0x20000
// (0x20100 with the 29-bit flag); indications and echoes never do; event
// 'T' of another shape changes nothing and 'T' never queues a message.
TEST_F(FtIsoTest, FaultStateMarksReceivedMessages)
{
    OpenLog();
    const uint32_t tester = Connect(FT_ISO15765_CH1, CAN_29BIT_ID, 125000);
    const uint32_t ecu = Connect(FT_ISO15765_CH2, CAN_29BIT_ID, 125000);
    device.ClearLog();
    // The pattern comes before the flow-control message: the tester receives kEcu and sends
    // kTester, the ecu the reverse. A segmented transfer needs both pairs, since the receiver has
    // to send flow-control frames and the sender has to recognise them.
    ASSERT_EQ(FlowControl(tester, FT_ISO15765_CH1, kEcu, kTester, CAN_29BIT_ID), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(ecu, FT_ISO15765_CH2, kTester, kEcu, CAN_29BIT_ID), J2534_STATUS_NOERROR);
    // The register-programmed channel's block names the identifiers without
    // the registered identifier's flag bits.
    ASSERT_FALSE(UsdtCommands(kFtRegisters).empty());
    // The last 16 bytes are the pair's block. In it the ecu's flow-control identifier, 18 DA F1
    // 10, stands before its pattern, 18 DA 10 F1.
    EXPECT_EQ(UsdtCommands(kFtRegisters).back(),
              "B0 03 0C 0D 00 00 00 00 01 18 DA F1 10 18 DA 10 F1 00 00 00 00");
    // Loopback gives the tester an echo of what it sends, which is needed to see that echoes stay
    // free of the fault bit.
    ASSERT_EQ(SetConfig(tester, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    uint8_t on = 1;
    ASSERT_EQ(PassThruIoctl(ecu, SET_EVENT_REPORTING, &on, nullptr), J2534_STATUS_NOERROR);

    // Four identifier bytes and 20 data bytes make 24, more than a classic CAN frame holds. The
    // message therefore travels in segments, and the ecu gets a start indication ahead of the
    // whole message.
    Bytes request = kTester;
    for (uint8_t i = 0; i < 20; ++i)
        request.push_back(static_cast<uint8_t>(0x10 + i));
    const struct {
        const char *what;
        // Runs ahead of the step's message and must return true. The fault state lasts from step
        // to step, so the order of the table matters: the oddly shaped events come while the fault
        // is on and must leave it on.
        std::function<bool()> before;
        uint32_t fault;  // what the ecu's message carries afterwards
    } steps[] = {
        {"no fault yet", [] { return true; }, 0},
        {"the bus reports its fault", [&] { return device.SetBusFault(kFtRate, true); }, kFaultState},
        {"a data byte 2", [&] { return device.InjectEvent(kFtRegisters, 'T', {2}); }, kFaultState},
        {"two data bytes", [&] { return device.InjectEvent(kFtRegisters, 'T', {0, 0}); }, kFaultState},
        {"the fault is gone", [&] { return device.SetBusFault(kFtRate, false); }, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.before());
        ASSERT_EQ(Write(tester, {Msg(FT_ISO15765_CH1, request, CAN_29BIT_ID)}, 5000), J2534_STATUS_NOERROR);
        int32_t r = 0;
        // The start indication comes first, then the complete message. Taking both here leaves the
        // queue empty for the next step.
        std::vector<PASSTHRU_MSG> in = Read(ecu, 2, 3000, &r);
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0].RxStatus, uint32_t(START_OF_MESSAGE | CAN_29BIT_ID));
        EXPECT_EQ(in[1].RxStatus, s.fault | CAN_29BIT_ID);
        EXPECT_EQ(in[1].ProtocolID, uint32_t(FT_ISO15765_CH2));
        EXPECT_EQ(DataOf(in[1]), request);
        // The echo and the TX_DONE indication, in either order.
        std::vector<PASSTHRU_MSG> own = Read(tester, 2, 3000, &r);
        ASSERT_EQ(own.size(), 2u);
        std::vector<uint32_t> statuses = {own[0].RxStatus, own[1].RxStatus};
        // Sorting the status values makes the comparison independent of the order of arrival. The
        // echo's value is the smaller one, as it lacks TX_DONE.
        std::sort(statuses.begin(), statuses.end());
        EXPECT_EQ(statuses, std::vector<uint32_t>({TX_MSG_TYPE | CAN_29BIT_ID,
                                                   TX_MSG_TYPE | TX_DONE | CAN_29BIT_ID}));
        // The channel keeps the state as 1 or 0, not as the RxStatus bit, so the expectation is
        // converted.
        EXPECT_EQ(Object<CFTISO15765>(ecu)->FaultStateByte(), s.fault ? 1u : 0u);
    }
    int32_t r = 0;
    // The five steps queued two messages each and all ten were read. An empty queue now shows that
    // none of the events added a message of its own.
    EXPECT_TRUE(Read(ecu, 1, 0, &r).empty());
    EXPECT_EQ(r, J2534_ERR_BUFFER_EMPTY);

    // The class's own log names; padding changes the registration silently.
    ASSERT_EQ(Write(tester, {Msg(FT_ISO15765_CH1, {0x18, 0xDA, 0x10, 0xF1, 0x3E}, CAN_29BIT_ID | ISO15765_FRAME_PAD)},
                    2000),
              J2534_STATUS_NOERROR);
    J2534LogClose();
    const std::vector<std::string> lines = LogLines("FT_ISO15765");
    for (const char *expected : {"CFTISO15765() COMMENT Start", "CFTISO15765() COMMENT End",
                                 "WriteThread() COMMENT Write to channel 1", "FTISO15765RxData() COMMENT End",
                                 "FTISO15765RxEvent() COMMENT End"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string &l) { return l.find("m_cmdTxOptions") != std::string::npos; }));
    // One written message with ISO15765_FRAME_PAD is enough to move the channel to padding state
    // 1, and the state remains after the write.
    EXPECT_EQ(Object<CFTISO15765>(tester)->PaddingState(), 1u);
}

// Each pair owns a block of the USDT service on either kind. After every
// change of a pair the channel resends BS, STmin and STMIN_TX (the commands
// exist on rate-programmed channels only); the flow-control parameters go
// once, when the first filter makes the table.
TEST_F(FtIsoTest, FlowControlPairsOnEachChannelKind)
{
    // 0x7E0 with 0x7E8 is the first pair, 0x7E1 with 0x7E9 the second. As in the 29-bit case, a
    // block names the flow-control identifier, here the request, before the pattern.
    const Bytes request = {0x00, 0x00, 0x07, 0xE0}, response = {0x00, 0x00, 0x07, 0xE8};
    const Bytes request2 = {0x00, 0x00, 0x07, 0xE1}, response2 = {0x00, 0x00, 0x07, 0xE9};
    const std::string block = "00 00 00 01 00 00 07 E0 00 00 07 E8 00 00 00 00 00 00 00 00";
    const std::string block2 = "00 00 00 01 00 00 07 E1 00 00 07 E9 00 00 00 00 00 00 00 00";
    // Blocks of the register-programmed kind are 16 bytes long, four zero bytes shorter than the
    // 20-byte blocks of the rate-programmed kind.
    const std::string shortBlock = "00 00 00 01 00 00 07 E1 00 00 07 E9 00 00 00 00";
    // As long as STMIN_TX is not set, the list ends with BA 00 and has no B8 command, as in the
    // first case string below. After it is set to 5, BA 01 and B8 05 go out.
    const std::string params = "B5 08|B3 00|BA 01|B8 05";  // BS 8, STMIN_TX 5
    auto split = [](const std::string &s) {
        std::vector<std::string> out;
        // The bound is <= so that the piece after the last '|' is kept. There b becomes s.size(),
        // a moves to s.size() + 1 and the loop ends: "B5 08|B3 00" gives two strings, and an empty
        // input would give one empty string.
        for (size_t a = 0, b; a <= s.size(); a = b + 1) {
            b = s.find('|', a);
            if (b == std::string::npos)
                b = s.size();
            out.push_back(s.substr(a, b - a));
        }
        return out;
    };
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        // first has two rounds of withdrawing and registering: one without a block when the table
        // is made, then one with the pair's block. second registers both blocks in a single
        // command, and stop registers only the block that remains.
        std::string first, second, stop;
    } cases[] = {
        {"rate-programmed", FT_ISO15765_CH1, kFtRate,
         "B7 00 00 00 00|B7 01 08 0D 00|BF 00 00 01 08 00|B7 00 00 00 00|B7 01 08 0D 00 " + block +
             "|B5 00|B3 00|BA 00",
         "B7 00 00 00 00|B7 01 08 0D 00 " + block + " " + block2 + "|" + params,
         "B7 00 00 00 00|B7 01 08 0D 00 " + block2 + "|" + params},
        {"register-programmed", FT_ISO15765_CH2, kFtRegisters,
         "B0 00 00 00 00|B0 01 0C 0D 00|B0 00 00 00 00|B0 01 0C 0D 00 " +
             std::string("00 00 00 01 00 00 07 E0 00 00 07 E8 00 00 00 00"),
         "B0 00 00 00 00|B0 01 0C 0D 00 00 00 00 01 00 00 07 E0 00 00 07 E8 00 00 00 00 " + shortBlock,
         "B0 00 00 00 00|B0 01 0C 0D 00 " + shortBlock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t channel = Connect(c.protocolId, 0, 125000);
        device.ClearLog();
        uint32_t first = 0;
        ASSERT_EQ(FlowControl(channel, c.protocolId, response, request, 0, &first), J2534_STATUS_NOERROR);
        EXPECT_EQ(UsdtCommands(c.channel), split(c.first));
        // The rate-programmed kind alone accepts ISO15765_BS and STMIN_TX, so the values set here
        // turn up in its later command lists and not in those of the other kind.
        const bool direct = c.channel == kFtRate;
        EXPECT_EQ(SetConfig(channel, {{ISO15765_BS, 8}, {STMIN_TX, 5}}),
                  direct ? J2534_STATUS_NOERROR : J2534_ERR_NOT_SUPPORTED);
        device.ClearLog();
        ASSERT_EQ(FlowControl(channel, c.protocolId, response2, request2), J2534_STATUS_NOERROR);
        EXPECT_EQ(UsdtCommands(c.channel), split(c.second));
        device.ClearLog();
        // The pairs share one registration, so removing the first means withdrawing everything and
        // registering the second again; otherwise the second would be lost too.
        ASSERT_EQ(PassThruStopMsgFilter(channel, first), J2534_STATUS_NOERROR);
        EXPECT_EQ(UsdtCommands(c.channel), split(c.stop));
        device.ClearLog();
        ASSERT_EQ(PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr), J2534_STATUS_NOERROR);
        EXPECT_EQ(ChannelCommands(c.channel).front(), "4D 05") << "the channel keeps passing its echoes";
        // The count is one withdrawal and one registration, as after other changes of a pair, plus
        // the four parameter commands on the rate-programmed kind.
        EXPECT_EQ(UsdtCommands(c.channel).size(), direct ? 6u : 2u);
        ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
}

// PASS and BLOCK filters are never taken; a pair whose registration the
// device refuses does not exist, and the registration of before is back.
TEST_F(FtIsoTest, FilterRefusalsAndRegistrationFailures)
{
    const Bytes mask = {0x00, 0x00, 0x07, 0xFF}, response = {0x00, 0x00, 0x07, 0xE8};
    const Bytes request = {0x00, 0x00, 0x07, 0xE0};
    const uint32_t channel = Connect(FT_ISO15765_CH1, 0, 125000);
    EXPECT_EQ(Filter(channel, PASS_FILTER, mask, response, 0, FT_CAN_CH1), J2534_ERR_FAILED);
    ASSERT_EQ(SetConfig(channel, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    // Clearing after the first refusal and the change to CAN_MIXED_FORMAT means that the commands
    // compared below come from the filters in the table alone.
    device.ClearLog();
    // The protocol ID decides which refusal comes back. PASS and BLOCK filters with the
    // fault-tolerant CAN number simply fail, even with mixed format on, while the channel's own
    // number and that of the classic CAN channel are rejected as wrong protocol IDs.
    const struct {
        uint32_t type, protocolId;
        int32_t answer;
    } refused[] = {
        {PASS_FILTER, FT_CAN_CH1, J2534_ERR_FAILED},
        {BLOCK_FILTER, FT_CAN_CH1, J2534_ERR_FAILED},
        {PASS_FILTER, FT_ISO15765_CH1, J2534_ERR_MSG_PROTOCOL_ID},
        {PASS_FILTER, CAN_CH1, J2534_ERR_MSG_PROTOCOL_ID},
    };
    for (const auto &r : refused)
        EXPECT_EQ(Filter(channel, r.type, mask, response, 0, r.protocolId), r.answer) << r.type << " " << r.protocolId;
    // The first of them still made the table.
    EXPECT_EQ(UsdtCommands(kFtRate), Lines({"B7 00 00 00 00", "B7 01 08 0D 00", "BF 00 00 01 08 00"}));

    OpenLog();
    const uint32_t other = Connect(FT_ISO15765_CH2, 0, 125000);
    // Its first pair makes its table and re-registers, as the other's did.
    ASSERT_EQ(FlowControl(other, FT_ISO15765_CH2, {0x00, 0x00, 0x05, 0x10}, {0x00, 0x00, 0x05, 0x20}),
              J2534_STATUS_NOERROR);
    // An answer after the 500 ms the library waits.
    devsim::ScriptedAnswer late = Refuse(CMD_USDT_ACTIVATE, 1);
    // Code 0 in place of the refusal and a delay of 600 ms leave the timeout as the sole cause of
    // this failure.
    late.code = 0;
    late.delayMs = 600;
    // The refusal scripts run for two commands because withdrawing the old registration uses the
    // same command as registering the new one and takes the first refusal. With a count of 1 the
    // registration itself would go through.
    const struct {
        const char *what;
        uint32_t channel, protocolId;
        devsim::ScriptedAnswer script;
        int32_t answer;
        const char *log;
    } failures[] = {
        {"unregistration unanswered", channel, FT_ISO15765_CH1, late, J2534_ERR_FAILED,
         "vStartMsgFilter() ERROR SetActive(false) failed. Err Code 13 - timed out"},
        // The withdrawal's answer is not read, the registration's is.
        {"registration refused", channel, FT_ISO15765_CH1, Refuse(CMD_USDT_ACTIVATE, 2), J2534_ERR_FAILED,
         "vStartMsgFilter() ERROR SetActive(true) failed. Err Code 14 - unavailable: USDT registration refused"},
        {"node's registration refused", other, FT_ISO15765_CH2, Refuse(CMD_USDT_REGISTER, 2), J2534_ERR_FAILED,
         "vStartMsgFilter() ERROR m_USDT.SetActive(true) failed. Err Code 14"},
    };
    // Gives each attempt identifiers of its own: 0x610 with 0x620, then 0x611 with 0x621, then
    // 0x612 with 0x622. No attempt can then be turned down as a duplicate of an earlier one.
    uint8_t n = 0;
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        device.Script(f.script);
        const Bytes pattern = {0x00, 0x00, 0x06, uint8_t(0x10 + n)};
        const Bytes flowControl = {0x00, 0x00, 0x06, uint8_t(0x20 + n)};
        ++n;
        uint32_t id = 0;
        EXPECT_EQ(FlowControl(f.channel, f.protocolId, pattern, flowControl, 0, &id), f.answer);
        EXPECT_EQ(id, 0u) << "no entry";
        // The late answer comes, and is dropped, before the next command.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Of the 600 ms delay about 100 ms are left once the library has waited 500 ms, which the
        // pause of 200 ms covers. Dropping leftover scripts gives the next case normal answers
        // again.
        device.ClearScripts();
    }
    J2534LogClose();
    std::vector<std::string> lines = LogLines("FT_ISO15765");
    // Only the beginning of each line is compared, up to the length of the expected text, because
    // more detail may follow it.
    for (const auto &f : failures)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.compare(0, strlen(f.log), f.log) == 0; }))
            << f.log;
}

// FT_ISO15765_PS: connected without a device channel, it binds at J1962_PINS
// 0x0109 to the fault-tolerant channel of the pin map, where a refused
// registration ends the set-up on either kind; bound, it carries segmented
// messages with the fault state.
TEST_F(FtIsoTest, PinSwitchedChannelBindsToPins1And9)
{
    uint32_t id = 0;
    // The rate is checked at the connect already, although no device channel is bound that could
    // use it.
    EXPECT_EQ(PassThruConnect(deviceId, FT_ISO15765_PS, 0, 250000, &id), J2534_ERR_INVALID_BAUDRATE);
    OpenLog();
    // Each entry names the device channel to bind to, the registration command that its kind uses
    // and the log line that its refusal must leave.
    const struct {
        uint8_t channel;
        uint8_t command;
        const char *log;
    } refusals[] = {
        {kFtRate, CMD_USDT_ACTIVATE,
         "CFTISO15765PS() ERROR SetActive(true) failed. Err Code 7 - no response from USDT server"},
        {kFtRegisters, CMD_USDT_REGISTER,
         "CFTISO15765PS() ERROR m_USDT.SetActive(true) failed. Err Code 7 - unavailable: CMD_USDT_REGISTER failed:"},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.log);
        // Has to be set before J1962_PINS, since it decides which device channel the value 0x0109
        // leads to.
        theApp.m_Pins1_9 = r.channel;
        const uint32_t channel = Connect(FT_ISO15765_PS, 0, 83333);
        // Scripted after the connect and used up by the binding, which is the point where this
        // class registers with the USDT service.
        device.Script(Refuse(r.command, 1));
        EXPECT_EQ(SetConfig(channel, {{J1962_PINS, 0x0109}}), J2534_ERR_FAILED);
        // The ChannelID still reaches the channel, and the disconnect takes
        // its callbacks off the device channel.
        EXPECT_EQ(GetConfig(channel, J1962_PINS), 0x0109u);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
        // The first disconnect releases the ChannelID even though the set-up behind it had failed,
        // so a second one finds no channel.
        EXPECT_EQ(PassThruDisconnect(channel), J2534_ERR_INVALID_CHANNEL_ID);
    }
    {
        // A channel of no device channel cannot remove its callbacks.
        bool ok = false;
        // The index is one past the device channels, so taking off the two callbacks fails. The
        // inner block destroys the object before the log is closed, which lets the Cleanup lines
        // be found below.
        CFTISO15765PS lost(J2534_MAX_DEVICE_CHANNELS, 0, FT_ISO15765_PS, 4096, 4096, ok);
    }
    J2534LogClose();
    std::vector<std::string> lines = LogLines("FT_ISO15765PS");
    for (const char *expected : {refusals[0].log, refusals[1].log,
                                 "Cleanup() ERROR UnsetRxCallback(J2534BASE_CALLBACK_DATA) failed",
                                 "Cleanup() ERROR UnsetRxCallback(J2534BASE_CALLBACK_EVENT) failed"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;

    // From here on the pins lead to the register-programmed channel. The peer can then use the
    // rate-programmed one on the same bus without sharing a device channel.
    theApp.m_Pins1_9 = kFtRegisters;
    device.ClearLog();
    const uint32_t channel = Connect(FT_ISO15765_PS, CAN_29BIT_ID, 83333);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(ChannelCommands(kFtRate), Lines({"4D 04"})) << "only the connect's block-all";
    // The device channel stays 0 until the pins are set. That is why the read that follows is
    // answered with a pin error and not with an empty buffer.
    EXPECT_EQ(Object<CFTISO15765PS>(channel)->m_DeviceChannel, 0);
    int32_t r = 0;
    EXPECT_TRUE(Read(channel, 1, 0, &r).empty());
    EXPECT_EQ(r, J2534_ERR_PIN_INVALID);
    // 0x0901 names the right pins in reverse order and is still not supported, so the order
    // counts. 0x0101 names one pin twice and is invalid as a value.
    const struct {
        uint32_t pins;
        int32_t answer;
    } refused[] = {{0x060E, J2534_ERR_NOT_SUPPORTED}, {0x0901, J2534_ERR_NOT_SUPPORTED},
                   {0x0101, J2534_ERR_INVALID_IOCTL_VALUE}};
    for (const auto &p : refused)
        EXPECT_EQ(SetConfig(channel, {{J1962_PINS, p.pins}}), p.answer) << p.pins;
    // The log was last cleared before the connect, so this shows that neither the connect nor the
    // refused pin values sent a command to the channel.
    EXPECT_EQ(ChannelCommands(kFtRegisters), Lines({}));

    ASSERT_EQ(SetConfig(channel, {{J1962_PINS, 0x0109}}), J2534_STATUS_NOERROR);
    // Unlike the connect of a numbered channel, the binding sets the rate once, adds no default
    // filter and sends 4D 04 in place of 4D 05. 45 AB are the register values for 83333, where
    // 125000 used 43 AB.
    EXPECT_EQ(ChannelCommands(kFtRegisters), Lines({"46", "47 11 20 00 02 45 AB", "47 11 10 00 17 07", "4D 04",
                                                   "47 11 10 00 01", "04 00"}));
    // The second byte is 03, where a connect without CAN_29BIT_ID gave 01: the flags of the
    // connect are kept and applied when the channel binds.
    EXPECT_EQ(UsdtCommands(kFtRegisters), Lines({"B0 03 0C 0D 00"}));
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 83333u);
    EXPECT_EQ(GetConfig(channel, J1962_PINS), 0x0109u);

    const uint32_t other = Connect(FT_ISO15765_CH1, CAN_29BIT_ID, 83333);
    uint32_t pair = 0;
    // The pin-switched channel takes the tester's side here, receiving kEcu and sending kTester.
    // The filter id is kept because the last step removes this pair.
    ASSERT_EQ(FlowControl(channel, FT_ISO15765_PS, kEcu, kTester, CAN_29BIT_ID, &pair), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(other, FT_ISO15765_CH1, kTester, kEcu, CAN_29BIT_ID), J2534_STATUS_NOERROR);
    // The fault is raised through the rate-programmed channel but has to show on messages received
    // by the register-programmed one, as both sit on the same bus.
    ASSERT_TRUE(device.SetBusFault(kFtRate, true));
    Bytes response = kEcu;
    // Forty data bytes after the identifier force a segmented transfer, so that the start
    // indication and the complete message can both be checked.
    for (uint8_t i = 0; i < 40; ++i)
        response.push_back(static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(Write(other, {Msg(FT_ISO15765_CH1, response, CAN_29BIT_ID)}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> in = Read(channel, 2, 3000, &r);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].RxStatus, uint32_t(START_OF_MESSAGE | CAN_29BIT_ID));
    EXPECT_EQ(in[1].RxStatus, kFaultState | CAN_29BIT_ID);
    // The message carries the protocol ID the channel was connected with, not that of the numbered
    // channel using the same pins.
    EXPECT_EQ(in[1].ProtocolID, uint32_t(FT_ISO15765_PS));
    EXPECT_EQ(DataOf(in[1]), response);

    // Without a pair left the device channel passes nothing.
    device.ClearLog();
    ASSERT_EQ(PassThruStopMsgFilter(channel, pair), J2534_STATUS_NOERROR);
    ASSERT_FALSE(ChannelCommands(kFtRegisters).empty());
    // Only the last command matters, since it sets what the channel goes on passing. The assertion
    // before it is needed because back() on an empty list is undefined.
    EXPECT_EQ(ChannelCommands(kFtRegisters).back(), "4D 04");
}
