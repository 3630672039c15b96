// The LIN channels of the virtual device on their bus: the protected
// identifier and the checksum, classic or enhanced as the channel is set,
// computed by the transmitter and checked by the receiver.
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "LinController.h"

using namespace support;

namespace {

const unsigned char kLin1 = 1, kLin2 = 2;
const uint8_t kLinType = 11;
// kSetMode takes 0 for the enhanced checksum and 1 for the classic one, as the cases below show;
// the other two are switches, 0 or 1.
const uint32_t kSetMode = 0x11C00015, kSetAutoChecksum = 0x11C00023, kSetAutoParity = 0x11C00025;

class Lin : public ChannelTest {
protected:
    Lin() : ChannelTest(PairOfType(kLinType)) {}
};

} // namespace

TEST(LinFrame, ProtectedIdentifierAndChecksums)
{
    // The two parity bits sit above the six identifier bits: 0x10 gets bit 6 only and becomes
    // 0x50. 0xD0 gives 0x50 too, because bits 6 and 7 of the input are dropped and computed anew.
    const struct {
        uint8_t id, protectedId;
    } ids[] = {{0x00, 0x80}, {0x01, 0xC1}, {0x10, 0x50}, {0x3C, 0x3C}, {0x3F, 0xBF}, {0xD0, 0x50}};
    for (const auto &c : ids)
        EXPECT_EQ(devsim::LinProtectedId(c.id), c.protectedId) << int(c.id);
    // The carries go back into the sum.
    const uint8_t data[] = {0x4A, 0x55, 0x93, 0xE5};
    // Classic: 0x4A + 0x55 = 0x9F, + 0x93 = 0x132 -> 0x33, + 0xE5 = 0x118 -> 0x19, inverted 0xE6.
    EXPECT_EQ(devsim::LinChecksum(0x4A, data, sizeof data, false), 0xE6);
    // Enhanced adds the identifier byte as passed, without recomputing its parity: 0x19 + 0x4A =
    // 0x63, inverted 0x9C.
    EXPECT_EQ(devsim::LinChecksum(0x4A, data, sizeof data, true), 0x9C);
}

TEST_F(Lin, TransmitterAddsParityAndChecksumReceiverChecksThem)
{
    Client other(device.Port());
    ASSERT_EQ(ChannelCommand(other, kLin2, devsim::CMD_CARD_SET_FILTER_MODE, {3}).code, 0u);
    // For 0x10 the enhanced sum is 0x50 + 6 = 0x56, inverted 0xA9; classic leaves the identifier
    // out and gives 0xF9. Status 0x40 reports a checksum mismatch, 0x20 wrong parity. Without
    // parity the checksum covers the bare 0x10, hence 0xE9 and no 0x40. Without a checksum the
    // receiver takes the last data byte, 0x03, for one.
    const struct {
        const char *what;
        uint8_t autoParity, autoChecksum, senderMode, receiverMode;
        Bytes header, extra;   // as sent
        Bytes onBus;           // header, data and extra bytes on the bus
        uint8_t errorStatus;   // as received
    } cases[] = {
        {"enhanced", 1, 1, 0, 0, {0x10}, {}, {0x50, 0x01, 0x02, 0x03, 0xA9}, 0},
        {"classic", 1, 1, 1, 1, {0x10}, {}, {0x50, 0x01, 0x02, 0x03, 0xF9}, 0},
        {"diagnostic frames are classic", 1, 1, 0, 0, {0x3C}, {}, {0x3C, 0x01, 0x02, 0x03, 0xF9}, 0},
        {"checksum of another mode", 1, 1, 1, 0, {0x10}, {}, {0x50, 0x01, 0x02, 0x03, 0xF9}, 0x40},
        {"the application's own checksum", 1, 1, 0, 0, {0x10}, {0x12}, {0x50, 0x01, 0x02, 0x03, 0x12}, 0x40},
        {"no parity from the device", 0, 1, 0, 0, {0x10}, {}, {0x10, 0x01, 0x02, 0x03, 0xE9}, 0x20},
        {"no checksum from the device", 1, 0, 0, 0, {0x10}, {}, {0x50, 0x01, 0x02, 0x03}, 0x40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both channels live through all cases, so each case sets every option again.
        ASSERT_EQ(ChannelIOCtl(session, kLin1, kSetAutoParity, {c.autoParity}).code, 0u);
        ASSERT_EQ(ChannelIOCtl(session, kLin1, kSetAutoChecksum, {c.autoChecksum}).code, 0u);
        ASSERT_EQ(ChannelIOCtl(session, kLin1, kSetMode, {c.senderMode}).code, 0u);
        ASSERT_EQ(ChannelIOCtl(other, kLin2, kSetMode, {c.receiverMode}).code, 0u);
        ASSERT_TRUE(SendData(session, kLin1, DataFrame(c.header, {0x01, 0x02, 0x03}, c.extra, MODE_TX, 8)));
        qvDataFrame in;
        ASSERT_TRUE(RecvData(other, kLin2, &in));
        EXPECT_EQ(PayloadOf(in), c.onBus);
        unsigned char status = 0;
        in.GetErrorStatus(&status);
        EXPECT_EQ(status, c.errorStatus);
    }
}
