// The USDT service node: what its setters make of the registration on the
// wire, its refusals, registering and withdrawing, and whole messages
// through the device's service.
#include <functional>

#include "ChannelFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

// The left part is taken by value, so the caller's bytes stay unchanged and can be reused in
// several expected values.
Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Four bytes for each value, high byte first: Words({1, 0x7E0}) is 00 00 00 01 00 00 07 E0.
Bytes Words(std::initializer_list<uint32_t> values)
{
    Bytes b;
    for (uint32_t v : values) {
        unsigned char w[4];
        plat::PutBE32(w, v);
        b.insert(b.end(), w, w + 4);
    }
    return b;
}

class Usdt : public ChannelTest {
protected:
    // A node bound to channel 2.
    qvUSDT Bound()
    {
        // A non-fatal check, because the fatal ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        qvUSDT u;
        EXPECT_TRUE(u.SetDataLink(channel)) << StatusOf(u).text;
        return u;
    }
    // Registers the node and gives the data of the command it sent; the
    // registration is withdrawn again.
    Bytes Registration(qvUSDT &u)
    {
        device.ClearLog();
        EXPECT_TRUE(u.SetActive(true)) << StatusOf(u).text;
        // Taken before the withdrawal, which goes out under the same command.
        devsim::LoggedFrame f = OnlyCommand();
        EXPECT_EQ(f.DestType(), SD_USDT);
        EXPECT_EQ(f.DestId(), 2);
        EXPECT_EQ(f.Command(), CMD_USDT_REGISTER);
        EXPECT_TRUE(u.SetActive(false)) << StatusOf(u).text;
        // Drops the withdrawal from the log, so callers can go on to check that nothing further
        // was sent.
        device.ClearLog();
        return f.CommandData();
    }
};

// One row of the setter table. Steps joined by && stop at the first failure, so ok and code belong
// to the last step that ran. The registration is expected after refusals too, which shows that a
// refused setter changes nothing.
struct OptionCase {
    const char *name;
    std::function<bool(qvUSDT &)> steps;  // the result of the last step
    bool ok;
    unsigned int code;  // the last step's status
    Bytes registration;
};

} // namespace

// The first byte is 1 plus twice the low two bits of the identifier size: 6 keeps 2 and gives 5.
// The second byte holds the pad value, doubled, beside the loopback and event bits: pad 1 turns
// 0x0C into 0x0A, loopback turns it into 0x1D. The third holds the filter mode in its low bits, 1
// for pass all and 2 for block all, with event bits above. The fourth counts the extended-address
// identifiers.
TEST_F(Usdt, SettersShapeTheRegistration)
{
    // Event 255 is tied to the filter mode: it can be switched off under block all but not under
    // pass all. Switching it or all events on again brings block all back, so the third byte is
    // 0x0E once more. Switching off 1, 4 and 5 gives the same bytes as switching off all events.
    const OptionCase cases[] = {
        {"new node", [](qvUSDT &) { return true; }, true, 0, {1, 0x0C, 0x0D, 0}},
        {"loopback on", [](qvUSDT &u) { return u.EnableLoopback(true); }, true, 0, {1, 0x1D, 0x0D, 0}},
        {"loopback on and off", [](qvUSDT &u) { return u.EnableLoopback(true) && u.EnableLoopback(false); }, true, 0,
         {1, 0x0C, 0x0D, 0}},
        {"no events", [](qvUSDT &u) { return u.ReportAllEvents(false); }, true, 0, {1, 0x04, 0x01, 0}},
        {"events off and on", [](qvUSDT &u) { return u.ReportAllEvents(false) && u.ReportAllEvents(true); }, true,
         0, {1, 0x0C, 0x0D, 0}},
        {"block all", [](qvUSDT &u) { return u.SetFilterMode(4); }, true, 0, {1, 0x0C, 0x0E, 0}},
        {"block all, pass all", [](qvUSDT &u) { return u.SetFilterMode(4) && u.SetFilterMode(3); }, true, 0,
         {1, 0x0C, 0x0D, 0}},
        {"mode cleared, events on",
         [](qvUSDT &u) { return u.SetFilterMode(4) && u.ReportEventA(255, false) && u.ReportAllEvents(true); },
         true, 0, {1, 0x0C, 0x0E, 0}},
        {"event 255 on", [](qvUSDT &u) { return u.SetFilterMode(4) && u.ReportEventA(255, false) && u.ReportEventA(255, true); },
         true, 0, {1, 0x0C, 0x0E, 0}},
        {"pad 1", [](qvUSDT &u) { u.SetPad(1); return true; }, true, 0, {1, 0x0A, 0x0D, 0}},
        {"pad 0", [](qvUSDT &u) { u.SetPad(0); return true; }, true, 0, {1, 0x08, 0x0D, 0}},
        {"pad 0 and 2", [](qvUSDT &u) { u.SetPad(0); u.SetPad(2); return true; }, true, 0, {1, 0x0C, 0x0D, 0}},
        {"29-bit identifiers", [](qvUSDT &u) { u.SetIdSize(1); return true; }, true, 0, {3, 0x0C, 0x0D, 0}},
        {"both widths, high bits ignored", [](qvUSDT &u) { u.SetIdSize(6); return true; }, true, 0,
         {5, 0x0C, 0x0D, 0}},
        {"events 1, 4, 5 off",
         [](qvUSDT &u) { return u.ReportEventA(1, false) && u.ReportEventA(4, false) && u.ReportEventA(5, false); },
         true, 0, {1, 0x04, 0x01, 0}},
        {"filter mode 5", [](qvUSDT &u) { return u.SetFilterMode(5); }, false, QV_ERR_INVALID_PARAMETER,
         {1, 0x0C, 0x0D, 0}},
        {"event 255 off in pass all", [](qvUSDT &u) { return u.ReportEventA(255, false); }, false,
         QV_ERR_UNSUPPORTED, {1, 0x0C, 0x0D, 0}},
        {"event 2", [](qvUSDT &u) { return u.ReportEventA(2, true); }, false, QV_ERR_INVALID_PARAMETER,
         {1, 0x0C, 0x0D, 0}},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new node for each row, so no setting carries over from the row before.
        qvUSDT u = Bound();
        EXPECT_EQ(c.steps(u), c.ok);
        // Read before Registration, whose own calls on the node may replace the status.
        EXPECT_EQ(StatusOf(u).code, c.code);
        EXPECT_EQ(Registration(u), c.registration);
    }
}

// After the four header bytes come the extended-address identifiers, one word each, then a block
// of four words for each filled slot: the type, the two identifiers and a zero. The slot number
// itself is not sent; it only decides the order.
TEST_F(Usdt, BlocksAndExtendedIdentifiersGoOutInSlotOrder)
{
    qvUSDT u = Bound();
    u.SetIdSize(1);
    ASSERT_TRUE(u.SetIdBlock(0, 1, 0x7E0, 0x7E8));
    EXPECT_EQ(Registration(u), Concat({0x03, 0x0C, 0x0D, 0x00}, Words({1, 0x7E0, 0x7E8, 0})));

    // Set out of order, one slot emptied: no gap, slot order.
    ASSERT_TRUE(u.SetIdBlock(63, 3, 0x18DA10F1, 0x18DAF110));
    ASSERT_TRUE(u.SetIdBlock(5, 2, 0x7E1, 0x7E9));
    ASSERT_TRUE(u.SetIdBlock(2, 1, 0x7E2, 0x7EA));
    ASSERT_TRUE(u.SetIdBlock(0, 0, 0, 0));
    // The identifiers go out in the order given here, unsorted.
    u.SetExtAddrIds(std::list<unsigned int>{0x18DA10F1, 0x7E0});
    // Copied while slot 5 is still filled. The next line empties it in the original alone, so the
    // two registrations must differ by just that block.
    qvUSDT copy(u);
    ASSERT_TRUE(u.SetIdBlock(5, 0, 0, 0));
    Bytes head = Concat({0x03, 0x0C, 0x0D, 0x02}, Words({0x18DA10F1, 0x7E0}));
    Bytes slot2 = Words({1, 0x7E2, 0x7EA, 0}), slot5 = Words({2, 0x7E1, 0x7E9, 0}),
          slot63 = Words({3, 0x18DA10F1, 0x18DAF110, 0});
    EXPECT_EQ(Registration(u), Concat(Concat(head, slot2), slot63));
    // A copy has blocks of its own.
    EXPECT_EQ(Registration(copy), Concat(Concat(Concat(head, slot2), slot5), slot63));

    // Refusals leave the blocks as they were.
    EXPECT_FALSE(u.SetIdBlock(64, 1, 1, 1));
    EXPECT_EQ(StatusOf(u).code, QV_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(u.SetIdBlock(5, 0, 0, 0));  // already empty
    EXPECT_EQ(StatusOf(u).code, QV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Registration(u), Concat(Concat(head, slot2), slot63));

    // Every slot and seven identifiers fill the registration buffer exactly;
    // an eighth identifier is refused before anything is sent.
    for (unsigned char i = 0; i < QV_USDT_BLOCK_SLOTS; ++i)
        u.SetIdBlock(i, 1, 0x700u + i, 0x780u + i);
    u.SetExtAddrIds(std::vector<unsigned int>(7, 0x7E0));
    // The sum is 4 header bytes, 7 identifiers of 4 bytes and 64 blocks of 16, which makes 1056.
    // An eighth identifier would need 1060.
    EXPECT_EQ(Registration(u).size(), QV_USDT_REGISTRATION_MAX);
    u.SetExtAddrIds(std::vector<unsigned int>(8, 0x7E0));
    // The setter above takes the eight identifiers; the length is checked when the registration is
    // built.
    EXPECT_FALSE(u.SetActive(true));
    EXPECT_EQ(StatusOf(u).code, QV_ERR_INVALID_LENGTH);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Usdt, RegisteringAndWithdrawing)
{
    // Without a session nothing is sent.
    qvUSDT loose;
    EXPECT_FALSE(loose.SetActive(true));
    EXPECT_EQ(StatusOf(loose).code, QV_ERR_INVALID_CHANNEL);
    qvChannel unfilled;
    EXPECT_FALSE(loose.SetDataLink(unfilled));
    EXPECT_EQ(StatusOf(loose).code, QV_ERR_INVALID_CHANNEL);
    // The failed binding sets its status on the channel as well as on the node.
    EXPECT_EQ(StatusOf(unfilled).code, QV_ERR_INVALID_CHANNEL);
    // A channel of the session without a number: the binding fails, and the
    // node keeps the session but sends nothing, either way.
    qvChannel numberless;
    Fill(&numberless, 2);
    numberless.SetNodeId(0);
    qvUSDT unbound;
    EXPECT_FALSE(unbound.SetDataLink(numberless));
    // Both directions, because the missing channel is reported ahead of the node's state: a bound
    // but inactive node gets an invalid parameter for a withdrawal, this one an invalid channel.
    for (bool on : {true, false}) {
        EXPECT_FALSE(unbound.SetActive(on)) << on;
        EXPECT_EQ(StatusOf(unbound).code, QV_ERR_INVALID_CHANNEL) << on;
        EXPECT_FALSE(unbound.IsActive());
    }
    EXPECT_TRUE(Commands().empty());

    qvUSDT u = Bound();
    ASSERT_TRUE(u.SetActive(true));
    EXPECT_TRUE(u.IsActive());
    // Kept for comparison with the withdrawal's context below.
    unsigned char context = OnlyCommand().Context();
    EXPECT_FALSE(u.SetActive(true));
    Status st = StatusOf(u);
    EXPECT_EQ(st.code, QV_ERR_UNSUPPORTED);
    EXPECT_NE(st.text.find("qvUSDT already active"), std::string::npos) << st.text;
    // No ClearLog comes in between: the check relies on the registration having been used up by
    // OnlyCommand.
    EXPECT_TRUE(Commands().empty());

    ASSERT_TRUE(u.SetActive(false));
    devsim::LoggedFrame off = OnlyCommand();
    // A withdrawal is a header of zeros with no identifiers or blocks, whatever the node's options
    // are.
    EXPECT_EQ(off.CommandData(), Bytes({0, 0, 0, 0}));
    // Just one higher, so the refused second registration used up no context. The cast makes 0
    // follow 255.
    EXPECT_EQ(off.Context(), static_cast<unsigned char>(context + 1));
    EXPECT_FALSE(u.SetActive(false));
    // Withdrawing twice is an error, and it is found without asking the device.
    EXPECT_EQ(StatusOf(u).code, QV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Commands().empty());

    // Refused: still inactive, so the next registration goes out.
    Answer(SD_USDT, CMD_USDT_REGISTER, QV_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(u.SetActive(true));
    st = StatusOf(u);
    EXPECT_EQ(st.code, QV_ERR_INVALID_PARAMETER);
    // Searched for inside the text, which may have the code's own words in front.
    EXPECT_NE(st.text.find("CMD_USDT_REGISTER failed: "), std::string::npos) << st.text;
    device.ClearLog();
    ASSERT_TRUE(u.SetActive(true));
    EXPECT_EQ(OnlyCommand().CommandData(), Bytes({1, 0x0C, 0x0D, 0}));

    // A withdrawal that goes unanswered still ends the registration here.
    Silence(SD_USDT, CMD_USDT_REGISTER);
    // Shortened, since the silenced answer makes the next call wait for the whole timeout.
    session.SetTimeout(100);
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_EQ(StatusOf(u).code, QV_ERR_TIMED_OUT);
    EXPECT_FALSE(u.IsActive());
    device.ClearLog();
    // The node already counts as inactive, so the withdrawal cannot be sent again from here: a
    // second try is refused locally.
    EXPECT_FALSE(u.SetActive(false));
    EXPECT_EQ(StatusOf(u).code, QV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Usdt, WholeMessagesTravelThroughTheDevicesService)
{
    // Channels 1 and 2 share a bus; each node registers the pair the other way round.
    qvChannel sender;
    Fill(&sender, 1);
    // The long message takes its wire time, frame by frame, on a paced bus.
    session.SetTimeout(30000);
    struct Case {
        const char *name;
        bool ext;
        size_t length;
    } cases[] = {{"single frame", false, 5}, {"4095 bytes", false, 4095}, {"extended addressing", true, 100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        qvUSDT out, in;
        ASSERT_TRUE(out.SetDataLink(sender));
        ASSERT_TRUE(in.SetDataLink(channel));
        ASSERT_TRUE(out.SetIdBlock(0, 1, 0x7E0, 0x7E8));
        ASSERT_TRUE(in.SetIdBlock(0, 1, 0x7E8, 0x7E0));
        if (c.ext) {
            // The address byte travels as the message's first data byte.
            out.SetExtAddrIds(std::vector<unsigned int>{0x7E0});
            // Each node lists the first identifier of its own block, so the receiver has 0x7E8
            // where the sender has 0x7E0.
            in.SetExtAddrIds(std::vector<unsigned int>{0x7E8});
        }
        // Set before SetActive, because the option travels in the registration. The echo read at
        // the end of the round depends on it.
        ASSERT_TRUE(out.EnableLoopback(true));
        ASSERT_TRUE(out.SetActive(true)) << StatusOf(out).text;
        ASSERT_TRUE(in.SetActive(true)) << StatusOf(in).text;

        Bytes data(c.length);
        // Neighbouring bytes differ, so lost or swapped data shows up. The values wrap at 256:
        // byte 37 is 259 and becomes 3.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<unsigned char>(i * 7);
        // The identifier 0x7E0 leads the payload as two bytes, which the header length of 2 below
        // describes.
        Bytes payload = Concat({0x07, 0xE0}, data);
        qvUSDTFrame f;
        f.SetMode(MODE_TX);
        f.SetHeaderBits(11);
        f.SetHeaderLength(2);
        // Counts the data without the two header bytes. SetPayload gets a bare pointer, so the
        // frame knows the size only from the two lengths.
        f.SetDataLength(static_cast<unsigned short>(data.size()));
        f.SetPayload(payload.data());
        ASSERT_TRUE(session.SendFrame(&f, sender));

        qvUSDTFrame got;
        ASSERT_TRUE(session.RecvFrame(&got, channel)) << StatusOf(session).text;
        // With extended addressing the address byte moves behind the data on reception: for 100
        // bytes the payload is 07 E0, then bytes 1 to 99, then byte 0, still 102 in all.
        Bytes expected = c.ext ? Concat(Concat({0x07, 0xE0}, Bytes(data.begin() + 1, data.end())), {data[0]})
                               : payload;
        Bytes p(QV_DATA_MAX_PAYLOAD);
        unsigned int n = 0;
        got.GetPayload(p.data(), static_cast<unsigned int>(p.size()), &n);
        // Cut to the length reported, so the comparison checks the size as well as the contents.
        p.resize(n);
        EXPECT_EQ(p, expected);
        // Starts as 9, a value no case expects, so a call that left it unwritten would be noticed.
        unsigned char extra = 9, mode = 0;
        got.GetExtraLength(&extra);
        got.GetMode(&mode);
        // The one extra byte is the address at the end of the payload.
        EXPECT_EQ(extra, c.ext ? 1 : 0);
        EXPECT_EQ(mode, MODE_RX);
        // The sender hears its message back whole.
        ASSERT_TRUE(session.RecvFrame(&got, sender));
        got.GetMode(&mode);
        // The mode tells the echo from a received message: the same data arrives as MODE_RX on the
        // other channel.
        EXPECT_EQ(mode, MODE_TX);

        // Both nodes are withdrawn before the next round registers new ones on the same channels
        // with the same identifiers.
        ASSERT_TRUE(out.SetActive(false));
        ASSERT_TRUE(in.SetActive(false));
        // Frames left over from this round must not be read as the next round's message.
        session.FlushQueue(true);
    }
}
