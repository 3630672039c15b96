// J1850 PWM and VPW channels talking through the shared library, loaded as
// a J2534 application loads it: two channels of each kind on one bus of the
// virtual device, which adds the CRC to every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DeviceFixture.h"
#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

// Runs the J2534 calls end to end: each test starts a virtual device, registers it in a sandboxed
// registry, loads the library and opens the device before connecting channels in pairs. One
// channel of a pair writes and the other reads through a pass filter, so every check rests on what
// crossed the simulated bus. Msg and DataOf convert between byte vectors and message structures.
// The first test covers filtering, the CRC byte, periodic messages and the PWM address table; the
// second disconnects a channel under a blocked read and checks its successor.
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
    // Entry takes the port from the running device, so the key can be written only after Start,
    // and it has to be there before the library opens the device. The log read at the end comes
    // from the same sandbox directory.
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0;
    ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    // Each row drives one pass of the loop. The filter needs both 0x61 and 0x6A for PWM but just
    // 0x68 for VPW; crc is the byte expected after the five request bytes at the receiver.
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
        // A PWM node hears the functional address 0x6A only from its table on.
        uint8_t functional = 0x6A;
        // The array only points at functional, which therefore has to outlive both the add here
        // and the delete further down.
        SBYTE_ARRAY table = {1, &functional};
        if (k.first == J1850PWM) {
            ASSERT_EQ(api.Ioctl(b, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &table, nullptr), J2534_STATUS_NOERROR);
        }

        // One message that the filter passes, one it does not.
        std::vector<uint8_t> other = k.request;
        // Flipping this bit turns 0x61 into 0x65 and 0x68 into 0x6C, so the first byte no longer
        // matches the pattern. This message is sent first: if the filter let it through, it would
        // show up in in[0].
        other[0] ^= 0x04;
        PASSTHRU_MSG out[2] = {Msg(k.first, other), Msg(k.first, k.request)};
        uint32_t n = 2;
        ASSERT_EQ(api.WriteMsgs(a, out, &n, 5000), J2534_STATUS_NOERROR);
        std::vector<uint8_t> received = k.request;
        received.push_back(k.crc);
        std::vector<PASSTHRU_MSG> in(2);
        // Two messages are asked for although one should pass. The read then waits out its 500 ms
        // and reports a timeout, with n lowered to the one message received.
        n = 2;
        EXPECT_EQ(api.ReadMsgs(b, in.data(), &n, 500), J2534_ERR_TIMEOUT);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(in[0].ProtocolID, k.second);
        EXPECT_EQ(DataOf(in[0]), received);
        // The index marks where the CRC starts: 5, while the data is 6 bytes long.
        EXPECT_EQ(in[0].ExtraDataIndex, uint32_t(k.request.size()));

        // The device repeats a periodic message of a on the bus.
        ASSERT_EQ(api.StartPeriodicMsg(a, &out[1], &periodicId, 10), J2534_STATUS_NOERROR);
        n = 1;
        ASSERT_EQ(api.ReadMsgs(b, in.data(), &n, 5000), J2534_STATUS_NOERROR);
        EXPECT_EQ(DataOf(in[0]), received);
        EXPECT_EQ(api.StopPeriodicMsg(a, periodicId), J2534_STATUS_NOERROR);
        if (k.first == J1850PWM) {
            // Out of the table, the address is not heard any more.
            ASSERT_EQ(api.Ioctl(b, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, &table, nullptr), J2534_STATUS_NOERROR);
            // Repeats sent every 10 ms may have queued up before the periodic message was stopped.
            // Without this, the read below could return one of them instead of showing that the
            // new write goes unheard.
            ASSERT_EQ(api.Ioctl(b, CLEAR_RX_BUFFER, nullptr, nullptr), J2534_STATUS_NOERROR);
            n = 1;
            ASSERT_EQ(api.WriteMsgs(a, &out[1], &n, 5000), J2534_STATUS_NOERROR);
            n = 1;
            // With no message at all the answer is an empty buffer, unlike the timeout above,
            // where one of two had arrived.
            EXPECT_EQ(api.ReadMsgs(b, in.data(), &n, 300), J2534_ERR_BUFFER_EMPTY);
        }
        EXPECT_EQ(api.Disconnect(a), J2534_STATUS_NOERROR);
        EXPECT_EQ(api.Disconnect(b), J2534_STATUS_NOERROR);
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();

    std::vector<std::string> events = LogEvents(sandbox.Dir().File("J2534Norvaine.csv"));
    for (const char *line : {"J1850PWM, CJ1850PWM(), COMMENT, End", "J1850VPW, CJ1850VPW(), COMMENT, End"})
        EXPECT_NE(std::find(events.begin(), events.end(), line), events.end()) << line;
}

// A channel disconnected while a read waits in it goes when the read ends;
// by then a new channel has the device channel, and it keeps receiving.
TEST(J1850ThroughTheLibrary, ReconnectedWhileAReadWaitsKeepsReceiving)
{
    RegistrySandbox sandbox;
    devsim::DeviceDescription description = devsim::DefaultDevice();
    description.channels = {support::J1850Channel("PWM 1", 1, "pwm"), support::J1850Channel("PWM 2", 1, "pwm")};
    devsim::VirtualDevice device(description);
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));
    const std::string log = sandbox.Dir().File("J2534Norvaine.csv");
    // Counts the reads logged as started on the PWM channel, which is how the test sees that the
    // other thread has entered the library.
    auto reads = [&] {
        std::vector<std::string> lines = EventsOf(LogEvents(log), "vReadMsgs()");
        return std::count(lines.begin(), lines.end(), std::string("J1850PWM, vReadMsgs(), COMMENT, Start"));
    };

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, old = 0, sender = 0;
    ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, J1850PWM, 0, 41666, &old), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, J1850PWM_CH2, 0, 41666, &sender), J2534_STATUS_NOERROR);
    // Taken before the thread exists, so a higher count later can come only from its read.
    const auto readsBefore = reads();
    std::atomic<bool> readEnded(false);
    std::thread reader([&] {
        PASSTHRU_MSG m;
        uint32_t n = 1;
        // The 4000 ms have to outlast the disconnect, the new connect and the filter set-up;
        // otherwise the old channel would be gone before the new one exists.
        api.ReadMsgs(old, &m, &n, 4000);
        readEnded = true;
    });
    // Disconnecting before the read has started would miss the case under test.
    ASSERT_TRUE(Eventually([&] { return reads() > readsBefore; }));
    EXPECT_EQ(api.Disconnect(old), J2534_STATUS_NOERROR);
    uint32_t now = 0, filterId = 0;
    ASSERT_EQ(api.Connect(deviceId, J1850PWM, 0, 41666, &now), J2534_STATUS_NOERROR);
    // A zero mask ignores the byte's value, so any first byte passes.
    PASSTHRU_MSG mask = Msg(J1850PWM, {0x00}), pattern = mask;
    ASSERT_EQ(api.StartMsgFilter(now, PASS_FILTER, &mask, &pattern, nullptr, &filterId), J2534_STATUS_NOERROR);
    // Has to stand before the join, after which the flag is set in any case.
    EXPECT_FALSE(readEnded.load()) << "the read ended before the new channel was set up";
    reader.join();  // the old channel goes here

    PASSTHRU_MSG out = Msg(J1850PWM_CH2, {0x6C, 0x10, 0xF1, 0x01, 0x00}), in;
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(sender, &out, &n, 5000), J2534_STATUS_NOERROR);
    n = 1;
    ASSERT_EQ(api.ReadMsgs(now, &in, &n, 5000), J2534_STATUS_NOERROR);
    // Compares the five bytes sent and leaves out whatever follows them, such as the CRC.
    EXPECT_EQ(std::vector<uint8_t>(in.Data, in.Data + 5), (std::vector<uint8_t>{0x6C, 0x10, 0xF1, 0x01, 0x00}));
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}
