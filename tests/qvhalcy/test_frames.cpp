/*
 * Builds frames through their setters or from raw bytes, then checks the bytes, sizes, counts and
 * status codes that come back. A frame is an 8-byte header, with the body length big-endian in
 * bytes 4 and 5 and the type in byte 6, followed by the body and zeros up to a multiple of four.
 * WireOf reads a frame out, FromWire loads one, and CodeOf fetches the status after a refused
 * call. A refused setter must leave the frame's contents as they were, so several tests check size
 * or bytes after it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvhalcy.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes WireOf(const qvFrame &f) { return Bytes(f.Data(), f.Data() + f.Size()); }

unsigned int CodeOf(const qvHalcyraLibObject &o)
{
    unsigned int code = 0;
    o.GetLastOpStatus(&code, nullptr);
    return code;
}

// Exposes the protected length setter, as the receive side uses it.
struct RawFrame : qvFrame {
    using qvFrame::Length;
    using qvFrame::SetLength;
};

// A frame loaded from raw wire bytes, as a device could send them.
template <class Kind>
Kind FromWire(const Bytes &b)
{
    Kind f;
    // SetWire accepts bytes whose length field disagrees with their size, or whose type belongs to
    // another kind; the short-body cases rely on that.
    EXPECT_TRUE(f.SetWire(b.data(), static_cast<unsigned int>(b.size())));
    return f;
}

} // namespace

TEST(Frames, NewFramesOfEveryKind)
{
    EXPECT_EQ(WireOf(qvFrame()), Bytes(8, 0));
    EXPECT_EQ(WireOf(qvCmdFrame()), (Bytes{0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(WireOf(qvRespFrame()), (Bytes{0, 0, 0, 0, 0, 8, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // The 8-byte header plus 16 fixed body bytes, with an empty payload.
    EXPECT_EQ(qvDataFrame().Size(), 24u);
    EXPECT_EQ(qvUSDTFrame().Size(), 24u);
    EXPECT_EQ(WireOf(qvEventFrame()).size(), 16u);
    EXPECT_EQ(WireOf(qvMiscFrame()), (Bytes{0, 0, 0, 0, 0, 0, 5, 0}));
    EXPECT_EQ(WireOf(qvTextFrame()), (Bytes{0, 0, 0, 0, 0, 0, 6, 0}));
    unsigned char t = 0;
    // A USDT frame carries the same type 3 as a data frame.
    qvUSDTFrame().GetFrameType(&t);
    EXPECT_EQ(t, 3);
}

TEST(Frames, CommandDataLengthsAndPadding)
{
    qvCmdFrame f;
    f.SetDest(SD_SERVER);
    f.SetCmdID(0x50);
    unsigned char one = 0xAA;
    // The data length counts the four fixed command bytes too: 4 + 1 = 5. The frame then needs 8 +
    // 5 = 13 bytes, padded to 16.
    ASSERT_TRUE(f.SetCmdData(&one, 1));
    unsigned short dl = 0;
    f.GetDataLength(&dl);
    EXPECT_EQ(dl, 5);
    EXPECT_EQ(WireOf(f), (Bytes{0, 0, 2, 0, 0, 5, 1, 0, 0x50, 0, 0, 0, 0xAA, 0, 0, 0}));

    // Shrinking clears the padding, so equal frames are equal on the wire.
    unsigned char five[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(f.SetCmdData(five, 5));
    EXPECT_EQ(f.Size(), 20u);
    // The five bytes before left 2, 3, 4 where the padding now goes; if they stayed, f would
    // differ from g.
    ASSERT_TRUE(f.SetCmdData(&one, 1));
    qvCmdFrame g;
    g.SetDest(SD_SERVER);
    g.SetCmdID(0x50);
    ASSERT_TRUE(g.SetCmdData(&one, 1));
    EXPECT_TRUE(f == g);

    ASSERT_TRUE(f.SetCmdData(nullptr, 0));
    EXPECT_EQ(f.Size(), 12u);
}

TEST(Frames, CommandDataAboveTheLimitIsRefused)
{
    qvCmdFrame f;
    Bytes big(7181, 0x55);
    ASSERT_TRUE(f.SetCmdData(big.data(), 7180));
    EXPECT_EQ(f.Size(), 7192u);
    qvCmdFrame before(f);
    EXPECT_FALSE(f.SetCmdData(big.data(), 7181));
    EXPECT_EQ(CodeOf(f), 8u);
    // Equality looks at the frame bytes and not at the status: f has code 8 here, while the copy
    // has 0.
    EXPECT_TRUE(f == before);
}

TEST(Frames, LengthLimitsOfEveryKind)
{
    // Data frame: header 4 + data + extra 0 may reach 7168.
    qvDataFrame d;
    ASSERT_TRUE(d.SetHeaderLength(4));
    ASSERT_TRUE(d.SetDataLength(7164));
    EXPECT_EQ(d.Size(), 7192u);
    EXPECT_FALSE(d.SetDataLength(7165));
    EXPECT_EQ(CodeOf(d), 8u);
    unsigned short dl = 0;
    d.GetDataLength(&dl);
    EXPECT_EQ(dl, 7164);
    // Extra bytes share the 7168 with header and data, which 4 + 7164 already fill.
    EXPECT_FALSE(d.SetExtraLength(1));
    EXPECT_TRUE(d.SetDataLength(8));
    EXPECT_EQ(d.Size(), 8u + 28u);

    qvTextFrame t;
    // The terminating NUL counts towards the limit: 7167 + 1 = 7168, so one more character is
    // refused.
    std::string ok(7167, 'a');
    EXPECT_TRUE(t.SetData(ok));
    unsigned short tl = 0;
    t.GetDataLength(&tl);
    EXPECT_EQ(tl, 7168);
    EXPECT_EQ(t.Size(), 7176u);
    EXPECT_FALSE(t.SetData(std::string(7168, 'a')));
    EXPECT_EQ(CodeOf(t), 8u);
    EXPECT_EQ(t.Size(), 7176u);

    qvMiscFrame m;
    Bytes raw(7169, 1);
    EXPECT_TRUE(m.SetData(raw.data(), 7168));
    EXPECT_EQ(m.Size(), 7176u);
    EXPECT_FALSE(m.SetData(raw.data(), 7169));
    EXPECT_EQ(CodeOf(m), 8u);
    EXPECT_EQ(m.Size(), 7176u);

    RawFrame r;
    // SetLength takes the size of the whole frame, 8 + 16 + 7168 = 7192 at most, and reports a
    // larger one with code 6 instead of 8.
    EXPECT_TRUE(r.SetLength(7192));
    EXPECT_FALSE(r.SetLength(7193));
    EXPECT_EQ(CodeOf(r), 6u);
    EXPECT_EQ(r.Length(), 7192u);
}

TEST(Frames, DataFrameFieldsAndPayload)
{
    qvDataFrame d;
    d.SetDest(SD_CARD);
    d.SetDestChannel(2);
    ASSERT_TRUE(d.SetHeaderLength(4));
    ASSERT_TRUE(d.SetDataLength(3));
    d.SetHeaderBits(11);
    d.SetMode(MODE_TX);
    const unsigned char payload[] = {0, 0, 7, 0xDF, 2, 1, 0};
    // SetPayload is given no size, so the header and data lengths have to be set before it: 4 + 3
    // = 7 bytes.
    d.SetPayload(payload);
    EXPECT_EQ(WireOf(d), (Bytes{0, 0, 1, 2, 0, 23, 3, 0,
                               4, 11, 0, 3, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                               0, 0, 7, 0xDF, 2, 1, 0, 0}));
    unsigned char out[16] = {};
    d.GetPayload(out);
    EXPECT_EQ(0, std::memcmp(out, payload, sizeof payload));
    unsigned int n = 0;
    EXPECT_TRUE(d.GetPayload(out, sizeof out, &n));
    EXPECT_EQ(n, 7u);
    // A short destination still gets the bytes that fit and n says how many; the false result
    // tells the caller that some are missing.
    EXPECT_FALSE(d.GetPayload(out, 5, &n));  // does not fit the destination
    EXPECT_EQ(n, 5u);
}

TEST(Frames, PayloadOfAFrameThatHoldsLessThanItDeclares)
{
    // A device frame declaring header 255 + data 0xFFFF bytes but carrying 4.
    Bytes wire = {1, 2, 3, 5, 0, 20, 3, 0, 0xFF, 29, 0xFF, 0xFF, 0xFF, 0x40, 0, 0,
                  0, 0, 0, 1, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF};
    qvDataFrame d = FromWire<qvDataFrame>(wire);
    // The fill shows where copying stopped: out[3] is the last byte the frame carries, and out[4]
    // must still be 0x11.
    Bytes out(8000, 0x11);
    unsigned int n = 99;
    EXPECT_FALSE(d.GetPayload(out.data(), static_cast<unsigned int>(out.size()), &n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[3], 0xEF);
    EXPECT_EQ(out[4], 0x11);
    d.GetPayload(out.data());  // the unbounded form stops at what arrived too
    EXPECT_EQ(out[4], 0x11);
}

TEST(Frames, ResponseAndEventDataWithShortBodies)
{
    // Response: cmd 0x50, ctx 1, code 0, data 05 06 07.
    qvRespFrame r = FromWire<qvRespFrame>(
        {2, 0, 3, 0, 0, 11, 2, 0, 0x50, 1, 0, 0, 0, 0, 0, 0, 5, 6, 7, 0});
    unsigned char id = 0, ctx = 0;
    unsigned int code = 1, n = 0;
    r.GetCmd(&id);
    r.GetContext(&ctx);
    r.GetReturnCode(&code);
    EXPECT_EQ(id, 0x50);
    EXPECT_EQ(ctx, 1);
    EXPECT_EQ(code, 0u);
    unsigned char out[8] = {};
    // The declared 11 bytes less the 8 fixed ones leave three data bytes; the limit of 2 cuts them
    // to 05 06.
    r.GetRespData(out, 2, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[1], 6);
    r.GetRespData(out, 8, &n);
    EXPECT_EQ(n, 3u);

    struct Case {
        Bytes wire;
    } shortBodies[] = {
        {{2, 0, 3, 0, 0, 4, 2, 0, 0x50, 1, 0, 0}},  // data length 4 < 8
        {{2, 0, 3, 0, 0, 0, 2, 0}},                 // no body at all
        {{2, 0, 3, 0, 0x10, 0, 2, 0, 0x50, 1, 0, 0, 0, 0, 0, 0}},  // claims 4096, holds 8
    };
    for (const Case &c : shortBodies) {
        qvRespFrame s = FromWire<qvRespFrame>(c.wire);
        // Starts at 77 so that a getter which leaves the count unset fails. For length 4,
        // subtracting the 8 fixed bytes in unsigned arithmetic would wrap to a huge count, so the
        // getters have to check first.
        unsigned int cnt = 77;
        s.GetRespData(out, sizeof out, &cnt);
        EXPECT_EQ(cnt, 0u);
        qvEventFrame e = FromWire<qvEventFrame>(c.wire);
        cnt = 77;
        e.GetData(out, sizeof out, &cnt);
        EXPECT_EQ(cnt, 0u);
    }

    qvEventFrame e;
    e.SetEventId(4);
    e.SetTimestamp(0x01020304);
    const unsigned char sched[4] = {0, 0, 0, 9};
    ASSERT_TRUE(e.SetData(sched, 4));
    EXPECT_EQ(e.Size(), 20u);
    unsigned int ts = 0;
    e.GetTimestamp(&ts);
    EXPECT_EQ(ts, 0x01020304u);
    e.GetData(out, sizeof out, &n);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[3], 9);
}

TEST(Frames, TextData)
{
    qvTextFrame t;
    ASSERT_TRUE(t.SetData("hello"));
    EXPECT_EQ(t.Size(), 16u);
    char buf[8];
    // The fill proves that GetData itself writes the zeros after the text, up to the size it is
    // given.
    std::memset(buf, '#', sizeof buf);
    t.GetData(buf, 8);
    EXPECT_EQ(0, std::memcmp(buf, "hello\0\0\0", 8));
    t.GetData(buf, 3);  // fills the size, no terminator
    EXPECT_EQ(0, std::memcmp(buf, "hel", 3));
    std::string s;
    t.GetData(&s);
    EXPECT_EQ(s, "hello");

    // A text body without its NUL ends at what the frame holds.
    qvTextFrame u = FromWire<qvTextFrame>({0, 0, 0, 0, 0, 4, 6, 0, 'a', 'b', 'c', 'd'});
    // s still holds "hello", so this also shows that the old text is replaced and not appended to.
    u.GetData(&s);
    EXPECT_EQ(s, "abcd");
}

TEST(Frames, CopyAssignmentAndEqualityAcrossKinds)
{
    qvDataFrame d;
    ASSERT_TRUE(d.SetHeaderLength(2));
    ASSERT_TRUE(d.SetDataLength(1));
    const unsigned char p[] = {7, 0xE8, 0x3E};
    d.SetPayload(p);

    qvFrame plain;
    // Assignment takes over the frame bytes, type included, so the plain frame equals d and can be
    // turned back into a data frame below.
    plain = d;
    unsigned char type = 0;
    plain.GetFrameType(&type);
    EXPECT_EQ(type, 3);
    EXPECT_TRUE(plain == d);
    EXPECT_FALSE(plain != d);

    qvDataFrame back(plain);
    unsigned char hl = 0;
    back.GetHeaderLength(&hl);
    EXPECT_EQ(hl, 2);

    // Copies start with status 0; assignment keeps the target's status.
    qvDataFrame bad;
    EXPECT_FALSE(bad.SetDataLength(9000));
    qvDataFrame copy(bad);
    EXPECT_EQ(CodeOf(copy), 0u);
    qvDataFrame moved(std::move(bad));
    EXPECT_EQ(CodeOf(moved), 0u);
    EXPECT_EQ(CodeOf(bad), 8u);  // a move leaves the source as it was
    bad = d;
    EXPECT_EQ(CodeOf(bad), 8u);
    EXPECT_TRUE(bad == d);

    // A shorter frame assigned over a longer one leaves no stale bytes.
    qvMiscFrame longer;
    Bytes junk(100, 0xEE);
    ASSERT_TRUE(longer.SetData(junk.data(), 100));
    longer = qvMiscFrame();
    EXPECT_EQ(longer.Size(), 8u);
    ASSERT_TRUE(longer.SetData(nullptr, 0));
    qvCmdFrame c;
    qvFrame &asBase = c;
    // Leaves the command frame with the 8 bytes of a misc frame, without its four fixed body
    // bytes. SetCmdData then has to add them back as zeros and set the length to 4, while the type
    // stays 5.
    asBase = longer;
    EXPECT_EQ(c.Size(), 8u);
    EXPECT_TRUE(c.SetCmdData(nullptr, 0));
    EXPECT_EQ(WireOf(c), (Bytes{0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0}));

    qvCmdFrame self;
    // Self-assignment must not clear the contents before copying them.
    self = self;
    EXPECT_EQ(self.Size(), 12u);
}
