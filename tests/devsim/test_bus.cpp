// Channels on virtual buses: delivery between channels and clients, echoes,
// injected frames and events.
#include <gtest/gtest.h>

#include <chrono>

#include "ChannelFixture.h"

using namespace support;

namespace {

// In the default device channels 1 and 2 share a bus; channel 3 is alone.
const unsigned char kCan1 = 1, kCan2 = 2, kCan3 = 3;

class Bus : public ChannelTest {};

unsigned int TimestampOf(const qvDataFrame &f)
{
    unsigned int t = 0;
    f.GetTimestamp(&t);
    return t;
}

} // namespace

TEST_F(Bus, ChannelsOnOneBusSeeEachOthersFramesAcrossClients)
{
    Client other(device.Port());
    device.FreezeClock(true);
    device.SetClock(0x100000123ull);
    // The other client uses channel 2 and channel 3 (a bus of its own).
    ASSERT_EQ(ChannelCommand(other, kCan2, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    ASSERT_EQ(ChannelCommand(other, kCan3, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);

    qvDataFrame f1 = DataFrame({0x07, 0xE0}, {0x02, 0x10, 0x03});
    ASSERT_TRUE(SendData(session, kCan1, f1));
    qvDataFrame in;
    ASSERT_TRUE(RecvData(other, kCan2, &in));
    EXPECT_EQ(ModeOf(in), MODE_RX);
    EXPECT_EQ(PayloadOf(in), PayloadOf(f1));
    EXPECT_EQ(TimestampOf(in), 0x123u);  // the low 32 bits of the device clock
    unsigned char src = 0, dst = 0;
    in.GetDest(&dst);
    EXPECT_EQ(dst, SD_CLIENT);

    // Loopback was off: no echo of the first frame; the first echo is the second's.
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    qvDataFrame f2 = DataFrame({0x07, 0xE0}, {0x01, 0x3E});
    ASSERT_TRUE(SendData(session, kCan1, f2));
    ASSERT_TRUE(RecvData(session, kCan1, &in));
    EXPECT_EQ(ModeOf(in), MODE_TX);
    EXPECT_EQ(PayloadOf(in), PayloadOf(f2));
    ASSERT_TRUE(RecvData(other, kCan2, &in));
    EXPECT_EQ(PayloadOf(in), PayloadOf(f2));
    EXPECT_FALSE(RecvData(other, kCan3, &in, true));

    // And the other way round: the first client uses channel 1 and hears channel 2.
    qvDataFrame f3 = DataFrame({0x07, 0xE8}, {0x06, 0x50, 0x03});
    ASSERT_TRUE(SendData(other, kCan2, f3));
    ASSERT_TRUE(RecvData(session, kCan1, &in));
    EXPECT_EQ(ModeOf(in), MODE_RX);
    EXPECT_EQ(PayloadOf(in), PayloadOf(f3));
    in.GetSrc(&src);
    in.GetSrcChannel(&dst);
    EXPECT_EQ(src, SD_CARD);
    EXPECT_EQ(dst, kCan1);

    std::vector<devsim::TransmittedFrame> sent = device.Transmitted(kCan1);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].client, ClientId());
    EXPECT_EQ(sent[0].Data(), Bytes({0x02, 0x10, 0x03}));
    EXPECT_EQ(sent[1].Data(), Bytes({0x01, 0x3E}));
    EXPECT_EQ(device.Transmitted(kCan2).size(), 1u);
}

TEST_F(Bus, FramesOfEveryHeaderWidthPassUnchanged)
{
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    ASSERT_EQ(ChannelCommand(session, kCan2, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    const std::vector<std::vector<Bytes>> frames = {
        {{}, {0x3C, 0x01}, {}},
        {{0x68}, {0x01, 0x02, 0x03}, {0x8E}},
        {{0x07, 0xDF}, {0x02, 0x01, 0x00}, {}},
        {{0x68, 0x6A, 0xF1}, {0x01, 0x00}, {0xC4}},
        {{0x18, 0xDA, 0xF1, 0x10}, {0, 1, 2, 3, 4, 5, 6, 7}, {}},
        {{0x00, 0xEA, 0x00, 0x03, 0xF9, 0x00}, {0xEC, 0xFE, 0x00}, {0x01, 0x02}},
        {{0x01, 0x02}, Bytes(4000, 0x5A), {}},
    };
    unsigned char context = 0x30;
    for (const auto &parts : frames) {
        SCOPED_TRACE(parts[0].size());
        qvDataFrame out = DataFrame(parts[0], parts[1], parts[2], MODE_TX, 29);
        out.SetPriority(3);
        out.SetErrorStatus(0x34);  // the CAN FD format, bit-rate switch and high-voltage bits
        out.SetContext(++context);
        ASSERT_TRUE(SendData(session, kCan1, out));
        qvDataFrame echo, rx;
        ASSERT_TRUE(RecvData(session, kCan1, &echo));
        ASSERT_TRUE(RecvData(session, kCan2, &rx));
        for (const qvDataFrame *f : {&echo, &rx}) {
            EXPECT_EQ(PayloadOf(*f), PayloadOf(out));
            unsigned char hl = 0, bits = 0, el = 0, prio = 0, status = 0;
            unsigned short dl = 0;
            f->GetHeaderLength(&hl);
            f->GetHeaderBits(&bits);
            f->GetDataLength(&dl);
            f->GetExtraLength(&el);
            f->GetPriority(&prio);
            f->GetErrorStatus(&status);
            EXPECT_EQ(status, 0x34);
            EXPECT_EQ(hl, parts[0].size());
            EXPECT_EQ(bits, 29);
            EXPECT_EQ(dl, parts[1].size());
            EXPECT_EQ(el, parts[2].size());
            EXPECT_EQ(prio, 3);
        }
        unsigned char c = 0;
        echo.GetContext(&c);
        EXPECT_EQ(c, context);  // the sender's own context comes back
        rx.GetContext(&c);
        EXPECT_EQ(c, 0);
    }
}

TEST_F(Bus, FramesThatAreNotTransmissionsOrNotWholeStayOffTheBus)
{
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    // A receive-mode frame is no transmission.
    ASSERT_TRUE(SendData(session, kCan1, DataFrame({0x07, 0xE0}, {0x01}, {}, MODE_RX)));
    // Lengths that promise more than the frame holds.
    qvDataFrame cut = DataFrame({0x07, 0xE0}, {0x01, 0x02});
    qvFrame raw;
    Bytes wire(cut.Data(), cut.Data() + cut.Size());
    wire[8 + 3] = 200;  // data length 200 in a frame of 2 data bytes
    ASSERT_TRUE(raw.SetWire(wire.data(), static_cast<unsigned int>(wire.size())));
    ASSERT_TRUE(session.SendFrame(&raw, Node(SD_CARD, kCan1)));
    qvDataFrame marker = DataFrame({0x07, 0xE0}, {0x4D});
    ASSERT_TRUE(SendData(session, kCan1, marker));
    qvDataFrame echo;
    ASSERT_TRUE(RecvData(session, kCan1, &echo));
    EXPECT_EQ(PayloadOf(echo), PayloadOf(marker));
    ASSERT_EQ(device.Transmitted(kCan1).size(), 1u);
}

TEST_F(Bus, InjectedFramesReachEveryChannelOfTheBus)
{
    Client bystander(device.Port());  // uses no channel: hears nothing
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    ASSERT_EQ(ChannelCommand(session, kCan2, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    ASSERT_EQ(ChannelCommand(session, kCan3, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
    device.FreezeClock(true);
    device.SetClock(777);
    qvDataFrame f = DataFrame({0x18, 0xDA, 0xF1, 0x10}, {0x03, 0x7F, 0x22, 0x78}, {}, MODE_TX, 29);
    ASSERT_TRUE(device.InjectBusFrame(kCan2, f));
    for (unsigned char ch : {kCan1, kCan2}) {
        qvDataFrame in;
        ASSERT_TRUE(RecvData(session, ch, &in));
        EXPECT_EQ(ModeOf(in), MODE_RX);
        EXPECT_EQ(TimestampOf(in), 777u);
        EXPECT_EQ(PayloadOf(in), PayloadOf(f));
    }
    EXPECT_TRUE(device.Transmitted(kCan2).empty());  // no channel of ours sent it
    // Nothing came for channel 3 before its own echo.
    qvDataFrame marker = DataFrame({0x07, 0xE0}, {0x4D});
    ASSERT_TRUE(SendData(session, kCan3, marker));
    qvDataFrame in;
    ASSERT_TRUE(RecvData(session, kCan3, &in));
    EXPECT_EQ(ModeOf(in), MODE_TX);
    EXPECT_FALSE(bystander.RecvFrame(&in, true));
    EXPECT_EQ(bystander.QueueSize(), 0u);

    EXPECT_FALSE(device.InjectBusFrame(99, f));
}

TEST_F(Bus, InjectedEventsFollowTheChannelsReporting)
{
    const unsigned char kEvent = 'D';
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_EVENT_DISABLE, {0}).code, 0u);
    device.FreezeClock(true);
    device.SetClock(4242);
    auto nextEvent = [&](unsigned char *id, Bytes *data) {
        qvEventFrame ev;
        if (!session.RecvFrame(&ev, Node(SD_CARD, kCan1), 0, false))
            return false;
        ev.GetEventId(id);
        unsigned int ts = 0, n = 0;
        ev.GetTimestamp(&ts);
        EXPECT_EQ(ts, 4242u);
        data->resize(64);
        ev.GetData(data->data(), 64, &n);
        data->resize(n);
        return true;
    };
    unsigned char id = 0;
    Bytes data;
    // Not reported: dropped. Then every event reported, then one turned off again.
    ASSERT_TRUE(device.InjectEvent(kCan1, kEvent, {0x01}));
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_EVENT_ENABLE, {0}).code, 0u);
    ASSERT_TRUE(device.InjectEvent(kCan1, kEvent, {0x02, 0x03}));
    ASSERT_TRUE(nextEvent(&id, &data));
    EXPECT_EQ(id, kEvent);
    EXPECT_EQ(data, Bytes({0x02, 0x03}));
    ASSERT_EQ(ChannelCommand(session, kCan1, devsim::CMD_EVENT_DISABLE, {kEvent}).code, 0u);
    ASSERT_TRUE(device.InjectEvent(kCan1, kEvent, {0x04}));
    ASSERT_TRUE(device.InjectEvent(kCan1, 'T', {0x01}));
    ASSERT_TRUE(nextEvent(&id, &data));
    EXPECT_EQ(id, 'T');
    // A test may address a client directly, whatever the channel reports.
    ASSERT_TRUE(device.InjectEvent(kCan1, kEvent, Bytes(20, 0xEE), ClientId()));
    ASSERT_TRUE(nextEvent(&id, &data));
    EXPECT_EQ(id, kEvent);
    EXPECT_EQ(data, Bytes(20, 0xEE));
    EXPECT_FALSE(device.InjectEvent(99, kEvent, {}));
    EXPECT_EQ(ChannelCommand(session, kCan1, devsim::CMD_EVENT_ENABLE).code, 8u);  // no event id
}

TEST_F(Bus, InjectionAtARateDeliversExactlyItsCountInOrder)
{
    ASSERT_EQ(ChannelCommand(session, kCan2, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
    devsim::InjectionPlan plan;
    plan.count = 3000;
    plan.perSecond = 30000;
    plan.sequenceAt = 2;
    qvDataFrame f = DataFrame({0x07, 0xE8}, {0xAA, 0xBB, 0, 0, 0, 0, 0xCC, 0xDD});
    auto start = std::chrono::steady_clock::now();
    uint32_t job = device.StartInjection(kCan1, f, plan);
    ASSERT_NE(job, 0u);
    for (uint32_t i = 0; i < plan.count; ++i) {
        qvDataFrame in;
        ASSERT_TRUE(RecvData(session, kCan2, &in)) << i;
        Bytes p = PayloadOf(in);
        ASSERT_EQ(p.size(), 10u);
        ASSERT_EQ(plat::GetBE32(&p[4]), i);
        ASSERT_EQ(p[2], 0xAA);
        ASSERT_EQ(p[9], 0xDD);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(seconds, 0.08);  // paced: 3000 frames at 30000/s take 0.1 s
    EXPECT_TRUE(device.WaitForInjection(job, 5000));
    EXPECT_EQ(device.Injected(job), plan.count);
    qvDataFrame extra;
    EXPECT_FALSE(RecvData(session, kCan2, &extra, true));
    EXPECT_EQ(device.DroppedFrames(ClientId()), 0u);
}

TEST_F(Bus, InjectionRateChangesAndStops)
{
    // No client uses the bus: the frames go nowhere.
    devsim::InjectionPlan plan;
    plan.count = 1ull << 40;
    plan.perSecond = 200;
    uint32_t job = device.StartInjection(kCan1, DataFrame({0x07, 0xE8}, {0x01}), plan);
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(Eventually([&] { return device.Injected(job) >= 2; }));
    ASSERT_TRUE(device.SetInjectionRate(job, 0));  // as fast as it goes
    ASSERT_TRUE(Eventually([&] { return device.Injected(job) >= 5000; }));
    device.StopInjection(job);
    uint64_t n = device.Injected(job);
    EXPECT_LT(n, plan.count);
    EXPECT_FALSE(device.WaitForInjection(job, 50));
    EXPECT_EQ(device.Injected(job), n);
    EXPECT_FALSE(device.SetInjectionRate(job + 1, 10));
    EXPECT_EQ(device.StartInjection(99, DataFrame({0x07, 0xE8}, {0x01}), plan), 0u);
}

namespace {

// Pairs of channels of every bus family, each pair on a bus of its own.
devsim::DeviceDescription EveryFamilyInPairs()
{
    const struct {
        uint8_t type, subtype;
        const char *bus;
    } channels[] = {
        {2, 32, "can"},  {2, 1, "can"},    // 1, 2: classic CAN, by rate record and by registers
        {2, 26, "can"},  {2, 25, "can"},   // 3, 4: CAN FD, by rate records and by registers
        {2, 27, "sw"},   {2, 3, "sw"},     // 5, 6: single-wire CAN
        {3, 2, "vpw"},   {3, 2, "vpw"},    // 7, 8: J1850 VPW
        {3, 1, "pwm"},   {3, 1, "pwm"},    // 9, 10: J1850 PWM
        {4, 1, "k"},     {4, 1, "k"},      // 11, 12: K-line
        {14, 1, "j1708"}, {14, 1, "j1708"}, // 13, 14: J1708
        {11, 1, "lin"},  {11, 1, "lin"},   // 15, 16: LIN
    };
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.channels.clear();
    for (const auto &c : channels) {
        devsim::ChannelDescription ch;
        ch.name = "node";
        ch.type = c.type;
        ch.subtype = c.subtype;
        ch.headerLengths = 0x1F;
        ch.dataMax = 4128;
        ch.bus = c.bus;
        d.channels.push_back(ch);
    }
    return d;
}

class BusRates : public ChannelTest {
protected:
    BusRates() : ChannelTest(EveryFamilyInPairs()) {}
};

struct Setting {
    uint32_t code;
    Bytes payload;
};

Bytes LE32(uint32_t v)
{
    Bytes b(4);
    plat::PutLE32(b.data(), v);
    return b;
}

// A CAN rate record: the rate and 80 %.
Bytes RateRecord(uint32_t rate)
{
    Bytes r = LE32(rate), sp = LE32(800);
    r.insert(r.end(), sp.begin(), sp.end());
    return r;
}

} // namespace

// A frame reaches only the nodes whose controller runs as the sender's
// does; what the channels are set to is decoded from the rate records and
// bit-timing registers, not taken on trust.
TEST_F(BusRates, OnlyNodesAtTheSendersRateHearIt)
{
    // J1850 frames to the node's physical address (0xF1), LIN to identifier 1.
    const Bytes can = {0x07, 0xE0}, none = {}, j1850 = {0x6C, 0xF1, 0x10}, lin = {0x01};
    const Bytes fd500k2M = {0x00, 0x04, 0x0D, 0x43, 0x48, 0x00, 0x0F, 0x72};
    const Bytes fd500k1M = {0x00, 0x04, 0x0D, 0x43, 0xF8, 0x04, 0x05, 0x22};
    const uint8_t kFd = 0x10, kFdBrs = 0x30;
    struct Case {
        const char *what;
        unsigned char from, to;
        std::vector<Setting> fromSet, toSet;
        Bytes header;
        unsigned short length;  // data bytes
        uint8_t errorStatus;
        bool heard;
    } cases[] = {
        {"500k record, 500k registers", 1, 2, {{0x11100020, RateRecord(500000)}}, {{0x11200002, {0x00, 0x2B}}},
         can, 8, 0, true},
        {"500k record, registers a quantum long", 1, 2, {{0x11100020, RateRecord(500000)}},
         {{0x11200002, {0x00, 0x2C}}}, can, 8, 0, false},
        {"250k record, 500k record", 1, 3, {{0x11100020, RateRecord(250000)}}, {{0x11100020, RateRecord(500000)}},
         can, 8, 0, false},
        {"FD with switch, both 500k and 2M", 3, 4,
         {{0x11100020, RateRecord(500000)}, {0x11100025, RateRecord(2000000)}}, {{0x11200002, fd500k2M}}, can, 64,
         kFdBrs, true},
        {"FD with switch, data phase 2M and 1M", 3, 4,
         {{0x11100020, RateRecord(500000)}, {0x11100025, RateRecord(2000000)}}, {{0x11200002, fd500k1M}}, can, 64,
         kFdBrs, false},
        {"FD without switch, data phase 2M and 1M", 3, 4,
         {{0x11100020, RateRecord(500000)}, {0x11100025, RateRecord(2000000)}}, {{0x11200002, fd500k1M}}, can, 12,
         kFd, true},
        {"FD frame to a classic controller", 3, 1, {{0x11100020, RateRecord(500000)}},
         {{0x11100020, RateRecord(500000)}}, can, 8, kFd, false},
        {"classic frame from an FD controller", 4, 1, {{0x11200002, fd500k2M}}, {{0x11100020, RateRecord(500000)}},
         can, 8, 0, true},
        {"single-wire normal speed both", 5, 6, {{0x11100020, RateRecord(33333)}}, {{0x11200002, {0x4F, 0xAA}}},
         can, 8, 0, true},
        {"single-wire high speed and normal", 5, 6, {{0x11100020, RateRecord(83333)}},
         {{0x11200002, {0x4F, 0xAA}}}, can, 8, 0, false},
        {"VPW 4x both", 7, 8, {{0x11400002, {1}}}, {{0x11400002, {1}}}, j1850, 4, 0, true},
        {"VPW 4x and 1x", 7, 8, {{0x11400002, {1}}}, {{0x11400002, {0}}}, j1850, 4, 0, false},
        {"PWM 83.3k and 41.6k", 9, 10, {{0x11300002, {3}}}, {{0x11300002, {2}}}, j1850, 4, 0, false},
        {"K-line 10400 both", 11, 12, {{0x11700102, {96, 0}}}, {{0x11700102, {96, 0}}}, {0x81}, 3, 0, true},
        {"K-line 10400 and 9600", 11, 12, {{0x11700102, {96, 0}}}, {{0x11700102, {104, 0}}}, {0x81}, 3, 0, false},
        {"J1708 9600 and 19200", 13, 14, {{0x11B00012, LE32(9600)}}, {{0x11B00012, LE32(19200)}}, none, 4, 0,
         false},
        {"LIN 19200 and 10417", 15, 16, {{0x11C00002, LE32(19200)}}, {{0x11C00002, LE32(10417)}}, lin, 4, 0,
         false},
        {"LIN 10417 both", 15, 16, {{0x11C00002, LE32(10417)}}, {{0x11C00002, LE32(10417)}}, lin, 4, 0, true},
    };
    uint8_t mark = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ++mark;
        for (const Setting &s : c.fromSet)
            ASSERT_EQ(ChannelIOCtl(session, c.from, s.code, s.payload).code, 0u);
        for (const Setting &s : c.toSet)
            ASSERT_EQ(ChannelIOCtl(session, c.to, s.code, s.payload).code, 0u);
        const size_t sent = device.Transmitted(c.from).size();
        qvDataFrame f = DataFrame(c.header, Bytes(c.length, static_cast<uint8_t>(0x80 | mark)));
        f.SetErrorStatus(c.errorStatus);
        ASSERT_TRUE(SendData(session, c.from, f));
        ASSERT_TRUE(device.WaitForTransmitted(c.from, sent + 1, 5000));
        // A node at the receiver's own line sends a marker after it: what the
        // receiver got of the frame has come before the marker.
        ASSERT_TRUE(device.InjectBusFrame(c.to, DataFrame(c.header, {mark}, {}, MODE_RX)));
        bool heard = false;
        for (;;) {
            qvDataFrame in;
            ASSERT_TRUE(RecvData(session, c.to, &in));
            Bytes p = PayloadOf(in);
            ASSERT_GT(p.size(), c.header.size());
            const uint8_t first = p[c.header.size()];
            if (first == mark)
                break;
            heard = heard || first == (0x80 | mark);
        }
        EXPECT_EQ(heard, c.heard);
    }
}

// A frame arrives (and is logged, and echoed) when it has left the bus, its
// wire time at the sender's rate after it started; a bus switched off in
// the description carries it at once.
TEST(Pacing, AFrameArrivesWhenItHasLeftTheBusUnlessPacingIsOff)
{
    for (bool paced : {true, false}) {
        SCOPED_TRACE(paced ? "paced" : "not paced");
        devsim::DeviceDescription d = devsim::DefaultDevice();
        d.pacing = !paced;  // the bus's own switch wins
        d.buses.push_back(devsim::BusDescription{"can-a", paced, {}});
        devsim::VirtualDevice device(d);
        ASSERT_TRUE(device.Start());
        Client c(device.Port());
        // 100 bit/s: 8 data bytes behind an 11-bit identifier are 135 bits
        // with the stuff bits, 1.35 s.
        for (unsigned char ch : {kCan1, kCan2})
            ASSERT_EQ(ChannelIOCtl(c, ch, 0x11100020, RateRecord(100)).code, 0u);
        const uint64_t sentAt = device.Clock();
        ASSERT_TRUE(SendData(c, kCan1, DataFrame({0x07, 0xE0}, Bytes(8, 0x55))));
        if (paced) {
            EXPECT_FALSE(device.WaitForTransmitted(kCan1, 1, 300));
        }
        ASSERT_TRUE(device.WaitForTransmitted(kCan1, 1, 5000));
        const uint64_t left = device.Transmitted(kCan1)[0].tick;
        EXPECT_EQ(left - sentAt >= 135000u, paced) << left - sentAt;
        qvDataFrame in;
        ASSERT_TRUE(RecvData(c, kCan2, &in));
        EXPECT_EQ(TimestampOf(in), static_cast<unsigned int>(left));
    }
}

// Frames queued behind each other follow at their wire time: CAN with the
// worst case of stuff bits (the data phase of CAN FD at its own rate),
// UART buses ten bits a byte.
TEST_F(BusRates, BackToBackFramesFollowAtTheirWireTime)
{
    const struct {
        const char *what;
        unsigned char ch;
        std::vector<Setting> set;
        Bytes header;
        unsigned char headerBits;
        unsigned short length;
        uint8_t errorStatus;
        uint64_t ticks;  // 10 us
    } cases[] = {
        {"CAN, 11-bit, 1250 bit/s", 1, {{0x11100020, RateRecord(1250)}}, {0x07, 0xE0}, 11, 8, 0, 10800},  // 135 bits
        {"CAN, 11-bit in 4 header bytes", 1, {{0x11100020, RateRecord(1250)}}, {0, 0, 0x07, 0xE0}, 11, 8, 0,
         10800},
        {"CAN, 29-bit, 1250 bit/s", 1, {{0x11100020, RateRecord(1250)}}, {0x18, 0xDA, 0x10, 0xF1}, 29, 8, 0,
         12800},  // 160 bits
        {"CAN FD, 64 bytes, 10k and 40k bit/s", 3,
         {{0x11100020, RateRecord(10000)}, {0x11100025, RateRecord(40000)}}, {0x07, 0xE0}, 11, 64, 0x30,
         340 + 1695},  // 34 bits, 678 bits
        {"K-line, 4 bytes and the checksum, 255 us a bit", 11, {{0x11700102, {255, 0}}}, {0x81}, 0, 3, 0,
         1275},  // 50 bits
        {"LIN, identifier and 4 bytes, 1000 bit/s", 15, {{0x11C00002, LE32(1000)}}, {0x01}, 0, 4, 0,
         7400},  // 74 bits
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const Setting &s : c.set)
            ASSERT_EQ(ChannelIOCtl(session, c.ch, s.code, s.payload).code, 0u);
        device.ClearTransmitted(c.ch);
        qvDataFrame f = DataFrame(c.header, Bytes(c.length, 0x5A), {}, MODE_TX, c.headerBits);
        f.SetErrorStatus(c.errorStatus);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(SendData(session, c.ch, f));
        ASSERT_TRUE(device.WaitForTransmitted(c.ch, 4, 10000));
        std::vector<devsim::TransmittedFrame> t = device.Transmitted(c.ch);
        // Each follows the one before no sooner than its wire time, and
        // right then when it was queued in time.
        uint64_t closest = UINT64_MAX;
        for (size_t i = 1; i < t.size(); ++i) {
            EXPECT_GE(t[i].tick - t[i - 1].tick + 1, c.ticks) << i;
            closest = std::min(closest, t[i].tick - t[i - 1].tick);
        }
        EXPECT_LE(closest, c.ticks + 1);
    }
}

// Frames injected as another node keep the rate they are given, even on a
// paced bus far too slow for it.
TEST_F(Bus, InjectedFramesKeepTheirOwnRate)
{
    ASSERT_EQ(ChannelIOCtl(session, kCan1, 0x11100020, RateRecord(100)).code, 0u);
    devsim::InjectionPlan plan;
    plan.count = 1000;
    const uint32_t job = device.StartInjection(kCan1, DataFrame({0x07, 0xE8}, Bytes(8, 1), {}, MODE_RX), plan);
    ASSERT_NE(job, 0u);
    EXPECT_TRUE(device.WaitForInjection(job, 10000));
}

// A channel's transmit FIFO holds what its description says: a client that
// sends more is held back (its next command is answered only once the
// frames before it are in the FIFO), and what waits there goes when the
// client re-initialises the controller or disconnects; a frame on the wire
// finishes.
TEST(TransmitFifo, HoldsTheSenderBackAndDropsWhatWaits)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.channels[kCan1 - 1].fifo = 4;
    devsim::VirtualDevice device(d);
    ASSERT_TRUE(device.Start());
    Client c(device.Port());
    c.SetTimeout(10000);
    // 1250 bit/s: 108 ms a frame.
    ASSERT_EQ(ChannelIOCtl(c, kCan1, 0x11100020, RateRecord(1250)).code, 0u);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(SendData(c, kCan1, DataFrame({0x07, 0xE0}, Bytes(8, uint8_t(i)))));
    ASSERT_EQ(ChannelCommand(c, kCan1, devsim::CMD_CARD_GET_SPEED).code, 0u);
    EXPECT_GE(device.TransmittedCount(kCan1), 10u - 4u);
    EXPECT_LE(device.InTransmitFifo(kCan1), 4u);

    ASSERT_EQ(ChannelIOCtl(c, kCan1, 0x11100001).code, 0u);
    const uint64_t reinitAt = device.Clock();
    // (A loaded machine may log a frame some time after it left.)
    auto leftAfter = [&](uint64_t tick) {
        size_t n = 0;
        for (const devsim::TransmittedFrame &t : device.Transmitted(kCan1))
            n += t.tick > tick ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(device.WaitForQuietBus(kCan1, 5000));
    EXPECT_LE(leftAfter(reinitAt), 1u);
    EXPECT_LT(device.TransmittedCount(kCan1), 10u);

    const size_t before = device.TransmittedCount(kCan1);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(SendData(c, kCan1, DataFrame({0x07, 0xE0}, Bytes(8, 0x20))));
    ASSERT_TRUE(device.WaitForTransmitted(kCan1, before + 2, 5000));
    const uint8_t id = device.Clients().back();
    c.EndSession(true);
    ASSERT_TRUE(device.WaitForDisconnect(id, 5000));
    const uint64_t goneAt = device.Clock();
    ASSERT_TRUE(device.WaitForQuietBus(kCan1, 5000));
    EXPECT_LE(leftAfter(goneAt), 1u);
}
