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

} // namespace

TEST(CanThroughTheLibrary, TwoChannelsOnOneBusTalk)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, a = 0, b = 0;
    ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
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

    std::vector<std::string> events = LogEvents(sandbox.Dir().File("J2534Norvaine.csv"));
    EXPECT_NE(std::find(events.begin(), events.end(), "Can, CCAN(), COMMENT, Channel 2"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "Can, WriteThread(), COMMENT, Write to channel 1"),
              events.end());
}

// A pin-switched channel finds its device channel through the pin map of
// the registry entry once the application names the pins.
TEST(CanThroughTheLibrary, PinSwitchedChannelTalksOnceItsPinsAreSet)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    std::vector<RegValue> entry = Entry(device.Port(), sandbox.Dir().Path());
    entry.push_back(RegValue::Dword("DWCAN J1962 Pins 6, 14", 2));
    WriteKey(kPassThruEntry, entry);

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, ps = 0, plain = 0;
    ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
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
    ASSERT_TRUE(device.WaitForTransmitted(2, 1, 2000)) << "sent on device channel 2, as the pin map says";
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(plain, &in, &n, 2000), J2534_STATUS_NOERROR);
    EXPECT_EQ(std::memcmp(in.Data, out.Data, 5), 0);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}
