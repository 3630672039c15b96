// Device filters: the filter engine on its own, then filter modes and
// filters loaded over the wire deciding what reaches a client.
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "FilterEngine.h"

using namespace support;

namespace {

// Filter message blocks, operator 0.
struct Block {
    // Offset counts from the start of the part that dataType selects, not from the start of the
    // frame, so offset 1 in the data part is the second data byte.
    uint16_t offset;
    uint8_t dataType;
    Bytes pattern;
    // Must be as long as the pattern: the message carries a single length for both, and
    // FilterMessage takes it from the pattern.
    Bytes mask;
};

// Builds an add-filter message: 8 bytes with the flags and the block count, then for each block an
// 8-byte head, the pattern and the mask. Bit 0 of the flags is the action (1 passes, 0 blocks),
// and bit 2 lets one matching block suffice where otherwise all must match.
Bytes FilterMessage(uint8_t flags, const std::vector<Block> &blocks)
{
    Bytes m = {flags, static_cast<uint8_t>(blocks.size()), 0, 0, 0, 0, 0, 0};
    for (const Block &b : blocks) {
        size_t n = b.pattern.size();
        Bytes head = {uint8_t(b.offset >> 8), uint8_t(b.offset), uint8_t(n >> 8), uint8_t(n), b.dataType, 0, 0, 0};
        m.insert(m.end(), head.begin(), head.end());
        m.insert(m.end(), b.pattern.begin(), b.pattern.end());
        m.insert(m.end(), b.mask.begin(), b.mask.end());
        // Each block starts on a multiple of 4. A one-byte pattern and mask make 8 + 8 + 2 = 18
        // bytes, which becomes 20.
        m.resize((m.size() + 3) & ~size_t(3), 0);
    }
    return m;
}

// The filters a channel loads to pass only the echoes of its own frames,
// and to pass an 11-bit identifier 0x7E8.
const Bytes kEchoFilter = FilterMessage(3, {{5, devsim::DATA_TYPE_DATA_HEADER, {0x80}, {0x80}}});
// Written out byte by byte, so that the parser is also tried on a message FilterMessage did not
// build. The first block wants byte 1 of the data header to be 0x0B, which is 11 bits; the second
// compares two header bytes under the mask 0x07FF. Both must match.
const Bytes k7E8Filter = {0x03, 0x02, 0, 0, 0, 0, 0, 0,                                  //
                          0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0B, 0xFF, 0, 0,  //
                          0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x07, 0xFF};

// The body of a frame as a channel would deliver it.
Bytes Body(const qvDataFrame &f, unsigned char mode)
{
    Bytes b(f.Data() + 8, f.Data() + f.Size());
    b[5] = mode;
    return b;
}

// A refused message fails the test but does not stop it; the caller then gets the filter in
// whatever state ParseFilter left it.
devsim::DeviceFilter Parsed(const Bytes &msg)
{
    devsim::DeviceFilter f;
    EXPECT_EQ(devsim::ParseFilter(msg.data(), msg.size(), &f), 0u);
    return f;
}

} // namespace

// Each case gets a fresh FilterSet, and six frames are run through it. Modes 3 and 4 ignore both
// filters and default action; in mode 5 a matching block filter beats a matching pass filter, and
// the default action decides only when no filter matches.
TEST(FilterEngine, ModesFiltersAndDefaultActionDecide)
{
    const Bytes echo = Body(DataFrame({0x07, 0xE0}, {1}), MODE_TX);
    const Bytes rx7E8 = Body(DataFrame({0x07, 0xE8}, {0x02, 0x41, 0x00}), MODE_RX);
    const Bytes rx7E0 = Body(DataFrame({0x07, 0xE0}, {0x02, 0x41, 0x00}), MODE_RX);
    const Bytes rx7E8x29 = Body(DataFrame({0x00, 0x00, 0x07, 0xE8}, {0x02}, {}, MODE_TX, 29), MODE_RX);
    // One data byte only, so block41, which looks at data offset 1, cannot match it. That is why
    // this frame still passes in "block wins" while rx7E8 is stopped.
    const Bytes rx7E8short = Body(DataFrame({0x07, 0xE8}, {0x02}), MODE_RX);
    // 0x98 & 0x80 is 0x80, so kEchoFilter takes this mode as an echo too.
    const Bytes linEcho = Body(DataFrame({0x3C}, {0x01, 0x02}, {0x8E}), 0x98);  // a family's own echo mode
    const Bytes block41 = FilterMessage(2, {{1, devsim::DATA_TYPE_DATA, {0x41}, {0xFF}}});  // action 0: blocks
    // No frame can carry both identifiers, so without the 4 in the flags this filter would match
    // nothing.
    const Bytes any = FilterMessage(3 | 4, {{0, devsim::DATA_TYPE_HEADER, {0x07, 0xE0}, {0xFF, 0xFF}},
                                            {0, devsim::DATA_TYPE_HEADER, {0x07, 0xE8}, {0xFF, 0xFF}}});
    struct Case {
        const char *name;
        uint8_t mode;
        std::vector<Bytes> filters;
        uint8_t defaultAction;
        std::vector<bool> expected;  // echo, rx7E8, rx7E0, rx7E8x29, rx7E8short, linEcho
    };
    const std::vector<Case> cases = {
        {"pass all", 3, {kEchoFilter}, 0, {true, true, true, true, true, true}},
        {"block all", 4, {kEchoFilter, k7E8Filter}, 1, {false, false, false, false, false, false}},
        {"no filters", 5, {}, 0, {false, false, false, false, false, false}},
        {"default pass", 5, {}, 1, {true, true, true, true, true, true}},
        {"echoes only", 5, {kEchoFilter}, 0, {true, false, false, false, false, true}},
        {"echoes and 7E8", 5, {kEchoFilter, k7E8Filter}, 0, {true, true, false, false, true, true}},
        {"block wins", 5, {k7E8Filter, block41}, 0, {false, false, false, false, true, false}},
        {"block, default pass", 5, {block41}, 1, {true, false, false, true, true, true}},
        {"any block", 5, {any}, 0, {true, true, true, false, true, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        devsim::FilterSet set;
        ASSERT_EQ(set.SetMode(c.mode), 0u);
        set.SetDefaultAction(c.defaultAction);
        for (const Bytes &f : c.filters) {
            uint8_t handle = 0;
            ASSERT_EQ(set.Add(Parsed(f), &handle), 0u);
        }
        std::vector<bool> got;
        // The order must be that of the columns in Case::expected.
        for (const Bytes *b : {&echo, &rx7E8, &rx7E0, &rx7E8x29, &rx7E8short, &linEcho})
            got.push_back(set.Passes(b->data(), b->size()));
        EXPECT_EQ(got, c.expected);
    }
}

// Handles run from 1 to 255 and a freed one is given out again. The codes expected here are 3 for
// an unsupported operator, 6 for a bad value or unknown handle, 8 for a wrong length and 15 for a
// full set.
TEST(FilterEngine, HandlesAndRefusals)
{
    devsim::FilterSet set;
    uint8_t h1 = 0, h2 = 0;
    ASSERT_EQ(set.Add(Parsed(kEchoFilter), &h1), 0u);
    ASSERT_EQ(set.Add(Parsed(k7E8Filter), &h2), 0u);
    EXPECT_EQ(h1, 1);
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(set.Modify(0, 0), 0u);  // handle 0 names no filter
    EXPECT_EQ(set.Count(), 2u);
    // Action 0 deletes the filter, so the same call again finds no handle 1.
    EXPECT_EQ(set.Modify(1, 0), 0u);
    EXPECT_EQ(set.Modify(1, 0), 6u);
    uint8_t again = 0;
    ASSERT_EQ(set.Add(Parsed(kEchoFilter), &again), 0u);
    EXPECT_EQ(again, 1);  // the lowest free handle
    // Two filters are loaded at this point, and 253 more fill all 255 handles.
    for (int i = 0; i < 253; ++i)
        ASSERT_EQ(set.Add(Parsed(kEchoFilter), &again), 0u);
    EXPECT_EQ(again, 255);
    EXPECT_EQ(set.Add(Parsed(kEchoFilter), &again), 15u);
    // Handle 2 is still loaded, so it is the action 3 that is refused.
    EXPECT_EQ(set.Modify(2, 3), 6u);
    EXPECT_EQ(set.SetMode(6), 6u);
    EXPECT_EQ(set.SetMode(2), 6u);

    devsim::DeviceFilter f;
    // The last mask byte is gone, so the second block claims more than the message holds.
    Bytes cut(k7E8Filter.begin(), k7E8Filter.end() - 1);
    EXPECT_EQ(devsim::ParseFilter(cut.data(), cut.size(), &f), 8u);
    EXPECT_EQ(devsim::ParseFilter(k7E8Filter.data(), 7, &f), 8u);
    Bytes op1 = kEchoFilter;
    // The first block starts at byte 8, and its operator is byte 5 of the block head.
    op1[8 + 5] = 1;
    EXPECT_EQ(devsim::ParseFilter(op1.data(), op1.size(), &f), 3u);
    Bytes type3 = kEchoFilter;
    type3[8 + 4] = 3;
    EXPECT_EQ(devsim::ParseFilter(type3.data(), type3.size(), &f), 6u);
    // A field beyond its part of the frame never matches.
    Bytes far = FilterMessage(3, {{3, devsim::DATA_TYPE_HEADER, {0x00}, {0x00}}});
    // A mask of 0 would match any byte, so only the position can make this fail. The header has
    // two bytes; offset 3 would fall into the data if it were counted across the parts.
    ASSERT_EQ(devsim::ParseFilter(far.data(), far.size(), &f), 0u);
    Bytes b = Body(DataFrame({0x07, 0xE8}, {1, 2, 3, 4}), MODE_RX);
    EXPECT_FALSE(f.Matches(b.data(), b.size()));
}

namespace {

// Drives the same filters through channel commands and judges them by the frames the client
// receives.
class Filters : public ChannelTest {
protected:
    const unsigned char kCh = 1;

    void SetUp() override
    {
        ChannelTest::SetUp();
        // Through() uses the echo of its own frame as an end marker, so the channel has to send
        // echoes.
        ASSERT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    }

    uint8_t Add(const Bytes &msg)
    {
        Reply r = ChannelCommand(session, kCh, devsim::CMD_CARD_ADD_FILTER, msg);
        EXPECT_EQ(r.code, 0u);
        EXPECT_EQ(r.data.size(), 1u);
        return r.data.empty() ? 0 : r.data[0];
    }
    unsigned int Mode(uint8_t mode) { return ChannelCommand(session, kCh, devsim::CMD_CARD_SET_FILTER_MODE, {mode}).code; }
    // Sends action 0 for the handle; the command takes four bytes.
    unsigned int Delete(uint8_t handle)
    {
        return ChannelCommand(session, kCh, devsim::CMD_CARD_MODIFY_FILTER, {handle, 0, 0, 0}).code;
    }

    // Frames from another node on the bus, then one frame of our own; what
    // the client got from the channel before that echo (the echo itself is
    // last when echoes pass).
    std::vector<Bytes> Through(const std::vector<qvDataFrame> &bus, bool echoPasses = true)
    {
        for (const qvDataFrame &f : bus)
            EXPECT_TRUE(device.InjectBusFrame(kCh, f));
        qvDataFrame marker = DataFrame({0x07, 0xDF}, {0x4D, 0x4B});
        // The list of transmitted frames grows over the whole test, so the wait has to be for one
        // more than there were before.
        size_t before = device.Transmitted(kCh).size();
        EXPECT_TRUE(SendData(session, kCh, marker));
        EXPECT_TRUE(device.WaitForTransmitted(kCh, before + 1, 5000));
        std::vector<Bytes> got;
        qvDataFrame in;
        // The marker is sent after the bus frames, so its echo shows that everything before it has
        // been dealt with. When echoes are blocked no marker arrives, and the loop runs until
        // RecvData has nothing more to give.
        while (RecvData(session, kCh, &in, !echoPasses)) {
            if (ModeOf(in) == MODE_TX)
                break;
            got.push_back(PayloadOf(in));
        }
        return got;
    }
};

const Bytes k7E8 = {0x07, 0xE8, 0x03, 0x41, 0x00, 0x10};

} // namespace

// The echo filter stays loaded throughout, because each Through() call here needs its marker to
// pass. The default action is left alone, so frames that match no filter are blocked.
TEST_F(Filters, EchoFilterPassesOnlyEchoesUntilAPassFilterIsLoaded)
{
    EXPECT_EQ(Add(kEchoFilter), 1);
    ASSERT_EQ(Mode(devsim::FILTER_MODE_USE_FILTERS), 0u);
    EXPECT_TRUE(Through({DataFrame({0x07, 0xE8}, {0x03, 0x41, 0x00, 0x10})}).empty());

    uint8_t handle = Add(k7E8Filter);
    EXPECT_EQ(handle, 2);
    ASSERT_EQ(Mode(devsim::FILTER_MODE_USE_FILTERS), 0u);
    std::vector<Bytes> got = Through({
        DataFrame({0x07, 0xE0}, {0x03, 0x41, 0x00, 0x10}),                  // other identifier
        DataFrame({0x07, 0xE8}, {0x03, 0x41, 0x00, 0x10}),                  // passes
        DataFrame({0x00, 0x00, 0x07, 0xE8}, {0x03}, {}, MODE_TX, 29),       // 29 bits
        DataFrame({0x0F, 0xE8}, {0x03, 0x41, 0x00, 0x10}),                  // masked bits differ... 
    });
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], k7E8);
    // 0x0FE8 & 0x07FF is 0x07E8: the bit that differs is not compared.
    EXPECT_EQ(got[1], Bytes({0x0F, 0xE8, 0x03, 0x41, 0x00, 0x10}));  // ... only outside the mask

    // Deleted: the identifier is blocked again; handle 0 is answered harmlessly.
    EXPECT_EQ(Delete(handle), 0u);
    EXPECT_EQ(Delete(0), 0u);
    EXPECT_EQ(Delete(handle), 6u);
    EXPECT_TRUE(Through({DataFrame({0x07, 0xE8}, {0x03, 0x41, 0x00, 0x10})}).empty());

    // Deactivated and activated again.
    handle = Add(k7E8Filter);
    // Action 2 switches the filter off but keeps its handle, so action 1 can switch it on again
    // without a reload.
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_MODIFY_FILTER, {handle, 2, 0, 0}).code, 0u);
    EXPECT_TRUE(Through({DataFrame({0x07, 0xE8}, {0x03, 0x41, 0x00, 0x10})}).empty());
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_MODIFY_FILTER, {handle, 1, 0, 0}).code, 0u);
    EXPECT_EQ(Through({DataFrame({0x07, 0xE8}, {0x03, 0x41, 0x00, 0x10})}).size(), 1u);
}

TEST_F(Filters, BlockAllStopsEchoesTooAndPassAllLetsEverythingThrough)
{
    ASSERT_EQ(Add(kEchoFilter), 1);
    ASSERT_EQ(Mode(devsim::FILTER_MODE_BLOCK_ALL), 0u);
    EXPECT_TRUE(Through({DataFrame({0x07, 0xE8}, {0x01})}, false).empty());
    qvDataFrame in;
    // The echo of the marker must not turn up late either.
    EXPECT_FALSE(RecvData(session, kCh, &in, true));

    ASSERT_EQ(Mode(devsim::FILTER_MODE_PASS_ALL), 0u);
    // Two and not three, as Through() leaves out the echo.
    EXPECT_EQ(Through({DataFrame({0x07, 0xE8}, {0x01}), DataFrame({0x07, 0xE0}, {0x02})}).size(), 2u);

    // With the filters in charge, the default action decides what none matches.
    ASSERT_EQ(Mode(devsim::FILTER_MODE_USE_FILTERS), 0u);
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_SET_DEFAULT_FILTER, {1}).code, 0u);
    EXPECT_EQ(Through({DataFrame({0x07, 0xE8}, {0x01})}).size(), 1u);
    // With default 0 the marker still arrives, because kEchoFilter passes it.
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_SET_DEFAULT_FILTER, {0}).code, 0u);
    EXPECT_TRUE(Through({DataFrame({0x07, 0xE8}, {0x01})}).empty());
}

// Each refusal is followed by no repair, so the checks at the end would show a mode or filter that
// a refused command had left behind.
TEST_F(Filters, RefusedCommandsChangeNothing)
{
    EXPECT_EQ(Mode(6), 6u);
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_SET_FILTER_MODE).code, 8u);
    Bytes op1 = kEchoFilter;
    op1[8 + 5] = 1;
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_ADD_FILTER, op1).code, 3u);
    // Four bytes are less than the 8-byte message head, so the length is refused before any block
    // is read.
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_ADD_FILTER, {3, 1, 0, 0}).code, 8u);
    EXPECT_EQ(ChannelCommand(session, kCh, devsim::CMD_CARD_MODIFY_FILTER, {0}).code, 8u);
    // Still pass all, no filter loaded: the first one gets handle 1.
    EXPECT_EQ(Through({DataFrame({0x07, 0xE8}, {0x01})}).size(), 1u);
    EXPECT_EQ(Add(kEchoFilter), 1);
    EXPECT_EQ(ChannelCommand(session, 99, devsim::CMD_CARD_ADD_FILTER, kEchoFilter).code, 4u);
}
