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
        ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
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
    ASSERT_EQ(api.WriteMsgs(a, out, &n, 1000), J2534_STATUS_NOERROR);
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
    ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 2000), J2534_STATUS_NOERROR);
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
    ASSERT_EQ(api.WriteMsgs(ps, &out, &n, 1000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(lib.device.WaitForTransmitted(2, 1, 2000)) << "sent on device channel 2, as the pin map says";
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(plain, &in, &n, 2000), J2534_STATUS_NOERROR);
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
    ASSERT_EQ(api.WriteMsgs(a, &out, &n, 1000), J2534_STATUS_NOERROR);
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(b, &in, &n, 2000), J2534_STATUS_NOERROR);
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
