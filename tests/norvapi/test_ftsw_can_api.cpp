// Fault-tolerant and single-wire CAN channels through the shared library,
// loaded as a J2534 application loads it, two channels of each family on a
// bus of the virtual device.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "FtSwDevice.h"
#include "export_support.h"
#include "qvhalcy/qvnode.h"

using namespace testsupport;
using namespace exportsupport;
using cantest::kFtRate;
using cantest::kSwRate;
using cantest::kSwRegisters;

namespace {

PASSTHRU_MSG Msg(uint32_t protocolId, const std::vector<uint8_t> &data, uint32_t txFlags = 0)
{
    return MessageOf(protocolId, data, txFlags);
}

class FtSwThroughTheLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
        api.Unload();
    }

    uint32_t Connect(uint32_t protocolId, uint32_t baud)
    {
        uint32_t id = 0;
        EXPECT_EQ(api.Connect(deviceId, protocolId, 0, baud, &id), J2534_STATUS_NOERROR);
        return id;
    }
    void PassAll(uint32_t channel, uint32_t protocolId)
    {
        PASSTHRU_MSG any = Msg(protocolId, {0, 0, 0, 0});
        uint32_t id = 0;
        ASSERT_EQ(api.StartMsgFilter(channel, PASS_FILTER, &any, &any, nullptr, &id), J2534_STATUS_NOERROR);
    }
    int32_t Write(uint32_t channel, PASSTHRU_MSG msg)
    {
        uint32_t n = 1;
        return api.WriteMsgs(channel, &msg, &n, 5000);
    }
    // The next message, or one with RxStatus 0xFFFFFFFF when none comes in time.
    PASSTHRU_MSG ReadOne(uint32_t channel, uint32_t timeout = 5000)
    {
        PASSTHRU_MSG m;
        std::memset(&m, 0, sizeof m);
        uint32_t n = 1;
        if (api.ReadMsgs(channel, &m, &n, timeout) != J2534_STATUS_NOERROR || n != 1)
            m.RxStatus = 0xFFFFFFFF;
        return m;
    }
    // The next message that wanted takes, the others passed over; one with
    // RxStatus 0xFFFFFFFF when none comes in time.
    PASSTHRU_MSG ReadUntil(uint32_t channel, const std::function<bool(const PASSTHRU_MSG &)> &wanted,
                           uint32_t timeout = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            PASSTHRU_MSG m = ReadOne(channel, left.count() > 0 ? uint32_t(left.count()) : 0);
            if (m.RxStatus == 0xFFFFFFFF || wanted(m))
                return m;
        }
    }
    static bool IsIndication(const PASSTHRU_MSG &m, uint32_t rxStatus)
    {
        return m.DataSize == 0 && m.RxStatus == rxStatus;
    }
    int32_t Ioctl(uint32_t channel, uint32_t id) { return api.Ioctl(channel, id, nullptr, nullptr); }
    int32_t Set(uint32_t channel, uint32_t parameter, uint32_t value)
    {
        SCONFIG p = {parameter, value};
        SCONFIG_LIST list = {1, &p};
        return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
    }

    RegistrySandbox sandbox;
    devsim::VirtualDevice device{cantest::FaultTolerantAndSingleWireDevice()};
    Api api;
    uint32_t deviceId = 0;
};

} // namespace

TEST_F(FtSwThroughTheLibrary, FaultStateReachesTheReceiver)
{
    const uint32_t a = Connect(FT_CAN_CH1, 125000), b = Connect(FT_CAN_CH2, 125000);
    PassAll(b, FT_CAN_CH2);
    const PASSTHRU_MSG out = Msg(FT_CAN_CH1, {0x00, 0x00, 0x03, 0x10, 0x01, 0x02});
    for (bool fault : {true, false}) {
        SCOPED_TRACE(fault ? "bus fault" : "no fault");
        ASSERT_TRUE(device.SetBusFault(kFtRate, fault));
        ASSERT_EQ(Write(a, out), J2534_STATUS_NOERROR);
        PASSTHRU_MSG in = ReadOne(b);
        EXPECT_EQ(in.RxStatus, fault ? 0x20000u : 0u);
        EXPECT_EQ(in.ProtocolID, uint32_t(FT_CAN_CH2));
        EXPECT_EQ(in.DataSize, 6u);
        EXPECT_EQ(std::memcmp(in.Data, out.Data, 6), 0);
    }
}

// The bus asks for high speed; the channel that follows it hears the other
// only once that one has switched too, and the high-voltage mark travels
// with the frame.
TEST_F(FtSwThroughTheLibrary, SingleWireSpeedChangeAndHighVoltage)
{
    const uint32_t a = Connect(SW_CAN_CAN_CH1, 33333);
    ASSERT_EQ(Set(a, SW_CAN_SPEEDCHANGE_ENABLE, 1), J2534_STATUS_NOERROR);
    PassAll(a, SW_CAN_CAN_CH1);
    for (uint8_t step : {0x02, 0x03})
        ASSERT_TRUE(device.InjectBusFrame(kSwRate, CanFrameFromTheBus({0x02, 0x41, 0x02, 0xA5, step})));
    // The switch follows the confirmation, off the receive path. The device
    // may take it later than the library, which gives up waiting for an
    // answer after its own timeout.
    EXPECT_EQ(ReadOne(a).DataSize, 7u);
    EXPECT_EQ(ReadOne(a).DataSize, 7u);
    EXPECT_EQ(ReadOne(a).RxStatus, uint32_t(SW_CAN_HS_RX));
    EXPECT_TRUE(Eventually([&] { return device.CanController(kSwRate).busRate == 83333u; }));

    const uint32_t b = Connect(SW_CAN_CAN_CH2, 33333);
    PassAll(b, SW_CAN_CAN_CH2);
    const PASSTHRU_MSG out = Msg(SW_CAN_CAN_CH1, {0x00, 0x00, 0x06, 0x21, 0x10}, SW_CAN_HV_TX);
    ASSERT_EQ(Write(a, out), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b, 300).RxStatus, 0xFFFFFFFFu) << "b still runs at the normal rate";
    ASSERT_EQ(Ioctl(b, SW_CAN_HS), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b).RxStatus, uint32_t(SW_CAN_HS_RX));
    EXPECT_TRUE(
        Eventually([&] { return device.CanController(kSwRegisters).bitTiming == std::vector<uint8_t>({0x45, 0xAB}); }));
    ASSERT_EQ(Write(a, out), J2534_STATUS_NOERROR);
    PASSTHRU_MSG in = ReadOne(b);
    EXPECT_EQ(in.RxStatus, uint32_t(SW_CAN_HV_RX));
    EXPECT_EQ(std::memcmp(in.Data, out.Data, 5), 0);
}

// FT_ISO15765_PS connects at the two fault-tolerant rates only and gives its
// device channel back until J1962_PINS binds it; bound, it takes a message
// segmented by the USDT service from a numbered fault-tolerant ISO 15765
// channel.
TEST_F(FtSwThroughTheLibrary, FaultTolerantIsoPinSwitchedChannel)
{
    uint32_t id = 0;
    EXPECT_EQ(api.Connect(deviceId, FT_ISO15765_PS, 0, 250000, &id), J2534_ERR_INVALID_BAUDRATE);
    EXPECT_EQ(api.Connect(deviceId, FT_ISO15765_CH1, 0, 500000, &id), J2534_ERR_INVALID_BAUDRATE);
    const uint32_t ps = Connect(FT_ISO15765_PS, 83333);
    PASSTHRU_MSG none;
    uint32_t n = 1;
    EXPECT_EQ(api.ReadMsgs(ps, &none, &n, 0), J2534_ERR_PIN_INVALID);
    // The device channel the connect chose is free again.
    const uint32_t numbered = Connect(FT_ISO15765_CH1, 83333);
    ASSERT_EQ(Set(ps, J1962_PINS, 0x0109), J2534_STATUS_NOERROR);

    const std::vector<uint8_t> tester = {0x00, 0x00, 0x07, 0xE0}, ecu = {0x00, 0x00, 0x07, 0xE8};
    const struct {
        uint32_t channel, protocolId;
        std::vector<uint8_t> pattern, flowControl;
    } pairs[] = {{ps, FT_ISO15765_PS, ecu, tester}, {numbered, FT_ISO15765_CH1, tester, ecu}};
    for (const auto &p : pairs) {
        PASSTHRU_MSG mask = Msg(p.protocolId, {0xFF, 0xFF, 0xFF, 0xFF}), pattern = Msg(p.protocolId, p.pattern),
                     flowControl = Msg(p.protocolId, p.flowControl);
        ASSERT_EQ(api.StartMsgFilter(p.channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &id),
                  J2534_STATUS_NOERROR);
    }
    std::vector<uint8_t> response = ecu;
    for (uint8_t i = 0; i < 30; ++i)
        response.push_back(i);
    ASSERT_EQ(Write(numbered, Msg(FT_ISO15765_CH1, response)), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(ps).RxStatus, uint32_t(START_OF_MESSAGE));
    PASSTHRU_MSG in = ReadOne(ps);
    EXPECT_EQ(in.RxStatus, 0u);
    EXPECT_EQ(in.ProtocolID, uint32_t(FT_ISO15765_PS));
    ASSERT_EQ(in.DataSize, response.size());
    EXPECT_EQ(std::memcmp(in.Data, response.data(), response.size()), 0);
}

// A single-wire ISO 15765 channel asks the bus for high speed with whole
// messages and follows its own request through the echoes; a CAN channel
// at the normal rate hears the single frames up to the switch, not after.
TEST_F(FtSwThroughTheLibrary, SingleWireIso15765FollowsItsOwnSpeedRequest)
{
    uint32_t id = 0;
    EXPECT_EQ(api.Connect(deviceId, SW_ISO15765_PS, 0, 125000, &id), J2534_ERR_INVALID_BAUDRATE);
    const uint32_t pinned = Connect(SW_ISO15765_PS, 83333);
    EXPECT_EQ(Set(pinned, J1962_PINS, 0x0100), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Disconnect(pinned), J2534_STATUS_NOERROR);

    const uint32_t a = Connect(SW_CAN_ISO15765_CH1, 33333);
    ASSERT_EQ(Set(a, SW_CAN_SPEEDCHANGE_ENABLE, 1), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg(SW_CAN_ISO15765_CH1, {0xFF, 0xFF, 0xFF, 0xFF}),
                 pattern = Msg(SW_CAN_ISO15765_CH1, {0x00, 0x00, 0x02, 0x42}),
                 flowControl = Msg(SW_CAN_ISO15765_CH1, {0x00, 0x00, 0x02, 0x41});
    ASSERT_EQ(api.StartMsgFilter(a, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &id), J2534_STATUS_NOERROR);
    const uint32_t b = Connect(SW_CAN_CAN_CH2, 33333);
    PassAll(b, SW_CAN_CAN_CH2);

    for (uint8_t step : {0x02, 0x03}) {
        ASSERT_EQ(Write(a, Msg(SW_CAN_ISO15765_CH1, {0x00, 0x00, 0x02, 0x41, 0xA5, step})), J2534_STATUS_NOERROR);
        PASSTHRU_MSG in = ReadOne(b);
        ASSERT_EQ(in.DataSize, 7u);
        EXPECT_EQ(std::memcmp(in.Data, std::vector<uint8_t>({0x00, 0x00, 0x02, 0x41, 0x02, 0xA5, step}).data(), 7), 0);
    }
    // Past the two TX_DONE indications; the echoes themselves are not queued.
    PASSTHRU_MSG indication = ReadOne(a);
    while (indication.RxStatus == (TX_MSG_TYPE | TX_DONE))
        indication = ReadOne(a);
    EXPECT_EQ(indication.RxStatus, uint32_t(SW_CAN_HS_RX));
    EXPECT_TRUE(Eventually([&] { return device.CanController(kSwRate).busRate == 83333u; }));
    ASSERT_EQ(Write(a, Msg(SW_CAN_ISO15765_CH1, {0x00, 0x00, 0x02, 0x41, 0x3E, 0x00})), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b, 300).RxStatus, 0xFFFFFFFFu) << "b still runs at the normal rate";
}

namespace {

// A single-wire channel of either kind, as the tests below drive it: CAN
// channels send and hear raw frames, ISO 15765 channels whole messages of
// the identifier 0x241 (one frame each).
struct SingleWireEnd {
    uint32_t protocolId;
    bool iso;
    bool pinned;  // pin-switched: J1962_PINS 0x0100 after the connect
};

} // namespace

// Two of our single-wire channels on one bus, each with the speed change
// enabled: the bus messages one of them sends switch both, each with its
// indication, and they go on hearing each other at the new speed and back.
TEST_F(FtSwThroughTheLibrary, EverySingleWireChannelOnTheBusFollowsTheSpeedChange)
{
    const struct {
        const char *what;
        SingleWireEnd talker, listener;
    } cases[] = {
        {"two CAN channels", {SW_CAN_CAN_CH1, false, false}, {SW_CAN_CAN_CH2, false, false}},
        {"two ISO 15765 channels", {SW_CAN_ISO15765_CH1, true, false}, {SW_CAN_ISO15765_CH2, true, false}},
        {"pin-switched CAN to ISO 15765", {SW_CAN_PS, false, true}, {SW_CAN_ISO15765_CH2, true, false}},
        {"ISO 15765 to pin-switched ISO 15765", {SW_CAN_ISO15765_CH1, true, false}, {SW_ISO15765_PS, true, true}},
    };
    const std::vector<uint8_t> tx = {0x00, 0x00, 0x02, 0x41}, rx = {0x00, 0x00, 0x02, 0x42};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t ids[2] = {};
        const SingleWireEnd *ends[2] = {&c.talker, &c.listener};
        for (int i = 0; i < 2; ++i) {
            const SingleWireEnd &e = *ends[i];
            ids[i] = Connect(e.protocolId, 33333);
            ASSERT_NE(ids[i], 0u);
            if (e.pinned) {
                ASSERT_EQ(Set(ids[i], J1962_PINS, 0x0100), J2534_STATUS_NOERROR);
            }
            if (!e.iso) {
                PassAll(ids[i], e.protocolId);
            } else {
                // The talker sends on 0x241, the listener takes what comes on it.
                PASSTHRU_MSG mask = Msg(e.protocolId, {0xFF, 0xFF, 0xFF, 0xFF});
                PASSTHRU_MSG pattern = Msg(e.protocolId, i == 0 ? rx : tx);
                PASSTHRU_MSG flowControl = Msg(e.protocolId, i == 0 ? tx : rx);
                uint32_t filterId = 0;
                ASSERT_EQ(api.StartMsgFilter(ids[i], FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &filterId),
                          J2534_STATUS_NOERROR);
            }
        }
        // The enable of each channel's class.
        for (uint32_t id : ids)
            ASSERT_EQ(Set(id, SW_CAN_SPEEDCHANGE_ENABLE, 1), J2534_STATUS_NOERROR);

        // Request and confirmation, the return, each with a message after it.
        const struct {
            std::vector<uint8_t> pci, data;
            uint32_t indication, rate;
        } steps[] = {
            {{0x02}, {0xA5, 0x02}, 0, 0},
            {{0x02}, {0xA5, 0x03}, SW_CAN_HS_RX, 83333},
            {{0x01}, {0x20}, SW_CAN_NS_RX, 33333},
        };
        auto send = [&](const std::vector<uint8_t> &pci, const std::vector<uint8_t> &data) {
            std::vector<uint8_t> bytes = tx;
            if (!c.talker.iso)
                bytes.insert(bytes.end(), pci.begin(), pci.end());
            bytes.insert(bytes.end(), data.begin(), data.end());
            return Write(ids[0], Msg(c.talker.protocolId, bytes));
        };
        for (const auto &step : steps) {
            ASSERT_EQ(send(step.pci, step.data), J2534_STATUS_NOERROR);
            if (step.indication == 0)
                continue;
            for (uint32_t id : ids)
                EXPECT_EQ(ReadUntil(id, [&](const PASSTHRU_MSG &m) { return IsIndication(m, step.indication); })
                              .RxStatus,
                          step.indication)
                    << "channel " << id;
            EXPECT_TRUE(Eventually([&] {
                return device.CanController(kSwRate).busRate == step.rate &&
                       device.CanController(kSwRegisters).busRate == step.rate;
            }));
            // Both at the same speed: the listener hears the talker.
            ASSERT_EQ(send({0x02}, {0x3E, step.indication == SW_CAN_HS_RX ? uint8_t(0x01) : uint8_t(0x02)}),
                      J2534_STATUS_NOERROR);
            const PASSTHRU_MSG heard = ReadUntil(ids[1], [&](const PASSTHRU_MSG &m) {
                return m.DataSize > 4 && m.Data[m.DataSize - 2] == 0x3E;
            });
            EXPECT_NE(heard.RxStatus, 0xFFFFFFFFu) << "the listener does not hear the talker";
        }
        for (uint32_t id : ids)
            EXPECT_EQ(api.Disconnect(id), J2534_STATUS_NOERROR);
    }
}

// A single-wire channel switches its device channel's loopback on, whatever
// a channel before it left there: its echoes come back, and its own speed
// requests work.
TEST_F(FtSwThroughTheLibrary, SingleWireChannelsSwitchTheDeviceLoopbackOn)
{
    const struct {
        const char *what;
        uint32_t protocolId;
        bool pinned;
    } cases[] = {
        {"numbered", SW_CAN_CAN_CH1, false},
        {"pin-switched", SW_CAN_PS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A CAN channel on the single-wire device channel sets its loopback off.
        uint32_t can = 0;
        ASSERT_EQ(api.Connect(deviceId, CAN, uint32_t(kSwRate) << 24, 500000, &can), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Disconnect(can), J2534_STATUS_NOERROR);

        const uint32_t sw = Connect(c.protocolId, 33333);
        if (c.pinned) {
            ASSERT_EQ(Set(sw, J1962_PINS, 0x0100), J2534_STATUS_NOERROR);
        }
        ASSERT_EQ(Set(sw, LOOPBACK, 1), J2534_STATUS_NOERROR);
        ASSERT_EQ(Set(sw, SW_CAN_SPEEDCHANGE_ENABLE, 1), J2534_STATUS_NOERROR);
        const std::vector<uint8_t> frames[] = {{0x00, 0x00, 0x02, 0x41, 0x02, 0xA5, 0x02},
                                               {0x00, 0x00, 0x02, 0x41, 0x02, 0xA5, 0x03}};
        for (const auto &f : frames) {
            const PASSTHRU_MSG out = Msg(c.protocolId, f);
            ASSERT_EQ(Write(sw, out), J2534_STATUS_NOERROR);
            const PASSTHRU_MSG echo = ReadUntil(sw, [](const PASSTHRU_MSG &m) { return m.DataSize > 0; });
            EXPECT_EQ(echo.RxStatus, uint32_t(TX_MSG_TYPE));
            EXPECT_EQ(echo.DataSize, f.size());
        }
        EXPECT_EQ(ReadUntil(sw, [](const PASSTHRU_MSG &m) { return IsIndication(m, SW_CAN_HS_RX); }).RxStatus,
                  uint32_t(SW_CAN_HS_RX));
        EXPECT_TRUE(Eventually([&] { return device.CanController(kSwRate).busRate == 83333u; }));
        EXPECT_EQ(api.Disconnect(sw), J2534_STATUS_NOERROR);
    }
}

// The automatic speed switch waits for the device's answers away from the
// receive path: while a slow device takes its time over the switch, the
// other channels go on receiving.
TEST_F(FtSwThroughTheLibrary, SlowSpeedSwitchHoldsUpNoReception)
{
    const uint32_t sw = Connect(SW_CAN_CAN_CH1, 33333);
    ASSERT_EQ(Set(sw, SW_CAN_SPEEDCHANGE_ENABLE, 1), J2534_STATUS_NOERROR);
    PassAll(sw, SW_CAN_CAN_CH1);
    const uint32_t talker = Connect(FT_CAN_CH1, 125000), listener = Connect(FT_CAN_CH2, 125000);
    PassAll(listener, FT_CAN_CH2);

    // Every device command of the single-wire channel is answered late.
    devsim::ScriptedAnswer slow;
    slow.nodeType = SD_CARD;
    slow.nodeId = kSwRate;
    slow.command = CMD_CARD_IOCTL;
    slow.times = 0;
    slow.delayMs = 400;
    device.Script(slow);
    auto modeBytes = [&] {
        size_t n = 0;
        for (const devsim::IOCtlCall &call : device.IOCtlLog(kSwRate))
            n += call.code == 0x11220002;
        return n;
    };
    const size_t before = modeBytes();
    for (uint8_t step : {0x02, 0x03})
        ASSERT_TRUE(device.InjectBusFrame(kSwRate, CanFrameFromTheBus({0x02, 0x41, 0x02, 0xA5, step})));
    // The switch has begun: its first command, the mode byte, is waiting
    // for its answer; two more follow.
    ASSERT_TRUE(Eventually([&] { return modeBytes() > before; }, 10000));
    const PASSTHRU_MSG out = Msg(FT_CAN_CH1, {0x00, 0x00, 0x03, 0x10, 0x01});
    ASSERT_EQ(Write(talker, out), J2534_STATUS_NOERROR);
    const PASSTHRU_MSG in = ReadOne(listener, 10000);
    ASSERT_EQ(in.DataSize, 5u);
    // Heard before the switch was through.
    std::vector<uint32_t> status;
    for (PASSTHRU_MSG m = ReadOne(sw, 0); m.RxStatus != 0xFFFFFFFF; m = ReadOne(sw, 0))
        status.push_back(m.RxStatus);
    EXPECT_EQ(status, std::vector<uint32_t>({0, 0})) << "the two frames, no indication yet";
    EXPECT_EQ(ReadUntil(sw, [](const PASSTHRU_MSG &m) { return IsIndication(m, SW_CAN_HS_RX); }).RxStatus,
              uint32_t(SW_CAN_HS_RX));
    device.ClearScripts();
    EXPECT_TRUE(Eventually([&] { return device.CanController(kSwRate).busRate == 83333u; }));
}
