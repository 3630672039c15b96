// The USDT service: registrations, segmentation with the receiver's flow
// control, reassembly with the service's own flow control, indications and
// failures, on the wire of the bus and of the host protocol.
#include <gtest/gtest.h>

#include <functional>

#include "ChannelFixture.h"

using namespace support;

namespace {

// In the default device channels 1 and 2 share a bus; channel 6 is CAN FD,
// channel 7 is not CAN at all.
const unsigned char kCan1 = 1, kCan2 = 2, kCanFd = 6, kJ1850 = 7;
const uint32_t k29 = 0x80000000u, kExt = 0x20000000u;

// One identifier block of the direct registration.
struct Block {
    uint32_t flowControl;  // registered identifiers: flag bits 31 (29-bit) and 29 (extended)
    uint32_t pattern;
    unsigned char flowControlExt = 0;
    unsigned char patternExt = 0;
    bool pad = false;
};

Bytes Activation(unsigned char flags, unsigned char opt1, const std::vector<Block> &blocks,
                 unsigned char opt2 = 0x0D)
{
    Bytes d = {flags, opt1, opt2, 0};
    for (const Block &b : blocks) {
        for (uint32_t v : {1u, b.flowControl, b.pattern, 0u}) {
            Bytes w = BE32(v);
            d.insert(d.end(), w.begin(), w.end());
        }
        d.insert(d.end(), {b.flowControlExt, b.patternExt, 0, static_cast<unsigned char>(b.pad ? 4 : 0)});
    }
    return d;
}

// A frame on the bus: 2 header bytes for 11-bit identifiers, 4 for 29-bit.
qvDataFrame Can(uint32_t id, const Bytes &data, bool is29 = false)
{
    Bytes h = BE32(id);
    return DataFrame(is29 ? h : Bytes(h.begin() + 2, h.end()), data, Bytes(), MODE_TX, is29 ? 29 : 11);
}

Bytes Counting(size_t n, unsigned char from = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(from + i);
    return b;
}

Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

class Usdt : public ChannelTest {
public:
    explicit Usdt(const devsim::DeviceDescription &d = devsim::DefaultDevice()) : ChannelTest(d) {}

    // Long waits for flow control and consecutive frames: a slow machine
    // must not make a transfer fail between two steps of a test.
    void SetUp() override
    {
        ChannelTest::SetUp();
        device.SetUsdtTimeout(10000);
    }

    unsigned int Activate(qvHalcyra &s, unsigned char ch, const Bytes &registration,
                          unsigned char cmd = devsim::CMD_USDT_ACTIVATE)
    {
        return Command(s, SD_USDT, ch, cmd, registration).code;
    }
    unsigned int Param(qvHalcyra &s, unsigned char ch, unsigned char cmd, const Bytes &data)
    {
        return Command(s, SD_USDT, ch, cmd, data).code;
    }
    // A whole message to the channel's USDT node.
    bool Send(qvHalcyra &s, unsigned char ch, uint32_t id, const Bytes &data, bool is29 = false,
              const Bytes &extra = Bytes())
    {
        Bytes h = BE32(id);
        qvDataFrame f = DataFrame(is29 ? h : Bytes(h.begin() + 2, h.end()), data, extra, MODE_TX, is29 ? 29 : 11);
        return s.SendFrame(&f, Node(SD_USDT, ch));
    }
    bool Recv(qvHalcyra &s, unsigned char ch, qvDataFrame *f) { return s.RecvFrame(f, Node(SD_USDT, ch), 0, false); }
    // The data of the next USDT event from the channel; empty for none.
    Bytes Event(qvHalcyra &s, unsigned char ch)
    {
        qvEventFrame ev;
        if (!s.RecvFrame(&ev, Node(SD_USDT, ch), 0, false))
            return Bytes();
        unsigned char id = 0;
        ev.GetEventId(&id);
        EXPECT_EQ(id, devsim::EVENT_USDT);
        Bytes d(16);
        unsigned int n = 0;
        ev.GetData(d.data(), static_cast<unsigned int>(d.size()), &n);
        d.resize(n);
        return d;
    }
    // The kind of the next USDT event; -1 for none.
    int Kind(qvHalcyra &s, unsigned char ch)
    {
        Bytes d = Event(s, ch);
        return d.empty() ? -1 : d[0];
    }
    // Frame i the channel sent: its bus header and data.
    Bytes Sent(unsigned char ch, size_t i)
    {
        EXPECT_TRUE(device.WaitForTransmitted(ch, i + 1, 5000)) << "frame " << i;
        std::vector<devsim::TransmittedFrame> t = device.Transmitted(ch);
        return i < t.size() ? t[i].Payload() : Bytes();
    }
    void Inject(unsigned char ch, uint32_t id, const Bytes &data, bool is29 = false)
    {
        ASSERT_TRUE(device.InjectBusFrame(ch, Can(id, data, is29)));
    }
};

} // namespace

TEST_F(Usdt, SegmentsAMessageAsTheReceiversFlowControlSays)
{
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8}})), 0u);
    Bytes msg = Counting(30);
    ASSERT_TRUE(Send(session, kCan1, 0x7E0, msg));
    EXPECT_EQ(Sent(kCan1, 0), Concat({0x07, 0xE0, 0x10, 30}, Slice(msg, 0, 6)));
    // Nothing more before the flow control; then two frames, one block.
    EXPECT_FALSE(device.WaitForTransmitted(kCan1, 2, 100));
    Inject(kCan2, 0x7E8, {0x30, 2, 0});
    EXPECT_EQ(Sent(kCan1, 1), Concat({0x07, 0xE0, 0x21}, Slice(msg, 6, 7)));
    EXPECT_EQ(Sent(kCan1, 2), Concat({0x07, 0xE0, 0x22}, Slice(msg, 13, 7)));
    EXPECT_FALSE(device.WaitForTransmitted(kCan1, 4, 100));
    // A wait keeps the sender waiting; the next clear-to-send lets the rest go.
    Inject(kCan2, 0x7E8, {0x31, 0, 0});
    EXPECT_FALSE(device.WaitForTransmitted(kCan1, 4, 100));
    Inject(kCan2, 0x7E8, {0x30, 0, 0});
    EXPECT_EQ(Sent(kCan1, 3), Concat({0x07, 0xE0, 0x23}, Slice(msg, 20, 7)));
    EXPECT_EQ(Sent(kCan1, 4), Concat({0x07, 0xE0, 0x24}, Slice(msg, 27, 3)));
    EXPECT_EQ(Event(session, kCan1), Bytes({devsim::USDT_TX_DONE, 0, 0, 0, 0, 0, 0x07, 0xE0}));
    // Without loopback the client gets no echo of the message.
    qvDataFrame echo;
    session.SetTimeout(100);
    EXPECT_FALSE(Recv(session, kCan1, &echo));
}

TEST_F(Usdt, ReassemblesWithItsOwnFlowControlAndHandsOverTheWholeMessage)
{
    // Flow control of this pair is padded; the channel's frames are not.
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8, 0, 0, true}})), 0u);
    ASSERT_EQ(Param(session, kCan1, devsim::CMD_USDT_SET_BS, {1}), 0u);
    ASSERT_EQ(Param(session, kCan1, devsim::CMD_USDT_SET_STMIN, {5}), 0u);
    device.FreezeClock(true);
    device.SetClock(0x1234);
    Bytes msg = Counting(14, 0x41);
    Inject(kCan2, 0x7E8, Concat({0x10, 14}, Slice(msg, 0, 6)));
    EXPECT_EQ(Event(session, kCan1), Bytes({devsim::USDT_FIRST_FRAME, 0, 0, 0, 0, 0, 0x07, 0xE8}));
    EXPECT_EQ(Sent(kCan1, 0), Bytes({0x07, 0xE0, 0x30, 1, 5, 0, 0, 0, 0, 0}));
    Inject(kCan2, 0x7E8, Concat({0x21}, Slice(msg, 6, 7)));
    // Block size 1: every consecutive frame but the last is answered.
    EXPECT_EQ(Sent(kCan1, 1), Bytes({0x07, 0xE0, 0x30, 1, 5, 0, 0, 0, 0, 0}));
    device.SetClock(0x5678);
    Inject(kCan2, 0x7E8, Concat({0x22}, Slice(msg, 13, 1)));
    qvDataFrame f;
    ASSERT_TRUE(Recv(session, kCan1, &f));
    EXPECT_EQ(ModeOf(f), MODE_RX);
    unsigned char bits = 0, extra = 9;
    unsigned int ts = 0;
    f.GetHeaderBits(&bits);
    f.GetExtraLength(&extra);
    f.GetTimestamp(&ts);
    EXPECT_EQ(bits, 11);
    EXPECT_EQ(extra, 0);
    EXPECT_EQ(ts, 0x5678u);  // when the last frame came
    EXPECT_EQ(PayloadOf(f), Concat({0x07, 0xE8}, msg));
    EXPECT_EQ(device.Transmitted(kCan1).size(), 2u);
}

TEST_F(Usdt, PaddingExtendedAddressingAnd29BitIdentifiers)
{
    // Padding on (option byte 1 bits 1-2 = 1), loopback on; the pair is
    // 29-bit with extended addressing.
    const uint32_t tx = 0x18DA10F1, rx = 0x18DAF110;
    ASSERT_EQ(Activate(session, kCan1, Activation(3, 0x1B, {{tx | k29 | kExt, rx | k29 | kExt, 0x10, 0xF1}})), 0u);
    ASSERT_TRUE(Send(session, kCan1, tx, {0x3E, 0x00}, true, {0x10}));
    EXPECT_EQ(Sent(kCan1, 0), Bytes({0x18, 0xDA, 0x10, 0xF1, 0x10, 0x02, 0x3E, 0x00, 0, 0, 0, 0}));
    EXPECT_EQ(Event(session, kCan1), Bytes({devsim::USDT_TX_DONE, 4, 1, 0x10, 0x18, 0xDA, 0x10, 0xF1}));
    qvDataFrame echo;
    ASSERT_TRUE(Recv(session, kCan1, &echo));
    EXPECT_EQ(ModeOf(echo), MODE_TX);
    EXPECT_EQ(PayloadOf(echo), Bytes({0x18, 0xDA, 0x10, 0xF1, 0x3E, 0x00, 0x10}));  // the address byte last

    // Frames of the pair carry the address byte first; others are not the pair's.
    Inject(kCan2, rx, {0x20, 0x02, 0x7E, 0x00}, true);  // another address
    Inject(kCan2, rx, {0xF1, 0x02, 0x7E, 0x00}, true);
    qvDataFrame in;
    ASSERT_TRUE(Recv(session, kCan1, &in));
    EXPECT_EQ(PayloadOf(in), Bytes({0x18, 0xDA, 0xF1, 0x10, 0x7E, 0x00, 0xF1}));
    session.SetTimeout(100);
    EXPECT_FALSE(Recv(session, kCan1, &in));
}

namespace {

struct EndToEnd {
    const char *name;
    bool is29;
    bool ext;
    size_t length;
    unsigned char blockSize;
    unsigned char stmin;
    size_t frames;        // the sender's, first frame included
    size_t flowControls;  // the receiver's
};

} // namespace

TEST_F(Usdt, MessagesCrossTheBusWholeBetweenTwoClients)
{
    const EndToEnd cases[] = {
        {"single frame", false, false, 7, 0, 0, 1, 0},
        {"longest of classic framing", false, false, 4095, 0, 0, 586, 1},
        {"blocks and pauses, 29-bit extended", true, true, 300, 8, 1, 1 + 50, 1 + 49 / 8},
    };
    Client other(device.Port());
    for (const EndToEnd &c : cases) {
        SCOPED_TRACE(c.name);
        device.ClearTransmitted(kCan1);
        device.ClearTransmitted(kCan2);
        uint32_t a = c.is29 ? 0x18DA10F1 : 0x7E0, b = c.is29 ? 0x18DAF110 : 0x7E8;
        uint32_t flags = (c.is29 ? k29 : 0) | (c.ext ? kExt : 0);
        ASSERT_EQ(Activate(session, kCan1, Activation(5, 0x19, {{a | flags, b | flags, 0x10, 0xF1}})), 0u);
        ASSERT_EQ(Activate(other, kCan2, Activation(5, 0x08, {{b | flags, a | flags, 0xF1, 0x10}})), 0u);
        ASSERT_EQ(Param(other, kCan2, devsim::CMD_USDT_SET_BS, {c.blockSize}), 0u);
        ASSERT_EQ(Param(other, kCan2, devsim::CMD_USDT_SET_STMIN, {c.stmin}), 0u);
        Bytes msg = Counting(c.length, 3);
        Bytes ext = c.ext ? Bytes{0x10} : Bytes();
        ASSERT_TRUE(Send(session, kCan1, a, msg, c.is29, ext));

        qvDataFrame in;
        ASSERT_TRUE(Recv(other, kCan2, &in));
        // It comes in on the sender's identifier, with the sender's address byte.
        Bytes id = BE32(a);
        Bytes header = c.is29 ? id : Slice(id, 2, 2);
        EXPECT_EQ(PayloadOf(in), Concat(Concat(header, msg), ext));
        EXPECT_EQ(Kind(session, kCan1), devsim::USDT_TX_DONE);
        qvDataFrame echo;
        ASSERT_TRUE(Recv(session, kCan1, &echo));
        EXPECT_EQ(ModeOf(echo), MODE_TX);
        EXPECT_EQ(PayloadOf(echo).size(), header.size() + c.length + ext.size());
        if (c.frames > 1) {
            EXPECT_EQ(Kind(other, kCan2), devsim::USDT_FIRST_FRAME);
        }
        EXPECT_EQ(device.Transmitted(kCan1).size(), c.frames);
        EXPECT_EQ(device.Transmitted(kCan2).size(), c.flowControls);
    }
}

class UsdtFailures : public Usdt {
public:
    struct Failure {
        const char *name;
        std::function<void(UsdtFailures &)> run;
        Bytes event;  // the failure indication
        bool timesOut;  // the failure is a timeout: the service waits only briefly
    };

    void SetUp() override
    {
        Usdt::SetUp();
        ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8}})), 0u);
    }
    void Out(size_t n, uint32_t id = 0x7E0) { ASSERT_TRUE(Send(session, kCan1, id, Counting(n))); }
    void In(const Bytes &data) { Inject(kCan2, 0x7E8, data); }
    void Run(const Failure &f);
};

void UsdtFailures::Run(const Failure &f)
{
    device.SetUsdtTimeout(f.timesOut ? 50 : 10000);
    f.run(*this);
    Bytes ev;
    // Skip the indications of the steps before the failure.
    for (int i = 0; i < 4 && (ev.empty() || ev[0] != devsim::USDT_FAILED); ++i)
        ev = Event(session, kCan1);
    EXPECT_EQ(ev, f.event);
}

TEST_F(UsdtFailures, EachFailureIsIndicatedAndTheServiceGoesOn)
{
    auto fail = [](unsigned char id0, unsigned char id1, unsigned char reason) {
        return Bytes({devsim::USDT_FAILED, 0, 0, 0, 0, 0, id0, id1, reason});
    };
    const Failure cases[] = {
        {"no flow control", [](UsdtFailures &t) { t.Out(20); }, fail(0x07, 0xE0, devsim::USDT_FAIL_NO_FLOW_CONTROL),
         true},
        {"overflow",
         [](UsdtFailures &t) {
             t.Out(20);
             t.Sent(kCan1, 0);
             t.In({0x32, 0, 0});
         },
         fail(0x07, 0xE0, devsim::USDT_FAIL_OVERFLOW), false},
        {"no pair", [](UsdtFailures &t) { t.Out(8, 0x7DF); },
         fail(0x07, 0xDF, devsim::USDT_FAIL_NO_PAIR), false},
        {"nothing to send", [](UsdtFailures &t) { t.Out(0); }, fail(0x07, 0xE0, devsim::USDT_FAIL_LENGTH), false},
        {"consecutive frame late", [](UsdtFailures &t) { t.In({0x10, 8, 1, 2, 3, 4, 5, 6}); },
         fail(0x07, 0xE8, devsim::USDT_FAIL_TIMEOUT), true},
        {"out of sequence",
         [](UsdtFailures &t) {
             t.In({0x10, 8, 1, 2, 3, 4, 5, 6});
             t.In({0x22, 7, 8});
         },
         fail(0x07, 0xE8, devsim::USDT_FAIL_SEQUENCE), false},
        {"interrupted",
         [](UsdtFailures &t) {
             t.In({0x10, 8, 1, 2, 3, 4, 5, 6});
             t.In({0x01, 0x55});
         },
         fail(0x07, 0xE8, devsim::USDT_FAIL_INTERRUPTED), false},
        // At once: the service's wait for flow control is long here.
        {"reserved flow status",
         [](UsdtFailures &t) {
             t.Out(20);
             t.Sent(kCan1, 0);
             t.In({0x33, 0, 0});
         },
         fail(0x07, 0xE0, devsim::USDT_FAIL_FLOW_STATUS), false},
    };
    for (const Failure &f : cases) {
        SCOPED_TRACE(f.name);
        device.ClearTransmitted(kCan1);
        Run(f);
        // A single frame still goes out afterwards.
        device.ClearTransmitted(kCan1);
        Out(2);
        EXPECT_EQ(Sent(kCan1, 0), Bytes({0x07, 0xE0, 0x02, 0, 1}));
        EXPECT_EQ(Kind(session, kCan1), devsim::USDT_TX_DONE);
        session.FlushQueue(true);
    }
}

TEST_F(Usdt, RegistrationsAndParametersAreChecked)
{
    struct Case {
        const char *name;
        unsigned char ch;
        unsigned char cmd;
        Bytes data;
        unsigned int code;
    };
    const Block wide = {0x800, 0x7E8};  // 11 bits cannot hold 0x800
    Bytes block65 = Activation(1, 8, std::vector<Block>(65, Block{0x7E0, 0x7E8}));
    const Case cases[] = {
        {"short", kCan1, devsim::CMD_USDT_ACTIVATE, {1, 8, 0x0D}, QV_ERR_INVALID_LENGTH},
        {"identifier size 3", kCan1, devsim::CMD_USDT_ACTIVATE, {7, 8, 0x0D, 0}, QV_ERR_INVALID_PARAMETER},
        {"partial block", kCan1, devsim::CMD_USDT_ACTIVATE, Concat({1, 8, 0x0D, 0}, Bytes(19)),
         QV_ERR_INVALID_LENGTH},
        {"65 blocks", kCan1, devsim::CMD_USDT_ACTIVATE, block65, QV_ERR_INVALID_PARAMETER},
        {"11-bit identifier too wide", kCan1, devsim::CMD_USDT_ACTIVATE, Activation(1, 8, {wide}),
         QV_ERR_INVALID_PARAMETER},
        {"identifiers missing", kCan1, devsim::CMD_USDT_REGISTER, {1, 0x0C, 0x0D, 1}, QV_ERR_INVALID_LENGTH},
        {"16-byte block", kCan1, devsim::CMD_USDT_REGISTER,
         Concat({1, 0x0C, 0x0D, 0}, {0, 0, 0, 1, 0, 0, 7, 0xE0, 0, 0, 7, 0xE8, 0, 0, 0, 0}), 0},
        {"withdrawal", kCan1, devsim::CMD_USDT_ACTIVATE, {0, 0, 0, 0}, 0},
        {"frame length", kCan1, devsim::CMD_USDT_SET_FD_TX_LENGTH, {9}, QV_ERR_INVALID_PARAMETER},
        {"flow-control parameters", kCan1, devsim::CMD_USDT_SET_FC_PARAMS, {8, 20, 1, 8, 0}, 0},
        {"block size without a value", kCan1, devsim::CMD_USDT_SET_BS, {}, QV_ERR_INVALID_LENGTH},
        {"not a CAN channel", kJ1850, devsim::CMD_USDT_ACTIVATE, {1, 8, 0x0D, 0}, QV_ERR_UNSUPPORTED},
        {"no such channel", 99, devsim::CMD_USDT_SET_BS, {0}, QV_ERR_INVALID_CHANNEL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Command(session, SD_USDT, c.ch, c.cmd, c.data).code, c.code) << c.name;

    // Withdrawn: the service takes no message from the client.
    ASSERT_TRUE(Send(session, kCan1, 0x7E0, {1, 2}));
    EXPECT_FALSE(device.WaitForTransmitted(kCan1, 1, 100));
}

TEST_F(Usdt, CanFdFramingUsesTheFrameLengthItIsGiven)
{
    ASSERT_EQ(Activate(session, kCanFd, Activation(1, 0x08, {{0x7E0, 0x7E8}}), devsim::CMD_USDT_ACTIVATE_FD), 0u);
    ASSERT_EQ(Param(session, kCanFd, devsim::CMD_USDT_SET_FD_TX_LENGTH, {64}), 0u);
    // A single frame of 20 bytes: escape length, sent at the next FD length (24).
    Bytes sf = Counting(20);
    ASSERT_TRUE(Send(session, kCanFd, 0x7E0, sf));
    EXPECT_EQ(Sent(kCanFd, 0), Concat(Concat({0x07, 0xE0, 0x00, 20}, sf), Bytes(2)));
    Bytes msg = Counting(100);
    ASSERT_TRUE(Send(session, kCanFd, 0x7E0, msg));
    EXPECT_EQ(Sent(kCanFd, 1), Concat({0x07, 0xE0, 0x10, 100}, Slice(msg, 0, 62)));
    Inject(kCanFd, 0x7E8, {0x30, 0, 0});
    // The rest, 38 bytes, in one consecutive frame of 48.
    EXPECT_EQ(Sent(kCanFd, 2), Concat(Concat({0x07, 0xE0, 0x21}, Slice(msg, 62, 38)), Bytes(9)));
}

TEST_F(Usdt, ConsecutiveFramesKeepTheirDistance)
{
    struct Case {
        const char *name;
        unsigned char override;  // CMD_USDT_STMIN_TX_OVERRIDE
        unsigned char stminTx;
        unsigned char flowControlStmin;
        uint64_t ticks;  // at least, between the first and the third consecutive frame
    } cases[] = {
        {"the receiver's STmin", 0, 0, 40, 2 * 4000},
        {"the client's STmin", 1, 50, 0, 2 * 5000},
    };
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8}})), 0u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device.ClearTransmitted(kCan1);
        ASSERT_EQ(Param(session, kCan1, devsim::CMD_USDT_SET_STMIN_TX, {c.stminTx}), 0u);
        ASSERT_EQ(Param(session, kCan1, devsim::CMD_USDT_STMIN_TX_OVERRIDE, {c.override}), 0u);
        ASSERT_TRUE(Send(session, kCan1, 0x7E0, Counting(27)));  // a first and three consecutive frames
        Sent(kCan1, 0);
        Inject(kCan2, 0x7E8, {0x30, 0, c.flowControlStmin});
        Sent(kCan1, 3);
        std::vector<devsim::TransmittedFrame> t = device.Transmitted(kCan1);
        ASSERT_EQ(t.size(), 4u);
        EXPECT_GE(t[3].tick - t[1].tick, c.ticks);
        EXPECT_EQ(Kind(session, kCan1), devsim::USDT_TX_DONE);
    }
}

// STmin is the pause between one consecutive frame leaving the bus and the
// next starting: on a slow bus the frames' own time comes on top.
TEST_F(Usdt, StminCountsFromWhenTheFrameLeftTheBus)
{
    const Bytes tenKilobits = {0x10, 0x27, 0, 0, 0x20, 0x03, 0, 0};  // 8 data bytes: 13.5 ms
    for (unsigned char ch : {kCan1, kCan2})
        ASSERT_EQ(ChannelIOCtl(session, ch, 0x11100020, tenKilobits).code, 0u);
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x0A, {{0x7E0, 0x7E8}})), 0u);  // padded frames
    ASSERT_TRUE(Send(session, kCan1, 0x7E0, Counting(27)));  // a first and three consecutive frames
    Sent(kCan1, 0);
    Inject(kCan2, 0x7E8, {0x30, 0, 20});
    Sent(kCan1, 3);
    std::vector<devsim::TransmittedFrame> t = device.Transmitted(kCan1);
    ASSERT_EQ(t.size(), 4u);
    for (size_t i = 2; i < t.size(); ++i)
        EXPECT_GE(t[i].tick - t[i - 1].tick, 2000u + 1350u) << i;
}

// A first frame announcing more than the receiver takes is answered with
// overflow, not clear to send: 4095 bytes in classic frames, what one J2534
// message holds (4124 bytes) in CAN FD frames.
TEST_F(Usdt, ReceiverRefusesMoreThanItTakes)
{
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8}})), 0u);
    ASSERT_EQ(Activate(session, kCanFd, Activation(1, 0x08, {{0x7E0, 0x7E8}}), devsim::CMD_USDT_ACTIVATE_FD), 0u);
    const Bytes escape4096 = {0x10, 0, 0, 0, 0x10, 0x00, 1, 2}, escape4124 = {0x10, 0, 0, 0, 0x10, 0x1C},
                escape4125 = {0x10, 0, 0, 0, 0x10, 0x1D};
    const struct {
        const char *what;
        unsigned char ch;
        Bytes firstFrame;
        unsigned char status;  // of the flow control it sends
    } cases[] = {
        {"classic, 4095", kCan1, {0x1F, 0xFF, 1, 2, 3, 4, 5, 6}, 0x30},
        {"classic, 4096 in the 32-bit form", kCan1, escape4096, 0x32},
        {"CAN FD, 4124", kCanFd, Concat(escape4124, Bytes(58, 0xAA)), 0x30},
        {"CAN FD, 4125", kCanFd, Concat(escape4125, Bytes(58, 0xAA)), 0x32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const size_t sent = device.Transmitted(c.ch).size();
        // A new first frame on the pair ends the transfer before.
        Inject(c.ch, 0x7E8, c.firstFrame);
        const Bytes flowControl = Sent(c.ch, sent);
        ASSERT_GE(flowControl.size(), 3u);
        EXPECT_EQ(flowControl[2], c.status);
    }
}

namespace {

// CAN FD on the bus of channels 1 and 2: channel 6 by rate records,
// channel 12 by its timing registers.
class UsdtFd : public Usdt {
public:
    UsdtFd() : Usdt(devsim::CanFdDevice()) {}
};

} // namespace

TEST_F(UsdtFd, LongMessagesCrossInCanFdFramesAtTheDataPhaseRate)
{
    const unsigned char kRecords = 6, kRegisters = 12;
    const Bytes nominal = {0x20, 0xA1, 0x07, 0x00, 0x20, 0x03, 0, 0}, dataPhase = {0x80, 0x84, 0x1E, 0x00, 0x20, 0x03, 0, 0};
    ASSERT_EQ(ChannelIOCtl(session, kRecords, 0x11100020, nominal).code, 0u);    // 500 kbit/s
    ASSERT_EQ(ChannelIOCtl(session, kRecords, 0x11100025, dataPhase).code, 0u);  // 2 Mbit/s
    Client other(device.Port());
    ASSERT_EQ(ChannelIOCtl(other, kRegisters, 0x11200002, {0x00, 0x04, 0x0D, 0x43, 0x48, 0x00, 0x0F, 0x72}).code,
              0u);
    ASSERT_EQ(Activate(session, kRecords, Activation(1, 0x08, {{0x7E0, 0x7E8}}), devsim::CMD_USDT_ACTIVATE_FD), 0u);
    ASSERT_EQ(Activate(other, kRegisters, Activation(1, 0x08, {{0x7E8, 0x7E0}}), devsim::CMD_USDT_ACTIVATE_FD), 0u);
    ASSERT_EQ(Param(session, kRecords, devsim::CMD_USDT_SET_FD_TX_LENGTH, {64}), 0u);
    const Bytes msg = Counting(4124, 1);
    ASSERT_TRUE(Send(session, kRecords, 0x7E0, msg));
    qvDataFrame in;
    ASSERT_TRUE(Recv(other, kRegisters, &in));
    EXPECT_EQ(PayloadOf(in), Concat({0x07, 0xE0}, msg));
    // A first frame in the 32-bit form (58 bytes) and 65 consecutive frames
    // (63 bytes each), each a CAN FD frame with the bit-rate switch.
    ASSERT_TRUE(device.WaitForTransmitted(kRecords, 1 + 65, 5000));
    std::vector<devsim::TransmittedFrame> t = device.Transmitted(kRecords);
    ASSERT_EQ(t.size(), 1u + 65u);
    EXPECT_EQ(Slice(t[0].Payload(), 2, 6), Bytes({0x10, 0, 0, 0, 0x10, 0x1C}));
    for (const devsim::TransmittedFrame &f : t)
        EXPECT_EQ(f.body[7], devsim::kFdFormatStatus | devsim::kFdBrsStatus);
}

// Messages to other identifiers go beside one whose receiver does not
// answer; a message takes the registration in force when it arrives, so an
// unregistration right behind it does not stop it; re-initialising the
// controller ends what the client had waiting, with the failure indication.
TEST_F(Usdt, TransfersOfOneIdentifierWaitOnlyForEachOther)
{
    ASSERT_EQ(Activate(session, kCan1, Activation(1, 0x08, {{0x7E0, 0x7E8}, {0x7E1, 0x7E9}})), 0u);
    // Nobody answers on 0x7E0: its first message waits for flow control,
    // the second behind it.
    ASSERT_TRUE(Send(session, kCan1, 0x7E0, Counting(30)));
    ASSERT_TRUE(Send(session, kCan1, 0x7E0, Counting(3)));
    EXPECT_EQ(Sent(kCan1, 0), Concat({0x07, 0xE0, 0x10, 30}, Slice(Counting(30), 0, 6)));
    ASSERT_TRUE(Send(session, kCan1, 0x7E1, {0x3E, 0x00}));
    EXPECT_EQ(Sent(kCan1, 1), Bytes({0x07, 0xE1, 0x02, 0x3E, 0x00}));
    EXPECT_EQ(Event(session, kCan1), Bytes({devsim::USDT_TX_DONE, 0, 0, 0, 0, 0, 0x07, 0xE1}));

    ASSERT_TRUE(Send(session, kCan1, 0x7E1, {0x22, 0xF1, 0x90}));
    ASSERT_EQ(Activate(session, kCan1, Activation(0, 0, {})), 0u);
    EXPECT_EQ(Sent(kCan1, 2), Bytes({0x07, 0xE1, 0x03, 0x22, 0xF1, 0x90}));
    EXPECT_EQ(Event(session, kCan1), Bytes({devsim::USDT_TX_DONE, 0, 0, 0, 0, 0, 0x07, 0xE1}));

    ASSERT_EQ(ChannelIOCtl(session, kCan1, 0x11100001).code, 0u);
    for (int i = 0; i < 2; ++i) {
        Bytes failed = Event(session, kCan1);
        ASSERT_EQ(failed.size(), 9u);
        EXPECT_EQ(failed[0], devsim::USDT_FAILED);
        EXPECT_EQ(failed[8], devsim::USDT_FAIL_RESET);
    }
    EXPECT_FALSE(device.WaitForTransmitted(kCan1, 4, 200)) << "the second message to 0x7E0 went";
}
