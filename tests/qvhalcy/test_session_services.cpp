// The server's services: clock, marks in the stream, options, sort mode,
// broadcast.
#include <atomic>
#include <chrono>

#include "DeviceFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

class Services : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
        // Cleared last, so that frames logged by the two calls above stay out of the exact counts
        // the tests make through Commands().
        device.ClearLog();
    }

    // The commands the device received since the log was cleared.
    std::vector<devsim::LoggedFrame> Commands()
    {
        std::vector<devsim::LoggedFrame> out;
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.Type() == QV_FRAME_CMD)
                out.push_back(f);
        return out;
    }
};

// The eight data bytes of a clock value, high word first: Be64(7, 5) is 00 00 00 07 00 00 00 05.
Bytes Be64(uint32_t high, uint32_t low)
{
    Bytes b(8);
    plat::PutBE32(b.data(), high);
    plat::PutBE32(b.data() + 4, low);
    return b;
}

} // namespace

TEST_F(Services, ClockReadAndSet)
{
    // The reads below are compared for equality, which a running clock would break.
    device.FreezeClock(true);
    device.SetClock((1ull << 32) | 2u);
    unsigned int high = 0, low = 0;
    ASSERT_TRUE(session.GetTime(&high, &low));
    EXPECT_EQ(high, 1u);
    EXPECT_EQ(low, 2u);
    unsigned int stamp = 0;
    ASSERT_TRUE(session.GetTimestamp(&stamp));
    // GetTimestamp gives the low word alone; the high word 1 is lost to its caller.
    EXPECT_EQ(stamp, 2u);
    long long seconds = 0;
    ASSERT_TRUE(session.GetTime(&seconds));
    // One second is 100000 ticks and the rest is cut off: 4294967298 ticks read as 42949 seconds.
    EXPECT_EQ(seconds, static_cast<long long>(((1ull << 32) | 2u) / 100000u));

    device.ClearLog();
    // The argument's type picks the unit: a long long is seconds, so 3 goes out as 300000 ticks,
    // while an unsigned long long further down is taken by another overload.
    ASSERT_TRUE(session.SetTime(3LL));
    std::vector<devsim::LoggedFrame> cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].Command(), CMD_SET_TIME);
    EXPECT_EQ(cmds[0].CommandData(), Be64(0, 300000));
    EXPECT_EQ(device.Clock(), 300000u);

    // SetTimestamp keeps the high word it reads.
    device.SetClock((7ull << 32) | 9u);
    device.ClearLog();
    ASSERT_TRUE(session.SetTimestamp(5));
    cmds = Commands();
    // Two commands, because the low word cannot be set alone: a read fetches the high word 7, then
    // a set sends 7 and 5 together.
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].Command(), CMD_GET_TIME);
    EXPECT_EQ(cmds[1].CommandData(), Be64(7, 5));
    EXPECT_EQ(device.Clock(), (7ull << 32) | 5u);

    // Each of the session's own commands counts the context up.
    EXPECT_EQ(static_cast<unsigned char>(cmds[0].Context() + 1), cmds[1].Context());
    EXPECT_EQ(cmds[0].DestType(), SD_SERVER);
}

TEST_F(Services, SetTimeWaitsLongerThanTheTimeout)
{
    // The answer to the set comes after 1500 ms, far beyond this timeout, and the call must still
    // succeed.
    session.SetTimeout(300);
    devsim::ScriptedAnswer slow;
    slow.command = CMD_SET_TIME;
    slow.delayMs = 1500;
    device.Script(slow);
    // The casts pick the overload that takes the high and the low word.
    EXPECT_TRUE(session.SetTime(static_cast<unsigned int>(0), static_cast<unsigned int>(42)))
        << StatusOf(session).text;
    // Only that one wait was longer.
    slow.command = CMD_GET_TIME;
    // Shorter than the delay the set has just outlasted, so a timeout here proves that the longer
    // wait did not stay in force.
    slow.delayMs = 1000;
    device.Script(slow);
    unsigned long long ticks = 0;
    EXPECT_FALSE(session.GetTime(&ticks));
    EXPECT_EQ(StatusOf(session).code, 13u);
}

TEST_F(Services, OptionsSortModeAndBroadcastOnTheWire)
{
    // Only the lowest bit of these arguments reaches the wire: 2 is sent as 0, while 1 and 3 are
    // both sent as 1.
    ASSERT_TRUE(session.SetCommOpt(2));
    ASSERT_TRUE(session.SetCommOpt(1));
    ASSERT_TRUE(session.SetCommOpt(3));
    ASSERT_TRUE(session.SetSortMode(4));
    ASSERT_TRUE(session.EnableBroadcastRx(true));
    ASSERT_TRUE(session.EnableBroadcastRx(false));
    std::vector<devsim::LoggedFrame> cmds = Commands();
    // Fatal on a mismatch, because the loop below uses the index into cmds for the table of six as
    // well.
    ASSERT_EQ(cmds.size(), 6u);
    const struct {
        unsigned char id;
        Bytes data;
    } expected[] = {{CMD_SERVER_SET_OPT, {0}}, {CMD_SERVER_SET_OPT, {1}}, {CMD_SERVER_SET_OPT, {1}},
                    {CMD_SERVER_SET_SORT, {4}}, {CMD_BCAST_ON, {}},        {CMD_BCAST_OFF, {}}};
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i].Command(), expected[i].id) << i;
        EXPECT_EQ(cmds[i].CommandData(), expected[i].data) << i;
        EXPECT_EQ(cmds[i].DestType(), SD_SERVER);
        EXPECT_NE(cmds[i].Context(), 0) << i;
    }
}

// Each call is answered with a scripted error code. The status must keep that code, and its text
// must be the table's words for the code, then a colon and the name of the failed command.
TEST_F(Services, FailuresCarryTheCommandsText)
{
    const struct {
        unsigned char id;
        uint32_t code;
        std::function<bool(qvHalcyra &)> call;
        const char *text;
    } cases[] = {
        {CMD_GET_TIME, 18, [](qvHalcyra &s) { unsigned long long t; return s.GetTime(&t); },
         "busy: CMD_GET_TIME failed: "},
        {CMD_SET_TIME, 6, [](qvHalcyra &s) { return s.SetTime(1ull); }, "invalid parameter(s): CMD_SET_TIME failed: "},
        {CMD_SERVER_SET_OPT, 3, [](qvHalcyra &s) { return s.SetCommOpt(3); },
         "unsupported: CMD_SERVER_SET_OPT failed: "},
        {CMD_SERVER_SET_SORT, 6, [](qvHalcyra &s) { return s.SetSortMode(9); },
         "invalid parameter(s): CMD_SERVER_SET_SORT failed: "},
        {CMD_BCAST_ON, 14, [](qvHalcyra &s) { return s.EnableBroadcastRx(true); }, "unavailable: CMD_BCAST_ON failed: "},
        {CMD_BCAST_OFF, 14, [](qvHalcyra &s) { return s.EnableBroadcastRx(false); },
         "unavailable: CMD_BCAST_OFF failed: "},
        {CMD_GET_TIME, 40000, [](qvHalcyra &s) { unsigned long long t; return s.GetTime(&t); },
         "CMD_GET_TIME failed: "},  // beyond the table: the detail alone
    };
    for (const auto &c : cases) {
        devsim::ScriptedAnswer a;
        a.command = c.id;
        a.code = c.code;
        device.Script(a);
        EXPECT_FALSE(c.call(session)) << c.text;
        Status st = StatusOf(session);
        EXPECT_EQ(st.code, c.code);
        EXPECT_EQ(st.text, c.text);
    }
}

TEST_F(Services, ClockNeedsASession)
{
    ASSERT_TRUE(session.EndSession(true));
    // Cleared after the session has ended, so the empty log at the end speaks for the refused
    // calls alone.
    device.ClearLog();
    unsigned long long ticks = 0;
    EXPECT_FALSE(session.GetTime(&ticks));
    EXPECT_EQ(StatusOf(session).text, "Session not active.");
    EXPECT_FALSE(session.SetTime(1ull));
    EXPECT_FALSE(session.SetCommOpt(3));
    // This code has no table text, which is why the message above stands without a prefix.
    EXPECT_EQ(StatusOf(session).code, 999999u);
    EXPECT_TRUE(device.Log().empty());
}

// A mark in the stream: a clock read whose answer, whatever its code, is
// all that is waited for; a look does not wait, and a wait ends when the
// caller's flag says so.
TEST_F(Services, MarksAreAnsweredInTheOrderOfTheStream)
{
    unsigned char first = 0, second = 0;
    devsim::ScriptedAnswer refused;
    refused.command = CMD_GET_TIME;
    refused.code = 3;
    // A scripted answer serves one command: the first mark gets code 3, the second an ordinary
    // answer with code 0.
    device.Script(refused);
    ASSERT_TRUE(session.SendSync(&first));
    ASSERT_TRUE(session.SendSync(&second));
    EXPECT_NE(first, second);
    // Waiting for the later mark must not throw away the answer to the earlier one, which is
    // collected next.
    EXPECT_TRUE(session.WaitSync(second, 5000));
    EXPECT_EQ(StatusOf(session).code, 0u);
    // The first was answered before the second: already there.
    EXPECT_TRUE(session.WaitSync(first, 0));
    EXPECT_EQ(StatusOf(session).code, 3u) << "the answer's code is kept";

    devsim::ScriptedAnswer silent;
    silent.command = CMD_GET_TIME;
    silent.silent = true;
    device.Script(silent);
    unsigned char unanswered = 0;
    ASSERT_TRUE(session.SendSync(&unanswered));
    // With a wait of 0 the call looks once and returns, so a missing answer is a plain false.
    EXPECT_FALSE(session.WaitSync(unanswered, 0));
    // Already set when the wait begins, so no second thread is needed. A wait that ignored the
    // flag would run on towards its limit of 10000 and miss the five-second check.
    std::atomic<unsigned char> stop{1};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.WaitSync(unanswered, 10000, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}
