// What the session does when the connection or the device misbehaves.
#include <atomic>
#include <thread>

#include "DeviceFixture.h"
#include "platform/byteorder.h"
#include "platform/time.h"

using namespace support;

namespace {

class Faults : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
    }

    void InjectEvents(int n)
    {
        for (int i = 0; i < n; ++i) {
            qvEventFrame ev;
            ev.SetSrc(SD_CARD);
            ev.SetSrcChannel(1);
            ev.SetEventId(static_cast<unsigned char>(i + 1));
            ASSERT_TRUE(device.Inject(ClientId(), ev));
        }
        ASSERT_TRUE(Eventually([&] { return session.QueueSize() == static_cast<unsigned int>(n); }));
    }

    const qvHalcyraNode server = Node(SD_SERVER, 0);
};

} // namespace

TEST_F(Faults, DeviceClosesTheConnection)
{
    InjectEvents(2);
    unsigned char id = ClientId();
    device.DropClient(id);
    ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));

    // First the reason, even with frames queued; then the frames; then
    // "not active".
    qvFrame f;
    EXPECT_FALSE(session.RecvFrame(&f, true));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 10u);
    EXPECT_EQ(st.text, "receive failed: recv(): connection has been closed. ");
    EXPECT_TRUE(session.RecvFrame(&f, true));
    EXPECT_TRUE(session.RecvFrame(&f, false));
    EXPECT_FALSE(session.RecvFrame(&f, false));
    st = StatusOf(session);
    EXPECT_EQ(st.code, 10u);
    EXPECT_EQ(st.text, "receive failed: Session not active. ");

    qvCmdFrame c;
    EXPECT_FALSE(session.SendFrame(&c, server));
    EXPECT_EQ(StatusOf(session).text, "Session not active.");
    EXPECT_FALSE(session.EndSession(true));

    // A new session on the same object works.
    Begin();
    unsigned long long ticks = 0;
    EXPECT_TRUE(session.GetTime(&ticks));
    EXPECT_NE(ClientId(), id);
}

TEST_F(Faults, WaitersAreReleasedWhenTheConnectionIsReset)
{
    devsim::ScriptedAnswer never;
    never.command = CMD_GET_TIME;
    never.silent = true;
    never.times = 0;
    device.Script(never);
    session.SetTimeout(20000);

    const int kWaiters = 3;
    std::atomic<int> released(0);
    std::vector<Status> statuses(kWaiters);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
            unsigned long long ticks = 0;
            if (!session.GetTime(&ticks))
                statuses[i] = StatusOf(session);
            ++released;
        });
    }
    ASSERT_TRUE(device.WaitForLog(2 + kWaiters, 5000));  // registration, config, the three commands
    uint32_t start = plat::TickCount();
    device.ResetClient(ClientId());
    for (auto &t : waiters)
        t.join();
    EXPECT_LT(plat::TicksSince(start), 10000u);  // released, not timed out
    EXPECT_EQ(released, kWaiters);
    for (const Status &st : statuses)
        EXPECT_EQ(st.code, 10u) << st.text;
    EXPECT_FALSE(session.SessionActive());
    EXPECT_FALSE(session.EndSession(false));
    device.ClearScripts();
    Begin();
}

TEST_F(Faults, OwnerEndsTheSessionUnderBusyThreads)
{
    // Senders, waiters and the receive thread race the owner's clean-up and
    // a reset from the device.
    session.SetTimeout(2000);
    std::atomic<bool> go(true);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            unsigned long long ticks = 0;
            while (go && session.GetTime(&ticks)) {
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    device.ResetClient(ClientId());
    session.EndSession(true);
    go = false;
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(session.SessionActive());
    Begin();
    unsigned long long ticks = 0;
    EXPECT_TRUE(session.GetTime(&ticks));
}

TEST_F(Faults, MalformedFramesFromTheDevice)
{
    const unsigned char id = ClientId();
    auto raw = [&](Bytes b) {
        b[2] = SD_CLIENT;
        b[3] = id;
        ASSERT_TRUE(device.InjectRaw(id, b));
    };
    // A frame type nobody knows, a frame without a body, a response too
    // short to hold its return code: queued as they are, nothing crashes.
    raw({2, 0, 0, 0, 0, 1, 9, 0, 0xAB, 0, 0, 0});
    raw({1, 1, 0, 0, 0, 0, 4, 0});
    raw({2, 0, 0, 0, 0, 2, 2, 0, CMD_GET_TIME, 0, 0, 0});
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 3; }));
    qvFrame f;
    ASSERT_TRUE(session.RecvFrame(&f, true));
    EXPECT_EQ(f.Size(), 12u);
    ASSERT_TRUE(session.RecvFrame(&f, true));
    EXPECT_EQ(f.Size(), 8u);
    qvRespFrame r;
    ASSERT_TRUE(session.RecvFrame(&r, server, CMD_GET_TIME, true));
    unsigned int count = 99;
    unsigned char data[8];
    r.GetRespData(data, sizeof data, &count);
    EXPECT_EQ(count, 0u);

    // Answers shorter than their commands need fail with 8.
    devsim::ScriptedAnswer shortTime;
    shortTime.command = CMD_GET_TIME;
    shortTime.dataLimit = 4;
    device.Script(shortTime);
    unsigned long long ticks = 0;
    EXPECT_FALSE(session.GetTime(&ticks));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 8u);
    EXPECT_EQ(st.text, "invalid length field: CMD_GET_TIME failed: ");
    // The stream is still aligned.
    EXPECT_TRUE(session.GetTime(&ticks));

    // A length no frame can have ends the session with a receive error.
    raw({2, 0, 0, 0, 0x20, 0x00, 2, 0});
    ASSERT_TRUE(Eventually([&] { return !session.SessionActive(); }));
    EXPECT_FALSE(session.RecvFrame(&f, true));
    st = StatusOf(session);
    EXPECT_EQ(st.code, 10u);
    EXPECT_EQ(st.text, "receive failed: Session not active. recv() error: frame data length 8192 exceeds 7184.");
}

TEST_F(Faults, StalledDeviceNeverGetsHalfAFrame)
{
    const unsigned char id = ClientId();
    device.StallClient(id, true);
    session.SetTimeout(300);
    // Large frames until the buffers are full and a send gives up.
    qvMiscFrame big;
    Bytes pattern(QV_MISC_MAX_DATA);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<unsigned char>(i * 7);
    ASSERT_TRUE(big.SetData(pattern.data(), static_cast<unsigned int>(pattern.size())));
    size_t sent = 0;
    bool failed = false;
    for (int i = 0; i < 20000 && !failed; ++i) {
        if (session.SendFrame(&big, server))
            ++sent;
        else
            failed = true;
    }
    ASSERT_TRUE(failed);
    Status st = StatusOf(session);
    device.StallClient(id, false);

    if (st.code == 13u) {
        // Nothing of the frame went out: the session goes on.
        EXPECT_TRUE(session.SessionActive());
        unsigned long long ticks = 0;
        session.SetTimeout(5000);
        EXPECT_TRUE(session.GetTime(&ticks)) << StatusOf(session).text;
    } else {
        // Part of it went out: the session ended rather than go on with a
        // broken stream.
        EXPECT_EQ(st.code, 10060u);
        EXPECT_EQ(st.text, "TCP/IP session lost ");
        EXPECT_FALSE(session.SessionActive());
        EXPECT_TRUE(device.WaitForDisconnect(id, 10000));
    }
    // Every frame the device read is one of ours, whole.
    ASSERT_TRUE(device.WaitForLog(2 + sent, 10000));
    std::vector<devsim::LoggedFrame> log = device.Log();
    size_t misc = 0;
    for (const devsim::LoggedFrame &f : log) {
        if (f.Type() != QV_FRAME_MISC)
            continue;
        ++misc;
        ASSERT_EQ(f.wire.size(), big.Size());
        ASSERT_TRUE(std::equal(pattern.begin(), pattern.end(), f.wire.begin() + 8));
    }
    EXPECT_EQ(misc, sent);
}
