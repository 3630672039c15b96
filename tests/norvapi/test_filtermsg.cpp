/*
 * Checks how a CFilterMsg table decides whether a received message is queued, how it hands out
 * filter ids and flow-control slots, and how it finds flow-control entries by identifier. Helpers
 * build zeroed messages and bundle mask, pattern and flow-control message into one Filter, which
 * Add puts into a table through the call its type needs. Each test works on tables of its own, so
 * ids and slots start afresh and no table state passes between tests. Within a test the order of
 * adds and deletes matters, because later expectations rest on the entries still in the table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "FilterMsg.h"

namespace {

// The structure is zeroed first, so DataSize can serve as the write index and bytes past the
// payload stay 0. Four bytes leave DataSize and ExtraDataIndex both at 4. The list must fit into
// Data.
PASSTHRU_MSG Msg(uint32_t protocol, std::initializer_list<uint8_t> bytes, uint32_t txFlags = 0,
                 uint32_t rxStatus = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof(m));
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    m.RxStatus = rxStatus;
    for (uint8_t b : bytes)
        m.Data[m.DataSize++] = b;
    m.ExtraDataIndex = m.DataSize;
    return m;
}

PASSTHRU_MSG Filled(uint32_t protocol, uint32_t size, uint8_t value)
{
    PASSTHRU_MSG m = Msg(protocol, {});
    std::memset(m.Data, value, size);
    m.DataSize = m.ExtraDataIndex = size;
    return m;
}

// flowControl counts for FLOW_CONTROL_FILTER alone; pass and block filters leave it zeroed and Add
// does not hand it over.
struct Filter {
    uint32_t type;
    PASSTHRU_MSG mask, pattern, flowControl;
};

const PASSTHRU_MSG kMask4 = Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF});
const PASSTHRU_MSG kId7E8 = Msg(CAN, {0x00, 0x00, 0x07, 0xE8});

// ISO 15765 flow-control filter: mask, pattern and flow-control identifiers.
Filter Fc(std::initializer_list<uint8_t> pattern, std::initializer_list<uint8_t> flowControl, uint32_t tx = 0)
{
    PASSTHRU_MSG mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF}, tx);
    // A fifth pattern byte is the extended address. The mask grows with it, so that this byte is
    // compared like the other four.
    if (pattern.size() == 5)
        mask = Msg(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, tx);
    return {FLOW_CONTROL_FILTER, mask, Msg(ISO15765, pattern, tx), Msg(ISO15765, flowControl, tx)};
}

// A failing add is recorded but does not end the test; the returned id is then 0 unless the table
// wrote one. The branch is needed because AddFilter refuses the flow-control type.
uint32_t Add(CFilterMsg &t, const Filter &f)
{
    uint32_t id = 0;
    uint32_t rc = f.type == FLOW_CONTROL_FILTER
                      ? t.AddFlowControlFilter(f.type, &f.mask, &f.pattern, &f.flowControl, &id)
                      : t.AddFilter(f.type, &f.mask, &f.pattern, &id);
    EXPECT_EQ(rc, 0u);
    return id;
}

// mode goes unchanged to IsMsgRequired. In mode 1 the flow-control entries decide and pass filters
// have no say.
struct RequiredCase {
    std::string name;
    std::vector<Filter> filters;
    PASSTHRU_MSG msg;
    uint32_t mode;
    bool passes;
};

} // namespace

TEST(FilterMsg, DecidesWhichMessagesAreQueued)
{
    std::vector<uint8_t> twelve = {0, 0, 7, 0xE8, 1, 2, 3, 4, 5, 6, 7, 8};
    // The mask covers all 16 bytes, while pattern and message hold 0x11 and 0x22 from byte 12 on.
    // Comparing everything would fail there, so a pass proves that the comparison stops after 12
    // bytes.
    PASSTHRU_MSG mask16 = Filled(CAN, 16, 0xFF);
    PASSTHRU_MSG pattern16 = Filled(CAN, 16, 0x11);
    std::memcpy(pattern16.Data, twelve.data(), 12);
    PASSTHRU_MSG msg16 = Filled(CAN, 16, 0x22); // differs only beyond byte 11
    std::memcpy(msg16.Data, twelve.data(), 12);
    PASSTHRU_MSG msg16Byte11 = msg16;
    // Index 11 is the last byte compared. Changing it from 8 to 0x99 must break the match, which
    // fixes the limit from the other side.
    msg16Byte11.Data[11] = 0x99;
    const Filter pass = {PASS_FILTER, kMask4, kId7E8, {}};
    const Filter block = {BLOCK_FILTER, kMask4, kId7E8, {}};
    // A pattern states its identifier width in TxFlags, a received message in RxStatus. Equal
    // identifier bytes are not enough for a match when the two widths differ.
    const Filter pass29 = {PASS_FILTER, kMask4, Msg(CAN, {0x00, 0x00, 0x07, 0xE8}, CAN_29BIT_ID), {}};
    // The four-byte message tried against this filter agrees in every byte it has, but it ends
    // before bytes 4 and 5 and so cannot match.
    const Filter pass6 = {PASS_FILTER, Msg(CAN, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
                          Msg(CAN, {0x00, 0x00, 0x07, 0xE8, 0x01, 0x02}), {}};
    const PASSTHRU_MSG rx7E8 = Msg(CAN, {0x00, 0x00, 0x07, 0xE8, 0x01, 0x02});
    const PASSTHRU_MSG iso7E8 = Msg(ISO15765, {0x00, 0x00, 0x07, 0xE8, 0x01, 0x02});

    const std::vector<RequiredCase> cases = {
        {"pass filter passes its identifier", {pass}, rx7E8, 0, true},
        {"pass filter drops another identifier", {pass}, Msg(CAN, {0x00, 0x00, 0x07, 0xE0, 0x01, 0x02}), 0, false},
        {"block wins over pass", {pass, block}, rx7E8, 0, false},
        {"empty table passes nothing", {}, rx7E8, 0, false},
        {"mask of DataSize 0 matches nothing", {{PASS_FILTER, Msg(CAN, {}), kId7E8, {}}}, rx7E8, 0, false},
        {"only the first 12 bytes count", {{PASS_FILTER, mask16, pattern16, {}}}, msg16, 0, true},
        {"byte 11 still counts", {{PASS_FILTER, mask16, pattern16, {}}}, msg16Byte11, 0, false},
        {"29-bit message against 11-bit pattern", {pass}, Msg(CAN, {0, 0, 7, 0xE8}, 0, CAN_29BIT_ID), 0, false},
        {"29-bit message against 29-bit pattern", {pass29}, Msg(CAN, {0, 0, 7, 0xE8}, 0, CAN_29BIT_ID), 0, true},
        {"message shorter than mask and pattern", {pass6}, Msg(CAN, {0, 0, 7, 0xE8}), 0, false},
        {"ISO 15765 message needs a flow-control entry", {pass}, iso7E8, 0, false},
        {"flow-control filter covers its identifier", {Fc({0, 0, 7, 0xE8}, {0, 0, 7, 0xE0})}, iso7E8, 1, true},
        {"flow-control filter for another identifier", {Fc({0, 0, 7, 0xE9}, {0, 0, 7, 0xE1})}, iso7E8, 1, false},
        {"pass filters do not count in mode 1", {pass, Fc({0, 0, 7, 0xE9}, {0, 0, 7, 0xE1})}, iso7E8, 1, false},
        // An entry longer than the message cannot match; the next one still decides.
        {"flow-control match goes on past a longer entry",
         {Fc({0, 0, 7, 0xE8, 0x55}, {0, 0, 7, 0xE0, 0x55}, ISO15765_ADDR_TYPE), Fc({0, 0, 7, 0xE8}, {0, 0, 7, 0xE0})},
         Msg(ISO15765, {0, 0, 7, 0xE8}), 1, true},
    };
    for (const RequiredCase &c : cases) {
        // A new table for each case keeps the filters of one case from deciding the next.
        CFilterMsg table;
        for (const Filter &f : c.filters)
            Add(table, f);
        EXPECT_EQ(table.IsMsgRequired(&c.msg, c.mode), c.passes) << c.name;
    }
}

TEST(FilterMsg, IdsRunFrom1To20AndAreReused)
{
    CFilterMsg table;
    uint32_t id = 0;
    for (uint32_t n = 1; n <= 20; ++n) {
        ASSERT_EQ(table.AddFilter(PASS_FILTER, &kMask4, &kId7E8, &id), 0u);
        EXPECT_EQ(id, n);
    }
    // All 20 places are taken, so the next add is refused with 1 instead of replacing an entry.
    EXPECT_EQ(table.AddFilter(PASS_FILTER, &kMask4, &kId7E8, &id), 1u);
    // 0 and 21 lie just outside the id range. The same answer, 2, comes for an id in range whose
    // entry is already gone, as the second delete of 5 shows.
    EXPECT_EQ(table.DeleteFilter(0), 2u);
    EXPECT_EQ(table.DeleteFilter(21), 2u);
    EXPECT_EQ(table.DeleteFilter(5), 0u);
    EXPECT_EQ(table.DeleteFilter(5), 2u);
    EXPECT_FALSE(table.IsValidFilterId(5));
    // 5 is the only free id, so the new filter must get it. Using a block filter where a pass
    // filter was shows that the stored type is replaced too.
    ASSERT_EQ(table.AddFilter(BLOCK_FILTER, &kMask4, &kId7E8, &id), 0u);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(table.GetFilterType(5), static_cast<uint32_t>(BLOCK_FILTER));
    // A FLOW_CONTROL entry needs its slot, which only AddFlowControlFilter gives.
    CFilterMsg other;
    EXPECT_EQ(other.AddFilter(FLOW_CONTROL_FILTER, &kMask4, &kId7E8, &id), 2u);
    EXPECT_FALSE(other.IsFilterSet());
}

TEST(FilterMsg, FlowControlSlotsAreTheLowestFree)
{
    CFilterMsg table;
    const uint32_t first = Add(table, Fc({0, 0, 7, 0xE8}, {0, 0, 7, 0xE0}));
    const uint32_t second = Add(table, Fc({0, 0, 7, 0xE9}, {0, 0, 7, 0xE1}));
    EXPECT_EQ(table.GetFlowControlSlot(first), 0u);
    EXPECT_EQ(table.GetFlowControlSlot(second), 1u);
    // Slots are counted from 0 and apart from ids. With slot 0 freed and slot 1 still held, the
    // third pair goes back to 0 and not on to 2.
    ASSERT_EQ(table.DeleteFilter(first), 0u);
    const uint32_t third = Add(table, Fc({0, 0, 7, 0xEA}, {0, 0, 7, 0xE2}));
    EXPECT_EQ(table.GetFlowControlSlot(third), 0u);
    EXPECT_TRUE(table.IsFlowControlFilterSet());
    EXPECT_FALSE(table.IsPassFilterSet());
}

TEST(FilterMsg, FlowControlIdentifiersMustBeUnique)
{
    CFilterMsg table;
    Add(table, Fc({0, 0, 7, 0xE8}, {0, 0, 7, 0xE0}));

    // The new pattern stays the same in the checks below, so the flow-control message alone
    // decides: 0x7E8 collides with the stored pattern, 0x7E1 with nothing stored.
    const PASSTHRU_MSG p7E9 = Msg(ISO15765, {0, 0, 7, 0xE9});
    const PASSTHRU_MSG f7E8 = Msg(ISO15765, {0, 0, 7, 0xE8});
    const PASSTHRU_MSG f7E1 = Msg(ISO15765, {0, 0, 7, 0xE1});
    EXPECT_FALSE(table.IsFlowControlUnique(&p7E9, &f7E8)); // our flow control is their pattern
    EXPECT_TRUE(table.IsFlowControlUnique(&p7E9, &f7E1));
    const PASSTHRU_MSG f7E8x29 = Msg(ISO15765, {0, 0, 7, 0xE8}, CAN_29BIT_ID);
    EXPECT_TRUE(table.IsFlowControlUnique(&p7E9, &f7E8x29)); // other identifier width

    // At most 12 bytes are compared, whatever DataSize an application claims.
    CFilterMsg longTable;
    Filter longFc = Fc({0, 0, 7, 0xD0}, {});
    longFc.flowControl = Filled(ISO15765, 20, 0x42);
    Add(longTable, longFc);
    auto f = std::make_unique<PASSTHRU_MSG>(Filled(ISO15765, 20, 0x42));
    // Byte 15 is the only difference and lies beyond the compared range, so the two count as the
    // same identifier. The claimed size must not steer the comparison, or it would run far past
    // Data.
    f->Data[15] = 0x43;
    f->DataSize = 0xFFFFFFFFu;
    EXPECT_FALSE(longTable.IsFlowControlUnique(&p7E9, f.get()));
}

TEST(FilterMsg, FlowControlLookupsFindTheEntryWithTheSameIdentifier)
{
    CFilterMsg table;
    const uint32_t e7E8 = Add(table, Fc({0, 0, 7, 0xE8}, {0, 0, 7, 0xE0}));
    const uint32_t e7E9 = Add(table, Fc({0, 0, 7, 0xE9}, {0, 0, 7, 0xE1}));
    const uint32_t e29 = Add(table, Fc({0x18, 0xDA, 0xF1, 0x10}, {0x18, 0xDA, 0x10, 0xF1}, CAN_29BIT_ID));
    const uint32_t eExt =
        Add(table, Fc({0, 0, 7, 0xD8, 0x55}, {0, 0, 7, 0xD0, 0x55}, ISO15765_ADDR_TYPE));

    struct Lookup {
        Filter f;
        // 0 means that no entry was found; it cannot be mistaken for a real id, since those start
        // at 1.
        uint32_t id;
    } lookups[] = {
        {Fc({0, 0, 7, 0xE9}, {}), e7E9},
        {Fc({0, 0, 7, 0xE8}, {}), e7E8},
        {Fc({0, 0, 7, 0xEA}, {}), 0}, // same leading zero bytes, other identifier
        {Fc({0x18, 0xDA, 0xF1, 0x10}, {}, CAN_29BIT_ID), e29},
        {Fc({0x18, 0xDA, 0xF1, 0x11}, {}, CAN_29BIT_ID), 0},
        {Fc({0, 0, 7, 0xE8}, {}, CAN_29BIT_ID), 0}, // other width
        {Fc({0, 0, 7, 0xD8, 0x55}, {}, ISO15765_ADDR_TYPE), eExt},
        {Fc({0, 0, 7, 0xD8, 0x56}, {}, ISO15765_ADDR_TYPE), 0}, // other extended address
    };
    for (const Lookup &l : lookups)
        EXPECT_EQ(table.FindFlowControlFilter(&l.f.mask, &l.f.pattern), l.id)
            << "pattern byte 3 " << int(l.f.pattern.Data[3]) << ", byte 4 " << int(l.f.pattern.Data[4]);

    // Transmissions find the entry whose flow-control message carries their identifier.
    const PASSTHRU_MSG tx7E0 = Msg(ISO15765, {0, 0, 7, 0xE0, 0x3E});
    // 0x7E8 is stored as a pattern only, so sending to it finds no entry, although 0x7E0 from the
    // same pair does.
    const PASSTHRU_MSG tx7E8 = Msg(ISO15765, {0, 0, 7, 0xE8, 0x3E});
    // With ISO15765_ADDR_TYPE byte 4 belongs to the identifier and the data starts at 0x3E. That
    // is why 0x55 matches and 0x56 does not, with the first four bytes equal.
    const PASSTHRU_MSG txExt = Msg(ISO15765, {0, 0, 7, 0xD0, 0x55, 0x3E}, ISO15765_ADDR_TYPE);
    const PASSTHRU_MSG txExtOther = Msg(ISO15765, {0, 0, 7, 0xD0, 0x56, 0x3E}, ISO15765_ADDR_TYPE);
    EXPECT_TRUE(table.DoesFlowControlFilterMatch(&tx7E0));
    EXPECT_FALSE(table.DoesFlowControlFilterMatch(&tx7E8));
    EXPECT_TRUE(table.DoesFlowControlFilterMatch(&txExt));
    EXPECT_FALSE(table.DoesFlowControlFilterMatch(&txExtOther));
}
