// The way of a received frame from the session to a channel's buffer when
// the application cannot keep up: the session holds a bounded number of
// frames, and what it drops the channel reports as an overflow.
#include "CanFixture.h"
#include "J2534Base.h"

using namespace cantest;

namespace {

class ReceivePath : public CanTest {};

} // namespace

TEST_F(ReceivePath, FramesDroppedOnTheWayAreReportedAsOverflow)
{
    uint32_t channel = 0;
    ASSERT_EQ(PassThruConnect(deviceId, CAN, uint32_t(kRegisterChannel) << 24, 500000, &channel), J2534_STATUS_NOERROR);
    PASSTHRU_MSG all = Msg(CAN, {0, 0, 0, 0});
    uint32_t filter = 0;
    ASSERT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &all, &all, nullptr, &filter), J2534_STATUS_NOERROR);
    qvHalcyra &session = *theDeviceStore.m_pSession;
    session.SetQueueLimit(10);

    {
        // While a callback holds the lock, frames wait in the session.
        struct Held {
            Held() { locked = CJ2534Base::CallbackLock().Lock(CJ2534Base::kCallbackLockMs); }
            ~Held() { if (locked) CJ2534Base::CallbackLock().Unlock(); }
            bool locked;
        } held;
        ASSERT_TRUE(held.locked);
        for (uint8_t tag = 0; tag < 30; ++tag)
            ASSERT_TRUE(device.InjectBusFrame(kRegisterChannel, BusFrame({0x07, 0xE8}, {tag}, 11)));
        ASSERT_TRUE(support::Eventually([&] { return session.FramesDropped() == 20; }));
        EXPECT_EQ(session.QueueSize(), 10u);
        // Answers are never dropped for the limit.
        unsigned long long ticks = 0;
        EXPECT_TRUE(session.GetTime(&ticks)) << support::StatusOf(session).text;
    }

    // The newest ten, and the overflow of the twenty before them.
    PASSTHRU_MSG in[10];
    uint32_t n = 10;
    ASSERT_EQ(PassThruReadMsgs(channel, in, &n, 5000), J2534_ERR_BUFFER_OVERFLOW);
    ASSERT_EQ(n, 10u);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(in[i].Data[4], 20 + i);
    n = 10;
    EXPECT_EQ(PassThruReadMsgs(channel, in, &n, 0), J2534_ERR_BUFFER_EMPTY);
    EXPECT_EQ(PassThruClose(deviceId), J2534_STATUS_NOERROR);
}
