// The single-wire CAN channels through the exports, against the virtual
// device: the set-up on both channel kinds, the rates and single-wire
// parameters, the speed switches with their indications, the automatic
// speed change from bus messages, high-voltage messages, and the
// pin-switched class with its single pin.
#include <gtest/gtest.h>

#include <functional>

#include "SingleWireFixture.h"
#include "SWCan.h"
#include "SWCanPS.h"

using namespace cantest;

using SwCanTest = SingleWireTest;

TEST_F(SwCanTest, SetUpOnEachChannelKind)
{
    // The trace is compared as a whole, so the order of the commands counts as well as their
    // content. The rate commands and the reinitialisation appear twice, once for the set-up and
    // once for the DATA_RATE of the connect.
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> trace;
    } cases[] = {
        {"rate-programmed", SW_CAN_CAN_CH1, kSwRate,
         Lines({"4D 04", kRecord33333, "47 11 10 00 24 00", "47 11 10 00 17 07",
                kReinit,  // before the loopback, which the device must keep on
                kLoopbackOn, kDefaultFilter, "4D 05", kModeByte0, "04 00",
                kRecord33333, kReinit})},  // DATA_RATE of the connect
        {"register-programmed", SW_CAN_CAN_CH2, kSwRegisters,
         Lines({"4D 04", "47 11 20 00 02 4F AA", "47 11 10 00 17 07", kReinit, kLoopbackOn, kDefaultFilter, "4D 05",
                kModeByte0, "04 00", "47 11 20 00 02 4F AA", kReinit})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the commands of the case before, so that the trace starts with this connect.
        device.ClearLog();
        uint32_t channel = Connect(c.protocolId, 0, 33333);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.channel), c.trace);
        // The values a fresh channel reports. LOOPBACK reads 0 although the trace has just
        // switched loopback on in the device: the parameter decides what the caller gets to see,
        // not what the device does.
        const std::pair<uint32_t, uint32_t> config[] = {
            {DATA_RATE, 33333}, {BIT_SAMPLE_POINT, 80}, {SYNC_JUMP_WIDTH, 15}, {LOOPBACK, 0},
            {SW_CAN_HS_DATA_RATE, 83333}, {SW_CAN_SPEEDCHANGE_ENABLE, 0}, {SW_CAN_RES_SWITCH, 0}};
        for (const auto &p : config)
            EXPECT_EQ(GetConfig(channel, p.first), p.second) << p.first;
        // Frees the channel, so that the connect after the loop can be given id 1 again.
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
    uint32_t id = 0;
    // A rate the class does not take is refused at the connect itself. The next connect still gets
    // id 1, so the refused one has used up no channel.
    EXPECT_EQ(PassThruConnect(deviceId, SW_CAN_CAN_CH1, 0, 125000, &id), J2534_ERR_INVALID_BAUDRATE);
    EXPECT_EQ(Connect(SW_CAN_CAN_CH2, 0, 83333), 1u);
    // The same two bytes that the register command for 83333 carries in the parameter test below.
    EXPECT_EQ(device.CanController(kSwRegisters).bitTiming, Bytes({0x45, 0xAB}));
}

// Each parameter's answers and what reaches the device; LOOPBACK never does.
TEST_F(SwCanTest, ParametersAndWhatTheySend)
{
    // Opened before the connect so that the refusals made on the way are in the log when they are
    // compared at the end.
    OpenLog();
    const uint32_t channel = Connect(SW_CAN_CAN_CH2, 0, 33333);
    // The rows run in order on one channel and build on each other. The second DATA_RATE row puts
    // 33333 back, so the BIT_SAMPLE_POINT row at the end starts from 4F AA and changes only the
    // second byte, to B9. A refused value must send nothing.
    const struct {
        uint32_t parameter, value;
        int32_t answer;
        std::vector<std::string> sent;
    } cases[] = {
        {DATA_RATE, 83333, 0, Lines({"47 11 20 00 02 45 AB", kReinit})},
        {DATA_RATE, 33333, 0, Lines({"47 11 20 00 02 4F AA", kReinit})},
        {DATA_RATE, 50000, J2534_ERR_NOT_SUPPORTED, {}},
        {DATA_RATE, 600000, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {SW_CAN_HS_DATA_RATE, 83333, 0, {}},
        {SW_CAN_HS_DATA_RATE, 33333, J2534_ERR_NOT_SUPPORTED, {}},
        {SW_CAN_HS_DATA_RATE, 600000, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {LOOPBACK, 1, 0, {}},
        {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {SW_CAN_SPEEDCHANGE_ENABLE, 2, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {SW_CAN_RES_SWITCH, 1, 0, Lines({kModeByte1})},
        {SW_CAN_RES_SWITCH, 0, 0, Lines({kModeByte0})},
        {SW_CAN_RES_SWITCH, 2, 0, {}},
        {SW_CAN_RES_SWITCH, 3, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {BIT_SAMPLE_POINT, 70, 0, Lines({"47 11 20 00 02 4F B9", kReinit})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.parameter) + " " + std::to_string(c.value));
        // Each row is compared with its own commands only.
        device.ClearLog();
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.answer);
        EXPECT_EQ(ChannelCommands(kSwRegisters), c.sent);
    }
    // These are the last accepted values. The refused ones that came later (LOOPBACK 2,
    // SW_CAN_RES_SWITCH 3 and the bad rates) have left them alone.
    EXPECT_EQ(GetConfig(channel, LOOPBACK), 1u);
    EXPECT_EQ(GetConfig(channel, SW_CAN_RES_SWITCH), 2u);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 33333u);
    uint8_t one = 1;
    EXPECT_EQ(PassThruIoctl(channel, SET_CAN_OPTION_11, &one, nullptr), J2534_ERR_NOT_SUPPORTED);

    // The enable is one value for every channel of the class, and each new
    // channel of the class sets it back to 0.
    const uint32_t other = Connect(SW_CAN_CAN_CH1, 0, 33333);
    // Set through one channel and read through the other, which shows that the value is shared.
    ASSERT_EQ(SetConfig(other, {{SW_CAN_SPEEDCHANGE_ENABLE, 1}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, SW_CAN_SPEEDCHANGE_ENABLE), 1u);
    ASSERT_EQ(PassThruDisconnect(other), J2534_STATUS_NOERROR);
    // Disconnecting the channel that set the enable does not clear it; only the new connect below
    // does.
    EXPECT_EQ(GetConfig(channel, SW_CAN_SPEEDCHANGE_ENABLE), 1u);
    // The id is not needed. The connect is made for its effect on the shared enable.
    Connect(SW_CAN_CAN_CH1, 0, 33333);
    EXPECT_EQ(GetConfig(channel, SW_CAN_SPEEDCHANGE_ENABLE), 0u);
    // The log is closed before it is read, so that its lines are complete.
    J2534LogClose();

    // The lines follow the order of the table: DATA_RATE 50000, 600000 and 4, then
    // SW_CAN_HS_DATA_RATE 33333 and 600000. The other refusals of this test add no line under this
    // class.
    EXPECT_EQ(RefusalsOf("SWCan"),
              Lines({"DataRate() J2534_ERR_NOT_SUPPORTED", "DataRate() J2534_ERR_INVALID_IOCTL_VALUE",
                     "DataRate() J2534_ERR_INVALID_IOCTL_VALUE", "HSDataRate() J2534_ERR_NOT_SUPPORTED",
                     "HSDataRate() J2534_ERR_INVALID_IOCTL_VALUE"}));
}

// SW_CAN_HS programs the high rate, SW_CAN_NS the normal one again; an
// indication is queued only when the speed really changes.
TEST_F(SwCanTest, SpeedSwitchesProgramTheDeviceAndQueueOneIndication)
{
    // Both lists start with mode byte 0 because the resistor switch is still 0: the resistor
    // setting is sent with each switch, but does not follow the speed.
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> high, normal;
    } cases[] = {
        {"rate-programmed", SW_CAN_CAN_CH1, kSwRate, Lines({kModeByte0, kRecord83333, kReinit}),
         Lines({kModeByte0, kRecord33333, kReinit})},
        {"register-programmed", SW_CAN_CAN_CH2, kSwRegisters, Lines({kModeByte0, "47 11 20 00 02 45 AB", kReinit}),
         Lines({kModeByte0, "47 11 20 00 02 4F AA", kReinit})},
    };
    // With the clock standing still, the timestamps of the indications can be compared exactly.
    device.FreezeClock(true);
    device.SetClock(1234);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t channel = Connect(c.protocolId, 0, 33333);
        // The second round asks for the speed the channel already has. The commands go out again,
        // but no further indication is queued, so four calls give two messages.
        for (int twice = 0; twice < 2; ++twice) {
            device.ClearLog();
            EXPECT_EQ(Ioctl(channel, SW_CAN_HS), J2534_STATUS_NOERROR);
            EXPECT_EQ(ChannelCommands(c.channel), c.high);
        }
        EXPECT_EQ(device.CanController(c.channel).busRate, 83333u);
        // DATA_RATE goes on reporting the normal rate while the bus runs at the high one.
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 33333u);
        for (int twice = 0; twice < 2; ++twice) {
            device.ClearLog();
            EXPECT_EQ(Ioctl(channel, SW_CAN_NS), J2534_STATUS_NOERROR);
            EXPECT_EQ(ChannelCommands(c.channel), c.normal);
        }
        EXPECT_EQ(device.CanController(c.channel).busRate, 33333u);
        int32_t result = 0;
        // Asks for one message more than expected, so that a surplus indication would be noticed.
        std::vector<PASSTHRU_MSG> got = Read(channel, 3, 0, &result);
        ASSERT_EQ(got.size(), 2u);
        for (const PASSTHRU_MSG &m : got) {
            EXPECT_EQ(m.ProtocolID, c.protocolId);
            // An indication carries no data; its whole meaning is in RxStatus.
            EXPECT_EQ(m.DataSize, 0u);
            EXPECT_EQ(m.TxFlags, 0u);
            // The clock was set to 1234, and the message reports ten times that.
            EXPECT_EQ(m.Timestamp, 12340u);
        }
        EXPECT_EQ(got[0].RxStatus, uint32_t(SW_CAN_HS_RX));
        EXPECT_EQ(got[1].RxStatus, uint32_t(SW_CAN_NS_RX));
    }

    // With the resistor switch at 2 the resistor follows the speed; a new
    // normal rate reaches the device at once, also in high speed.
    const uint32_t channel = 1;
    // Id 1 is the rate-programmed channel from the first round of the loop, which was never
    // disconnected.
    ASSERT_EQ(SetConfig(channel, {{SW_CAN_RES_SWITCH, 2}}), J2534_STATUS_NOERROR);
    device.ClearLog();
    ASSERT_EQ(Ioctl(channel, SW_CAN_HS), J2534_STATUS_NOERROR);
    ASSERT_EQ(SetConfig(channel, {{DATA_RATE, 83333}}), J2534_STATUS_NOERROR);
    ASSERT_EQ(Ioctl(channel, SW_CAN_NS), J2534_STATUS_NOERROR);
    // Three steps in a row. SW_CAN_HS sends mode byte 1 and the high rate; the new DATA_RATE
    // follows at once without a mode byte; SW_CAN_NS sends mode byte 0 and then 83333, which is
    // now the normal rate.
    EXPECT_EQ(ChannelCommands(kSwRate), Lines({kModeByte1, kRecord83333, kReinit, kRecord83333, kReinit, kModeByte0,
                                               kRecord83333, kReinit}));
    // Both rates are 83333 by now, yet both indications come: they report the change of speed
    // state, not a change of the bit rate.
    EXPECT_EQ(StatusOf(Read(channel, 3, 0)), std::vector<uint32_t>({SW_CAN_HS_RX, SW_CAN_NS_RX}));
}

// With SW_CAN_SPEEDCHANGE_ENABLE 1 the bus messages that ask for high speed
// and back switch the channel, whether it sent them itself (their echoes
// count, LOOPBACK or not) or another node did.
TEST_F(SwCanTest, BusMessagesChangeTheSpeedWhileEnabled)
{
    // Both kinds of frame use the layout of a written message, four identifier bytes and then the
    // data. For an injected frame the first two are cut off before it is sent.
    struct Frame {
        bool written;  // by the channel; else by another node on the bus
        Bytes data;    // identifier bytes first
        bool wide;
    };
    // Request and confirmation share identifier 0x101 and differ only in the last byte, 02 against
    // 03. The frames from the node range below carry the same data without the leading FE.
    const Bytes request = {0x00, 0x00, 0x01, 0x01, 0xFE, 0x02, 0xA5, 0x02};
    const Bytes confirm = {0x00, 0x00, 0x01, 0x01, 0xFE, 0x02, 0xA5, 0x03};
    const Bytes back = {0x00, 0x00, 0x01, 0x01, 0xFE, 0x01, 0x20};
    // The same bytes as request. What sets the case apart is the 29-bit flag given with the write.
    const Bytes wideRequest = {0x00, 0x00, 0x01, 0x01, 0xFE, 0x02, 0xA5, 0x02};
    // The cases with no indications each break one condition: the enable, the identifier width,
    // the request before the confirmation, the full length of the request, or the identifier
    // range. 0x25F is still accepted and 0x260 no longer is. A return message counts only once the
    // channel is in high speed.
    const struct {
        const char *what;
        uint32_t enable;
        std::vector<Frame> frames;
        std::vector<uint32_t> indications;
    } cases[] = {
        {"written request, confirmation and return", 1,
         {{true, request, false}, {true, confirm, false}, {true, back, false}}, {SW_CAN_HS_RX, SW_CAN_NS_RX}},
        {"received from the node range", 1,
         {{false, {0x00, 0x00, 0x02, 0x41, 0x02, 0xA5, 0x02}, false},
          {false, {0x00, 0x00, 0x02, 0x5F, 0x02, 0xA5, 0x03}, false},
          {false, {0x00, 0x00, 0x02, 0x50, 0x01, 0x20}, false}},
         {SW_CAN_HS_RX, SW_CAN_NS_RX}},
        {"enable 0", 0, {{true, request, false}, {true, confirm, false}}, {}},
        {"29-bit identifier", 1, {{true, wideRequest, true}, {true, confirm, true}}, {}},
        {"confirmation without a request", 1, {{true, confirm, false}}, {}},
        {"request too short", 1,
         {{true, {0x00, 0x00, 0x01, 0x01, 0xFE, 0x02, 0xA5}, false}, {true, confirm, false}}, {}},
        {"identifier 0x260", 1,
         {{false, {0x00, 0x00, 0x02, 0x60, 0x02, 0xA5, 0x02}, false},
          {false, {0x00, 0x00, 0x02, 0x60, 0x02, 0xA5, 0x03}, false}},
         {}},
        {"a return message without a request", 1, {{false, {0x00, 0x00, 0x02, 0x41, 0x01, 0x20}, false}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each connect starts the class over: enable 0, no request seen.
        const uint32_t channel = Connect(SW_CAN_CAN_CH1, CAN_ID_BOTH, 33333);
        ASSERT_EQ(SetConfig(channel, {{SW_CAN_SPEEDCHANGE_ENABLE, c.enable}}), J2534_STATUS_NOERROR);
        // The device passes frames from the bus only through a PASS filter.
        ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, SW_CAN_CAN_CH1), J2534_STATUS_NOERROR);
        // Start the count at zero, so that the wait below sees only frames this case has written.
        device.ClearTransmitted(kSwRate);
        size_t written = 0;
        for (const Frame &f : c.frames) {
            if (f.written) {
                ++written;
                ASSERT_EQ(Write(channel, {Msg(SW_CAN_CAN_CH1, f.data, f.wide ? CAN_29BIT_ID : 0)}, 5000),
                          J2534_STATUS_NOERROR);
            } else {
                // For example 00 00 02 41 02 A5 02 becomes the header 02 41 and the data 02 A5 02.
                Bytes header(f.data.begin() + 2, f.data.begin() + 4), data(f.data.begin() + 4, f.data.end());
                ASSERT_TRUE(device.InjectBusFrame(kSwRate, BusFrame(header, data, 11)));
            }
        }
        // The echoes are on their way before the event that follows them.
        ASSERT_TRUE(device.WaitForTransmitted(kSwRate, written, 5000));
        EXPECT_EQ(IndicationsOf(Settle(channel, kSwRate)), c.indications);
        // Each case ends in normal speed, either because the return message brought the channel
        // back or because it never left.
        EXPECT_EQ(Object<CSWCAN>(channel)->HighSpeedState(), 0);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
    // A request alone leaves the channel armed until a confirmation comes,
    // from any node.
    const uint32_t channel = Connect(SW_CAN_CAN_CH1, 0, 33333);
    ASSERT_EQ(SetConfig(channel, {{SW_CAN_SPEEDCHANGE_ENABLE, 1}}), J2534_STATUS_NOERROR);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, SW_CAN_CAN_CH1), J2534_STATUS_NOERROR);
    device.ClearTransmitted(kSwRate);
    ASSERT_EQ(Write(channel, {Msg(SW_CAN_CAN_CH1, request)}, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kSwRate, 1, 5000));
    // Lets the echo of the request reach the channel before its state is read. The messages
    // returned here are not needed.
    Settle(channel, kSwRate);
    EXPECT_EQ(Object<CSWCAN>(channel)->SpeedChangeRequestState(), 1u);
    // The request went out under 0x101 and the confirmation comes from 0x241, so the two need not
    // share a sender.
    ASSERT_TRUE(device.InjectBusFrame(kSwRate, BusFrame({0x02, 0x41}, {0x02, 0xA5, 0x03}, 11)));
    EXPECT_EQ(IndicationsOf(Settle(channel, kSwRate)), std::vector<uint32_t>({SW_CAN_HS_RX}));
    EXPECT_EQ(Object<CSWCAN>(channel)->HighSpeedState(), 1);
    // The state inside the channel is not enough; the device itself must have been given the high
    // rate.
    EXPECT_EQ(device.CanController(kSwRate).busRate, 83333u);
}

// TxFlags SW_CAN_HV_TX puts bit 0x04 into the frame's error status; the
// echo gives it back as TxFlags, the receiver gets RxStatus SW_CAN_HV_RX.
TEST_F(SwCanTest, HighVoltageMessagesCarryTheirFlags)
{
    // Channel a writes and channel b listens, so one write shows both the echo and the received
    // message.
    const uint32_t a = Connect(SW_CAN_CAN_CH1, 0, 33333), b = Connect(SW_CAN_CAN_CH2, 0, 33333);
    // Without LOOPBACK the echoes would not be handed to the caller, and without the filter b
    // would receive nothing from the bus.
    ASSERT_EQ(SetConfig(a, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    ASSERT_EQ(Filter(b, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, SW_CAN_CAN_CH2), J2534_STATUS_NOERROR);
    // The data byte tells the two messages apart. The plain one goes second, to show that the
    // high-voltage flag does not stick to the next frame.
    const PASSTHRU_MSG high = Msg(SW_CAN_CAN_CH1, {0x00, 0x00, 0x06, 0x21, 0x01}, SW_CAN_HV_TX);
    const PASSTHRU_MSG plain = Msg(SW_CAN_CAN_CH1, {0x00, 0x00, 0x06, 0x21, 0x02});
    device.ClearTransmitted(kSwRate);
    ASSERT_EQ(Write(a, {high, plain}, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kSwRate, 2, 5000));
    EXPECT_EQ(device.Transmitted(kSwRate)[0].body[7], 0x04);
    EXPECT_EQ(device.Transmitted(kSwRate)[1].body[7], 0x00);

    std::vector<PASSTHRU_MSG> echoes = Read(a, 2, 5000), received = Read(b, 2, 5000);
    ASSERT_EQ(echoes.size(), 2u);
    ASSERT_EQ(received.size(), 2u);
    // The flag comes back in a different field on each side: an echo has it in TxFlags, with
    // RxStatus holding only TX_MSG_TYPE, while a receiver has it in RxStatus and TxFlags stays 0.
    EXPECT_EQ(echoes[0].TxFlags, uint32_t(SW_CAN_HV_TX));
    EXPECT_EQ(echoes[0].RxStatus, uint32_t(TX_MSG_TYPE));
    EXPECT_EQ(echoes[1].TxFlags, 0u);
    EXPECT_EQ(received[0].RxStatus, uint32_t(SW_CAN_HV_RX));
    EXPECT_EQ(received[0].TxFlags, 0u);
    EXPECT_EQ(received[1].RxStatus, 0u);

    // A periodic message keeps its high voltage on every repetition.
    uint32_t id = 0;
    // Removes the two frames written above, which would fail the schedule check in the loop.
    device.ClearTransmitted(kSwRate);
    // The export takes a pointer to a non-const message, hence the cast.
    ASSERT_EQ(PassThruStartPeriodicMsg(a, const_cast<PASSTHRU_MSG *>(&high), &id, 10), J2534_STATUS_NOERROR);
    // Waits for two frames, so that a repetition is checked and not only the first sending.
    ASSERT_TRUE(device.WaitForTransmitted(kSwRate, 2, 5000));
    for (const devsim::TransmittedFrame &t : device.Transmitted(kSwRate)) {
        EXPECT_NE(t.schedule, 0u);
        EXPECT_EQ(t.body[7], 0x04);
    }
    EXPECT_EQ(PassThruStopPeriodicMsg(a, id), J2534_STATUS_NOERROR);
}

// SW_CAN_PS: nothing reaches the device and the bus operations answer
// J2534_ERR_PIN_INVALID until J1962_PINS names pin 1; the channel then sets
// up the device channel the connect chose.
TEST_F(SwCanTest, PinSwitchedChannelWaitsForPin1)
{
    device.ClearLog();
    // The rate given here is kept until the pins are set: the set-up further down programs 33333
    // without being told again.
    const uint32_t channel = Connect(SW_CAN_PS, 0, 33333);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(ChannelCommands(kSwRate), Lines({"4D 04"})) << "only the connect's block-all";
    // The device channel is already chosen at the connect, before any pin is named.
    EXPECT_EQ(Object<CSWCANPS>(channel)->m_DeviceChannel, int(kSwRate));

    // Used for the refused calls first, and again with its flag set once the pin has been
    // accepted.
    PASSTHRU_MSG msg = Msg(SW_CAN_PS, {0x00, 0x00, 0x06, 0x21, 0x01});
    uint32_t one = 1, id = 0;
    uint8_t byte = 1;
    SCONFIG get = {DATA_RATE, 0};
    SCONFIG_LIST getList = {1, &get};
    // The calls are wrapped in lambdas so that they run in the loop, after the log has been
    // cleared, and not while the table is built. J1962_PINS holds the first pin in the high byte
    // and the second in the low byte: 0x0109 is pins 1 and 9, and 0x1100 is pin 17. Some refused
    // values answer J2534_ERR_NOT_SUPPORTED, others J2534_ERR_INVALID_IOCTL_VALUE, and an unknown
    // IOCTL is told apart from one that merely lacks its pin.
    const struct {
        const char *what;
        int32_t answer;
        std::function<int32_t()> call;
    } before[] = {
        {"write", J2534_ERR_PIN_INVALID, [&] { return PassThruWriteMsgs(channel, &msg, &one, 0); }},
        {"read", J2534_ERR_PIN_INVALID, [&] { return PassThruReadMsgs(channel, &msg, &one, 0); }},
        {"filter", J2534_ERR_PIN_INVALID, [&] { return Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0,
                                                             SW_CAN_PS); }},
        {"periodic", J2534_ERR_PIN_INVALID, [&] { return PassThruStartPeriodicMsg(channel, &msg, &id, 100); }},
        {"GET_CONFIG", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(channel, GET_CONFIG, &getList, nullptr); }},
        {"CLEAR_RX_BUFFER", J2534_ERR_PIN_INVALID, [&] { return Ioctl(channel, CLEAR_RX_BUFFER); }},
        {"SW_CAN_HS", J2534_ERR_PIN_INVALID, [&] { return Ioctl(channel, SW_CAN_HS); }},
        {"SW_CAN_NS", J2534_ERR_PIN_INVALID, [&] { return Ioctl(channel, SW_CAN_NS); }},
        {"event reporting", J2534_ERR_PIN_INVALID,
         [&] { return PassThruIoctl(channel, SET_EVENT_REPORTING, &byte, nullptr); }},
        {"unknown IOCTL", J2534_ERR_NOT_SUPPORTED, [&] { return Ioctl(channel, SET_CAN_OPTION_11); }},
        {"LOOPBACK", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{LOOPBACK, 1}}); }},
        {"DATA_RATE", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{DATA_RATE, 83333}}); }},
        {"SW_CAN_HS_DATA_RATE", J2534_ERR_PIN_INVALID,
         [&] { return SetConfig(channel, {{SW_CAN_HS_DATA_RATE, 83333}}); }},
        {"SW_CAN_SPEEDCHANGE_ENABLE", J2534_ERR_PIN_INVALID,
         [&] { return SetConfig(channel, {{SW_CAN_SPEEDCHANGE_ENABLE, 1}}); }},
        {"SW_CAN_RES_SWITCH", J2534_ERR_PIN_INVALID, [&] { return SetConfig(channel, {{SW_CAN_RES_SWITCH, 1}}); }},
        {"pins 1 and 9", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0x0109}}); }},
        {"pin 1 second", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0x0001}}); }},
        {"no pin", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(channel, {{J1962_PINS, 0}}); }},
        {"pin 1 twice", J2534_ERR_INVALID_IOCTL_VALUE, [&] { return SetConfig(channel, {{J1962_PINS, 0x0101}}); }},
        {"pin 4 first", J2534_ERR_INVALID_IOCTL_VALUE, [&] { return SetConfig(channel, {{J1962_PINS, 0x0400}}); }},
        {"pin 17", J2534_ERR_INVALID_IOCTL_VALUE, [&] { return SetConfig(channel, {{J1962_PINS, 0x1100}}); }},
    };
    device.ClearLog();
    for (const auto &b : before)
        EXPECT_EQ(b.call(), b.answer) << b.what;
    // Looks at the whole log and not at one channel, so a command sent to another channel would be
    // noticed too.
    EXPECT_TRUE(device.Log().empty()) << "the device heard nothing";

    ASSERT_EQ(SetConfig(channel, {{J1962_PINS, 0x0100}}), J2534_STATUS_NOERROR);
    // The set-up of a rate-programmed channel without its leading "4D 04", which the connect has
    // already sent. The record is for 33333, so the refused DATA_RATE of 83333 has left no trace.
    EXPECT_EQ(ChannelCommands(kSwRate), Lines({kRecord33333, "47 11 10 00 24 00", "47 11 10 00 17 07", kReinit,
                                               kLoopbackOn, kDefaultFilter, "4D 05", kModeByte0, "04 00"}));
    EXPECT_EQ(GetConfig(channel, J1962_PINS), 0x0100u);
    // The pins can be set only once; even the same value is refused the second time.
    EXPECT_EQ(SetConfig(channel, {{J1962_PINS, 0x0100}}), J2534_ERR_INVALID_IOCTL_VALUE);
    EXPECT_EQ(Object<CSWCANPS>(channel)->m_DeviceChannel, int(kSwRate));

    // Now a single-wire channel like the others: its echo, and its switch.
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // The flag is the only change to the message, so the echo below shows that this class passes
    // high voltage through as well.
    msg.TxFlags = SW_CAN_HV_TX;
    ASSERT_EQ(Write(channel, {msg}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> echo = Read(channel, 1, 5000);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0].TxFlags, uint32_t(SW_CAN_HV_TX));
    ASSERT_EQ(Ioctl(channel, SW_CAN_HS), J2534_STATUS_NOERROR);
    EXPECT_EQ(StatusOf(Read(channel, 1, 5000)), std::vector<uint32_t>({SW_CAN_HS_RX}));
}

// A disconnect before J1962_PINS cleans up on the device channel of the
// connect, which the single-wire channel never gave back.
TEST_F(SwCanTest, PinSwitchedChannelDisconnectsBeforePins)
{
    OpenLog();
    // Connects at the high rate, which this class also accepts as its starting rate.
    const uint32_t channel = Connect(SW_CAN_PS, 0, 83333);
    // The 7 is a marker: a refused GET_CONFIG must leave the caller's value untouched.
    SCONFIG get = {DATA_RATE, 7};
    SCONFIG_LIST list = {1, &get};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);
    EXPECT_EQ(get.Value, 7u);
    // Only what the disconnect sends is of interest, and its first command must be the block-all
    // that the connect sent too.
    device.ClearLog();
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    const std::vector<std::string> sent = ChannelCommands(kSwRate);
    // Stops the test here if nothing was sent, since the next line reads the first element.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "4D 04");
    uint32_t id = 0;
    // The rate is checked at the connect, although the pin is not known yet.
    EXPECT_EQ(PassThruConnect(deviceId, SW_CAN_PS, 0, 125000, &id), J2534_ERR_INVALID_BAUDRATE);
    J2534LogClose();
    std::vector<std::string> cleanup;
    // Keeps only the texts that Cleanup() logged for this class, in the order they were written.
    for (const LogLine &l : LogOf("SWCanPS"))
        if (l.function == "Cleanup()")
            cleanup.push_back(l.text);
    // "End" straight after "Start" means that the cleanup logged nothing in between, although the
    // pins were never set.
    EXPECT_EQ(cleanup.front(), "Start");
    EXPECT_EQ(cleanup[1], "End");
}
