// Transmit schedules: their messages, the session's list, the device's end
// events and the refusals.
#include <atomic>
#include <thread>

#include "ChannelFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

std::atomic<int> g_ended(0);
void CountEnd() { ++g_ended; }

Bytes Be32(uint32_t v)
{
    Bytes b(4);
    plat::PutBE32(b.data(), v);
    return b;
}

// A CAN-like data frame: header length 4, data length n.
qvDataFrame Frame(unsigned short n, unsigned char fill = 0x11)
{
    qvDataFrame d;
    d.SetMode(MODE_TX);
    d.SetHeaderBits(11);
    EXPECT_TRUE(d.SetHeaderLength(4));
    EXPECT_TRUE(d.SetDataLength(n));
    std::vector<unsigned char> payload(4u + n, fill);
    payload[2] = 0x07;
    payload[3] = 0xDF;
    d.SetPayload(payload.data());
    return d;
}

class Schedules : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        g_ended = 0;
    }

    qvScheduleEntry Entry(const qvDataFrame &frame)
    {
        qvScheduleEntry e;
        e.SetDelay(0);
        e.SetCount(0xFFFFFFFF);
        e.SetInterval(100);
        EXPECT_TRUE(e.SetChannel(channel));
        EXPECT_TRUE(e.SetMsgFrame(frame));
        return e;
    }
    qvSchedule OneEntry(unsigned short n = 8)
    {
        qvSchedule s;
        s.SetIterations(1);
        EXPECT_TRUE(s.AddEntry(Entry(Frame(n))));
        return s;
    }
    // Starts s; the scheduler answers with id. The log is cleared.
    void Start(qvSchedule *s, uint32_t id, void (*callback)(void) = nullptr)
    {
        Answer(SD_SCHED, CMD_SCHED_TX, 0, Be32(id));
        ASSERT_TRUE(session.StartSchedule(s, callback)) << StatusOf(session).text;
        device.ClearLog();
    }
    void InjectEnd(uint32_t id)
    {
        qvEventFrame ev;
        ev.SetSrc(SD_SCHED);
        ev.SetEventId(QV_EVENT_SCHEDULE_ENDED);
        Bytes data = Be32(id);
        ev.SetData(data.data(), 4);
        ASSERT_TRUE(device.Inject(ClientId(), ev));
    }
    // Takes the next end event out of the queue; by then the session has
    // handled it.
    void TakeEnd()
    {
        qvEventFrame ev;
        ASSERT_TRUE(session.RecvFrame(&ev, false)) << StatusOf(session).text;
        unsigned char id = 0;
        ev.GetEventId(&id);
        EXPECT_EQ(id, QV_EVENT_SCHEDULE_ENDED);
    }
    // Ids far from those a scheduler hands out itself.
    static const uint32_t kId = 0x5C000001;
};

} // namespace

TEST_F(Schedules, OneEntryExample)
{
    qvDataFrame frame = Frame(8);
    ASSERT_EQ(frame.Size(), 36u);
    qvSchedule s;
    s.SetIterations(1);
    s.SetCritical(true);
    qvScheduleEntry e;
    e.SetDelay(0x01020304);
    e.SetCount(0xFFFFFFFF);
    e.SetInterval(250);
    ASSERT_TRUE(e.SetChannel(channel));
    ASSERT_TRUE(e.SetMsgFrame(Frame(60, 0x99)));  // replaced below
    ASSERT_TRUE(e.SetMsgFrame(frame));
    ASSERT_TRUE(s.AddEntry(e));

    Answer(SD_SCHED, CMD_SCHED_TX, 0, Be32(kId));
    ASSERT_TRUE(session.StartSchedule(&s, nullptr)) << StatusOf(session).text;
    devsim::LoggedFrame f = OnlyCommand();
    EXPECT_EQ(f.DestType(), SD_SCHED);
    EXPECT_EQ(f.DestId(), 0);
    EXPECT_NE(f.Context(), 0);
    EXPECT_EQ(f.wire.size(), 64u);
    EXPECT_EQ(plat::GetBE16(f.wire.data() + 4), 56u);
    Bytes expected = {0, 0, 0, 1, 0, 0, 0, 1,                              // iterations, critical
                      1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 250,   // delay, count, interval
                      0, 0, 2, 0};                                        // channel 2
    Bytes body(frame.Data() + 8, frame.Data() + frame.Size());
    expected.insert(expected.end(), body.begin(), body.end());
    ASSERT_EQ(expected.size(), 52u);
    EXPECT_EQ(f.CommandData(), expected);
    EXPECT_TRUE(session.ScheduleActive(&s));
}

TEST_F(Schedules, ListFollowsStopKillAndEndEvents)
{
    qvSchedule s = OneEntry();
    Start(&s, kId);
    EXPECT_TRUE(session.ScheduleActive(&s));
    Answer(SD_SCHED, CMD_SCHED_KILL_TX);
    ASSERT_TRUE(session.StopSchedule(&s));
    EXPECT_EQ(OnlyCommand().CommandData(), Be32(kId));
    EXPECT_FALSE(session.ScheduleActive(&s));
    EXPECT_EQ(StatusOf(session).code, 0u);

    // Stopping one the device has already finished still asks the device.
    Answer(SD_SCHED, CMD_SCHED_KILL_TX);
    EXPECT_TRUE(session.StopSchedule(&s));

    // Two started, all killed.
    qvSchedule t = OneEntry();
    Start(&s, kId + 1);
    Start(&t, kId + 2);
    Answer(SD_SCHED, CMD_INIT);
    ASSERT_TRUE(session.KillSchedules());
    devsim::LoggedFrame f = OnlyCommand();
    EXPECT_EQ(f.DestType(), SD_SCHED);
    EXPECT_TRUE(f.CommandData().empty());
    EXPECT_FALSE(session.ScheduleActive(&s));
    EXPECT_FALSE(session.ScheduleActive(&t));
    EXPECT_EQ(g_ended, 0) << "no callback for stopped or killed schedules";

    // The device's end event: out of the list, the callback once, and the
    // event still queued for readers.
    Start(&s, kId + 3, CountEnd);
    Start(&t, kId + 4, CountEnd);
    InjectEnd(kId + 3);
    ASSERT_TRUE(Eventually([] { return g_ended == 1; }));
    EXPECT_FALSE(session.ScheduleActive(&s));
    EXPECT_TRUE(session.ScheduleActive(&t));
    TakeEnd();
    // An end for an id not listed changes nothing.
    InjectEnd(kId + 3);
    TakeEnd();
    EXPECT_TRUE(session.ScheduleActive(&t));
    EXPECT_EQ(g_ended, 1);
}

TEST_F(Schedules, FailedStartsListNothing)
{
    qvSchedule s = OneEntry();
    Start(&s, kId);
    Answer(SD_SCHED, CMD_SCHED_TX, 15, Be32(kId + 1));
    EXPECT_FALSE(session.StartSchedule(&s, CountEnd));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 15u);
    EXPECT_EQ(st.text, "buffer full: CMD_SCHED_TX failed: ");
    // A success without the id.
    Answer(SD_SCHED, CMD_SCHED_TX, 0, {0, 0});
    EXPECT_FALSE(session.StartSchedule(&s, CountEnd));
    st = StatusOf(session);
    EXPECT_EQ(st.code, 7u);
    EXPECT_EQ(st.text, "invalid message: CMD_SCHED_TX failed: ");

    // The object kept its first id, and the list holds one copy only.
    device.ClearLog();
    Answer(SD_SCHED, CMD_SCHED_KILL_TX);
    ASSERT_TRUE(session.StopSchedule(&s));
    EXPECT_EQ(OnlyCommand().CommandData(), Be32(kId));
    EXPECT_FALSE(session.ScheduleActive(&s));

    Answer(SD_SCHED, CMD_SCHED_KILL_TX, 16);
    EXPECT_FALSE(session.StopSchedule(&s));
    EXPECT_EQ(StatusOf(session).text, "no such job: CMD_SCHED_KILL_TX failed: ");
    Answer(SD_SCHED, CMD_INIT, 14);
    EXPECT_FALSE(session.KillSchedules());
    EXPECT_EQ(StatusOf(session).text, "unavailable: CMD_INIT of SD_SCHED failed: ");
}

TEST_F(Schedules, EndBeforeTheStartReturns)
{
    // The end event overtakes the answer to the start.
    qvSchedule s = OneEntry();
    devsim::ScriptedAnswer late;
    late.nodeType = SD_SCHED;
    late.command = CMD_SCHED_TX;
    late.code = 0;
    late.data = Be32(kId);
    late.delayMs = 150;
    device.Script(late);
    bool started = false;
    std::thread starter([&] { started = session.StartSchedule(&s, CountEnd); });
    ASSERT_TRUE(device.WaitForCommand(SD_SCHED, CMD_SCHED_TX, 5000));
    InjectEnd(kId);
    starter.join();
    TakeEnd();
    EXPECT_TRUE(started) << StatusOf(session).text;
    EXPECT_FALSE(session.ScheduleActive(&s));
    ASSERT_TRUE(Eventually([] { return g_ended == 1; }));

    // The end event right behind the answer: whichever the session sees
    // first, the schedule ends once.
    device.ClearLog();
    Answer(SD_SCHED, CMD_SCHED_TX, 0, Be32(kId + 1));
    std::thread second([&] { started = session.StartSchedule(&s, CountEnd); });
    ASSERT_TRUE(device.WaitForCommand(SD_SCHED, CMD_SCHED_TX, 5000));
    InjectEnd(kId + 1);
    second.join();
    TakeEnd();
    EXPECT_TRUE(started);
    ASSERT_TRUE(Eventually([&] { return g_ended == 2 && !session.ScheduleActive(&s); }));

    // A start that fails remembers no end for later starts.
    Answer(SD_SCHED, CMD_SCHED_TX, 6);
    std::thread failing([&] { started = session.StartSchedule(&s, CountEnd); });
    ASSERT_TRUE(device.WaitForCommand(SD_SCHED, CMD_SCHED_TX, 5000));
    InjectEnd(kId + 2);
    failing.join();
    TakeEnd();  // handled: it cannot reach the next start
    EXPECT_FALSE(started);
    Start(&s, kId + 2, CountEnd);
    EXPECT_TRUE(session.ScheduleActive(&s));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(g_ended, 2);
}

TEST_F(Schedules, ReplacingAnEntry)
{
    qvSchedule s = OneEntry();
    Start(&s, kId);
    qvDataFrame frame = Frame(2, 0x44);
    Answer(SD_SCHED, CMD_SCHED_MSG_REPLACE);
    ASSERT_TRUE(session.ModifyScheduleEntry(&s, 1, frame, 0xB, 0x1234));
    Bytes expected = Be32(kId);
    expected.insert(expected.end(), {1, 0xB, 0x12, 0x34});
    expected.insert(expected.end(), frame.Data() + 8, frame.Data() + frame.Size());
    EXPECT_EQ(expected.size(), frame.Size());
    EXPECT_EQ(OnlyCommand().CommandData(), expected);
    EXPECT_TRUE(session.ScheduleActive(&s));

    Answer(SD_SCHED, CMD_SCHED_MSG_REPLACE, 16);
    EXPECT_FALSE(session.ModifyScheduleEntry(&s, 1, frame, 0, 0));
    EXPECT_EQ(StatusOf(session).text, "no such job: CMD_SCHED_MSG_REPLACE failed: ");
}

TEST_F(Schedules, RefusalsSendNothing)
{
    // An entry needs a channel number.
    qvScheduleEntry e;
    qvChannel unfilled;
    EXPECT_FALSE(e.SetChannel(unfilled));
    Status st = StatusOf(e);
    EXPECT_EQ(st.code, 6u);
    EXPECT_EQ(st.text, "invalid parameter(s): Unable to determine channel Id: ");

    // A message fills one command at most: 8 + 7172 bytes of entries.
    qvSchedule full;
    EXPECT_FALSE(full.AddEntry(Entry(Frame(7137))));  // entry of 7176 bytes
    EXPECT_EQ(StatusOf(full).code, 8u);
    ASSERT_TRUE(full.AddEntry(Entry(Frame(7136))));  // entry of 7172 bytes
    EXPECT_FALSE(full.AddEntry(qvScheduleEntry()));
    EXPECT_EQ(StatusOf(full).code, 8u);

    // A replacement frame longer than a command carries.
    qvDataFrame longest = Frame(7160);
    ASSERT_GT(longest.Size(), QV_CMD_MAX_DATA);
    EXPECT_FALSE(session.ModifyScheduleEntry(&full, 1, longest, 0, 0));
    EXPECT_EQ(StatusOf(session).code, 8u);

    // Null schedules.
    EXPECT_FALSE(session.StartSchedule(nullptr, CountEnd));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_FALSE(session.StopSchedule(nullptr));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_FALSE(session.ModifyScheduleEntry(nullptr, 1, Frame(1), 0, 0));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_FALSE(session.ScheduleActive(nullptr));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_TRUE(device.Log().empty());

    // Schedules have no order.
    qvSchedule a, b;
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(a > b);
}

TEST_F(Schedules, FullMessageGoesOutWhole)
{
    qvSchedule full;
    ASSERT_TRUE(full.AddEntry(Entry(Frame(7136))));
    Answer(SD_SCHED, CMD_SCHED_TX, 0, Be32(kId));
    ASSERT_TRUE(session.StartSchedule(&full, nullptr)) << StatusOf(session).text;
    devsim::LoggedFrame f = OnlyCommand();
    EXPECT_EQ(f.CommandData().size(), QV_SCHEDULE_MAX_MESSAGE);
    EXPECT_EQ(f.wire.size(), QV_FRAME_BUFFER_SIZE);
}
