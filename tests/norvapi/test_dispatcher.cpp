// The channel base's receive dispatcher against the virtual device: routing
// by source channel and frame type, start and stop with the callback table,
// the callback lock, and a flood of frames while channels come and go.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "CoreFixture.h"
#include "J2534Base.h"

using namespace support;

namespace {

struct Delivery {
    uint32_t kind;
    uint8_t channel;
    uint8_t tag;  // last payload byte of data, event id of events
    bool operator==(const Delivery &o) const { return kind == o.kind && channel == o.channel && tag == o.tag; }
};

std::ostream &operator<<(std::ostream &os, const Delivery &d)
{
    return os << "{" << d.kind << ", " << int(d.channel) << ", " << int(d.tag) << "}";
}

class Recorder {
public:
    void Add(const Delivery &d)
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_got.push_back(d);
        m_cond.notify_all();
    }
    bool WaitFor(const Delivery &d, uint32_t ms = 5000)
    {
        std::unique_lock<std::mutex> lk(m_lock);
        return m_cond.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (const Delivery &g : m_got)
                if (g == d)
                    return true;
            return false;
        });
    }
    std::vector<Delivery> Take()
    {
        std::lock_guard<std::mutex> lk(m_lock);
        std::vector<Delivery> out;
        out.swap(m_got);
        return out;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<Delivery> m_got;
};

Recorder g_recorder;

void OnData(qvFrame &frame)
{
    qvDataFrame &d = static_cast<qvDataFrame &>(frame);
    unsigned char channel = 0, payload[64];
    unsigned int n = 0;
    d.GetSrcChannel(&channel);
    d.GetPayload(payload, sizeof(payload), &n);
    g_recorder.Add({J2534BASE_CALLBACK_DATA, channel, n ? payload[n - 1] : uint8_t(0)});
}

void OnEvent(qvFrame &frame)
{
    qvEventFrame &e = static_cast<qvEventFrame &>(frame);
    unsigned char channel = 0, id = 0;
    e.GetSrcChannel(&channel);
    e.GetEventId(&id);
    g_recorder.Add({J2534BASE_CALLBACK_EVENT, channel, id});
}

// A channel as the channel classes build them: callbacks registered by the
// constructor, unregistered before the base part goes.
class TestChannel : public CJ2534Base {
public:
    TestChannel(uint32_t deviceChannel, J2534RxCallback data, J2534RxCallback event)
        : CJ2534Base(deviceChannel, CAN, 8, 8, J2534_MSG_RECORD_SIZE)
    {
        ok = SetRxCallback(data, J2534BASE_CALLBACK_DATA) == J2534_STATUS_NOERROR &&
             (!event || SetRxCallback(event, J2534BASE_CALLBACK_EVENT) == J2534_STATUS_NOERROR);
    }
    ~TestChannel() override
    {
        UnsetRxCallback(J2534BASE_CALLBACK_DATA);
        UnsetRxCallback(J2534BASE_CALLBACK_EVENT);
    }
    using CJ2534Base::IsCallbackTableEmpty;

    bool ok = false;
};

qvDataFrame Data(uint8_t channel, uint8_t tag)
{
    qvDataFrame d;
    d.SetSrc(SD_CARD);
    d.SetSrcChannel(channel);
    d.SetMode(MODE_RX);
    d.SetHeaderLength(4);
    d.SetDataLength(1);
    const unsigned char payload[5] = {0, 0, 0x07, 0xE8, tag};
    d.SetPayload(payload);
    return d;
}

qvEventFrame Event(uint8_t channel, uint8_t id)
{
    qvEventFrame e;
    e.SetSrc(SD_CARD);
    e.SetSrcChannel(channel);
    e.SetEventId(id);
    return e;
}

const uint32_t DATA = J2534BASE_CALLBACK_DATA, EVENT = J2534BASE_CALLBACK_EVENT;

class Dispatcher : public CoreDeviceTest {
protected:
    void Inject(const qvFrame &f) { ASSERT_TRUE(device.Inject(client, f)); }
};

} // namespace

TEST_F(Dispatcher, RoutesDataAndEventFramesBySourceChannel)
{
    // Before the first channel: a data frame nobody wants and a stray answer
    // that some command may still claim.
    devsim::ScriptedAnswer twice;
    twice.command = CMD_GET_TIME;
    twice.copies = 2;
    device.Script(twice);
    unsigned long long ticks = 0;
    ASSERT_TRUE(session->GetTime(&ticks));
    Inject(Data(1, 0xEE));
    ASSERT_TRUE(Eventually([&] { return session->QueueSize() == 2; }));

    TestChannel a(1, OnData, OnEvent);
    TestChannel b(2, OnData, nullptr);
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_TRUE(CJ2534Base::IsRxDispatcherRunning());
    EXPECT_EQ(session->QueueSize(), 1u);  // the early data frame is gone, the answer stays

    Inject(Data(1, 1));
    Inject(Event(1, 'D'));
    Inject(Data(2, 2));
    Inject(Event(2, 'D'));  // channel 2 has no event callback
    Inject(Data(3, 3));     // nobody on channel 3
    qvCmdFrame command;     // frame types other than data and event
    command.SetSrc(SD_CARD);
    command.SetSrcChannel(1);
    Inject(command);
    qvMiscFrame misc;
    misc.SetSrc(SD_CARD);
    misc.SetSrcChannel(1);
    Inject(misc);
    Inject(Data(15, 4));    // no device channel 15
    Inject(Data(255, 5));
    Inject(Data(1, 9));
    ASSERT_TRUE(g_recorder.WaitFor({DATA, 1, 9}));
    EXPECT_EQ(g_recorder.Take(),
              (std::vector<Delivery>{{DATA, 1, 1}, {EVENT, 1, 'D'}, {DATA, 2, 2}, {DATA, 1, 9}}));
    EXPECT_EQ(session->QueueSize(), 1u);
}

TEST_F(Dispatcher, RunsWhileAnyCallbackIsSetAndRestartsClean)
{
    auto a = std::make_unique<TestChannel>(1, OnData, OnEvent);
    auto b = std::make_unique<TestChannel>(2, OnData, OnEvent);
    ASSERT_TRUE(a->ok && b->ok);
    a.reset();
    EXPECT_TRUE(CJ2534Base::IsRxDispatcherRunning());
    Inject(Data(1, 1));
    Inject(Data(2, 2));
    ASSERT_TRUE(g_recorder.WaitFor({DATA, 2, 2}));
    EXPECT_EQ(g_recorder.Take(), (std::vector<Delivery>{{DATA, 2, 2}}));

    // The last one gone: the table is empty and the thread has ended. It
    // was waiting for frames; the stop cuts that wait (a second) short.
    auto start = std::chrono::steady_clock::now();
    b.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(TestChannel::IsCallbackTableEmpty());
    EXPECT_FALSE(CJ2534Base::IsRxDispatcherRunning());
    Inject(Data(2, 3));
    ASSERT_TRUE(Eventually([&] { return session->QueueSize() == 1; }));

    // A new channel starts a new dispatcher, which drops what waited.
    TestChannel c(2, OnData, nullptr);
    ASSERT_TRUE(c.ok);
    Inject(Data(2, 4));
    ASSERT_TRUE(g_recorder.WaitFor({DATA, 2, 4}));
    EXPECT_EQ(g_recorder.Take(), (std::vector<Delivery>{{DATA, 2, 4}}));
}

TEST_F(Dispatcher, OutlastsACallbackLockHeldBeyondItsWait)
{
    TestChannel a(1, OnData, nullptr);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(CJ2534Base::CallbackLock().Lock(CJ2534Base::kCallbackLockMs));
    Inject(Data(1, 1));
    // Neither the receive thread nor the dispatcher can hand it on: it waits queued.
    ASSERT_TRUE(Eventually([&] { return session->QueueSize() == 1; }));
    // Longer than the dispatcher waits for the lock at a time.
    std::this_thread::sleep_for(std::chrono::milliseconds(CJ2534Base::kDispatchLockMs + 200));
    EXPECT_TRUE(g_recorder.Take().empty());
    EXPECT_TRUE(CJ2534Base::IsRxDispatcherRunning());
    CJ2534Base::CallbackLock().Unlock();
    EXPECT_TRUE(g_recorder.WaitFor({DATA, 1, 1}));
}

// The receive thread hands frames on itself while the lock is free; what
// came while it was held waits queued and goes first.
TEST_F(Dispatcher, QueuedFramesGoBeforeLaterOnes)
{
    g_recorder.Take();
    TestChannel a(1, OnData, nullptr);
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(CJ2534Base::CallbackLock().Lock(CJ2534Base::kCallbackLockMs));
    for (uint8_t tag = 1; tag <= 50; ++tag)
        Inject(Data(1, tag));
    ASSERT_TRUE(Eventually([&] { return session->QueueSize() == 50; }));
    CJ2534Base::CallbackLock().Unlock();
    for (uint8_t tag = 51; tag <= 100; ++tag)
        Inject(Data(1, tag));
    ASSERT_TRUE(g_recorder.WaitFor({DATA, 1, 100}));
    std::vector<Delivery> got = g_recorder.Take();
    ASSERT_EQ(got.size(), 100u);
    for (uint8_t tag = 1; tag <= 100; ++tag)
        EXPECT_EQ(got[tag - 1].tag, tag);
}

TEST(DispatcherCalls, RefusedKindsAndChannels)
{
    // No receive buffer for a capacity of 0; the transmit buffer is there.
    TestChannel a(1, OnData, nullptr);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.m_pCCircBuffer->Capacity(), 8u);
    class Bare : public CJ2534Base {
    public:
        Bare() : CJ2534Base(2, CAN, 4, 0, J2534_MSG_RECORD_SIZE) {}
    } bare;
    EXPECT_EQ(bare.m_pCCircBuffer, nullptr);
    ASSERT_NE(bare.TxCircBuffer, nullptr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(bare.UnsetRxCallback(3), J2534_ERR_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "UnsetRxCallback J2534_ERR_FAILED 377 \n");
    EXPECT_EQ(bare.SetRxCallback(OnData, 0), J2534_ERR_FAILED);
    bare.m_DeviceChannel = 15;
    EXPECT_EQ(bare.SetRxCallback(OnData, DATA), J2534_ERR_FAILED);
    bare.m_DeviceChannel = -1;
    EXPECT_EQ(bare.SetRxCallback(OnData, DATA), J2534_ERR_FAILED);
    // Without a session the dispatcher still runs and waits.
    EXPECT_TRUE(CJ2534Base::IsRxDispatcherRunning());
    EXPECT_EQ(a.UnsetRxCallback(DATA), J2534_STATUS_NOERROR);
    EXPECT_FALSE(CJ2534Base::IsRxDispatcherRunning());
}

namespace {

// Flood: the object bound to each device channel, set before its callbacks
// are registered and cleared after they are gone.
std::atomic<TestChannel *> g_owner[J2534_MAX_DEVICE_CHANNELS];
std::atomic<unsigned> g_orphans(0), g_delivered(0);

void OnFloodData(qvFrame &frame)
{
    unsigned char channel = 0;
    frame.GetSrcChannel(&channel);
    TestChannel *owner = g_owner[channel].load();
    if (!owner) {
        ++g_orphans;
        return;
    }
    PASSTHRU_MSG msg = {};
    msg.ProtocolID = owner->m_ProtocolID;
    msg.DataSize = 5;
    static_cast<qvDataFrame &>(frame).GetPayload(msg.Data, sizeof(msg.Data), &msg.DataSize);
    owner->m_pCCircBuffer->Write(&msg, PASSTHRU_MSG_HEADER_SIZE + msg.DataSize);
    ++g_delivered;
}

class FloodChannel : public TestChannel {
public:
    explicit FloodChannel(uint32_t ch) : TestChannel((g_owner[ch] = this, ch), OnFloodData, OnEvent), m_ch(ch) {}
    ~FloodChannel() override
    {
        UnsetRxCallback(J2534BASE_CALLBACK_DATA);
        UnsetRxCallback(J2534BASE_CALLBACK_EVENT);
        g_owner[m_ch] = nullptr;
    }

private:
    uint32_t m_ch;
};

} // namespace

TEST_F(Dispatcher, FloodWhileChannelsConnectAndDisconnect)
{
    std::atomic<bool> stop(false);
    std::thread injector([&] {
        uint8_t tag = 0;
        while (!stop) {
            for (uint8_t ch = 1; ch <= 4; ++ch)
                device.Inject(client, Data(ch, ++tag));
        }
    });
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Joiner()
        {
            stop = true;
            thread.join();
        }
    } joiner{stop, injector};

    // Channels 1 to 4 come and go in random overlapping sets; each set goes
    // while frames still reach it, and now and then none is left, so the
    // dispatcher also stops and starts under the flood.
    std::mt19937 rng(6);
    for (int cycle = 0; cycle < 60; ++cycle) {
        std::vector<std::unique_ptr<FloodChannel>> live;
        for (uint32_t ch = 1; ch <= 4; ++ch) {
            if (rng() % 2)
                live.push_back(std::make_unique<FloodChannel>(ch));
        }
        const unsigned before = g_delivered;
        for (auto &c : live) {
            ASSERT_TRUE(c->ok);
        }
        if (!live.empty()) {
            ASSERT_TRUE(Eventually([&] { return g_delivered > before; }));
        }
        std::shuffle(live.begin(), live.end(), rng);
        while (!live.empty())
            live.pop_back();
        if (cycle % 10 == 9) {
            EXPECT_FALSE(CJ2534Base::IsRxDispatcherRunning());
        }
    }
    stop = true;
    EXPECT_EQ(g_orphans.load(), 0u);
    FloodChannel last(2);
    ASSERT_TRUE(last.ok);
    g_recorder.Take();
    Inject(Event(2, 'Z'));
    EXPECT_TRUE(g_recorder.WaitFor({EVENT, 2, 'Z'}));
}
