// Two CAN channels on one bus of the virtual device, through the shared
// library loaded as a J2534 application loads it: its registry entry names
// the device, the exports do the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

PASSTHRU_MSG Msg(const std::vector<uint8_t> &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

// The library loaded as an application loads it, its registry entry (with
// any further values) naming a virtual device, the device open.
struct LibraryOnDevice {
    explicit LibraryOnDevice(const devsim::DeviceDescription &description = devsim::DefaultDevice())
        : device(description)
    {
    }
    void Open(std::vector<RegValue> extra = {})
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        std::vector<RegValue> entry = Entry(device.Port(), sandbox.Dir().Path());
        entry.insert(entry.end(), extra.begin(), extra.end());
        WriteKey(kPassThruEntry, entry);
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    }

    // CAN on device channels 1 and 2 (one bus) at these rates; the second
    // passes every frame.
    void ConnectPair(uint32_t rateA, uint32_t rateB, uint32_t *a, uint32_t *b)
    {
        ASSERT_EQ(api.Connect(deviceId, CAN, 1u << 24, rateA, a), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Connect(deviceId, CAN, 2u << 24, rateB, b), J2534_STATUS_NOERROR);
        PASSTHRU_MSG all = Msg({0, 0, 0, 0});
        uint32_t filterId = 0;
        ASSERT_EQ(api.StartMsgFilter(*b, PASS_FILTER, &all, &all, nullptr, &filterId), J2534_STATUS_NOERROR);
    }

    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    Api api;
    uint32_t deviceId = 0;
};

} // namespace

TEST(CanThroughTheLibrary, TwoChannelsOnOneBusTalk)
{
    LibraryOnDevice lib;
    ASSERT_NO_FATAL_FAILURE(lib.Open());
    Api &api = lib.api;
    const uint32_t deviceId = lib.deviceId;
    uint32_t a = 0, b = 0;
    // Device channels 1 and 2 of the virtual device share a bus.
    ASSERT_EQ(api.Connect(deviceId, CAN, 1u << 24, 500000, &a), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, CAN, 2u << 24, 500000, &b), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg({0x00, 0x00, 0x07, 0xFF}), pattern = Msg({0x00, 0x00, 0x07, 0xE8});
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(b, PASS_FILTER, &mask, &pattern, nullptr, &filterId), J2534_STATUS_NOERROR);

    PASSTHRU_MSG out[2] = {Msg({0x00, 0x00, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x32}),
                           Msg({0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x0D})};
    uint32_t n = 2;
    ASSERT_EQ(api.WriteMsgs(a, out, &n, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> in(2);
    n = 2;
    EXPECT_EQ(api.ReadMsgs(b, in.data(), &n, 500), J2534_ERR_TIMEOUT);  // only 07E8 passes
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(in[0].ProtocolID, uint32_t(CAN));
    EXPECT_EQ(in[0].RxStatus, 0u);
    EXPECT_EQ(in[0].DataSize, 8u);
    EXPECT_EQ(std::memcmp(in[0].Data, out[0].Data, 8), 0);

    // The device repeats a periodic message of a on the bus.
    uint32_t periodicId = 0;
    ASSERT_EQ(api.StartPeriodicMsg(a, &out[0], &periodicId, 10), J2534_STATUS_NOERROR);
    n = 2;
    ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(std::memcmp(in[1].Data, out[0].Data, 8), 0);
    EXPECT_EQ(api.StopPeriodicMsg(a, periodicId), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();

    std::vector<std::string> events = LogEvents(lib.sandbox.Dir().File("J2534Norvaine.csv"));
    EXPECT_NE(std::find(events.begin(), events.end(), "Can, CCAN(), COMMENT, Channel 2"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "Can, WriteThread(), COMMENT, Write to channel 1"),
              events.end());
}

// A pin-switched channel finds its device channel through the pin map of
// the registry entry once the application names the pins.
TEST(CanThroughTheLibrary, PinSwitchedChannelTalksOnceItsPinsAreSet)
{
    LibraryOnDevice lib;
    ASSERT_NO_FATAL_FAILURE(lib.Open({RegValue::Dword("DWCAN J1962 Pins 6, 14", 2)}));
    Api &api = lib.api;
    const uint32_t deviceId = lib.deviceId;
    uint32_t ps = 0, plain = 0;
    ASSERT_EQ(api.Connect(deviceId, CAN_PS, 0, 500000, &ps), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, CAN, 1u << 24, 500000, &plain), J2534_STATUS_NOERROR);
    PASSTHRU_MSG out = Msg({0x00, 0x00, 0x07, 0xE8, 0x01});
    out.ProtocolID = CAN_PS;
    uint32_t n = 1;
    EXPECT_EQ(api.WriteMsgs(ps, &out, &n, 100), J2534_ERR_PIN_INVALID);

    SCONFIG pins = {J1962_PINS, 0x060E};
    SCONFIG_LIST list = {1, &pins};
    ASSERT_EQ(api.Ioctl(ps, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg({0, 0, 0, 0});
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(plain, PASS_FILTER, &mask, &mask, nullptr, &filterId), J2534_STATUS_NOERROR);
    n = 1;
    ASSERT_EQ(api.WriteMsgs(ps, &out, &n, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(lib.device.WaitForTransmitted(2, 1, 5000)) << "sent on device channel 2, as the pin map says";
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(plain, &in, &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(std::memcmp(in.Data, out.Data, 5), 0);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}

// CAN FD through the library: a rate-programmed and a register-programmed
// CAN FD channel on one bus exchange a 64-byte frame with bit-rate switch.
TEST(CanThroughTheLibrary, CanFdChannelsExchangeLongFrames)
{
    LibraryOnDevice lib(devsim::CanFdDevice());
    ASSERT_NO_FATAL_FAILURE(lib.Open());
    Api &api = lib.api;
    devsim::VirtualDevice &device = lib.device;
    const uint32_t deviceId = lib.deviceId;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(api.Connect(deviceId, CAN_FD_CH6, 0, 500000, &a), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, CAN_FD_CH12, 0, 500000, &b), J2534_STATUS_NOERROR);
    SCONFIG dataPhase = {FD_CAN_DATA_RATE, 5000000};
    SCONFIG_LIST list = {1, &dataPhase};
    ASSERT_EQ(api.Ioctl(a, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Ioctl(b, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg({0, 0, 0, 0});
    mask.ProtocolID = CAN_FD_CH12;
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(b, PASS_FILTER, &mask, &mask, nullptr, &filterId), J2534_STATUS_NOERROR);

    std::vector<uint8_t> data = {0x00, 0x00, 0x07, 0xE0};
    for (int i = 0; i < 64; ++i)
        data.push_back(uint8_t(0xC0 + i));
    PASSTHRU_MSG out = Msg(data);
    out.ProtocolID = CAN_FD_CH6;
    out.TxFlags = CAN_FD_FORMAT | CAN_FD_BRS;
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(a, &out, &n, 5000), J2534_STATUS_NOERROR);
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(b, &in, &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(in.ProtocolID, uint32_t(CAN_FD_CH12));
    EXPECT_EQ(in.RxStatus, uint32_t(CAN_FD_FORMAT | CAN_FD_BRS));
    ASSERT_EQ(in.DataSize, 68u);
    EXPECT_EQ(std::memcmp(in.Data, out.Data, 68), 0);
    // Both controllers run 500 kbit/s and 5 Mbit/s, each in its own form.
    EXPECT_EQ(device.CanController(6).dataPhaseRate, 5000000u);
    EXPECT_EQ(device.CanController(12).bitTiming,
              std::vector<uint8_t>({0x00, 0x04, 0x0D, 0x43, 0x48, 0x00, 0x05, 0x22}));
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}

namespace {

PASSTHRU_MSG MsgOf(uint32_t protocolId, const std::vector<uint8_t> &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m = Msg(data);
    m.ProtocolID = protocolId;
    m.TxFlags = txFlags;
    return m;
}

int32_t SetConfig(Api &api, uint32_t channel, uint32_t parameter, uint32_t value)
{
    SCONFIG p = {parameter, value};
    SCONFIG_LIST list = {1, &p};
    return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
}

// The next message that is not an indication, or one with RxStatus
// 0xFFFFFFFF when none comes in time.
PASSTHRU_MSG ReadData(Api &api, uint32_t channel, uint32_t timeout)
{
    PASSTHRU_MSG m;
    for (;;) {
        std::memset(&m, 0, sizeof m);
        uint32_t n = 1;
        if (api.ReadMsgs(channel, &m, &n, timeout) != J2534_STATUS_NOERROR || n != 1) {
            m.RxStatus = 0xFFFFFFFF;
            return m;
        }
        if (m.DataSize > 4)
            return m;
    }
}

} // namespace

// A device channel has one channel object at most. J1962_PINS onto a device
// channel that another channel holds is refused, and both stay as they
// were: the holder receives, the pin-switched channel waits unbound behind
// its ChannelID. Once the holder is gone the pins take the device channel,
// and a connect onto it is refused in turn.
TEST(CanThroughTheLibrary, OneChannelObjectPerDeviceChannel)
{
    LibraryOnDevice lib;
    ASSERT_NO_FATAL_FAILURE(lib.Open({RegValue::Dword("DWCAN J1962 Pins 6, 14", 2),
                                      RegValue::Dword("DWCAN J1962 Pins 3, 11", 6),
                                      RegValue::Dword("FTCAN J1962 Pins 1, 9", 4)}));
    Api &api = lib.api;
    const uint32_t deviceId = lib.deviceId;
    // How a channel hears the bus: raw frames through a PASS filter, whole
    // messages of 0x7E8 through a flow-control filter, or not looked at.
    enum Hearing { RAW, ISO, NOT_CHECKED };
    const struct {
        const char *what;
        uint32_t pinSwitched, pinFlags, pins;
        uint32_t holder, holderFlags;
        uint8_t deviceChannel;
        uint32_t baud;
        Hearing hearing;
        bool fd;  // both need the data-phase rate
    } cases[] = {
        {"CAN_PS onto CAN_CH2", CAN_PS, 0, 0x060E, CAN_CH2, 0, 2, 500000, RAW, false},
        {"ISO15765_PS onto ISO15765_CH2", ISO15765_PS, 0, 0x060E, ISO15765_CH2, 0, 2, 500000, ISO, false},
        {"FT_CAN_PS onto FT_CAN_CH1", FT_CAN_PS, 0, 0x0109, FT_CAN_CH1, 0, 4, 125000, RAW, false},
        {"CAN_FD_PS onto CAN_FD_CH6", CAN_FD_PS, 0, 0x030B, CAN_FD_CH6, 0, 6, 500000, RAW, true},
        {"J1939_PS onto CAN_CH2", J1939_PS, CAN_29BIT_ID, 0x060E, CAN_CH2, 0, 2, 500000, NOT_CHECKED, false},
    };
    // ISO 15765 messages come from a tester on device channel 1, the bus of 2.
    uint32_t tester = 0;
    ASSERT_EQ(api.Connect(deviceId, ISO15765_CH1, 0, 500000, &tester), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = MsgOf(ISO15765_CH1, {0xFF, 0xFF, 0xFF, 0xFF});
    PASSTHRU_MSG pattern = MsgOf(ISO15765_CH1, {0x00, 0x00, 0x07, 0xE0});
    PASSTHRU_MSG flowControl = MsgOf(ISO15765_CH1, {0x00, 0x00, 0x07, 0xE8});
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(tester, FLOW_CONTROL_FILTER, &mask, &pattern, &flowControl, &filterId),
              J2534_STATUS_NOERROR);
    std::vector<uint8_t> response = {0x00, 0x00, 0x07, 0xE8};
    for (uint8_t i = 0; i < 20; ++i)
        response.push_back(i);

    auto listen = [&](uint32_t channel, uint32_t protocolId, Hearing hearing) {
        PASSTHRU_MSG m = MsgOf(protocolId, {0, 0, 0, 0}), p = m, fc = m;
        uint32_t id = 0;
        if (hearing == RAW)
            return api.StartMsgFilter(channel, PASS_FILTER, &m, &p, nullptr, &id);
        m = MsgOf(protocolId, {0xFF, 0xFF, 0xFF, 0xFF});
        p = MsgOf(protocolId, {0x00, 0x00, 0x07, 0xE8});
        fc = MsgOf(protocolId, {0x00, 0x00, 0x07, 0xE0});
        return api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &fc, &id);
    };
    // The channel gets what the bus of its device channel carries.
    auto hears = [&](uint32_t channel, Hearing hearing, uint8_t deviceChannel) {
        if (hearing == RAW) {
            const std::vector<uint8_t> bytes = {0x07, 0xE8, 0x02, 0x10, 0x03};
            if (!lib.device.InjectBusFrame(deviceChannel, CanFrameFromTheBus(bytes)))
                return false;
            PASSTHRU_MSG in = ReadData(api, channel, 5000);
            return in.DataSize == 7 && std::memcmp(in.Data + 2, bytes.data(), 5) == 0;
        }
        PASSTHRU_MSG out = MsgOf(ISO15765_CH1, response);
        uint32_t n = 1;
        if (api.WriteMsgs(tester, &out, &n, 5000) != J2534_STATUS_NOERROR)
            return false;
        PASSTHRU_MSG in = ReadData(api, channel, 5000);
        return in.DataSize == response.size() && std::memcmp(in.Data, response.data(), response.size()) == 0;
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t holder = 0, ps = 0, refused = 0;
        // The pin-switched channel gives back the device channel of its connect.
        ASSERT_EQ(api.Connect(deviceId, c.pinSwitched, c.pinFlags, c.baud, &ps), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Connect(deviceId, c.holder, c.holderFlags, c.baud, &holder), J2534_STATUS_NOERROR);
        if (c.fd) {
            ASSERT_EQ(SetConfig(api, holder, FD_CAN_DATA_RATE, 2000000), J2534_STATUS_NOERROR);
            ASSERT_EQ(SetConfig(api, ps, FD_CAN_DATA_RATE, 2000000), J2534_STATUS_NOERROR);
        }
        if (c.hearing != NOT_CHECKED) {
            ASSERT_EQ(listen(holder, c.holder, c.hearing), J2534_STATUS_NOERROR);
        }

        EXPECT_EQ(SetConfig(api, ps, J1962_PINS, c.pins), J2534_ERR_CHANNEL_IN_USE);
        // Unbound, and still reached by its ChannelID.
        SCONFIG pins = {J1962_PINS, 0};
        SCONFIG_LIST list = {1, &pins};
        EXPECT_EQ(api.Ioctl(ps, GET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);
        if (c.hearing != NOT_CHECKED) {
            EXPECT_TRUE(hears(holder, c.hearing, c.deviceChannel)) << "the holder keeps its reception";
        }

        ASSERT_EQ(api.Disconnect(holder), J2534_STATUS_NOERROR);
        ASSERT_EQ(SetConfig(api, ps, J1962_PINS, c.pins), J2534_STATUS_NOERROR);
        EXPECT_EQ(api.Ioctl(ps, GET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
        EXPECT_EQ(pins.Value, c.pins);
        EXPECT_EQ(api.Connect(deviceId, c.holder, c.holderFlags, c.baud, &refused), J2534_ERR_CHANNEL_IN_USE);
        if (c.hearing != NOT_CHECKED) {
            ASSERT_EQ(listen(ps, c.pinSwitched, c.hearing), J2534_STATUS_NOERROR);
            EXPECT_TRUE(hears(ps, c.hearing, c.deviceChannel)) << "the pin-switched channel has the bus";
        }
        EXPECT_EQ(api.Disconnect(ps), J2534_STATUS_NOERROR);
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}

// Classic CAN channels on the bus of CAN FD channels: a CAN FD frame never
// reaches the application, and classic frames around it arrive as ever.
// The CAN channel on a CAN FD device channel gets the frames from its
// controller and drops them, the log says why; the classic controller of
// the ISO 15765 channel's raw frames does not take them at all.
TEST(CanThroughTheLibrary, ClassicChannelsDropCanFdFrames)
{
    LibraryOnDevice lib(devsim::CanFdDevice());
    ASSERT_NO_FATAL_FAILURE(lib.Open());
    Api &api = lib.api;
    const uint32_t deviceId = lib.deviceId;
    // Device channels 1 (classic) and 6 and 12 (CAN FD) share a bus.
    const struct {
        const char *what;
        uint32_t protocolId, rawProtocolId;
        const char *drops;  // the source file and function of its log lines
        bool fdController;  // its device channel takes CAN FD frames
    } listeners[] = {
        {"CAN_CH6 on a CAN FD device channel", CAN_CH6, CAN_CH6, "Can, OnCANRx()", true},
        {"raw frames of ISO15765_CH1", ISO15765_CH1, CAN_CH1, "ISO15765, ISO15765RxData()", false},
    };
    uint32_t ids[2] = {}, fd = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(api.Connect(deviceId, listeners[i].protocolId, 0, 500000, &ids[i]), J2534_STATUS_NOERROR);
        if (listeners[i].rawProtocolId != listeners[i].protocolId) {
            ASSERT_EQ(SetConfig(api, ids[i], CAN_MIXED_FORMAT, 1), J2534_STATUS_NOERROR);
        }
        PASSTHRU_MSG any = MsgOf(listeners[i].rawProtocolId, {0, 0, 0, 0});
        uint32_t filterId = 0;
        ASSERT_EQ(api.StartMsgFilter(ids[i], PASS_FILTER, &any, &any, nullptr, &filterId), J2534_STATUS_NOERROR);
    }
    ASSERT_EQ(api.Connect(deviceId, CAN_FD_CH12, 0, 500000, &fd), J2534_STATUS_NOERROR);
    ASSERT_EQ(SetConfig(api, fd, FD_CAN_DATA_RATE, 2000000), J2534_STATUS_NOERROR);

    std::vector<uint8_t> long64 = {0x00, 0x00, 0x07, 0xE8};
    for (uint8_t i = 0; i < 64; ++i)
        long64.push_back(i);
    const std::vector<uint8_t> short8 = {0x00, 0x00, 0x07, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        const char *what;
        PASSTHRU_MSG msg;
        bool arrives;
    } frames[] = {
        // Without the bit-rate switch: the CAN channel does not set the
        // data-phase rate of its controller.
        {"CAN FD, 64 data bytes", MsgOf(CAN_FD_CH12, long64, CAN_FD_FORMAT), false},
        {"classic, 8 data bytes", MsgOf(CAN_FD_CH12, short8), true},
        {"CAN FD, 8 data bytes", MsgOf(CAN_FD_CH12, short8, CAN_FD_FORMAT), false},
        {"classic again", MsgOf(CAN_FD_CH12, {0x00, 0x00, 0x07, 0xE9, 0x01}), true},
    };
    std::vector<const PASSTHRU_MSG *> expected;
    for (const auto &f : frames) {
        PASSTHRU_MSG m = f.msg;
        uint32_t n = 1;
        ASSERT_EQ(api.WriteMsgs(fd, &m, &n, 5000), J2534_STATUS_NOERROR) << f.what;
        if (f.arrives)
            expected.push_back(&f.msg);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(listeners[i].what);
        std::vector<PASSTHRU_MSG> in(4);
        uint32_t n = uint32_t(expected.size());
        ASSERT_EQ(api.ReadMsgs(ids[i], in.data(), &n, 5000), J2534_STATUS_NOERROR);
        ASSERT_EQ(n, expected.size());
        for (size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(in[k].ProtocolID, listeners[i].rawProtocolId);
            EXPECT_EQ(in[k].RxStatus, 0u);
            ASSERT_EQ(in[k].DataSize, expected[k]->DataSize);
            EXPECT_EQ(std::memcmp(in[k].Data, expected[k]->Data, in[k].DataSize), 0);
        }
        // The last frame came last: nothing else is on its way.
        n = 1;
        EXPECT_EQ(api.ReadMsgs(ids[i], in.data(), &n, 0), J2534_ERR_BUFFER_EMPTY);
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();

    const std::vector<std::string> events = LogEvents(lib.sandbox.Dir().File("J2534Norvaine.csv"));
    for (const auto &l : listeners) {
        SCOPED_TRACE(l.what);
        std::vector<std::string> drops;
        for (const std::string &e : events)
            if (e.compare(0, std::strlen(l.drops), l.drops) == 0 && e.find(", ERROR, ") != std::string::npos)
                drops.push_back(e.substr(e.find(", ERROR, ") + 9));
        const std::vector<std::string> dropped = {"CAN FD frame of 64 data bytes dropped",
                                                  "CAN FD frame of 8 data bytes dropped"};
        EXPECT_EQ(drops, l.fdController ? dropped : std::vector<std::string>());
    }
}

// A channel at another rate on the bus hears nothing, as a real controller
// would see only error frames; once its rate agrees, it hears the frames.
TEST(CanThroughTheLibrary, ANodeAtAnotherRateHearsNothing)
{
    LibraryOnDevice lib;
    ASSERT_NO_FATAL_FAILURE(lib.Open());
    Api &api = lib.api;
    uint32_t a = 0, b = 0;
    ASSERT_NO_FATAL_FAILURE(lib.ConnectPair(500000, 250000, &a, &b));

    PASSTHRU_MSG out = Msg({0x00, 0x00, 0x07, 0xE0, 0x01});
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(a, &out, &n, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(lib.device.WaitForTransmitted(1, 1, 5000));
    PASSTHRU_MSG in;
    n = 1;
    EXPECT_EQ(api.ReadMsgs(b, &in, &n, 200), J2534_ERR_BUFFER_EMPTY);

    SCONFIG rate = {DATA_RATE, 500000};
    SCONFIG_LIST list = {1, &rate};
    ASSERT_EQ(api.Ioctl(b, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    out.Data[4] = 0x02;
    n = 1;
    ASSERT_EQ(api.WriteMsgs(a, &out, &n, 5000), J2534_STATUS_NOERROR);
    n = 1;
    ASSERT_EQ(api.ReadMsgs(b, &in, &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(in.DataSize, 5u);
    EXPECT_EQ(in.Data[4], 0x02) << "the frame sent at the other rate never arrives";
    EXPECT_EQ(api.Close(lib.deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}

// The bus carries frames at its rate: messages written in one go arrive
// one frame time apart (135 bits at 125 kbit/s for 8 data bytes behind an
// 11-bit identifier), as on a vehicle.
TEST(CanThroughTheLibrary, FramesTakeTheirTimeOnTheBus)
{
    LibraryOnDevice lib;
    ASSERT_NO_FATAL_FAILURE(lib.Open());
    Api &api = lib.api;
    uint32_t a = 0, b = 0;
    ASSERT_NO_FATAL_FAILURE(lib.ConnectPair(125000, 125000, &a, &b));

    std::vector<PASSTHRU_MSG> out(10, Msg({0x00, 0x00, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8}));
    uint32_t n = static_cast<uint32_t>(out.size());
    ASSERT_EQ(api.WriteMsgs(a, out.data(), &n, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> in(out.size());
    n = static_cast<uint32_t>(in.size());
    ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 10000), J2534_STATUS_NOERROR);
    for (size_t i = 1; i < in.size(); ++i)
        EXPECT_GE(in[i].Timestamp - in[i - 1].Timestamp, 1080u) << i;  // microseconds
    EXPECT_EQ(api.Close(lib.deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}
