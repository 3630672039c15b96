// The single-wire ISO 15765 channels through the exports, against the
// virtual device: the set-up on both channel kinds with the device's and
// the USDT service's loopbacks on, the rates and LOOPBACK on the host, the
// speed change from whole messages and raw frames, high-voltage messages,
// and the pin-switched class on the device channel of its connect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "SWCan.h"
#include "SWISO15765.h"
#include "SingleWireFixture.h"

using namespace cantest;

namespace {

const Bytes kTester = {0x00, 0x00, 0x02, 0x41}, kEcu = {0x00, 0x00, 0x02, 0x42};

class SwIsoTest : public SingleWireTest {
protected:
    // A frame as the device hands it to the channel: from the USDT service
    // (a whole message) or from the device channel (a raw frame).
    bool Deliver(uint8_t deviceChannel, uint8_t source, const Bytes &identifier, const Bytes &data, uint8_t mode,
                 const Bytes &extra = {}, uint8_t errorStatus = 0)
    {
        qvDataFrame f = BusFrame(identifier, data, identifier.size() == 4 ? 29 : 11, extra);
        f.SetMode(mode);
        f.SetSrc(source);
        f.SetSrcChannel(deviceChannel);
        f.SetErrorStatus(errorStatus);
        return device.Inject(device.Clients().front(), f);
    }
};

} // namespace

TEST_F(SwIsoTest, SetUpOnEachChannelKind)
{
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> device, usdt;
    } cases[] = {
        {"rate-programmed", SW_CAN_ISO15765_CH1, kSwRate,
         Lines({"4D 04", "45", kRecord33333, "47 11 10 00 24 00", "47 11 10 00 17 07", kReinit, kDefaultFilter, "4D 05",
                kModeByte0, "04 00", kRecord33333, kReinit}),
         Lines({"B7 01 19 0D 00"})},  // the service echoes (0x11)
        {"register-programmed", SW_CAN_ISO15765_CH2, kSwRegisters,
         Lines({"4D 04", "45", "47 11 20 00 02 4F AA", "47 11 10 00 17 07", kReinit, kDefaultFilter, "4D 05",
                kModeByte0, "04 00", "47 11 20 00 02 4F AA", kReinit}),
         Lines({"B0 01 1D 0D 00"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device.ClearLog();
        const uint32_t channel = Connect(c.protocolId, 0, 33333);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.channel), c.device);
        EXPECT_EQ(ChannelCommands(c.channel, SD_USDT), c.usdt);
        SCONFIG params[] = {{DATA_RATE, 0}, {ISO15765_BS, 7}, {SW_CAN_HS_DATA_RATE, 0}, {BIT_SAMPLE_POINT, 0},
                            {LOOPBACK, 9}, {SW_CAN_SPEEDCHANGE_ENABLE, 9}, {SW_CAN_RES_SWITCH, 9}};
        SCONFIG_LIST list = {sizeof params / sizeof params[0], params};
        ASSERT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
        const uint32_t want[] = {33333, 0, 83333, 80, 0, 0, 0};
        for (size_t i = 0; i < list.NumOfParams; ++i)
            EXPECT_EQ(params[i].Value, want[i]) << params[i].Parameter;
        // The clean-up withdraws the registration and leaves the device
        // channel's loopback on.
        device.ClearLog();
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
        for (const std::string &line : ChannelCommands(c.channel))
            EXPECT_NE(line, "46");
        ASSERT_FALSE(ChannelCommands(c.channel, SD_USDT).empty());
        EXPECT_EQ(ChannelCommands(c.channel, SD_USDT).back(), c.usdt[0].substr(0, 3) + "00 00 00 00");
    }
    uint32_t id = 0;
    EXPECT_EQ(PassThruConnect(deviceId, SW_CAN_ISO15765_CH1, 0, 125000, &id), J2534_ERR_INVALID_BAUDRATE);

    // A refused registration of the client library's node is only logged;
    // a refused direct registration fails the connect.
    OpenLog();
    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_USDT;
    refuse.command = CMD_USDT_REGISTER;
    refuse.code = 14;
    device.Script(refuse);
    EXPECT_EQ(Connect(SW_CAN_ISO15765_CH2, 0, 33333), 1u);
    refuse.command = CMD_USDT_ACTIVATE;
    device.Script(refuse);
    EXPECT_EQ(PassThruConnect(deviceId, SW_CAN_ISO15765_CH1, 0, 33333, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(PassThruDisconnect(1), J2534_STATUS_NOERROR);
    J2534LogClose();
    std::vector<std::string> errors, cleanup;
    for (const LogLine &l : LogOf("SWISO15765")) {
        if (l.level == "ERROR")
            errors.push_back(l.function + " " + l.text.substr(0, l.text.find(" Err Code")));
        if (l.function == "Cleanup()")
            cleanup.push_back(l.text);
    }
    // The node that never registered cannot withdraw either.
    EXPECT_EQ(errors, Lines({"CSWISO15765() m_USDT.SetActive(true) failed.", "CSWISO15765() SetActive(true) failed.",
                             "Cleanup() m_USDT.SetActive(false) failed."}));
    // The failed connect's object cleans up as it goes; the disconnect
    // cleans up, and the destructor finds it done.
    EXPECT_EQ(cleanup, Lines({"Start", "End", "Start",
                              "m_USDT.SetActive(false) failed. Err Code 6 - invalid parameter(s)", "End", "Start",
                              " Already done"}));
}

// Each parameter's answers and what reaches the device channel and its
// USDT service; LOOPBACK reaches neither but the flow-control parameters.
TEST_F(SwIsoTest, ParametersAndWhatTheySend)
{
    OpenLog();
    const uint32_t channel = Connect(SW_CAN_ISO15765_CH1, 0, 33333);
    const struct {
        uint32_t parameter, value;
        int32_t answer;
        std::vector<std::string> sent, usdt;
    } cases[] = {
        {DATA_RATE, 83333, 0, Lines({kRecord83333, kReinit}), {}},
        {DATA_RATE, 33333, 0, Lines({kRecord33333, kReinit}), {}},
        {DATA_RATE, 125000, J2534_ERR_NOT_SUPPORTED, {}, {}},
        {DATA_RATE, 600000, J2534_ERR_INVALID_IOCTL_VALUE, {}, {}},
        {LOOPBACK, 1, 0, {}, Lines({"B5 00", "B3 00", "BA 00"})},
        {LOOPBACK, 1, 0, {}, {}},
        {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE, {}, {}},
        {SW_CAN_HS_DATA_RATE, 33333, J2534_ERR_NOT_SUPPORTED, {}, {}},
        {SW_CAN_SPEEDCHANGE_ENABLE, 2, J2534_ERR_INVALID_IOCTL_VALUE, {}, {}},
        {SW_CAN_RES_SWITCH, 1, 0, Lines({kModeByte1}), {}},
        {SW_CAN_RES_SWITCH, 3, J2534_ERR_INVALID_IOCTL_VALUE, {}, {}},
        // The device channel keeps echoing for the raw frames too.
        {CAN_MIXED_FORMAT, 1, 0, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.parameter) + " " + std::to_string(c.value));
        device.ClearLog();
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.answer);
        EXPECT_EQ(ChannelCommands(kSwRate), c.sent);
        EXPECT_EQ(ChannelCommands(kSwRate, SD_USDT), c.usdt);
    }
    EXPECT_EQ(GetConfig(channel, LOOPBACK), 1u);
    EXPECT_EQ(GetConfig(channel, SW_CAN_RES_SWITCH), 1u);
    uint8_t one = 1;
    EXPECT_EQ(PassThruIoctl(channel, SET_CAN_OPTION_11, &one, nullptr), J2534_ERR_NOT_SUPPORTED);

    // The enable is shared by the channels of this class alone.
    const uint32_t other = Connect(SW_CAN_ISO15765_CH2, 0, 33333);
    ASSERT_EQ(SetConfig(other, {{SW_CAN_SPEEDCHANGE_ENABLE, 1}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, SW_CAN_SPEEDCHANGE_ENABLE), 1u);
    EXPECT_EQ(CSWISO15765PS::s_SpeedChange.enable.load(), 0u);
    EXPECT_EQ(CSWCAN::s_SpeedChange.enable.load(), 0u);
    J2534LogClose();

    EXPECT_EQ(RefusalsOf("SWISO15765"),
              Lines({"DataRate() 125000 J2534_ERR_NOT_SUPPORTED", "DataRate() J2534_ERR_INVALID_IOCTL_VALUE",
                     "Loopback() J2534_ERR_INVALID_IOCTL_VALUE", "HSDataRate() J2534_ERR_NOT_SUPPORTED"}));
}

// With SW_CAN_SPEEDCHANGE_ENABLE 1 the messages that ask for high speed and
// back switch the channel: whole messages of the USDT service by their
// exact size, raw frames of the mixed format by the CAN table with its PCI
// byte; echoes count with LOOPBACK 0 although they are not queued.
TEST_F(SwIsoTest, MessagesChangeTheSpeedWhileEnabled)
{
    enum Kind { WRITTEN, WHOLE, RAW };
    struct Frame {
        Kind kind;
        Bytes identifier, data, extra;
    };
    const Bytes id241 = {0x02, 0x41}, id101 = {0x01, 0x01}, ext = {0xFE};
    const std::vector<Frame> written = {{WRITTEN, id241, {0xA5, 0x02}, {}},
                                        {WRITTEN, id241, {0xA5, 0x03}, {}},
                                        {WRITTEN, id241, {0x20}, {}}};
    const struct {
        const char *what;
        uint32_t enable, mixed;
        std::vector<Frame> frames;
        std::vector<uint32_t> indications;
    } cases[] = {
        {"written request, confirmation and return", 1, 0, written, {SW_CAN_HS_RX, SW_CAN_NS_RX}},
        {"enable 0", 0, 0, written, {}},
        {"received with the extension byte", 1, 0,
         {{WHOLE, id101, {0xA5, 0x02}, ext}, {WHOLE, id101, {0xA5, 0x03}, ext}, {WHOLE, id101, {0x20}, ext}},
         {SW_CAN_HS_RX, SW_CAN_NS_RX}},
        {"one byte more", 1, 0,
         {{WHOLE, id101, {0xA5, 0x02, 0x00}, ext}, {WHOLE, id101, {0xA5, 0x03, 0x00}, ext}}, {}},
        {"0x101 without the extension byte", 1, 0,
         {{WHOLE, id101, {0xFE, 0xA5, 0x02}, {}}, {WHOLE, id101, {0xFE, 0xA5, 0x03}, {}}}, {}},
        {"node range with an extension byte", 1, 0,
         {{WHOLE, {0x02, 0x50}, {0xA5, 0x02}, ext}, {WHOLE, {0x02, 0x50}, {0xA5, 0x03}, ext}}, {}},
        {"29-bit identifier", 1, 0,
         {{WHOLE, {0, 0, 0x02, 0x41}, {0xA5, 0x02}, {}}, {WHOLE, {0, 0, 0x02, 0x41}, {0xA5, 0x03}, {}}}, {}},
        {"raw frames with their PCI byte", 1, 1,
         {{RAW, {0x02, 0x5F}, {0x02, 0xA5, 0x02}, {}}, {RAW, id241, {0x02, 0xA5, 0x03}, {}}}, {SW_CAN_HS_RX}},
        {"raw frames without a PCI byte", 1, 1,
         {{RAW, id241, {0xA5, 0x02}, {}}, {RAW, id241, {0xA5, 0x03}, {}}}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each connect starts the class over: enable 0, no request seen.
        const uint32_t channel = Connect(SW_CAN_ISO15765_CH1, CAN_ID_BOTH, 33333);
        ASSERT_EQ(SetConfig(channel, {{SW_CAN_SPEEDCHANGE_ENABLE, c.enable}, {CAN_MIXED_FORMAT, c.mixed}}),
                  J2534_STATUS_NOERROR);
        ASSERT_EQ(FlowControl(channel, SW_CAN_ISO15765_CH1, kEcu, kTester), J2534_STATUS_NOERROR);
        for (const Frame &f : c.frames) {
            if (f.kind == WRITTEN) {
                Bytes data = {0x00, 0x00};
                data.insert(data.end(), f.identifier.begin(), f.identifier.end());
                data.insert(data.end(), f.data.begin(), f.data.end());
                ASSERT_EQ(Write(channel, {Msg(SW_CAN_ISO15765_CH1, data)}, 5000), J2534_STATUS_NOERROR);
            } else {
                ASSERT_TRUE(Deliver(kSwRate, f.kind == WHOLE ? SD_USDT : SD_CARD, f.identifier, f.data, MODE_RX,
                                    f.extra));
            }
        }
        // The echoes of written messages come once the frames have left the
        // bus, right behind their TX_DONE indications: every written message
        // done, the echoes have been seen too.
        size_t writtenCount = 0;
        for (const Frame &f : c.frames)
            writtenCount += f.kind == WRITTEN ? 1 : 0;
        auto done = [](const std::vector<PASSTHRU_MSG> &msgs) {
            size_t n = 0;
            for (const PASSTHRU_MSG &m : msgs)
                n += (m.RxStatus & TX_DONE) ? 1 : 0;
            return n;
        };
        std::vector<PASSTHRU_MSG> queued;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::vector<PASSTHRU_MSG> more = Settle(channel, kSwRate);
            queued.insert(queued.end(), more.begin(), more.end());
        } while ((IndicationsOf(queued).size() < c.indications.size() || done(queued) < writtenCount) &&
                 std::chrono::steady_clock::now() < giveUp);
        EXPECT_EQ(IndicationsOf(queued), c.indications);
        for (const PASSTHRU_MSG &m : queued)
            EXPECT_FALSE(m.DataSize > 4 && (m.RxStatus & TX_MSG_TYPE)) << "an echo with LOOPBACK 0";
        EXPECT_EQ(Object<CSWISO15765>(channel)->HighSpeedState(), c.indications.size() == 1 ? 1 : 0);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
}

// TxFlags SW_CAN_HV_TX puts bit 0x04 into the error status of the whole
// message and of the raw frame; bit 0x04 received gives SW_CAN_HV_RX, on
// an echo SW_CAN_HV_TX.
TEST_F(SwIsoTest, HighVoltageMessagesCarryTheirFlags)
{
    const uint32_t channel = Connect(SW_CAN_ISO15765_CH1, 0, 33333);
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}, {CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(channel, SW_CAN_ISO15765_CH1, kEcu, kTester), J2534_STATUS_NOERROR);
    const Bytes data = {0x00, 0x00, 0x02, 0x41, 0x3E, 0x00};
    // A raw frame of a flow-control pair's identifier would belong to the pair.
    const Bytes raw = {0x00, 0x00, 0x06, 0x21, 0x3E, 0x00};
    device.ClearLog();
    device.ClearTransmitted(kSwRate);
    ASSERT_EQ(Write(channel,
                    {Msg(SW_CAN_ISO15765_CH1, data, SW_CAN_HV_TX), Msg(SW_CAN_ISO15765_CH1, data),
                     Msg(SW_CAN_CAN_CH1, raw, SW_CAN_HV_TX)},
                    1000),
              J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kSwRate, 3, 5000));
    std::vector<uint8_t> usdtStatus, rawStatus;
    for (const devsim::LoggedFrame &f : device.Log()) {
        if (f.Type() == QV_FRAME_DATA && f.DestId() == kSwRate && f.wire.size() > 15)
            (f.DestType() == SD_USDT ? usdtStatus : rawStatus).push_back(f.wire[8 + 7]);
    }
    EXPECT_EQ(usdtStatus, std::vector<uint8_t>({0x04, 0x00}));
    EXPECT_EQ(rawStatus, std::vector<uint8_t>({0x04}));

    // The raw frame's echo comes back from the device channel, which keeps
    // its loopback on.
    // Two whole echoes, their two TX_DONE indications, the raw echo.
    std::vector<PASSTHRU_MSG> got = Read(channel, 5, 5000);
    bool rawEcho = false;
    for (const PASSTHRU_MSG &m : got)
        if (m.ProtocolID == SW_CAN_CAN_CH1) {
            rawEcho = true;
            EXPECT_EQ(m.TxFlags, uint32_t(SW_CAN_HV_TX));
            EXPECT_EQ(m.RxStatus, uint32_t(TX_MSG_TYPE));
        }
    EXPECT_TRUE(rawEcho);

    ASSERT_EQ(PassThruIoctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr), J2534_STATUS_NOERROR);
    ASSERT_TRUE(Deliver(kSwRate, SD_USDT, {0x02, 0x42}, {0x7E, 0x00}, MODE_RX, {}, 0x04));
    ASSERT_TRUE(Deliver(kSwRate, SD_USDT, {0x02, 0x41}, {0x3E, 0x00}, MODE_TX, {}, 0x04));
    got = Settle(channel, kSwRate);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(DataOf(got[0]), Bytes({0x00, 0x00, 0x02, 0x42, 0x7E, 0x00}));
    EXPECT_EQ(got[0].RxStatus, uint32_t(SW_CAN_HV_RX));
    EXPECT_EQ(got[1].RxStatus, uint32_t(TX_MSG_TYPE));
    EXPECT_EQ(got[1].TxFlags, uint32_t(SW_CAN_HV_TX));

    // A periodic single frame keeps its high voltage on every repetition.
    PASSTHRU_MSG periodic = Msg(SW_CAN_ISO15765_CH1, data, SW_CAN_HV_TX);
    uint32_t id = 0;
    device.ClearTransmitted(kSwRate);
    ASSERT_EQ(PassThruStartPeriodicMsg(channel, &periodic, &id, 10), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kSwRate, 2, 5000));
    for (const devsim::TransmittedFrame &t : device.Transmitted(kSwRate)) {
        EXPECT_NE(t.schedule, 0u);
        EXPECT_EQ(t.body[7], 0x04);
        EXPECT_EQ(t.Payload(), Bytes({0x02, 0x41, 0x02, 0x3E, 0x00}));
    }
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, id), J2534_STATUS_NOERROR);
}

// SW_ISO15765_PS keeps the device channel of its connect and sets it up at
// J1962_PINS 0x0100; a refused registration leaves the pin unset for
// another try. It then talks to a single-wire ISO 15765 channel of the
// other channel kind across the bus.
TEST_F(SwIsoTest, PinSwitchedChannelSetsUpOnPin1)
{
    OpenLog();
    device.ClearLog();
    const uint32_t tester = Connect(SW_ISO15765_PS, 0, 33333);
    ASSERT_NE(tester, 0u);
    EXPECT_EQ(ChannelCommands(kSwRate), Lines({"4D 04"})) << "only the connect's block-all";
    EXPECT_EQ(Object<CSWISO15765PS>(tester)->m_DeviceChannel, int(kSwRate));
    SCONFIG get = {DATA_RATE, 0};
    SCONFIG_LIST getList = {1, &get};
    const struct {
        const char *what;
        int32_t answer;
        std::function<int32_t()> call;
    } before[] = {
        {"GET_CONFIG", J2534_ERR_PIN_INVALID, [&] { return PassThruIoctl(tester, GET_CONFIG, &getList, nullptr); }},
        {"SW_CAN_HS", J2534_ERR_PIN_INVALID, [&] { return Ioctl(tester, SW_CAN_HS); }},
        {"LOOPBACK", J2534_ERR_PIN_INVALID, [&] { return SetConfig(tester, {{LOOPBACK, 1}}); }},
        {"SW_CAN_SPEEDCHANGE_ENABLE", J2534_ERR_PIN_INVALID,
         [&] { return SetConfig(tester, {{SW_CAN_SPEEDCHANGE_ENABLE, 1}}); }},
        {"flow-control filter", J2534_ERR_PIN_INVALID,
         [&] { return FlowControl(tester, SW_ISO15765_PS, kEcu, kTester); }},
        {"pins 6 and 14", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(tester, {{J1962_PINS, 0x060E}}); }},
        {"no pin", J2534_ERR_NOT_SUPPORTED, [&] { return SetConfig(tester, {{J1962_PINS, 0}}); }},
        {"pin 1 twice", J2534_ERR_INVALID_IOCTL_VALUE, [&] { return SetConfig(tester, {{J1962_PINS, 0x0101}}); }},
    };
    for (const auto &b : before)
        EXPECT_EQ(b.call(), b.answer) << b.what;

    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_USDT;
    refuse.command = CMD_USDT_ACTIVATE;
    refuse.code = 14;
    device.Script(refuse);
    EXPECT_EQ(SetConfig(tester, {{J1962_PINS, 0x0100}}), J2534_ERR_FAILED);
    EXPECT_TRUE(Object<CSWISO15765PS>(tester)->PinsPending());

    device.ClearLog();
    ASSERT_EQ(SetConfig(tester, {{J1962_PINS, 0x0100}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kSwRate), Lines({"45", kRecord33333, "47 11 10 00 24 00", "47 11 10 00 17 07", kReinit,
                                               kDefaultFilter, "4D 05", kModeByte0, "04 00"}));
    EXPECT_EQ(ChannelCommands(kSwRate, SD_USDT), Lines({"B7 01 19 0D 00"}));
    EXPECT_EQ(GetConfig(tester, J1962_PINS), 0x0100u);
    EXPECT_EQ(SetConfig(tester, {{J1962_PINS, 0x0100}}), J2534_ERR_INVALID_IOCTL_VALUE);

    // A segmented message each way, with the register-programmed channel
    // on the same bus, whose pair goes to the client library's node.
    const uint32_t ecu = Connect(SW_CAN_ISO15765_CH2, 0, 33333);
    ASSERT_EQ(FlowControl(tester, SW_ISO15765_PS, kEcu, kTester), J2534_STATUS_NOERROR);
    uint32_t ecuPair = 0;
    ASSERT_EQ(FlowControl(ecu, SW_CAN_ISO15765_CH2, kTester, kEcu, 0, &ecuPair), J2534_STATUS_NOERROR);
    Bytes request = kTester, response = kEcu;
    for (uint8_t i = 0; i < 20; ++i) {
        request.push_back(static_cast<uint8_t>(0x10 + i));
        response.push_back(static_cast<uint8_t>(0x80 + i));
    }
    const struct {
        const char *what;
        uint32_t from, to, toProtocol;
        Bytes message;
    } legs[] = {
        {"request", tester, ecu, SW_CAN_ISO15765_CH2, request},
        {"response", ecu, tester, SW_ISO15765_PS, response},
    };
    for (const auto &leg : legs) {
        SCOPED_TRACE(leg.what);
        const uint32_t fromProtocol = leg.from == tester ? SW_ISO15765_PS : SW_CAN_ISO15765_CH2;
        ASSERT_EQ(Write(leg.from, {Msg(fromProtocol, leg.message)}, 5000), J2534_STATUS_NOERROR);
        std::vector<PASSTHRU_MSG> in = Read(leg.to, 2, 5000);
        ASSERT_EQ(in.size(), 2u);
        EXPECT_EQ(in[0].RxStatus, uint32_t(START_OF_MESSAGE));
        EXPECT_EQ(in[1].ProtocolID, leg.toProtocol);
        EXPECT_EQ(DataOf(in[1]), leg.message);
        in = Read(leg.from, 1, 5000);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].RxStatus, uint32_t(TX_MSG_TYPE | TX_DONE)) << "and no echo";
    }
    // Stopping the pair empties its block of the client library's node.
    device.ClearLog();
    ASSERT_EQ(PassThruStopMsgFilter(ecu, ecuPair), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kSwRegisters, SD_USDT), Lines({"B0 00 00 00 00", "B0 01 1D 0D 00"}));
    J2534LogClose();
    // (The device channel echoes the USDT service's frames too; without the
    // mixed format the data callback refuses them, each with its line.)
    const std::vector<std::string> refusals = RefusalsOf("SWISO15765PS");
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0], "CSWISO15765PS() SetActive(true) failed. Err Code 7 - no response from USDT server");
}
