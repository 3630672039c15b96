// Device filter messages as the channel loads them.
#include <cstring>

#include "ChannelFixture.h"

using namespace support;

namespace {

// Compares the bytes AddFilter sends with expected ones. The message is an 8-byte filter header
// (flag byte, block count, six zeros), then the blocks: offset and value length as two big-endian
// bytes each, data type, operator, two zeros, pattern, mask, and zeros up to a multiple of four.
class Filters : public ChannelTest {
protected:
    // The message AddFilter sends for filter.
    Bytes Loaded(qvFilter *filter)
    {
        Answer(SD_CARD, CMD_CARD_ADD_FILTER, 0, {1});
        EXPECT_TRUE(channel.AddFilter(filter)) << StatusOf(channel).text;
        return OnlyCommand().CommandData();
    }
    Bytes LoadedBlock(const qvFilterblock &block)
    {
        qvFilter f;
        EXPECT_TRUE(f.AddFilterblock(block));
        Bytes m = Loaded(&f);
        // Cuts off the filter header so that tests see just the block; a message of 8 bytes or
        // less gives an empty result.
        return m.size() > 8 ? Bytes(m.begin() + 8, m.end()) : Bytes();
    }
};

qvFilterblock Block(unsigned char type, unsigned short offset, unsigned char op, Bytes pattern, Bytes mask)
{
    qvFilterblock b;
    b.SetDataType(type);
    b.SetByteOffset(offset);
    // The operator goes in before the values because SetValues refuses them without one, and
    // because it decides whether a null mask is accepted.
    b.SetOperator(op);
    EXPECT_TRUE(b.SetValues(static_cast<unsigned short>(pattern.size()), pattern.data(),
                            mask.empty() ? nullptr : mask.data()));
    return b;
}

} // namespace

TEST_F(Filters, ElevenBitIdentifierExample)
{
    qvFilter filter;
    qvFilterblock block;
    unsigned char bits[] = {11}, bitsMask[] = {0xFF};
    block.SetDataType(DATA_TYPE_DATA_HEADER);
    // Byte 1 of the data header holds the header bits, so this block asks for 11-bit frames.
    block.SetByteOffset(1);
    block.SetOperator(0);
    ASSERT_TRUE(block.SetValues(1, bits, bitsMask));
    ASSERT_TRUE(filter.AddFilterblock(block));
    // The mask 0x07FF compares the low 11 bits of the two bytes and ignores the top five.
    unsigned char id[] = {0x07, 0xE8}, idMask[] = {0x07, 0xFF};
    block.SetDataType(DATA_TYPE_HEADER);
    block.SetByteOffset(0);
    block.SetOperator(0);
    ASSERT_TRUE(block.SetValues(2, id, idMask));
    ASSERT_TRUE(filter.AddFilterblock(block));

    EXPECT_EQ(Loaded(&filter), (Bytes{0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
                                      0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xFF, 0x00, 0x00,  //
                                      0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x07, 0xFF}));
    Answer(SD_CARD, CMD_CARD_SET_FILTER_MODE);
    ASSERT_TRUE(channel.SetFilterMode(FILTER_MODE_USE_FILTERS));
    EXPECT_EQ(OnlyCommand().CommandData(), Bytes{5});
}

// In the flag byte 0x01 is the action, 0x02 the active state and 0x04 the logical operator. A new
// filter has 0x01 + 0x02 = 3, an inactive one keeps 0x01, and action 0 with operator 4 gives 0x02
// + 0x04 = 6.
TEST_F(Filters, HeaderFlags)
{
    qvFilter fresh, inactive, flags;
    EXPECT_EQ(Loaded(&fresh), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
    inactive.SetActive(false);
    EXPECT_EQ(Loaded(&inactive)[0], 0x01);
    flags.SetAction(0);
    flags.SetLogicalOp(4);
    EXPECT_FALSE(flags.SetLogicalOp(2));
    EXPECT_EQ(StatusOf(flags).code, 6u);
    EXPECT_EQ(Loaded(&flags)[0], 0x06);
}

TEST_F(Filters, BlockValues)
{
    Bytes p = {0xA1, 0xA2, 0xA3}, m = {0xF1, 0xF2, 0xF3};
    EXPECT_EQ(LoadedBlock(Block(DATA_TYPE_DATA, 2, 0, p, m)),
              (Bytes{0, 2, 0, 3, 2, 0, 0, 0, 0xA1, 0xA2, 0xA3, 0xF1, 0xF2, 0xF3, 0, 0}));
    // Any other operator: no mask, the same length.
    EXPECT_EQ(LoadedBlock(Block(DATA_TYPE_DATA, 2, 1, p, m)),
              (Bytes{0, 2, 0, 3, 2, 1, 0, 0, 0xA1, 0xA2, 0xA3, 0, 0, 0, 0, 0}));

    // Refilled shorter: the shorter length, no trace of the longer values.
    qvFilterblock b = Block(DATA_TYPE_DATA, 0, 0, {1, 2, 3, 4}, {5, 6, 7, 8});
    qvFilter keeps;
    ASSERT_TRUE(keeps.AddFilterblock(b));
    unsigned char one = 9, oneMask = 0xFF;
    ASSERT_TRUE(b.SetValues(1, &one, &oneMask));
    EXPECT_EQ(LoadedBlock(b), (Bytes{0, 0, 0, 1, 2, 0, 0, 0, 9, 0xFF, 0, 0}));
    // The filter kept its own copy of the block as it was.
    EXPECT_EQ(Loaded(&keeps), (Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Values before an operator are refused.
    qvFilterblock early;
    EXPECT_FALSE(early.SetValues(1, &one, &oneMask));
    Status st = StatusOf(early);
    EXPECT_EQ(st.code, 3u);
    EXPECT_EQ(st.text, "unsupported: Filter Block operator not set: ");
    EXPECT_EQ(LoadedBlock(early), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Filters, RefusedBlocksAndFiltersChangeNothing)
{
    qvFilterblock b = Block(DATA_TYPE_DATA, 0, 0, {1}, {2});
    // Values that no block can hold, and missing pattern or mask.
    std::vector<unsigned char> big(QV_FILTERBLOCK_MAX_VALUE + 1, 0x77);
    EXPECT_FALSE(b.SetValues(static_cast<unsigned short>(big.size()), big.data(), big.data()));
    EXPECT_EQ(StatusOf(b).code, 8u);
    EXPECT_FALSE(b.SetValues(1, nullptr, big.data()));
    EXPECT_EQ(StatusOf(b).code, 6u);
    EXPECT_FALSE(b.SetValues(1, big.data(), nullptr));
    EXPECT_EQ(StatusOf(b).code, 6u);
    EXPECT_EQ(LoadedBlock(b), (Bytes{0, 0, 0, 1, 2, 0, 0, 0, 1, 2, 0, 0}));
    qvFilterblock unmasked;
    unmasked.SetOperator(1);
    EXPECT_TRUE(unmasked.SetValues(1, big.data(), nullptr)) << "no mask needed";

    // A message fills one command at most: 8 + 7172 bytes.
    qvFilterblock largest;
    largest.SetOperator(0);
    // Pattern and mask both count: 2 * 3582 + 8 = 7172, and the filter header makes it 7180. One
    // more byte in each gives 7174, padded to 7176, which no longer fits.
    ASSERT_TRUE(largest.SetValues(3582, big.data(), big.data()));
    qvFilterblock tooLarge = largest;
    ASSERT_TRUE(tooLarge.SetValues(3583, big.data(), big.data()));
    qvFilter f;
    EXPECT_FALSE(f.AddFilterblock(tooLarge));
    EXPECT_EQ(StatusOf(f).code, 8u);
    ASSERT_TRUE(f.AddFilterblock(largest));
    EXPECT_FALSE(f.AddFilterblock(qvFilterblock()));
    EXPECT_EQ(StatusOf(f).code, 8u);
    Bytes m = Loaded(&f);
    EXPECT_EQ(m.size(), 7180u);
    EXPECT_EQ(m[1], 1);

    // The block count is one byte.
    qvFilter many;
    // A block takes 12 bytes here, so 255 of them make 8 + 3060 = 3068, far below the size limit.
    // The next one fails on the count alone, which would wrap to 0 in one byte.
    for (int i = 0; i < 255; ++i)
        ASSERT_TRUE(many.AddFilterblock(b)) << i;
    EXPECT_FALSE(many.AddFilterblock(b));
    EXPECT_EQ(StatusOf(many).code, 8u);
    m = Loaded(&many);
    EXPECT_EQ(m[1], 255);
    EXPECT_EQ(m.size(), 8u + 255u * 12u);
}

TEST_F(Filters, DeletedFilterIsRebuilt)
{
    qvFilter f;
    ASSERT_TRUE(f.AddFilterblock(Block(DATA_TYPE_HEADER, 0, 0, {7, 0xE0}, {7, 0xF0})));
    // A non-default action, so that the flag byte 3 at the end proves the delete reset it. The
    // block count of 1 there shows that the header block is gone too.
    f.SetAction(0);
    Loaded(&f);
    Answer(SD_CARD, CMD_CARD_MODIFY_FILTER);
    ASSERT_TRUE(channel.DeleteFilter(&f));
    // Removes the delete from the log, so that Loaded below finds just the new add command.
    device.ClearLog();
    ASSERT_TRUE(f.AddFilterblock(Block(DATA_TYPE_DATA, 1, 0, {0x3E}, {0xFF})));
    EXPECT_EQ(Loaded(&f), (Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 2, 0, 0, 0, 0x3E, 0xFF, 0, 0}));
}
