// Two J1939 channels on one bus of the virtual device, through the shared
// library loaded as an application loads it: pins from the registry's pin
// map, a protected address, and a message too long for one CAN frame.
#include <gtest/gtest.h>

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
    m.ProtocolID = J1939_PS;
    m.TxFlags = CAN_29BIT_ID;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

int32_t SetPins(Api &api, uint32_t channel, uint32_t pins)
{
    SCONFIG p = {J1962_PINS, pins};
    SCONFIG_LIST list = {1, &p};
    return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
}

} // namespace

TEST(J1939ThroughTheLibrary, LongMessageFromAProtectedAddress)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    std::vector<RegValue> entry = Entry(device.Port(), sandbox.Dir().Path());
    entry.push_back(RegValue::Dword("DWCAN J1962 Pins 6, 14", 2));
    entry.push_back(RegValue::Dword("DWCAN J1962 Pins 3, 11", 1));
    WriteKey(kPassThruEntry, entry);

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, a = 0, b = 0;
    ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, J1939_PS, CAN_29BIT_ID, 250000, &a), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, J1939_PS, CAN_29BIT_ID, 250000, &b), J2534_STATUS_NOERROR);
    ASSERT_EQ(SetPins(api, a, 0x060E), J2534_STATUS_NOERROR);
    ASSERT_EQ(SetPins(api, b, 0x030B), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg({0, 0, 0, 0});
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(b, PASS_FILTER, &mask, &mask, nullptr, &filterId), J2534_STATUS_NOERROR);

    std::vector<uint8_t> data = {0x18, 0xFE, 0xCA, 0x33};
    for (uint8_t i = 0; i < 30; ++i)
        data.push_back(i);
    PASSTHRU_MSG out = Msg(data);
    uint32_t n = 1;
    EXPECT_EQ(api.WriteMsgs(a, &out, &n, 1000), J2534_ERR_ADDRESS_NOT_CLAIMED);

    uint8_t claim[9] = {0x33, 1, 2, 3, 4, 5, 6, 7, 8};
    SBYTE_ARRAY protect = {9, claim};
    ASSERT_EQ(api.Ioctl(a, PROTECT_J1939_ADDR, &protect, nullptr), J2534_STATUS_NOERROR);
    n = 1;
    ASSERT_EQ(api.WriteMsgs(a, &out, &n, 1000), J2534_STATUS_NOERROR);
    // b hears the claim of 0x33, the start of the long message, and the message.
    std::vector<PASSTHRU_MSG> in(3);
    n = 3;
    ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 2000), J2534_STATUS_NOERROR);
    EXPECT_EQ(in[0].Data[1], 0xEE);
    EXPECT_EQ(in[1].RxStatus, uint32_t(START_OF_MESSAGE | CAN_29BIT_ID));
    ASSERT_EQ(in[2].DataSize, out.DataSize);
    EXPECT_EQ(std::memcmp(in[2].Data, out.Data, out.DataSize), 0);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}
