// The receive queue on its own: matching, late responses, memory policy.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "RxQueue.h"
#include "qvhalcy/qvframe.h"

using qvh::FrameMatch;
using qvh::RxQueue;

namespace {

typedef std::vector<unsigned char> Bytes;

// A whole wire frame from (srcType, srcId) of the given type with a body.
Bytes Wire(unsigned char type, unsigned char srcType, unsigned char srcId, const Bytes &body)
{
    Bytes f(qvFrameLengthFor(static_cast<unsigned int>(body.size())), 0);
    const unsigned char header[8] = {srcType, srcId, SD_CLIENT, 1, 0, static_cast<unsigned char>(body.size()), type, 0};
    std::copy(header, header + 8, f.begin());
    std::copy(body.begin(), body.end(), f.begin() + 8);
    return f;
}

Bytes Response(unsigned char cmd, unsigned char ctx) { return Wire(QV_FRAME_RESP, SD_SERVER, 0, {cmd, ctx, 0, 0, 0, 0, 0, 0}); }

FrameMatch ResponseTo(const unsigned char *key, unsigned int count)
{
    FrameMatch m;
    m.type = QV_FRAME_RESP;
    m.sourceType = SD_SERVER;
    m.sourceId = 0;
    m.bytes = key;
    m.count = count;
    return m;
}

void Push(RxQueue &q, const Bytes &f) { q.Push(f.data(), static_cast<unsigned int>(f.size())); }

// One look (wait false) or a wait of ms; a reader that gives up abandons its
// command for abandonMs.
RxQueue::Outcome Take(RxQueue &q, const FrameMatch &m, bool wait, uint32_t ms, Bytes *out, uint32_t abandonMs = 10000)
{
    RxQueue::Wait w;
    w.wait = wait;
    w.ms = ms;
    w.abandonMs = abandonMs;
    return q.Take(m, w, out);
}

qvh::CommandKey Command(unsigned char cmd, unsigned char ctx, unsigned char nodeType = SD_SERVER,
                        unsigned char nodeId = 0)
{
    qvh::CommandKey k;
    k.nodeType = nodeType;
    k.nodeId = nodeId;
    k.command = cmd;
    k.context = ctx;
    return k;
}

// A queue whose next copies fail for want of memory.
class StarvedQueue : public RxQueue {
public:
    int failures = 0;

protected:
    void CopyFrame(std::vector<unsigned char> &dst, const unsigned char *src, unsigned int n) override
    {
        if (failures > 0) {
            --failures;
            throw std::bad_alloc();
        }
        RxQueue::CopyFrame(dst, src, n);
    }
};

} // namespace

TEST(RxQueue, MatchingRules)
{
    RxQueue q;
    q.Open();
    Push(q, Response(0x06, 1));
    Push(q, Wire(QV_FRAME_DATA, SD_CARD, 3, Bytes(16, 0)));
    Push(q, Wire(QV_FRAME_EVENT, SD_CARD, 4, {7}));  // short body: one byte held

    Bytes out;
    FrameMatch any;
    any.flags = qvh::MATCH_ANY_TYPE | qvh::MATCH_ANY_SOURCE_TYPE | qvh::MATCH_ANY_SOURCE_ID;
    // Frames of any type are taken in order, but never the response.
    ASSERT_EQ(Take(q, any, false, 0, &out), RxQueue::Taken);
    EXPECT_EQ(out[6], QV_FRAME_DATA);
    // Compared bytes beyond what the frame holds never match.
    const unsigned char twoBytes[2] = {7, 0};
    FrameMatch event;
    event.type = QV_FRAME_EVENT;
    event.sourceType = SD_CARD;
    event.sourceId = 4;
    event.bytes = twoBytes;
    event.count = 2;
    EXPECT_EQ(Take(q, event, false, 0, &out), RxQueue::TimedOut);
    event.count = 1;
    ASSERT_EQ(Take(q, event, false, 0, &out), RxQueue::Taken);
    EXPECT_EQ(Take(q, any, false, 0, &out), RxQueue::TimedOut);
    EXPECT_EQ(q.Size(), 1u);

    const unsigned char key[2] = {0x06, 1};
    FrameMatch wrongSource = ResponseTo(key, 2);
    wrongSource.sourceType = SD_CARD;
    EXPECT_EQ(Take(q, wrongSource, false, 0, &out), RxQueue::TimedOut);
    wrongSource.flags = qvh::MATCH_ANY_SOURCE_TYPE;
    ASSERT_EQ(Take(q, wrongSource, false, 0, &out), RxQueue::Taken);
    EXPECT_EQ(out, Response(0x06, 1));
}

TEST(RxQueue, LateResponseIsDroppedOnlyForItsOwnRequest)
{
    RxQueue q;
    q.Open();
    q.CommandSending(Command(0x06, 5));  // its answer will be late
    q.CommandSending(Command(0x06, 6));
    Bytes out;
    const unsigned char late[2] = {0x06, 5};
    EXPECT_EQ(Take(q, ResponseTo(late, 2), true, 0, &out), RxQueue::TimedOut);
    EXPECT_EQ(q.AbandonedCount(), 1u);
    EXPECT_EQ(q.Outstanding(), 1u);

    // The other command's answer is still delivered ...
    Push(q, Response(0x06, 6));
    EXPECT_EQ(q.Size(), 1u);
    // ... the late one is dropped, once.
    Push(q, Response(0x06, 5));
    EXPECT_EQ(q.Size(), 1u);
    EXPECT_EQ(q.AbandonedCount(), 0u);
    Push(q, Response(0x06, 5));
    EXPECT_EQ(q.Size(), 2u);
    EXPECT_EQ(q.Outstanding(), 0u);

    // A poll never abandons, nor does a reader without a command of its own.
    q.Flush();
    EXPECT_EQ(Take(q, ResponseTo(late, 2), true, 0, &out), RxQueue::TimedOut);
    q.CommandSending(Command(0x06, 5));
    EXPECT_EQ(Take(q, ResponseTo(late, 2), false, 0, &out), RxQueue::TimedOut);
    EXPECT_EQ(q.AbandonedCount(), 0u);

    // The end of a session forgets commands and abandoned requests and
    // releases waiters at once.
    EXPECT_EQ(Take(q, ResponseTo(late, 2), true, 0, &out), RxQueue::TimedOut);
    EXPECT_EQ(q.AbandonedCount(), 1u);
    q.CommandSending(Command(0x06, 7));
    std::thread ender([&] { q.End(); });
    EXPECT_EQ(Take(q, ResponseTo(late, 2), true, 10000, &out), RxQueue::Ended);
    ender.join();
    EXPECT_EQ(q.Outstanding(), 0u);
    EXPECT_EQ(q.AbandonedCount(), 0u);
}

// Commands of one id and context (the library's own, context 0) cannot be
// told apart by their answers: after one lost answer, the requests that
// follow still get theirs, and only an answer that nobody waits for is
// taken for the lost one.
TEST(RxQueue, ALostAnswerCostsOnlyItsOwnRequest)
{
    RxQueue q;
    q.Open();
    const unsigned char key[1] = {0xB5};
    FrameMatch m = ResponseTo(key, 1);
    m.sourceType = SD_USDT;
    m.sourceId = 1;
    Bytes out;
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    ASSERT_EQ(Take(q, m, true, 0, &out), RxQueue::TimedOut);
    for (int i = 0; i < 100; ++i) {
        q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
        Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 0}));
        // Nothing else comes in the reader's wait: the answer is its own.
        ASSERT_EQ(Take(q, m, true, 1, &out), RxQueue::Taken) << i;
    }
    EXPECT_EQ(q.Outstanding(), 0u);
    // The lost one's answer, had it only been late.
    Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q.Size(), 0u);

    // A late answer that comes while the next request waits is held back;
    // the next answer shows it was the late one, and the request gets its own.
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    ASSERT_EQ(Take(q, m, true, 0, &out), RxQueue::TimedOut);
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(Take(q, m, false, 0, &out), RxQueue::TimedOut);
    Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 2}));
    ASSERT_EQ(Take(q, m, false, 0, &out), RxQueue::Taken);
    EXPECT_EQ(out[15], 2);
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(q.AbandonedCount(), 0u);

    // A request that does not wait (its device fell silent) never takes a
    // held answer: that answer may well be an earlier request's.
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    ASSERT_EQ(Take(q, m, true, 0, &out), RxQueue::TimedOut);
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    ASSERT_EQ(Take(q, m, true, 0, &out), RxQueue::TimedOut);
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(Take(q, m, true, 0, &out), RxQueue::TimedOut);
    q.End();
    q.Flush();
    q.Open();

    // An abandoned command is watched for a bounded time only; then its
    // answer is an answer like any other.
    q.CommandSending(Command(0xB5, 0, SD_USDT, 1));
    ASSERT_EQ(Take(q, m, true, 0, &out, 20), RxQueue::TimedOut);
    EXPECT_EQ(q.AbandonedCount(), 1u);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (q.AbandonedCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Push(q, Wire(QV_FRAME_RESP, SD_USDT, 1, {0xB5, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q.Size(), 1u);

    // A node may answer for another (the server for the J1939 service).
    q.Flush();
    q.CommandSending(Command(0x55, 0, 0x30, 2));
    Push(q, Wire(QV_FRAME_RESP, SD_SERVER, 2, {0x55, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(q.Outstanding(), 0u);
    EXPECT_EQ(q.Size(), 1u);
}

TEST(RxQueue, WaitersEachGetTheirOwnFrame)
{
    RxQueue q;
    q.Open();
    const int kWaiters = 6;
    std::vector<std::thread> threads;
    std::vector<int> got(kWaiters, -1);
    for (int i = 0; i < kWaiters; ++i) {
        threads.emplace_back([&, i] {
            unsigned char key[2] = {0x06, static_cast<unsigned char>(i + 1)};
            Bytes out;
            if (Take(q, ResponseTo(key, 2), true, 10000, &out) == RxQueue::Taken)
                got[i] = out[9];
        });
    }
    for (int i = kWaiters; i >= 1; --i)
        Push(q, Response(0x06, static_cast<unsigned char>(i)));
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kWaiters; ++i)
        EXPECT_EQ(got[i], i + 1);
    EXPECT_EQ(q.Size(), 0u);
}

TEST(RxQueue, MemoryRunsOutDropsOldestFirst)
{
    struct Case {
        unsigned int queued;
        int failures;
        bool oldest;
        unsigned int discarded;
        unsigned int size;
        unsigned char first;  // first body byte of the oldest frame left
    } cases[] = {
        {250, 1, true, 20, 231, 20},   // 2 hundreds x 10
        {5, 1, true, 1, 5, 1},         // fewer than 100: at least the oldest
        {5, 1, false, 1, 5, 0},        // newest first when so set
        {0, 2, true, 1, 0, 0},         // nothing to drop: the frame itself is lost
    };
    for (const Case &c : cases) {
        StarvedQueue q;
        q.SetDropPolicy(10, c.oldest);
        for (unsigned int i = 0; i < c.queued; ++i)
            Push(q, Wire(QV_FRAME_DATA, SD_CARD, 1, {static_cast<unsigned char>(i)}));
        q.failures = c.failures;
        Bytes next = Wire(QV_FRAME_DATA, SD_CARD, 1, {0xEE});
        RxQueue::PushResult r = q.Push(next.data(), static_cast<unsigned int>(next.size()));
        EXPECT_EQ(r.discarded, c.discarded) << c.queued;
        EXPECT_EQ(q.Size(), c.size) << c.queued;
        if (c.size) {
            FrameMatch any;
            any.flags = qvh::MATCH_ANY_TYPE | qvh::MATCH_ANY_SOURCE_TYPE | qvh::MATCH_ANY_SOURCE_ID;
            Bytes out;
            q.Open();
            ASSERT_EQ(Take(q, any, false, 0, &out), RxQueue::Taken);
            EXPECT_EQ(out[8], c.first) << c.queued;
        }
    }
}

TEST(RxQueue, FlushCanKeepResponses)
{
    RxQueue q;
    q.Open();
    Push(q, Wire(QV_FRAME_DATA, SD_CARD, 1, {1}));
    Push(q, Response(0x06, 1));
    Push(q, Wire(QV_FRAME_EVENT, SD_CARD, 2, {2}));
    Push(q, Response(0x06, 2));
    Push(q, Wire(QV_FRAME_DATA, SD_CARD, 1, {3}));
    q.Flush(true);
    ASSERT_EQ(q.Size(), 2u);
    Bytes out;
    const unsigned char first[2] = {0x06, 1}, second[2] = {0x06, 2};
    ASSERT_EQ(Take(q, ResponseTo(first, 2), false, 0, &out), RxQueue::Taken);
    ASSERT_EQ(Take(q, ResponseTo(second, 2), false, 0, &out), RxQueue::Taken);
    Push(q, Response(0x06, 3));
    q.Flush();
    EXPECT_EQ(q.Size(), 0u);
}
