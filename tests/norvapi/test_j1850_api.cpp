// J1850 PWM and VPW channels talking through the shared library, loaded as
// a J2534 application loads it: two channels of each kind on one bus of the
// virtual device, which adds the CRC to every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

PASSTHRU_MSG Msg(uint32_t protocolId, const std::vector<uint8_t> &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocolId;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

std::vector<uint8_t> DataOf(const PASSTHRU_MSG &m) { return std::vector<uint8_t>(m.Data, m.Data + m.DataSize); }

} // namespace

TEST(J1850ThroughTheLibrary, TwoChannelsOfEachKindTalk)
{
    RegistrySandbox sandbox;
    devsim::DeviceDescription description = devsim::DefaultDevice();
    description.channels = {support::J1850Channel("PWM 1", 1, "pwm"), support::J1850Channel("PWM 2", 1, "pwm"),
                            support::J1850Channel("VPW 1", 2, "vpw"), support::J1850Channel("VPW 2", 2, "vpw")};
    devsim::VirtualDevice device(description);
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0;
    ASSERT_EQ(api.Open(nullptr, &deviceId), J2534_STATUS_NOERROR);
    const struct {
        uint32_t first, second, rate;
        std::vector<uint8_t> mask, pattern, request;
        uint8_t crc;
    } kinds[] = {
        {J1850PWM, J1850PWM_CH2, 41666, {0xFF, 0xFF}, {0x61, 0x6A}, {0x61, 0x6A, 0xF1, 0x01, 0x00}, 0x0A},
        {J1850VPW, J1850VPW_CH2, 10400, {0xFF}, {0x68}, {0x68, 0x6A, 0xF1, 0x01, 0x00}, 0x17},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.first);
        uint32_t a = 0, b = 0, filterId = 0, periodicId = 0;
        ASSERT_EQ(api.Connect(deviceId, k.first, 0, k.rate, &a), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Connect(deviceId, k.second, 0, k.rate, &b), J2534_STATUS_NOERROR);
        PASSTHRU_MSG mask = Msg(k.second, k.mask), pattern = Msg(k.second, k.pattern);
        ASSERT_EQ(api.StartMsgFilter(b, PASS_FILTER, &mask, &pattern, nullptr, &filterId), J2534_STATUS_NOERROR);

        // One message that the filter passes, one it does not.
        std::vector<uint8_t> other = k.request;
        other[0] ^= 0x04;
        PASSTHRU_MSG out[2] = {Msg(k.first, other), Msg(k.first, k.request)};
        uint32_t n = 2;
        ASSERT_EQ(api.WriteMsgs(a, out, &n, 1000), J2534_STATUS_NOERROR);
        std::vector<uint8_t> received = k.request;
        received.push_back(k.crc);
        std::vector<PASSTHRU_MSG> in(2);
        n = 2;
        EXPECT_EQ(api.ReadMsgs(b, in.data(), &n, 500), J2534_ERR_TIMEOUT);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(in[0].ProtocolID, k.second);
        EXPECT_EQ(DataOf(in[0]), received);
        EXPECT_EQ(in[0].ExtraDataIndex, uint32_t(k.request.size()));

        // The device repeats a periodic message of a on the bus.
        ASSERT_EQ(api.StartPeriodicMsg(a, &out[1], &periodicId, 10), J2534_STATUS_NOERROR);
        n = 1;
        ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 2000), J2534_STATUS_NOERROR);
        EXPECT_EQ(DataOf(in[0]), received);
        EXPECT_EQ(api.StopPeriodicMsg(a, periodicId), J2534_STATUS_NOERROR);
        EXPECT_EQ(api.Disconnect(a), J2534_STATUS_NOERROR);
        EXPECT_EQ(api.Disconnect(b), J2534_STATUS_NOERROR);
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();

    std::vector<std::string> events = LogEvents(sandbox.Dir().File("J2534Norvaine.csv"));
    for (const char *line : {"J1850PWM, CJ1850PWM(), COMMENT, End", "J1850VPW, CJ1850VPW(), COMMENT, End"})
        EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
}
