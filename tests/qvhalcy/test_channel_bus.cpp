// Channels, filters and schedules against the virtual device's buses:
// channels 1 and 2 of the default device share one bus. These wait for the
// device's bus model.
#include <atomic>

#include "ChannelFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

std::atomic<int> g_finished(0);
void Finished() { ++g_finished; }

class ChannelBus : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        Fill(&sender, 1);
        ASSERT_TRUE(sender.EnableLoopback(true)) << StatusOf(sender).text;
        ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_PASS_ALL)) << StatusOf(channel).text;
        g_finished = 0;
    }

    static qvDataFrame Can(uint16_t id, unsigned char tag)
    {
        qvDataFrame d;
        d.SetMode(MODE_TX);
        d.SetHeaderBits(11);
        d.SetHeaderLength(4);
        d.SetDataLength(1);
        unsigned char payload[5] = {0, 0, static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), tag};
        d.SetPayload(payload);
        return d;
    }
    // Sends the frame and waits until it has left the bus.
    void Send(uint16_t id, unsigned char tag)
    {
        qvDataFrame d = Can(id, tag);
        const size_t sent = device.Transmitted(1).size();
        ASSERT_TRUE(session.SendFrame(&d, sender));
        ASSERT_TRUE(device.WaitForTransmitted(1, sent + 1, 5000));
    }
    // Mode and data byte of the next frame channel n delivers; -1 for none.
    int Next(unsigned char n, unsigned char *mode = nullptr)
    {
        qvDataFrame d;
        if (!session.RecvFrame(&d, Node(SD_CARD, n), 0, false))
            return -1;
        unsigned char payload[5] = {};
        unsigned int count = 0;
        d.GetPayload(payload, sizeof payload, &count);
        if (mode)
            d.GetMode(mode);
        return count == 5 ? payload[4] : -1;
    }
    bool AddPass(qvFilter *f, uint16_t id)
    {
        qvFilterblock b;
        b.SetDataType(DATA_TYPE_HEADER);
        b.SetByteOffset(2);
        b.SetOperator(0);
        unsigned char pattern[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
        unsigned char mask[2] = {0xFF, 0xFF};
        b.SetValues(2, pattern, mask);
        f->AddFilterblock(b);
        return channel.AddFilter(f);
    }

    qvChannel sender;
};

} // namespace

TEST_F(ChannelBus, TransmissionsReachTheOtherChannelAndEchoToTheSender)
{
    Send(0x7E0, 1);
    unsigned char mode = 0;
    EXPECT_EQ(Next(2, &mode), 1);
    EXPECT_EQ(mode, MODE_RX);
    EXPECT_EQ(Next(1, &mode), 1);
    EXPECT_EQ(mode, MODE_TX);
}

TEST_F(ChannelBus, FiltersDecideWhatTheChannelDelivers)
{
    // Block all: a frame sent while blocked never comes, the next one after
    // passing all again does.
    ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_BLOCK_ALL));
    Send(0x7E8, 1);
    ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_PASS_ALL));
    Send(0x7E8, 2);
    EXPECT_EQ(Next(2), 2);

    // A pass filter for 0x7E8 under the loaded filters.
    qvFilter pass;
    ASSERT_TRUE(AddPass(&pass, 0x7E8)) << StatusOf(channel).text;
    ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_USE_FILTERS));
    Send(0x7E0, 3);
    Send(0x7E8, 4);
    EXPECT_EQ(Next(2), 4);

    // Deleted: nothing passes any more.
    ASSERT_TRUE(channel.DeleteFilter(&pass));
    Send(0x7E8, 5);
    ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_PASS_ALL));
    Send(0x7E8, 6);
    EXPECT_EQ(Next(2), 6);
}

TEST_F(ChannelBus, EchoFilterPassesOnlyEchoes)
{
    // On the sender itself: mode byte of the data header has bit 0x80.
    qvFilter echo;
    qvFilterblock b;
    b.SetDataType(DATA_TYPE_DATA_HEADER);
    b.SetByteOffset(5);
    b.SetOperator(0);
    unsigned char v = MODE_TX, m = MODE_TX;
    b.SetValues(1, &v, &m);
    echo.AddFilterblock(b);
    ASSERT_TRUE(sender.AddFilter(&echo)) << StatusOf(sender).text;
    ASSERT_TRUE(sender.SetFilterMode(FILTER_MODE_USE_FILTERS));

    // Channel 2 answers on the bus; the sender does not see it.
    qvDataFrame d = Can(0x7E8, 7);
    ASSERT_TRUE(session.SendFrame(&d, channel));
    Send(0x7E0, 8);
    unsigned char mode = 0;
    EXPECT_EQ(Next(1, &mode), 8);
    EXPECT_EQ(mode, MODE_TX);
}

TEST_F(ChannelBus, ScheduleRepeatsUntilStopped)
{
    qvScheduleEntry e;
    e.SetCount(0xFFFFFFFF);
    e.SetInterval(10);
    ASSERT_TRUE(e.SetChannel(sender));
    ASSERT_TRUE(e.SetMsgFrame(Can(0x7DF, 0x3E)));
    qvSchedule s;
    s.SetIterations(1);
    ASSERT_TRUE(s.AddEntry(e));
    ASSERT_TRUE(session.StartSchedule(&s, Finished)) << StatusOf(session).text;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Next(2), 0x3E) << i;
    ASSERT_TRUE(session.StopSchedule(&s)) << StatusOf(session).text;
    EXPECT_FALSE(session.ScheduleActive(&s));
    // Drain what was under way; then the bus stays quiet.
    session.SetTimeout(50);
    while (Next(2) >= 0) {
    }
    session.SetTimeout(100);
    EXPECT_EQ(Next(2), -1);
    EXPECT_EQ(g_finished, 0);
}

TEST_F(ChannelBus, FinishedScheduleReportsItsEnd)
{
    qvScheduleEntry e;
    e.SetCount(3);
    e.SetInterval(5);
    ASSERT_TRUE(e.SetChannel(sender));
    ASSERT_TRUE(e.SetMsgFrame(Can(0x7DF, 0x3E)));
    qvSchedule s;
    s.SetIterations(1);
    ASSERT_TRUE(s.AddEntry(e));
    ASSERT_TRUE(session.StartSchedule(&s, Finished));
    ASSERT_TRUE(Eventually([] { return g_finished == 1; }));
    EXPECT_FALSE(session.ScheduleActive(&s));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Next(2), 0x3E) << i;
}
