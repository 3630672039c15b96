// Sending, the receive queue, response matching and notifications.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "DeviceFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

class Frames : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
    }

    // A command to the server node as the pass-thru library builds them.
    static qvCmdFrame Command(unsigned char id, unsigned char context, const Bytes &data = Bytes())
    {
        qvCmdFrame f;
        f.SetCmdID(id);
        f.SetContext(context);
        f.SetCmdData(data.data(), static_cast<unsigned int>(data.size()));
        return f;
    }

    qvDataFrame DataFrom(unsigned char channel, unsigned char tag)
    {
        qvDataFrame d;
        d.SetSrc(SD_CARD);
        d.SetSrcChannel(channel);
        d.SetMode(MODE_RX);
        d.SetHeaderLength(4);
        d.SetDataLength(1);
        unsigned char payload[5] = {0, 0, 0x07, 0xE8, tag};
        d.SetPayload(payload);
        return d;
    }

    const qvHalcyraNode server = Node(SD_SERVER, 0);
};

unsigned int ReturnCode(const qvRespFrame &r)
{
    unsigned int code = 0;
    r.GetReturnCode(&code);
    return code;
}

} // namespace

TEST_F(Frames, SendWritesSourceAndDestination)
{
    qvCmdFrame f = Command(CMD_GET_TIME, 0x33);
    ASSERT_TRUE(session.SendFrame(&f, server));
    devsim::LoggedFrame logged;
    ASSERT_TRUE(device.WaitForCommand(SD_SERVER, CMD_GET_TIME, 2000, &logged));
    EXPECT_EQ(logged.wire, (Bytes{0x03, 0x01, 0x02, 0x00, 0x00, 0x04, 0x01, 0x00, 0x06, 0x33, 0x00, 0x00}));

    // An unfilled channel address is refused and nothing is written.
    device.ClearLog();
    qvCmdFrame g = Command(0x47, 1);
    EXPECT_FALSE(session.SendFrame(&g, Node(SD_CARD, 0)));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 4u);
    EXPECT_EQ(st.text, "invalid channel specified");
    qvUSDTFrame u;
    qvChannel unfilled;
    EXPECT_FALSE(session.SendFrame(&u, unfilled));
    EXPECT_EQ(StatusOf(session).code, 4u);
    EXPECT_FALSE(session.RecvFrame(&u, unfilled));
    EXPECT_EQ(StatusOf(session).code, 4u);

    // A USDT frame goes to the channel's USDT node.
    qvChannel ch;
    ASSERT_TRUE(session.GetFirstChannel(&ch));
    ASSERT_TRUE(session.SendFrame(&u, ch));
    ASSERT_TRUE(device.WaitForLog(1, 5000));
    devsim::LoggedFrame f0 = device.Log()[0];
    EXPECT_EQ(f0.DestType(), SD_USDT);
    EXPECT_EQ(f0.DestId(), 1);
    EXPECT_EQ(f0.Type(), QV_FRAME_DATA);
}

TEST_F(Frames, ReceiveFormsAndMatching)
{
    session.SetTimeout(2000);
    // Two answers with the same id and context 0: the older is taken first.
    devsim::ScriptedAnswer a;
    a.command = CMD_SERVER_SET_SORT;
    a.code = 3;
    device.Script(a);
    qvCmdFrame c1 = Command(CMD_SERVER_SET_SORT, 0, {1}), c2 = Command(CMD_SERVER_SET_SORT, 0, {2});
    ASSERT_TRUE(session.SendFrame(&c1, server));
    ASSERT_TRUE(session.SendFrame(&c2, server));
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 0xA1)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 3; }));

    // A plain frame poll takes the data frame and never a response.
    qvFrame plain;
    ASSERT_TRUE(session.RecvFrame(&plain, true));
    unsigned char type = 0;
    plain.GetFrameType(&type);
    EXPECT_EQ(type, QV_FRAME_DATA);
    EXPECT_FALSE(session.RecvFrame(&plain, true));
    EXPECT_EQ(StatusOf(session).code, 13u);
    EXPECT_EQ(session.QueueSize(), 2u);

    qvRespFrame r;
    ASSERT_TRUE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, false));
    EXPECT_EQ(ReturnCode(r), 3u);
    ASSERT_TRUE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, true));
    EXPECT_EQ(ReturnCode(r), 0u);

    // Matching on [id, context], and on the source node.
    qvCmdFrame c3 = Command(CMD_GET_TIME, 0x77);
    ASSERT_TRUE(session.SendFrame(&c3, server));
    unsigned char wrong[2] = {CMD_GET_TIME, 0x76}, right[2] = {CMD_GET_TIME, 0x77};
    session.SetTimeout(100);
    EXPECT_FALSE(session.RecvFrame(&r, server, wrong, 2, false));
    EXPECT_EQ(StatusOf(session).code, 13u);
    EXPECT_FALSE(session.RecvFrame(&r, Node(SD_CARD, 1), right, 2, false));
    EXPECT_FALSE(session.RecvFrame(&r, Node(SD_CARD, 0), right, 2, false));
    EXPECT_EQ(StatusOf(session).code, 4u);
    ASSERT_TRUE(session.RecvFrame(&r, server, right, 2, false));
    EXPECT_EQ(StatusOf(session).code, 0u);

    // Typed receive from a node with command id 0: the node's frames of
    // that type; a plain frame: any type but responses.
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(4, 0xB2)));
    qvEventFrame ev;
    ev.SetSrc(SD_CARD);
    ev.SetSrcChannel(4);
    ev.SetEventId(9);
    ASSERT_TRUE(device.Inject(ClientId(), ev));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2; }));
    qvEventFrame gotEvent;
    ASSERT_TRUE(session.RecvFrame(&gotEvent, Node(SD_CARD, 4), 0, true));
    unsigned char evId = 0;
    gotEvent.GetEventId(&evId);
    EXPECT_EQ(evId, 9);
    qvFrame any;
    ASSERT_TRUE(session.RecvFrame(&any, Node(SD_CARD, 4), 0, true));
    qvDataFrame d(any);
    unsigned char payload[5] = {};
    d.GetPayload(payload);
    EXPECT_EQ(payload[4], 0xB2);

    // Timeout 0 looks once.
    session.SetTimeout(0);
    EXPECT_FALSE(session.RecvFrame(&r, server, CMD_GET_TIME, false));
    EXPECT_EQ(StatusOf(session).text, "timed out");
    EXPECT_EQ(session.QueueSize(), 0u);
}

TEST_F(Frames, ManyCallersEachGetTheirOwnAnswer)
{
    // Every GET_TIME and SET_SORT is answered after a random 0..15 ms, so
    // answers overtake each other.
    devsim::ScriptedAnswer jitter;
    jitter.times = 0;
    jitter.jitterMs = 15;
    jitter.command = CMD_GET_TIME;
    device.Script(jitter);
    jitter.command = CMD_SERVER_SET_SORT;
    device.Script(jitter);
    session.SetTimeout(10000);

    const int kThreads = 6, kRounds = 40, kInjected = 200;
    std::atomic<int> failures(0), polled(0);
    std::atomic<bool> done(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Contexts are unique among the commands in flight.
                unsigned char ctx = static_cast<unsigned char>(t * 40 + i % 40 + 1);
                qvCmdFrame c = Command(CMD_GET_TIME, ctx);
                qvRespFrame r;
                unsigned char key[2] = {CMD_GET_TIME, ctx};
                if (!session.SendFrame(&c, server) || !session.RecvFrame(&r, server, key, 2, false)) {
                    ++failures;
                    continue;
                }
                unsigned char gotCtx = 0;
                r.GetContext(&gotCtx);
                if (gotCtx != ctx)
                    ++failures;
            }
        });
    }
    // The library's own commands count their contexts.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            unsigned long long ticks = 0;
            if (!session.GetTime(&ticks) || !session.SetSortMode(static_cast<unsigned char>(i)))
                ++failures;
        }
    });
    // A pass-thru style caller: context 0, matched on the command id alone,
    // one at a time.
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            qvCmdFrame c = Command(CMD_BCAST_ON, 0);
            qvRespFrame r;
            if (!session.SendFrame(&c, server) || !session.RecvFrame(&r, server, CMD_BCAST_ON, false))
                ++failures;
        }
    });
    // A dispatcher polls without waiting for everything that is not a
    // response, while the device sends bus traffic.
    std::thread poller([&] {
        qvFrame f;
        while (!done || session.QueueSize() > 0) {
            if (session.RecvFrame(&f, true))
                ++polled;
            else
                std::this_thread::yield();
        }
    });
    for (int i = 0; i < kInjected; ++i)
        ASSERT_TRUE(device.Inject(ClientId(), DataFrom(1, static_cast<unsigned char>(i))));
    for (auto &t : threads)
        t.join();
    ASSERT_TRUE(Eventually([&] { return polled == kInjected; }, 10000));
    done = true;
    poller.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(polled, kInjected);
    EXPECT_EQ(session.QueueSize(), 0u);
}

TEST_F(Frames, LateAnswerDoesNotSatisfyTheNextWaiter)
{
    // Context 0, matched on the command id alone: the first answer comes
    // after its waiter gave up, while the second waiter waits, and before
    // the second answer; both come well within the 2 s the first command
    // stays abandoned.
    devsim::ScriptedAnswer late;
    late.command = CMD_SERVER_SET_SORT;
    late.code = 3;
    late.delayMs = 1500;
    device.Script(late);
    devsim::ScriptedAnswer second;
    second.command = CMD_SERVER_SET_SORT;
    second.code = 0;
    second.delayMs = 1000;
    device.Script(second);

    session.SetTimeout(1000);
    qvCmdFrame c = Command(CMD_SERVER_SET_SORT, 0, {1});
    qvRespFrame r;
    ASSERT_TRUE(session.SendFrame(&c, server));
    EXPECT_FALSE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, false));
    EXPECT_EQ(StatusOf(session).code, 13u);

    session.SetTimeout(3000);
    ASSERT_TRUE(session.SendFrame(&c, server));
    ASSERT_TRUE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, false));
    EXPECT_EQ(ReturnCode(r), 0u);  // its own answer, not the late one
    EXPECT_EQ(session.QueueSize(), 0u);

    // Counted contexts: an answer that overtakes a late one is delivered,
    // and the late one is dropped when it comes.
    late.command = CMD_GET_TIME;
    late.delayMs = 600;
    device.Script(late);
    session.SetTimeout(200);
    unsigned long long ticks = 0;
    EXPECT_FALSE(session.GetTime(&ticks));
    EXPECT_EQ(StatusOf(session).code, 13u);
    session.SetTimeout(3000);
    EXPECT_TRUE(session.GetTime(&ticks));
    // Wait past the late answer: nothing is left behind in the queue.
    devsim::ScriptedAnswer marker;
    marker.command = CMD_BCAST_OFF;
    marker.delayMs = 800;
    device.Script(marker);
    EXPECT_TRUE(session.EnableBroadcastRx(false));
    EXPECT_EQ(session.QueueSize(), 0u);
}

// The library's own commands carry context 0: one answer that never comes
// costs its own request, not the ones of the same id that follow.
TEST_F(Frames, ALostAnswerCostsOnlyItsOwnRequest)
{
    devsim::ScriptedAnswer lost;
    lost.command = CMD_SERVER_SET_SORT;
    lost.silent = true;
    device.Script(lost);
    session.SetTimeout(500);
    qvCmdFrame c = Command(CMD_SERVER_SET_SORT, 0, {1});
    qvRespFrame r;
    ASSERT_TRUE(session.SendFrame(&c, server));
    EXPECT_FALSE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, false));
    EXPECT_EQ(StatusOf(session).code, 13u);

    session.SetTimeout(5000);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(session.SendFrame(&c, server));
        ASSERT_TRUE(session.RecvFrame(&r, server, CMD_SERVER_SET_SORT, false)) << i << StatusOf(session).text;
        EXPECT_EQ(ReturnCode(r), 0u);
    }
    EXPECT_EQ(session.QueueSize(), 0u);
}

namespace {

// A sink that records the last payload byte of each frame it takes, and
// first asks the device for its clock: a wait on the receive thread itself.
struct SinkRecord {
    qvHalcyra *session = nullptr;
    std::atomic<bool> decline{false};
    std::mutex lock;
    std::vector<int> taken;
    int answered = 0;
} g_sink;

bool RecordingSink(const qvFrame &frame)
{
    if (g_sink.decline)
        return false;
    unsigned long long ticks = 0;
    bool answered = g_sink.session->GetTime(&ticks);
    qvDataFrame data;
    data = frame;
    unsigned char payload[16];
    unsigned int n = 0;
    data.GetPayload(payload, sizeof payload, &n);
    std::lock_guard<std::mutex> lk(g_sink.lock);
    g_sink.taken.push_back(n ? payload[n - 1] : -1);
    g_sink.answered += answered ? 1 : 0;
    return true;
}

std::vector<int> Sunk()
{
    std::lock_guard<std::mutex> lk(g_sink.lock);
    return g_sink.taken;
}

} // namespace

TEST_F(Frames, SinkTakesFramesAsTheyComeAndMayWaitForAnswers)
{
    g_sink.session = &session;
    session.SetFrameSink(&RecordingSink);
    const unsigned char id = ClientId();
    ASSERT_TRUE(device.Inject(id, DataFrom(1, 1)));
    ASSERT_TRUE(Eventually([&] { return Sunk() == std::vector<int>{1}; }));
    EXPECT_EQ(g_sink.answered, 1);  // the receive thread read its own answer

    // A frame the sink declines is queued, and those after it follow it
    // there, so that none overtakes it.
    g_sink.decline = true;
    ASSERT_TRUE(device.Inject(id, DataFrom(1, 2)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    g_sink.decline = false;
    ASSERT_TRUE(device.Inject(id, DataFrom(1, 3)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2; }));
    qvDataFrame d;
    for (unsigned char tag : {2, 3}) {
        ASSERT_TRUE(session.RecvFrame(&d, true));
        unsigned char payload[16];
        unsigned int n = 0;
        d.GetPayload(payload, sizeof payload, &n);
        EXPECT_EQ(payload[n - 1], tag);
    }

    // What comes while the sink waits for its answer is queued meanwhile.
    devsim::ScriptedAnswer slow;
    slow.command = CMD_GET_TIME;
    slow.delayMs = 300;
    device.Script(slow);
    device.ClearLog();
    ASSERT_TRUE(device.Inject(id, DataFrom(1, 4)));
    ASSERT_TRUE(device.WaitForCommand(SD_SERVER, CMD_GET_TIME, 5000));
    ASSERT_TRUE(device.Inject(id, DataFrom(1, 5)));
    ASSERT_TRUE(Eventually([&] { return Sunk() == std::vector<int>{1, 4}; }));
    EXPECT_EQ(g_sink.answered, 2);
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    session.SetFrameSink(nullptr);
}

TEST_F(Frames, DuplicateAnswerStaysQueuedForNoOne)
{
    // A device that answers twice: the waiter takes one, the other stays
    // queued (it matches no waiter) until the queue is flushed.
    devsim::ScriptedAnswer twice;
    twice.command = CMD_GET_TIME;
    twice.copies = 2;
    device.Script(twice);
    unsigned long long ticks = 0;
    ASSERT_TRUE(session.GetTime(&ticks));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    // The next GetTime carries another context: the stray answer is not its.
    ASSERT_TRUE(session.GetTime(&ticks));
    EXPECT_EQ(session.QueueSize(), 1u);
    EXPECT_TRUE(session.FlushQueue());
    EXPECT_EQ(session.QueueSize(), 0u);
}

namespace {
std::atomic<int> g_specific(0), g_generic(0), g_events(0);
void OnSpecific() { ++g_specific; }
void OnGeneric() { ++g_generic; }
void OnEvent() { ++g_events; }
} // namespace

TEST_F(Frames, ReceiveNotificationsRunOnTheirOwnThreads)
{
    g_specific = g_generic = g_events = 0;
    ASSERT_TRUE(session.SetOnRx(OnSpecific, QV_FRAME_DATA, Node(SD_CARD, 3)));
    ASSERT_TRUE(session.SetOnRx(OnGeneric, QV_FRAME_DATA));
    ASSERT_TRUE(session.SetOnRx(OnEvent, QV_FRAME_EVENT));
    ASSERT_TRUE(session.SetOnRx(nullptr, QV_FRAME_EVENT));  // null: no registration

    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 1)));
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(4, 2)));
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 3)));
    qvEventFrame ev;
    ev.SetSrc(SD_CARD);
    ev.SetSrcChannel(3);
    ASSERT_TRUE(device.Inject(ClientId(), ev));
    ASSERT_TRUE(Eventually([&] { return g_specific == 2 && g_generic == 1; }));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 4; }));
    EXPECT_EQ(g_events, 0);

    // Registrations end with the session.
    ASSERT_TRUE(session.EndSession(true));
    Begin();
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 4)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(g_specific, 2);
    EXPECT_EQ(g_generic, 1);
}

TEST_F(Frames, WaitFrameBoundsItsOwnWaitAndFlushCanKeepAnswers)
{
    // Waits that end early end well within half of these, however loaded
    // the machine.
    const unsigned int kLong = 20000;
    const auto kEarly = std::chrono::milliseconds(kLong / 2);
    ASSERT_TRUE(session.SetTimeout(kLong));
    qvFrame f;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.WaitFrame(&f, 30));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEarly);
    EXPECT_EQ(StatusOf(session).code, 13u);

    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 7)));
    ASSERT_TRUE(session.WaitFrame(&f, kLong));
    qvDataFrame sent = DataFrom(3, 7);
    sent.SetDest(SD_CLIENT);
    sent.SetDestChannel(ClientId());
    EXPECT_EQ(WireOf(f), WireOf(sent));

    // A wake ends the wait in progress, or else the next one, as a timeout;
    // a queued frame is still taken first.
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        session.WakeFrameWaiter();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.WaitFrame(&f, kLong));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEarly);
    EXPECT_EQ(StatusOf(session).code, 13u);
    session.WakeFrameWaiter();
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 9)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_TRUE(session.WaitFrame(&f, kLong));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.WaitFrame(&f, kLong));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEarly);

    // A stray answer survives a flush that keeps responses; data does not.
    devsim::ScriptedAnswer twice;
    twice.command = CMD_GET_TIME;
    twice.copies = 2;
    device.Script(twice);
    unsigned long long ticks = 0;
    ASSERT_TRUE(session.GetTime(&ticks));
    ASSERT_TRUE(device.Inject(ClientId(), DataFrom(3, 8)));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 2; }));
    EXPECT_TRUE(session.FlushQueue(true));
    EXPECT_EQ(session.QueueSize(), 1u);
    EXPECT_FALSE(session.WaitFrame(&f, 0));
    qvRespFrame r;
    EXPECT_TRUE(session.RecvFrame(&r, server, CMD_GET_TIME, true));
}
