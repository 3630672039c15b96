// The fault-tolerant CAN channel through the exports, against the virtual
// device: its set-up on both channel kinds, its two rates, the fault state
// that event 'T' sets and received frames carry, and where its configuration
// answers and log lines differ from the classic channel's.
#include <gtest/gtest.h>

#include <functional>

#include "CanFixture.h"
#include "FT_Can.h"
#include "FT_CanPS.h"

using namespace cantest;

namespace {

const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";
const uint32_t kFaultState = 0x20000;

std::vector<std::string> Lines(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

} // namespace

TEST_F(FtSwCanTest, FaultTolerantSetUpOnEachChannelKind)
{
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> trace;
    } cases[] = {
        {"rate-programmed", FT_CAN_CH1, kFtRate,
         Lines({"4D 04",
                "47 11 10 00 20 48 E8 01 00 20 03 00 00",  // 125000 bit/s, sample point 80 %
                "47 11 10 00 24 00",                       //
                "47 11 10 00 17 07",                       // set-up byte
                "46", kDefaultFilter, "4D 05", "47 11 10 00 01", "04 00",
                "47 11 10 00 20 48 E8 01 00 20 03 00 00",  // DATA_RATE of the connect
                "47 11 10 00 01"})},
        {"register-programmed", FT_CAN_CH2, kFtRegisters,
         Lines({"4D 04", "47 11 20 00 02 43 AB", "47 11 10 00 17 07", "46", kDefaultFilter, "4D 05",
                "47 11 10 00 01", "04 00", "47 11 20 00 02 43 AB", "47 11 10 00 01"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device.ClearLog();
        uint32_t channel = Connect(c.protocolId, 0, 125000);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.channel), c.trace);
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 125000u);
        EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), 80u);
        EXPECT_EQ(GetConfig(channel, SYNC_JUMP_WIDTH), 15u);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
    // Only the two fault-tolerant rates connect.
    uint32_t id = 0;
    EXPECT_EQ(PassThruConnect(deviceId, FT_CAN_CH1, 0, 500000, &id), J2534_ERR_INVALID_BAUDRATE);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(Connect(FT_CAN_CH1, 0, 83333), 1u);
    EXPECT_EQ(device.CanController(kFtRate).bitRate, 83333u);
}

// The fault state comes and goes with event 'T'; frames from the bus carry
// it, echoes never do, and a 'T' of another shape changes nothing.
TEST_F(FtSwCanTest, FaultStateMarksReceivedFrames)
{
    const uint32_t a = Connect(FT_CAN_CH1, CAN_ID_BOTH, 125000), b = Connect(FT_CAN_CH2, CAN_ID_BOTH, 125000);
    ASSERT_EQ(SetConfig(a, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    for (uint32_t width : {0u, uint32_t(CAN_29BIT_ID)})
        ASSERT_EQ(Filter(b, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, width, FT_CAN_CH2), J2534_STATUS_NOERROR);
    uint8_t on = 1;
    ASSERT_EQ(PassThruIoctl(b, SET_EVENT_REPORTING, &on, nullptr), J2534_STATUS_NOERROR);
    const PASSTHRU_MSG narrow = Msg(FT_CAN_CH1, {0x00, 0x00, 0x03, 0x10, 0x01});
    const PASSTHRU_MSG wide = Msg(FT_CAN_CH1, {0x10, 0x24, 0x40, 0x60, 0x02}, CAN_29BIT_ID);

    const struct {
        const char *what;
        std::function<bool()> before;
        uint32_t fault;  // what b's frames carry afterwards
    } steps[] = {
        {"no fault yet", [] { return true; }, 0},
        {"the bus reports its fault", [&] { return device.SetBusFault(kFtRate, true); }, kFaultState},
        {"a data byte 2", [&] { return device.InjectEvent(kFtRegisters, 'T', {2}); }, kFaultState},
        {"two data bytes", [&] { return device.InjectEvent(kFtRegisters, 'T', {0, 0}); }, kFaultState},
        {"no data byte", [&] { return device.InjectEvent(kFtRegisters, 'T', {}); }, kFaultState},
        {"the fault is gone", [&] { return device.SetBusFault(kFtRate, false); }, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.before());
        ASSERT_EQ(Write(a, {narrow, wide}, 5000), J2534_STATUS_NOERROR);
        // 'T' queues nothing, reporting on or not.
        std::vector<PASSTHRU_MSG> got = Read(b, 2, 5000);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].RxStatus, s.fault);
        EXPECT_EQ(got[1].RxStatus, s.fault | CAN_29BIT_ID);
        std::vector<PASSTHRU_MSG> echoes = Read(a, 2, 5000);
        ASSERT_EQ(echoes.size(), 2u);
        EXPECT_EQ(echoes[0].RxStatus, uint32_t(TX_MSG_TYPE));
        EXPECT_EQ(echoes[1].RxStatus, uint32_t(TX_MSG_TYPE | CAN_29BIT_ID));
        EXPECT_EQ(echoes[1].TxFlags, uint32_t(CAN_29BIT_ID));
    }
    // The other letters keep their meaning.
    ASSERT_TRUE(device.InjectEvent(kFtRegisters, 'D', {}));
    std::vector<PASSTHRU_MSG> indication = Read(b, 1, 5000);
    ASSERT_EQ(indication.size(), 1u);
    EXPECT_EQ(indication[0].RxStatus, 0x01000000u);
    EXPECT_EQ(indication[0].DataSize, 0u);
}

// The rates and the configuration rules, and the log lines that differ from
// the classic channel's: no channel number at set-up, no line per frame
// written, no line for a write that succeeds, no line for an unknown
// GET_CONFIG parameter, a failing SET_CONFIG entry that ends with "End" and
// an unknown SET_CONFIG parameter that ends the call at once.
TEST_F(FtSwCanTest, FaultTolerantConfigurationAndLog)
{
    const uint32_t first = Connect(FT_CAN_CH1, 0, 125000);
    const struct {
        uint32_t parameter, value;
        int32_t answer;
    } single[] = {
        {DATA_RATE, 83333, 0},
        {DATA_RATE, 125000, 0},
        {DATA_RATE, 250000, J2534_ERR_NOT_SUPPORTED},
        {DATA_RATE, 500000, J2534_ERR_NOT_SUPPORTED},
        {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE},
        {DATA_RATE, 2000000, J2534_ERR_INVALID_IOCTL_VALUE},
        {BIT_SAMPLE_POINT, 75, 0},  // any point on a rate-programmed channel
        {SYNC_JUMP_WIDTH, 20, 0},
    };
    for (const auto &s : single)
        EXPECT_EQ(SetConfig(first, {{s.parameter, s.value}}), s.answer) << s.parameter << " " << s.value;
    EXPECT_EQ(GetConfig(first, DATA_RATE), 125000u);
    EXPECT_EQ(device.CanController(kFtRate).samplePoint, 750u);

    OpenLog();
    const uint32_t channel = Connect(FT_CAN_CH2, 0, 125000);
    ASSERT_EQ(Write(channel, {Msg(FT_CAN_CH2, {0x00, 0x00, 0x03, 0x10, 0x01})}, 5000), J2534_STATUS_NOERROR);
    // Gone before the loopback goes on, so that no echo of it comes.
    ASSERT_TRUE(device.WaitForTransmitted(kFtRegisters, 1, 5000));
    // The first failing entry ends the list; the ones before it stay applied.
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 1}, {DATA_RATE, 500000}, {BIT_SAMPLE_POINT, 70}}),
              J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(device.CanController(kFtRegisters).bitTiming, Bytes({0x43, 0xAB}));
    std::vector<SCONFIG> get = {{DATA_RATE, 0}, {J1962_PINS, 7}, {LOOPBACK, 9}};
    SCONFIG_LIST list = {3, get.data()};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(get[0].Value, 125000u);
    EXPECT_EQ(get[1].Value, 7u);
    EXPECT_EQ(get[2].Value, 9u);
    EXPECT_EQ(SetConfig(channel, {{DATA_BITS, 8}, {LOOPBACK, 0}}), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(GetConfig(channel, LOOPBACK), 1u);
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    J2534LogClose();

    std::vector<std::string> api, writer;
    for (const LogLine &l : LogOf("FT_Can"))
        (l.function == "WriteThread()" ? writer : api).push_back(l.function + " " + l.level + " " + l.text);
    EXPECT_EQ(api, Lines({
                       "CFTCAN() COMMENT Start",
                       "CFTCAN() COMMENT End",
                       "vIoctl() COMMENT Start",
                       "SetConfig() COMMENT Start",
                       "SetConfig() COMMENT End",
                       "vIoctl() COMMENT End",
                       "vWriteMsgs() COMMENT Start",
                       "WriteToBuffer() COMMENT Start",
                       "WriteToBuffer() COMMENT End",
                       "vWriteMsgs() COMMENT End",
                       "vIoctl() COMMENT Start",
                       "SetConfig() COMMENT Start",
                       "DataRate() ERROR J2534_ERR_NOT_SUPPORTED",
                       "SetConfig() ERROR Returned 0x01",
                       "SetConfig() COMMENT End",
                       "vIoctl() ERROR Returned 0x01",
                       "vIoctl() COMMENT Start",
                       "GetConfig() COMMENT Start",
                       "vIoctl() ERROR Returned 0x01",
                       "vIoctl() COMMENT Start",
                       "SetConfig() COMMENT Start",
                       "SetConfig() ERROR Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x20 Value: 0x08",
                       "vIoctl() ERROR Returned 0x01",
                       "vIoctl() COMMENT Start",
                       "GetConfig() COMMENT Start",
                       "GetConfig() COMMENT End",
                       "vIoctl() COMMENT End",
                       "vDisconnect() COMMENT Start",
                       "Cleanup() COMMENT Start",
                       "Cleanup() COMMENT End",
                       "vDisconnect() COMMENT End",
                       "~CFTCAN() COMMENT Start",
                       "Cleanup() COMMENT Start",
                       "Cleanup() COMMENT  Already done",
                       "~CFTCAN() COMMENT End",
                   }));
    EXPECT_EQ(writer, Lines({"WriteThread() COMMENT Start", "WriteThread() COMMENT End"}));
}

// FT_CAN_PS: connected without a device channel, it binds at J1962_PINS
// 0x0109 to the fault-tolerant channel of the pin map and then reports the
// fault state like the numbered class.
TEST_F(FtSwCanTest, PinSwitchedChannelBindsToPins1And9)
{
    theApp.m_Pins1_9 = kFtRegisters;
    uint32_t id = 0;
    EXPECT_EQ(PassThruConnect(deviceId, FT_CAN_PS, 0, 500000, &id), J2534_ERR_INVALID_BAUDRATE);
    device.ClearLog();
    const uint32_t channel = Connect(FT_CAN_PS, 0, 125000);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(ChannelCommands(kFtRate), Lines({"4D 04"})) << "only the connect's block-all";
    EXPECT_EQ(Object<CFTCANPS>(channel)->m_DeviceChannel, 0);

    const struct {
        uint32_t pins;
        int32_t answer;
    } refused[] = {{0x060E, J2534_ERR_NOT_SUPPORTED}, {0x0901, J2534_ERR_NOT_SUPPORTED},
                   {0x0101, J2534_ERR_INVALID_IOCTL_VALUE}, {0x0500, J2534_ERR_INVALID_IOCTL_VALUE}};
    device.ClearLog();
    for (const auto &r : refused)
        EXPECT_EQ(SetConfig(channel, {{J1962_PINS, r.pins}}), r.answer) << r.pins;
    EXPECT_TRUE(device.Log().empty());
    SCONFIG get = {J1962_PINS, 7};
    SCONFIG_LIST list = {1, &get};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);

    ASSERT_EQ(SetConfig(channel, {{J1962_PINS, 0x0109}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kFtRegisters), Lines({"47 11 20 00 02 43 AB", "47 11 10 00 17 07", "46", kDefaultFilter,
                                                   "4D 05", "47 11 10 00 01", "04 00"}));
    EXPECT_EQ(GetConfig(channel, J1962_PINS), 0x0109u);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 125000u);

    const uint32_t other = Connect(FT_CAN_CH1, 0, 125000);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, FT_CAN_PS), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.SetBusFault(kFtRate, true));
    ASSERT_EQ(Write(other, {Msg(FT_CAN_CH1, {0x00, 0x00, 0x03, 0x10, 0x01})}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> got = Read(channel, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ProtocolID, uint32_t(FT_CAN_PS));
    EXPECT_EQ(got[0].RxStatus, kFaultState);
}
