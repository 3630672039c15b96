#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CircBuffer.h"
#include "platform/sync.h"

namespace {

// A message whose first data byte tells it apart; stored as header + DataSize bytes.
PASSTHRU_MSG Msg(uint8_t tag, uint32_t dataSize = 6)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof(m));
    m.ProtocolID = CAN;
    m.DataSize = dataSize;
    for (uint32_t i = 0; i < dataSize && i < sizeof(m.Data); ++i)
        m.Data[i] = static_cast<uint8_t>(tag + i);
    return m;
}

bool Put(CCircBuffer &b, const PASSTHRU_MSG &m)
{
    return b.Write(&m, PASSTHRU_MSG_HEADER_SIZE + m.DataSize);
}

struct Buffer3 : ::testing::Test {
    bool failed = true;
    CCircBuffer buf{3, failed};
    std::vector<PASSTHRU_MSG> out = std::vector<PASSTHRU_MSG>(10);
};

} // namespace

TEST_F(Buffer3, FullQueueDropsTheOldestAndFlagsOverflowUntilARead)
{
    ASSERT_FALSE(failed);
    EXPECT_EQ(buf.EmptyFlag(), 1);
    for (uint8_t tag = 1; tag <= 3; ++tag)
        ASSERT_TRUE(Put(buf, Msg(tag)));
    EXPECT_EQ(buf.FullFlag(), 1);
    EXPECT_EQ(buf.OverflowFlag(), 0);

    ASSERT_TRUE(Put(buf, Msg(4))); // drops message 1
    uint8_t full = 0;
    ASSERT_TRUE(buf.IsFull(full));
    EXPECT_EQ(full, 1);
    EXPECT_EQ(buf.OverflowFlag(), 1);
    EXPECT_EQ(buf.EmptyFlag(), 0);
    EXPECT_EQ(buf.Count(), 3u);

    // The read that clears the flag reports it, the next one does not.
    uint32_t n = 1;
    uint8_t overflowed = 0;
    ASSERT_TRUE(buf.Read(out.data(), &n, &overflowed));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(overflowed, 1);
    EXPECT_EQ(out[0].Data[0], 2);
    EXPECT_EQ(buf.OverflowFlag(), 0); // cleared by the first message taken
    EXPECT_EQ(buf.FullFlag(), 0);

    n = 10;
    ASSERT_TRUE(buf.Read(out.data(), &n, &overflowed));
    EXPECT_EQ(overflowed, 0);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buf.Count(), 0u);
    EXPECT_EQ(out[0].Data[0], 3);
    EXPECT_EQ(out[1].Data[0], 4);
    EXPECT_EQ(out[1].DataSize, 6u);
    EXPECT_EQ(buf.EmptyFlag(), 1);
}

TEST_F(Buffer3, ReadOfNothingSucceedsWithCountZeroAndKeepsTheFlags)
{
    uint32_t n = 10;
    ASSERT_TRUE(buf.Read(out.data(), &n)); // empty queue
    EXPECT_EQ(n, 0u);

    for (uint8_t tag = 1; tag <= 4; ++tag)
        ASSERT_TRUE(Put(buf, Msg(tag)));
    n = 0;
    ASSERT_TRUE(buf.Read(out.data(), &n)); // nothing asked for
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(buf.FullFlag(), 1);
    EXPECT_EQ(buf.OverflowFlag(), 1);
    EXPECT_EQ(buf.EmptyFlag(), 0);

    n = 1;
    EXPECT_FALSE(buf.Read(nullptr, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(buf.Read(out.data(), nullptr));
}

TEST_F(Buffer3, ReadCopiesOnlyTheStoredBytesIntoTheElement)
{
    std::memset(&out[0], 0xEE, sizeof(PASSTHRU_MSG));
    ASSERT_TRUE(Put(buf, Msg(0x10, 6))); // 30 bytes
    uint32_t n = 1;
    ASSERT_TRUE(buf.Read(out.data(), &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(out[0].DataSize, 6u);
    EXPECT_EQ(out[0].Data[5], 0x15);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&out[0]);
    for (size_t i = 30; i < sizeof(PASSTHRU_MSG); ++i)
        ASSERT_EQ(raw[i], 0xEE) << "byte " << i;
}

TEST_F(Buffer3, ClearEmptiesTheQueueAndResetsTheFlags)
{
    for (uint8_t tag = 1; tag <= 4; ++tag)
        ASSERT_TRUE(Put(buf, Msg(tag)));
    ASSERT_TRUE(buf.Clear());
    EXPECT_EQ(buf.EmptyFlag(), 1);
    EXPECT_EQ(buf.FullFlag(), 0);
    EXPECT_EQ(buf.OverflowFlag(), 0);
    uint32_t n = 10;
    ASSERT_TRUE(buf.Read(out.data(), &n));
    EXPECT_EQ(n, 0u);
}

// Read copies each message into one PASSTHRU_MSG, so a longer one must never be stored.
TEST_F(Buffer3, OversizeOrMissingMessagesAreRefused)
{
    std::vector<uint8_t> big(sizeof(PASSTHRU_MSG) + 1, 0x5A);
    EXPECT_FALSE(buf.Write(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_FALSE(buf.Write(nullptr, 24));
    EXPECT_EQ(buf.EmptyFlag(), 1);

    PASSTHRU_MSG whole = Msg(0x20, sizeof(whole.Data));
    ASSERT_TRUE(buf.Write(&whole, sizeof(whole)));
    uint32_t n = 1;
    ASSERT_TRUE(buf.Read(out.data(), &n));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::memcmp(&out[0], &whole, sizeof(whole)), 0);
}

TEST(CircBuffer, ZeroCapacityReportsFailure)
{
    bool failed = false;
    CCircBuffer buf(0, failed);
    EXPECT_TRUE(failed);
}

namespace {
// Gives the test the buffer's mutex, to hold it from another thread.
struct ExposedBuffer : CCircBuffer {
    ExposedBuffer(bool &failed) : CCircBuffer(3, failed, 20) {}
    using CCircBuffer::m_Mutex;
};
} // namespace

TEST(CircBuffer, EveryOperationFailsWhileItsMutexIsHeldElsewhere)
{
    bool failed = true;
    ExposedBuffer buf(failed);
    PASSTHRU_MSG m = Msg(1);
    ASSERT_TRUE(Put(buf, m));

    plat::Event held, release;
    std::thread holder([&] {
        ASSERT_TRUE(buf.m_Mutex.Lock(1000));
        held.Set();
        release.Wait(5000);
        buf.m_Mutex.Unlock();
    });
    ASSERT_TRUE(held.Wait(5000));

    EXPECT_FALSE(buf.Clear()); // a clear that did not happen is not a success
    EXPECT_FALSE(Put(buf, m));
    uint8_t full = 7;
    EXPECT_FALSE(buf.IsFull(full));
    PASSTHRU_MSG out;
    uint32_t n = 1;
    EXPECT_FALSE(buf.Read(&out, &n));
    EXPECT_EQ(n, 0u);

    release.Set();
    holder.join();
    n = 5;
    ASSERT_TRUE(buf.Read(&out, &n));
    EXPECT_EQ(n, 1u); // the queue was left as it was
}

// One writer thread and one reader thread, as a channel's callbacks and
// application use a buffer: messages arrive whole and in order, and only the
// oldest give way when the reader falls behind.
TEST(CircBuffer, WriterAndReaderThreadsKeepOrder)
{
    const uint32_t kMessages = 20000;
    bool failed = true;
    CCircBuffer buf(64, failed);
    ASSERT_FALSE(failed);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        PASSTHRU_MSG m = Msg(0, 8);
        for (uint32_t seq = 1; seq <= kMessages; ++seq) {
            std::memcpy(m.Data, &seq, sizeof(seq));
            std::memcpy(m.Data + 4, &seq, sizeof(seq));
            EXPECT_TRUE(Put(buf, m));
        }
        done = true;
    });

    std::vector<PASSTHRU_MSG> out(16);
    uint32_t last = 0, received = 0;
    bool intact = true;
    while (intact && last < kMessages) {
        const bool writerDone = done; // read before the flag: then the flag is final
        if (buf.EmptyFlag()) {
            if (writerDone)
                break;
            std::this_thread::yield();
            continue;
        }
        uint32_t n = static_cast<uint32_t>(out.size());
        EXPECT_TRUE(buf.Read(out.data(), &n));
        for (uint32_t i = 0; i < n && intact; ++i) {
            uint32_t a, b;
            std::memcpy(&a, out[i].Data, 4);
            std::memcpy(&b, out[i].Data + 4, 4);
            intact = a == b && out[i].DataSize == 8u && a > last;
            EXPECT_TRUE(intact) << "after " << last << ": " << a << "/" << b;
            last = a;
            ++received;
        }
    }
    writer.join();
    EXPECT_EQ(last, kMessages);
    EXPECT_GE(received, 64u);
}
