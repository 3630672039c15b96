// Fault-tolerant and single-wire CAN channels through the shared library,
// loaded as a J2534 application loads it, two channels of each family on a
// bus of the virtual device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "FtSwDevice.h"
#include "export_support.h"
#include "qvhalcy/qvframe.h"

using namespace testsupport;
using namespace exportsupport;
using cantest::kFtRate;
using cantest::kSwRate;
using cantest::kSwRegisters;

namespace {

PASSTHRU_MSG Msg(uint32_t protocolId, const std::vector<uint8_t> &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocolId;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

class FtSwThroughTheLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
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
        return api.WriteMsgs(channel, &msg, &n, 1000);
    }
    // The next message, or one with RxStatus 0xFFFFFFFF when none comes in time.
    PASSTHRU_MSG ReadOne(uint32_t channel, uint32_t timeout = 2000)
    {
        PASSTHRU_MSG m;
        std::memset(&m, 0, sizeof m);
        uint32_t n = 1;
        if (api.ReadMsgs(channel, &m, &n, timeout) != J2534_STATUS_NOERROR || n != 1)
            m.RxStatus = 0xFFFFFFFF;
        return m;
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
    qvDataFrame request, confirm;
    for (auto f : {std::make_pair(&request, 0x02), std::make_pair(&confirm, 0x03)}) {
        const uint8_t bytes[] = {0x02, 0x41, 0x02, 0xA5, uint8_t(f.second)};
        f.first->SetHeaderLength(2);
        f.first->SetHeaderBits(11);
        f.first->SetDataLength(3);
        f.first->SetExtraLength(0);
        f.first->SetMode(MODE_RX);
        f.first->SetPayload(bytes);
        ASSERT_TRUE(device.InjectBusFrame(kSwRate, *f.first));
    }
    // The switch follows the confirmation, off the receive path.
    EXPECT_EQ(ReadOne(a).DataSize, 7u);
    EXPECT_EQ(ReadOne(a).DataSize, 7u);
    EXPECT_EQ(ReadOne(a).RxStatus, uint32_t(SW_CAN_HS_RX));
    EXPECT_EQ(device.CanController(kSwRate).busRate, 83333u);

    const uint32_t b = Connect(SW_CAN_CAN_CH2, 33333);
    PassAll(b, SW_CAN_CAN_CH2);
    const PASSTHRU_MSG out = Msg(SW_CAN_CAN_CH1, {0x00, 0x00, 0x06, 0x21, 0x10}, SW_CAN_HV_TX);
    ASSERT_EQ(Write(a, out), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b, 300).RxStatus, 0xFFFFFFFFu) << "b still runs at the normal rate";
    ASSERT_EQ(Ioctl(b, SW_CAN_HS), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b).RxStatus, uint32_t(SW_CAN_HS_RX));
    EXPECT_EQ(device.CanController(kSwRegisters).bitTiming, std::vector<uint8_t>({0x45, 0xAB}));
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
    EXPECT_EQ(device.CanController(kSwRate).busRate, 83333u);
    ASSERT_EQ(Write(a, Msg(SW_CAN_ISO15765_CH1, {0x00, 0x00, 0x02, 0x41, 0x3E, 0x00})), J2534_STATUS_NOERROR);
    EXPECT_EQ(ReadOne(b, 300).RxStatus, 0xFFFFFFFFu) << "b still runs at the normal rate";
}
