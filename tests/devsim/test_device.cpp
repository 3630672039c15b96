// The virtual device as a server: dispatch, scripts, clients, the program.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeviceFixture.h"
#include "devsim/Simulator.h"

using namespace support;

namespace {

// Opens a session before each test and adds Answer(), which sends hand-made wire bytes instead of
// going through the session's own calls. That lets a test address nodes that do not exist or
// declare wrong lengths and still see the return code.
class Device : public DeviceTest {
protected:
    void SetUp() override
    {
        // The override replaces the base version, so it has to be called explicitly, before the
        // session is begun.
        DeviceTest::SetUp();
        Begin();
        session.SetTimeout(2000);
    }

    // Sends raw command bytes (header fields after the source are kept) and
    // returns the return code of the answer from the addressed node.
    unsigned int Answer(const Bytes &wire)
    {
        qvFrame f;
        EXPECT_TRUE(f.SetWire(wire.data(), static_cast<unsigned int>(wire.size())));
        // The destination is read back from the frame, so the reply is awaited from the very node
        // that was addressed. In the wire bytes it is the node type at offset 2 and the channel at
        // offset 3.
        unsigned char type = 0, id = 0;
        f.GetDest(&type);
        f.GetDestChannel(&id);
        EXPECT_TRUE(session.SendFrame(&f, Node(type, id)));
        qvRespFrame r;
        // Offset 8 is the command byte the reply has to match; a frame without one uses 0. If no
        // reply comes, the result is 0xFFFFFFFF, which none of the expected codes equals.
        if (!session.RecvFrame(&r, Node(type, id), wire.size() > 8 ? wire[8] : 0, false))
            return 0xFFFFFFFFu;
        unsigned int code = 0;
        r.GetReturnCode(&code);
        return code;
    }
};

} // namespace

TEST_F(Device, DispatchAnswersFromTheAddressedNode)
{
    // node type 0x7E does not exist; channel 99 neither; 0x99 is no server
    // command; a command body too short for its header.
    EXPECT_EQ(Answer({0, 0, 0x7E, 0, 0, 4, 1, 0, 0x06, 1, 0, 0}), 5u);
    // Each level of addressing has its own refusal: 5 for an unknown node type, 4 for an unknown
    // channel, 2 for a command the node does not know.
    EXPECT_EQ(Answer({0, 0, SD_CARD, 99, 0, 4, 1, 0, 0x47, 1, 0, 0}), 4u);
    EXPECT_EQ(Answer({0, 0, SD_CARD, 2, 0, 4, 1, 0, 0x99, 1, 0, 0}), 2u);
    EXPECT_EQ(Answer({0, 0, SD_SERVER, 0, 0, 4, 1, 0, 0x99, 1, 0, 0}), 2u);
    // The command is valid, but offset 5 declares a body of 2 bytes instead of 4, although the
    // same 12 bytes are passed.
    EXPECT_EQ(Answer({0, 0, SD_SERVER, 0, 0, 2, 1, 0, CMD_GET_TIME, 1, 0, 0}), 8u);
    EXPECT_EQ(Answer({0, 0, SD_SERVER, 0, 0, 4, 1, 0, CMD_SET_TIME, 1, 0, 0}), 8u);  // no clock value
}

TEST_F(Device, ScriptsApplyInOrderAndPerClient)
{
    // The fixture's session is client 1, so this second one becomes client 2, the number the
    // script below is tied to.
    qvHalcyra other;
    ASSERT_TRUE(BeginPatiently(other, device.Port()));
    devsim::ScriptedAnswer a;
    a.command = CMD_SERVER_SET_SORT;
    a.code = 18;
    a.times = 2;
    a.client = 2;  // the other session only
    device.Script(a);
    EXPECT_TRUE(session.SetSortMode(1));
    EXPECT_FALSE(other.SetSortMode(1));
    EXPECT_FALSE(other.SetSortMode(1));
    EXPECT_TRUE(other.SetSortMode(1));  // used up

    // Every command until cleared.
    a.client = -1;
    a.times = 0;
    a.code = 3;
    device.Script(a);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(session.SetSortMode(1));
    device.ClearScripts();
    EXPECT_TRUE(session.SetSortMode(1));
    EXPECT_TRUE(other.EndSession(true));
    // The device may notice the end of the session a little later; without the wait, Clients()
    // could still list client 2.
    EXPECT_TRUE(device.WaitForDisconnect(2, 5000));
    EXPECT_EQ(device.Clients(), std::vector<uint8_t>{1});
}

TEST_F(Device, ClockCanBeFrozenAndSet)
{
    // Frozen before it is set, or the clock could move past 1000 before GetTime() reads it.
    device.FreezeClock(true);
    device.SetClock(1000);
    unsigned long long ticks = 0;
    ASSERT_TRUE(session.GetTime(&ticks));
    EXPECT_EQ(ticks, 1000u);
    device.FreezeClock(false);
    // A running clock needs a moment to advance, hence polling rather than a single comparison.
    ASSERT_TRUE(Eventually([&] { return device.Clock() > 1000u; }));
}

TEST(Simulator, ServesTheDescribedDeviceUntilStopped)
{
    std::string path = ::testing::TempDir() + "halcyra-sim-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".cfg";
    {
        // The stream lives in its own block so that it is flushed and closed before the simulator
        // reads the file.
        std::ofstream f(path);
        f << "[device]\nname = Sim unit\n[channel]\ntype = 2\nsubtype = 32\nbus = a\n"
             "[channel]\ntype = 2\nsubtype = 32\nbus = a\n";
    }
    std::atomic<bool> stop(false);
    std::atomic<uint16_t> port(0);
    std::ostringstream out, err;
    int rc = -1;
    // Port 0 asks the system for a free port, and the callback passes the chosen one to the test.
    std::thread sim([&] {
        rc = devsim::RunSimulator({"--port", "0", "--config", path}, out, err, stop,
                                  [&](uint16_t p) { port = p; });
    });
    ASSERT_TRUE(Eventually([&] { return port != 0 || rc != -1; }));
    qvHalcyra s;
    EXPECT_TRUE(BeginPatiently(s, port));
    // Room for 20 characters, the longest name a description may have, plus the terminating NUL.
    char name[21] = {};
    EXPECT_TRUE(s.GetName(name, 20));
    EXPECT_STREQ(name, "Sim unit");
    qvChannel ch;
    ASSERT_TRUE(s.GetFirstChannel(&ch));
    // Two channels are described, so the second step must succeed and the third must find nothing.
    ASSERT_TRUE(s.GetNextChannel(&ch));
    EXPECT_FALSE(s.GetNextChannel(&ch));
    EXPECT_TRUE(s.EndSession(true));
    // Must come before the join, because the simulator serves until this flag is set.
    stop = true;
    sim.join();
    EXPECT_EQ(rc, 0) << err.str();
    std::remove(path.c_str());
}

TEST(Simulator, RefusesBadArguments)
{
    // Already set, so that a wrongly accepted argument list would not leave the test with a
    // simulator serving on.
    std::atomic<bool> stop(true);
    const std::vector<std::vector<std::string>> bad = {
        {"--port", "70000"}, {"--port", "x"}, {"--verbose"}, {"--config", "/no/such/device.cfg"}};
    // Each list must give exit code 2 and some message on err; 70000, for one, is above the
    // highest port, 65535.
    for (const auto &args : bad) {
        std::ostringstream out, err;
        EXPECT_EQ(devsim::RunSimulator(args, out, err, stop), 2) << args[0];
        EXPECT_FALSE(err.str().empty());
    }
    std::ostringstream out, err;
    EXPECT_EQ(devsim::RunSimulator({"--help"}, out, err, stop), 0);
    EXPECT_NE(out.str().find("--config FILE"), std::string::npos);
}
