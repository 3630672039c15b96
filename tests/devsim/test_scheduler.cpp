// The transmit scheduler: schedules transmit on their channels at their
// intervals until stopped, finished schedules tell their client, entries can
// be replaced, and everything ends with CMD_INIT or the client's going.
#include <gtest/gtest.h>

#include "ChannelFixture.h"

using namespace support;

namespace {

const uint32_t kEndless = 0xFFFFFFFFu;

struct EntrySpec {
    uint32_t delay;
    uint32_t count;
    uint32_t interval;
    unsigned char channel;
    qvDataFrame frame;
};

// An entry: delay, count, interval, channel, then the frame's body with its padding.
Bytes Entry(const EntrySpec &e)
{
    Bytes b = BE32(e.delay);
    for (uint32_t v : {e.count, e.interval}) {
        Bytes w = BE32(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    Bytes tail = {0, 0, e.channel, 0};
    b.insert(b.end(), tail.begin(), tail.end());
    b.insert(b.end(), e.frame.Data() + 8, e.frame.Data() + e.frame.Size());
    return b;
}

Bytes ScheduleMessage(uint32_t iterations, const std::vector<EntrySpec> &entries)
{
    Bytes m = BE32(iterations);
    m.insert(m.end(), {0, 0, 0, 0});
    for (const EntrySpec &e : entries) {
        Bytes b = Entry(e);
        m.insert(m.end(), b.begin(), b.end());
    }
    return m;
}

class Scheduler : public ChannelTest {
protected:
    uint32_t Start(const Bytes &message, qvHalcyra *s = nullptr)
    {
        Reply r = Command(s ? *s : session, SD_SCHED, 0, devsim::CMD_SCHED_TX, message);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.data.size(), 4u);
        return r.data.size() >= 4 ? plat::GetBE32(r.data.data()) : 0;
    }
    unsigned int Kill(uint32_t id) { return Command(session, SD_SCHED, 0, devsim::CMD_SCHED_KILL_TX, BE32(id)).code; }

    // The schedule-end event for the session, from the scheduler.
    bool EndEvent(qvHalcyra &s, uint32_t *id)
    {
        qvEventFrame ev;
        if (!s.RecvFrame(&ev, Node(SD_SCHED, 0), devsim::EVENT_SCHEDULE_END, false))
            return false;
        Bytes d(8);
        unsigned int n = 0;
        ev.GetData(d.data(), 8, &n);
        EXPECT_EQ(n, 4u);
        *id = plat::GetBE32(d.data());
        return true;
    }
};

// The frame of the worked example: header 4, data 8.
qvDataFrame Frame8(unsigned char tag)
{
    return DataFrame({0x00, 0x00, 0x07, 0xDF}, {0x02, 0x3E, 0x80, 0, 0, 0, 0, tag}, {}, MODE_TX, 11);
}

} // namespace

TEST_F(Scheduler, ScheduleRepeatsOnTheBusAtItsIntervalUntilStopped)
{
    Client listener(device.Port());
    ASSERT_EQ(ChannelCommand(listener, 2, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    ASSERT_EQ(ChannelCommand(session, 1, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);

    // One entry with header 4 and data 8: entry 44 bytes, message 52, command data 56.
    Bytes message = ScheduleMessage(1, {{0, kEndless, 20, 1, Frame8(0x01)}});
    ASSERT_EQ(message.size(), 52u);
    uint32_t id = Start(message);
    ASSERT_NE(id, 0u);
    devsim::LoggedFrame logged;
    ASSERT_TRUE(device.WaitForCommand(SD_SCHED, devsim::CMD_SCHED_TX, 0, &logged));
    EXPECT_EQ(logged.wire[4] * 256 + logged.wire[5], 56);
    EXPECT_EQ(device.Schedules(), std::vector<uint32_t>{id});

    const size_t n = 6;
    ASSERT_TRUE(device.WaitForTransmitted(1, n, 5000));
    std::vector<devsim::TransmittedFrame> sent = device.Transmitted(1);
    for (const auto &t : sent) {
        EXPECT_EQ(t.schedule, id);
        EXPECT_EQ(t.client, ClientId());
        EXPECT_EQ(t.Data(), Bytes({0x02, 0x3E, 0x80, 0, 0, 0, 0, 0x01}));
    }
    // Ticks of 10 us: n frames span at least n - 2 intervals whatever the load.
    EXPECT_GE(sent[n - 1].tick - sent[0].tick, (n - 2) * 2000u);
    for (size_t i = 0; i < 2; ++i) {
        qvDataFrame in;
        ASSERT_TRUE(RecvData(listener, 2, &in));
        EXPECT_EQ(ModeOf(in), MODE_RX);
        EXPECT_EQ(PayloadOf(in), PayloadOf(Frame8(0x01)));
        ASSERT_TRUE(RecvData(session, 1, &in));
        EXPECT_EQ(ModeOf(in), MODE_TX);
    }

    EXPECT_EQ(Kill(id), 0u);
    ASSERT_TRUE(device.WaitForQuietBus(1, 5000));  // a frame on the wire at the answer still arrives
    size_t stopped = device.Transmitted(1).size();
    EXPECT_TRUE(device.Schedules().empty());
    EXPECT_FALSE(device.WaitForTransmitted(1, stopped + 1, 100));
    EXPECT_EQ(Kill(id), 0u);           // stopped already
    EXPECT_EQ(Kill(id + 100), 16u);    // never started
    EXPECT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_SCHED_KILL_TX, {0, 1}).code, 8u);
}

TEST_F(Scheduler, FinishedScheduleSendsTheEndEventToItsClient)
{
    // Two iterations of two entries on two channels: 2 x (3 + 1) frames.
    uint32_t id = Start(ScheduleMessage(2, {{0, 3, 5, 1, Frame8(0xA1)}, {10, 1, 0, 3, Frame8(0xA3)}}));
    ASSERT_NE(id, 0u);
    uint32_t ended = 0;
    ASSERT_TRUE(EndEvent(session, &ended));
    EXPECT_EQ(ended, id);
    EXPECT_EQ(device.Transmitted(1).size(), 6u);
    EXPECT_EQ(device.Transmitted(3).size(), 2u);
    EXPECT_TRUE(device.Schedules().empty());
    // An entry with count 0 sends nothing; its schedule ends at once.
    uint32_t empty = Start(ScheduleMessage(0, {{0, 0, 5, 1, Frame8(0xA0)}}));
    ASSERT_TRUE(EndEvent(session, &ended));
    EXPECT_EQ(ended, empty);
    EXPECT_EQ(device.Transmitted(1).size(), 6u);
}

TEST_F(Scheduler, ReplacedEntryGoesOutFromItsNextTransmission)
{
    uint32_t id = Start(ScheduleMessage(1, {{0, kEndless, 5, 1, Frame8(0x01)}}));
    ASSERT_TRUE(device.WaitForTransmitted(1, 1, 5000));
    qvDataFrame next = Frame8(0x02);
    Bytes record = BE32(id);
    record.insert(record.end(), {0, 0, 0, 0});  // entry 0, then the two arguments
    record.insert(record.end(), next.Data() + 8, next.Data() + next.Size());
    ASSERT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_SCHED_MSG_REPLACE, record).code, 0u);
    // A frame on the wire at the answer still arrives.
    ASSERT_TRUE(device.WaitForQuietBus(1, 5000));
    size_t answered = device.Transmitted(1).size();
    ASSERT_TRUE(device.WaitForTransmitted(1, answered + 2, 5000));
    // The old frame until the change, the new one from then on; none of the
    // old follows the answer.
    std::vector<devsim::TransmittedFrame> sent = device.Transmitted(1);
    EXPECT_EQ(sent[0].Data().back(), 0x01);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].Data().back(), sent[i - 1].Data().back()) << i;
    for (size_t i = answered; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].Data().back(), 0x02) << i;

    record[4] = 1;  // no second entry
    EXPECT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_SCHED_MSG_REPLACE, record).code, 6u);
    record[4] = 0;
    record[3] ^= 0x40;  // no such schedule
    EXPECT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_SCHED_MSG_REPLACE, record).code, 16u);
    EXPECT_EQ(Kill(id), 0u);
}

TEST_F(Scheduler, InitEndsEverySchedulesAndOtherClientsAreTold)
{
    Client other(device.Port());
    uint32_t mine = Start(ScheduleMessage(1, {{0, kEndless, 10, 1, Frame8(0x01)}}));
    uint32_t theirs = Start(ScheduleMessage(1, {{0, kEndless, 10, 3, Frame8(0x03)}}), &other);
    ASSERT_TRUE(device.WaitForTransmitted(3, 1, 5000));
    EXPECT_EQ(device.Schedules(), std::vector<uint32_t>({mine, theirs}));
    ASSERT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_INIT).code, 0u);
    EXPECT_TRUE(device.Schedules().empty());
    uint32_t ended = 0;
    ASSERT_TRUE(EndEvent(other, &ended));
    EXPECT_EQ(ended, theirs);
    session.SetTimeout(50);
    EXPECT_FALSE(EndEvent(session, &ended));  // the caller knows

    // A client that goes takes its schedules with it.
    Start(ScheduleMessage(1, {{0, kEndless, 10, 3, Frame8(0x03)}}), &other);
    ASSERT_EQ(device.Schedules().size(), 1u);
    unsigned char otherId = 0;
    other.GetId(&otherId);
    other.EndSession(true);
    ASSERT_TRUE(device.WaitForDisconnect(otherId, 5000));
    EXPECT_TRUE(device.Schedules().empty());
}

TEST_F(Scheduler, MalformedSchedulesAreRefused)
{
    qvDataFrame f = Frame8(0x01);
    Bytes good = ScheduleMessage(1, {{0, 1, 10, 1, f}});
    struct Case {
        const char *name;
        Bytes message;
        unsigned int code;
    };
    Bytes cut(good.begin(), good.end() - 8);
    Bytes noChannel = ScheduleMessage(1, {{0, 1, 10, 99, f}});
    Bytes trailing = good;
    trailing.insert(trailing.end(), 20, 0);
    const std::vector<Case> cases = {
        {"short head", {0, 0, 0, 1}, 8u},
        {"no entries", {0, 0, 0, 1, 0, 0, 0, 0}, 6u},
        {"frame cut", cut, 8u},
        {"trailing bytes", trailing, 8u},
        {"no channel", noChannel, 4u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Command(session, SD_SCHED, 0, devsim::CMD_SCHED_TX, c.message).code, c.code) << c.name;
    EXPECT_TRUE(device.Schedules().empty());
    EXPECT_EQ(Command(session, SD_SCHED, 1, devsim::CMD_SCHED_TX, good).code, 5u);  // no scheduler 1
}

// A periodic frame that had to wait for a busy bus sets the pace: the next
// one is due an interval after it really went out, not in the slot it
// missed.
TEST_F(Scheduler, IntervalCountsFromWhenTheFrameWentOut)
{
    // 10000 bit/s: 8 data bytes behind an 11-bit identifier take 13.5 ms.
    Bytes record = {0x10, 0x27, 0, 0, 0x20, 0x03, 0, 0};
    for (unsigned char ch : {1, 2})
        ASSERT_EQ(ChannelIOCtl(session, ch, 0x11100020, record).code, 0u);
    for (int i = 0; i < 10; ++i)  // 135 ms of a busy bus
        ASSERT_TRUE(SendData(session, 2, Frame8(0x02)));
    Start(ScheduleMessage(1, {{0, 3, 20, 1, Frame8(0x01)}}));
    ASSERT_TRUE(device.WaitForTransmitted(1, 3, 10000));
    std::vector<devsim::TransmittedFrame> t = device.Transmitted(1);
    for (size_t i = 1; i < t.size(); ++i)
        EXPECT_GE(t[i].tick - t[i - 1].tick, 2000u) << i;
}
