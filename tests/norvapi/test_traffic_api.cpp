// Heavy transmit traffic through the shared library, loaded as a J2534
// application loads it, against the virtual device with its buses paced
// (CAN channels 1 and 2 share a bus at 500 kbit/s): writers faster than the
// bus, and a disconnect or a close while another thread writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::chrono::steady_clock Clock;

const uint32_t kFifo = devsim::ChannelDescription::kDefaultFifo;
const uint32_t kHostBuffer = 4096;
// Frames a writer sends before the device has confirmed taking them: two
// windows of at most 128.
const uint32_t kOnTheWay = 256;
// The device store waits this long after ending a session (PassThruClose).
const long long kCloseSettleMs = 1000;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Frame n of a numbered stream: identifier 0x123, n big-endian in data bytes 0-3.
PASSTHRU_MSG Numbered(uint32_t n)
{
    return MessageOf(CAN, {0x00, 0x00, 0x01, 0x23, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n),
                           0xA5, 0x5A, 0xC3, 0x3C});
}

uint32_t NumberOf(const uint8_t *d) { return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]; }

// What a write of a numbered stream came to.
struct Written {
    int32_t result;
    uint32_t counted;  // messages the write says it queued
    Clock::time_point returned;
};

class HeavyTraffic : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        // No log: the test is about the traffic, not about the lines it
        // makes. Pins 6 and 14 lead to device channel 1.
        std::vector<RegValue> entry = Entry(device.Port(), sandbox.Dir().Path(), 0);
        entry.push_back(RegValue::Dword("DWCAN J1962 Pins 6, 14", 1));
        WriteKey(kPassThruEntry, entry);
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        StopWriter();
        if (deviceId) {
            EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
        }
        api.Unload();
        device.Stop();
    }

    // CAN on device channel n at 500 kbit/s.
    uint32_t Connect(uint32_t n)
    {
        uint32_t id = 0;
        EXPECT_EQ(api.Connect(deviceId, CAN, n << 24, 500000, &id), J2534_STATUS_NOERROR) << api.LastError();
        return id;
    }
    void PassAll(uint32_t channel)
    {
        PASSTHRU_MSG all = MessageOf(CAN, {0, 0, 0, 0});
        uint32_t filter = 0;
        ASSERT_EQ(api.StartMsgFilter(channel, PASS_FILTER, &all, &all, nullptr, &filter), J2534_STATUS_NOERROR);
    }

    // Writes the next count frames of the stream; next moves past those the
    // write counts as queued.
    Written WriteNumbered(uint32_t channel, uint32_t &next, uint32_t count, uint32_t timeout)
    {
        std::vector<PASSTHRU_MSG> msgs;
        for (uint32_t i = 0; i < count; ++i)
            msgs.push_back(Numbered(next + i));
        uint32_t n = count;
        int32_t r = api.WriteMsgs(channel, msgs.data(), &n, timeout);
        uint32_t counted = r == J2534_STATUS_NOERROR ? count
                           : (r == J2534_ERR_BUFFER_FULL || r == J2534_ERR_TIMEOUT) ? n : 0;
        next += counted;
        return Written{r, counted, Clock::now()};
    }

    // A thread that writes the numbered stream on the channel, 50 frames a
    // call, until a write fails otherwise than for a full buffer or time,
    // or it is stopped; every write is kept.
    void StartWriter(uint32_t channel, uint32_t timeout)
    {
        writerDone = false;
        writer = std::thread([this, channel, timeout] {
            uint32_t next = 0;
            while (!stopWriter) {
                Written w = WriteNumbered(channel, next, 50, timeout);
                {
                    std::lock_guard<std::mutex> lk(writesLock);
                    writes.push_back(w);
                }
                if (w.result == J2534_ERR_BUFFER_FULL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                else if (w.result != J2534_STATUS_NOERROR && w.result != J2534_ERR_TIMEOUT)
                    break;
            }
            writerDone = true;
        });
    }
    void StopWriter()
    {
        stopWriter = true;
        if (writer.joinable())
            writer.join();
    }
    // Frames of the channel that left its bus after the device clock read
    // tick. (A loaded machine may log a frame some time after it left.)
    size_t LeftAfter(uint8_t channel, uint64_t tick)
    {
        size_t n = 0;
        for (const devsim::TransmittedFrame &t : device.Transmitted(channel))
            n += t.tick > tick ? 1 : 0;
        return n;
    }
    std::vector<Written> Writes()
    {
        std::lock_guard<std::mutex> lk(writesLock);
        return writes;
    }

    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    Api api;
    uint32_t deviceId = 0;

    std::thread writer;
    std::atomic<bool> stopWriter{false}, writerDone{false};
    std::mutex writesLock;
    std::vector<Written> writes;
};

class HeavyTrafficTimeouts : public HeavyTraffic, public ::testing::WithParamInterface<uint32_t> {};

} // namespace

// A write with a timeout answers 0 only once its frames have left the host
// and no more than the device's transmit FIFO is ahead of them on the bus;
// without one, the host buffer takes what it can and then answers
// J2534_ERR_BUFFER_FULL. Either way the bus carries every counted frame,
// once and in order.
TEST_P(HeavyTrafficTimeouts, WritesKeepPaceWithTheBus)
{
    const uint32_t timeout = GetParam();
    Connect(1);
    const uint32_t b = Connect(2);
    uint32_t next = 0;
    unsigned full = 0, inTime = 0;
    // Twenty writes with a timeout; without one, until the host buffer has
    // been full a few times.
    const Clock::time_point start = Clock::now();
    for (unsigned calls = 0; timeout ? calls < 20 : full < 5 && MsSince(start) < 20000; ++calls) {
        Written w = WriteNumbered(b, next, 50, timeout);
        const size_t ahead = next - device.TransmittedCount(2);
        if (w.result == J2534_ERR_BUFFER_FULL) {
            ASSERT_EQ(timeout, 0u) << "a write with a timeout waits for its frames";
            ++full;
            EXPECT_LE(ahead, kHostBuffer + kFifo + kOnTheWay);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A loaded machine may take longer than 100 ms now and then.
        ASSERT_TRUE(w.result == J2534_STATUS_NOERROR || (w.result == J2534_ERR_TIMEOUT && timeout))
            << w.result << ": " << api.LastError();
        if (timeout && w.result == J2534_STATUS_NOERROR) {
            ++inTime;
            EXPECT_LE(ahead, kFifo) << "answered 0 with more than the FIFO ahead of its frames";
        }
    }
    if (timeout) {
        EXPECT_GT(inTime, 0u);
    } else {
        EXPECT_GT(full, 0u) << "a writer faster than the bus fills the host buffer";
    }
    // Every counted frame reaches the bus, once and in order.
    ASSERT_TRUE(device.WaitForTransmitted(2, next, 20000)) << device.TransmittedCount(2) << " of " << next;
    std::vector<devsim::TransmittedFrame> onBus = device.Transmitted(2);
    ASSERT_EQ(onBus.size(), size_t(next));
    for (uint32_t i = 0; i < next; ++i)
        ASSERT_EQ(NumberOf(onBus[i].Data().data()), i) << "frame " << i;
}

// A disconnect while another thread writes drops what the channel had not
// sent (host buffer and device FIFO) and answers within a second; the
// blocked write answers at once, never 0; the session goes on as before.
TEST_P(HeavyTrafficTimeouts, DisconnectUnderLoadLeavesTheSessionUsable)
{
    const uint32_t timeout = GetParam();
    const uint32_t a = Connect(1);
    const uint32_t b = Connect(2);
    PassAll(a);
    StartWriter(b, timeout);
    ASSERT_TRUE(device.WaitForTransmitted(2, 200, 10000)) << "the writer's frames reach the bus";

    const Clock::time_point begun = Clock::now();
    ASSERT_EQ(api.Disconnect(b), J2534_STATUS_NOERROR);
    const Clock::time_point disconnected = Clock::now();
    EXPECT_LT(MsSince(begun), 1000);
    const uint64_t disconnectedAt = device.Clock();

    ASSERT_TRUE(Eventually([&] { return writerDone.load(); }, 2000)) << "the writer still waits";
    std::vector<Written> w = Writes();
    ASSERT_FALSE(w.empty());
    EXPECT_TRUE(w.back().result == J2534_ERR_INVALID_CHANNEL_ID || w.back().result == J2534_ERR_FAILED)
        << w.back().result;
    for (const Written &x : w) {
        if (x.returned > disconnected) {
            EXPECT_NE(x.result, J2534_STATUS_NOERROR) << "a write answered 0 after the disconnect";
        }
    }

    // Nothing of the channel follows but the frame on the wire.
    ASSERT_TRUE(device.WaitForQuietBus(2, 5000));
    EXPECT_LE(LeftAfter(2, disconnectedAt), 1u);

    // The session is as before.
    const Clock::time_point again = Clock::now();
    const uint32_t b2 = Connect(2);
    EXPECT_LT(MsSince(again), 1000);
    PassAll(b2);
    char firmware[80], dll[80], apiVersion[80];
    EXPECT_EQ(api.ReadVersion(deviceId, firmware, dll, apiVersion), J2534_STATUS_NOERROR);
    PASSTHRU_MSG hello = MessageOf(CAN, {0x00, 0x00, 0x07, 0xE0, 0x01, 0x02});
    uint32_t n = 1;
    EXPECT_EQ(api.WriteMsgs(a, &hello, &n, 1000), J2534_STATUS_NOERROR) << api.LastError();
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(b2, &in, &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(in.DataSize, hello.DataSize);
    EXPECT_EQ(std::memcmp(in.Data, hello.Data, hello.DataSize), 0);
}

// A close while another thread writes: within a moment nothing of the old
// session reaches the bus, and a new session's first frame goes out within
// its timeout, with none of the old frames before it.
TEST_P(HeavyTrafficTimeouts, CloseUnderLoadLeavesTheBusToTheNextSession)
{
    const uint32_t timeout = GetParam();
    Connect(1);
    const uint32_t b = Connect(2);
    StartWriter(b, timeout);
    ASSERT_TRUE(device.WaitForTransmitted(2, 200, 10000)) << "the writer's frames reach the bus";

    const Clock::time_point begun = Clock::now();
    ASSERT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    EXPECT_LT(MsSince(begun), 1000 + kCloseSettleMs);
    deviceId = 0;
    const uint64_t closedAt = device.Clock();
    ASSERT_TRUE(Eventually([&] { return writerDone.load(); }, 2000)) << "the writer still waits";
    ASSERT_TRUE(device.WaitForQuietBus(2, 5000));
    EXPECT_LE(LeftAfter(2, closedAt), 1u);

    ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    const uint32_t a2 = Connect(1);
    const uint32_t b2 = Connect(2);
    PassAll(b2);
    PASSTHRU_MSG first = MessageOf(CAN, {0x00, 0x00, 0x07, 0xE0, 0x10, 0x03});
    uint32_t n = 1;
    const Clock::time_point written = Clock::now();
    EXPECT_EQ(api.WriteMsgs(a2, &first, &n, 1000), J2534_STATUS_NOERROR) << api.LastError();
    PASSTHRU_MSG in;
    n = 1;
    ASSERT_EQ(api.ReadMsgs(b2, &in, &n, 5000), J2534_STATUS_NOERROR);
    EXPECT_LT(MsSince(written), 1000) << "the first frame waited behind the old session's";
    EXPECT_EQ(std::memcmp(in.Data, first.Data, first.DataSize), 0) << "an old frame came first";
}

INSTANTIATE_TEST_SUITE_P(Timeouts, HeavyTrafficTimeouts, ::testing::Values(0u, 100u, 2000u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return "Timeout" + std::to_string(i.param);
                         });

namespace {

// A writer twice as fast as the bus, backing off as J2534 tells it to.
struct Flood {
    uint32_t timeout;
    uint32_t perCall;
    uint32_t backOffMs;  // after J2534_ERR_BUFFER_FULL
    const char *name;
};

void PrintTo(const Flood &f, std::ostream *os) { *os << f.name; }

class FloodingWriter : public HeavyTraffic, public ::testing::WithParamInterface<Flood> {};

} // namespace

// Ten seconds of a flooding writer: the connection stays, the writer is
// told J2534_ERR_BUFFER_FULL whenever host buffer and FIFO are full, and
// the other channel of the bus receives every counted frame, in order.
TEST_P(FloodingWriter, KeepsItsConnectionAndEveryCountedFrame)
{
    const Flood f = GetParam();
    const uint32_t a = Connect(1);
    const uint32_t b = Connect(2);
    PassAll(a);

    std::atomic<uint32_t> received{0}, wrongAt{UINT32_MAX}, wrongNumber{0};
    std::atomic<bool> stopReading{false};
    std::thread reader([&] {
        std::vector<PASSTHRU_MSG> in(256);
        while (!stopReading) {
            uint32_t n = uint32_t(in.size());
            api.ReadMsgs(a, in.data(), &n, 50);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t got = NumberOf(in[i].Data + 4);
                const uint32_t expected = received.load();
                if (got != expected && wrongAt == UINT32_MAX) {
                    wrongNumber = got;
                    wrongAt = expected;
                }
                received = expected + 1;
            }
        }
    });

    uint32_t next = 0;
    unsigned full = 0;
    int32_t failure = J2534_STATUS_NOERROR;
    const Clock::time_point start = Clock::now();
    while (MsSince(start) < 10000) {
        Written w = WriteNumbered(b, next, f.perCall, f.timeout);
        if (w.result == J2534_ERR_BUFFER_FULL) {
            ++full;
            std::this_thread::sleep_for(std::chrono::milliseconds(f.backOffMs));
        } else if (w.result != J2534_STATUS_NOERROR && w.result != J2534_ERR_TIMEOUT) {
            failure = w.result;
            break;
        }
    }
    EXPECT_EQ(failure, J2534_STATUS_NOERROR) << api.LastError();
    if (f.timeout == 0) {
        EXPECT_GT(full, 0u) << "a writer faster than the bus is held back";
    }
    // What was counted arrives; the bus carries about 3,700 frames a second.
    const uint32_t counted = next;
    EXPECT_TRUE(Eventually([&] { return received.load() >= counted || wrongAt != UINT32_MAX; }, 30000))
        << received.load() << " of " << counted;
    stopReading = true;
    reader.join();
    EXPECT_EQ(wrongAt.load(), UINT32_MAX) << "frame " << wrongNumber.load() << " came where " << wrongAt.load()
                                          << " was due";
    EXPECT_EQ(received.load(), counted);
    char firmware[80], dll[80], apiVersion[80];
    EXPECT_EQ(api.ReadVersion(deviceId, firmware, dll, apiVersion), J2534_STATUS_NOERROR) << api.LastError();
}

INSTANTIATE_TEST_SUITE_P(Writers, FloodingWriter,
                         ::testing::Values(Flood{0, 64, 2, "NoTimeout64PerCall"}, Flood{0, 1, 1, "NoTimeout1PerCall"},
                                           Flood{100, 64, 0, "Timeout100_64PerCall"},
                                           Flood{100, 1, 0, "Timeout100_1PerCall"}),
                         [](const ::testing::TestParamInfo<Flood> &i) { return std::string(i.param.name); });

namespace {

// A channel of each family that writes through the channel's writer, on a
// bus of its own of the default device (pacing on), its messages numbered
// in their last four data bytes.
struct Family {
    const char *name;
    uint32_t protocolId, flags, baud;
    uint32_t pins;            // J1962_PINS of a pin-switched channel; 0: none
    uint32_t fdDataRate;      // FD_CAN_DATA_RATE; 0: none
    uint8_t deviceChannel;
    std::vector<uint8_t> head;  // the message bytes before the number
};

const Family kFamilies[] = {
    {"PinSwitchedCan", CAN_PS, 0, 500000, 0x060E, 0, 1, {0x00, 0x00, 0x07, 0xE0}},
    {"FaultTolerantCan", FT_CAN_CH1, 0, 125000, 0, 0, 4, {0x00, 0x00, 0x07, 0xE0}},
    {"SingleWireCan", SW_CAN_CAN_CH1, 0, 33333, 0, 0, 5, {0x00, 0x00, 0x07, 0xE0}},
    {"CanFd", CAN_FD_CH6, 0, 500000, 0, 2000000, 6, {0x00, 0x00, 0x07, 0xE0}},
    {"J1850Vpw", J1850VPW, 0, 10400, 0, 0, 7, {0x68, 0x6A, 0xF1}},
    {"J1850Pwm", J1850PWM, 0, 41666, 0, 0, 8, {0x61, 0x6A, 0xF1}},
    {"KLine", ISO14230, 0, 10400, 0, 0, 9, {0x84, 0x33, 0xF1}},
    {"J1708", J1708_PS, 0, 9600, 0, 0, 10, {0x80}},
    {"Lin", LIN, 0, 19200, 0, 0, 11, {0x3C}},
    {"J1939", J1939_PS, CAN_29BIT_ID, 250000, 0x060E, 0, 1, {0x18, 0xEF, 0x20, 0xF9}},
    // Single frames through the device's USDT service.
    {"Iso15765", ISO15765_CH1, 0, 500000, 0, 0, 1, {0x00, 0x00, 0x07, 0xE0}},
};

void PrintTo(const Family &f, std::ostream *os) { *os << f.name; }

class EveryFamily : public HeavyTraffic, public ::testing::WithParamInterface<Family> {
protected:
    const Family &f = GetParam();

    uint32_t ConnectFamily()
    {
        uint32_t id = 0;
        EXPECT_EQ(api.Connect(deviceId, f.protocolId, f.flags, f.baud, &id), J2534_STATUS_NOERROR) << api.LastError();
        if (f.pins) {
            EXPECT_EQ(Set(id, J1962_PINS, f.pins), J2534_STATUS_NOERROR);
        }
        if (f.fdDataRate) {
            EXPECT_EQ(Set(id, FD_CAN_DATA_RATE, f.fdDataRate), J2534_STATUS_NOERROR);
        }
        return id;
    }
    int32_t Set(uint32_t channel, uint32_t parameter, uint32_t value)
    {
        SCONFIG p = {parameter, value};
        SCONFIG_LIST list = {1, &p};
        return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
    }
    // Messages first to first + count - 1, written in one call.
    int32_t Write(uint32_t channel, uint32_t first, uint32_t count, uint32_t timeout)
    {
        std::vector<PASSTHRU_MSG> msgs;
        for (uint32_t n = first; n < first + count; ++n) {
            std::vector<uint8_t> data = f.head;
            for (int shift = 24; shift >= 0; shift -= 8)
                data.push_back(uint8_t(n >> shift));
            msgs.push_back(MessageOf(f.protocolId, data, f.flags & CAN_29BIT_ID));
            msgs.back().ExtraDataIndex = msgs.back().DataSize;
        }
        uint32_t n = count;
        return api.WriteMsgs(channel, msgs.data(), &n, timeout);
    }
    // The numbers of the messages on the bus, in the order they went.
    std::vector<uint32_t> OnTheBus()
    {
        std::vector<uint32_t> numbers;
        for (const devsim::TransmittedFrame &t : device.Transmitted(f.deviceChannel)) {
            devsim::Bytes p = t.Data();
            numbers.push_back(p.size() >= 4 ? NumberOf(p.data() + p.size() - 4) : UINT32_MAX);
        }
        return numbers;
    }
};

} // namespace

// Whatever the bus, the device's transmit FIFO holds the writer back: a
// blocking write answers 0 with no more than the FIFO ahead of it, every
// message goes out once and in order, and a disconnect drops what waits.
TEST_P(EveryFamily, WritesKeepPaceAndADisconnectDropsWhatWaits)
{
    const uint32_t channel = ConnectFamily();
    ASSERT_EQ(Write(channel, 0, 150, 0), J2534_STATUS_NOERROR) << api.LastError();
    ASSERT_EQ(Write(channel, 150, 1, 60000), J2534_STATUS_NOERROR) << api.LastError();
    EXPECT_LE(151 - device.TransmittedCount(f.deviceChannel), kFifo) << "answered 0 with more ahead than the FIFO";
    EXPECT_LE(device.InTransmitFifo(f.deviceChannel), kFifo);
    ASSERT_TRUE(device.WaitForTransmitted(f.deviceChannel, 151, 60000)) << device.TransmittedCount(f.deviceChannel);
    std::vector<uint32_t> numbers = OnTheBus();
    ASSERT_EQ(numbers.size(), 151u);
    for (uint32_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], i) << "message " << i;

    // Many more queued: the disconnect drops them.
    ASSERT_EQ(Write(channel, 151, 400, 0), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(f.deviceChannel, 151 + 5, 10000));
    const Clock::time_point begun = Clock::now();
    ASSERT_EQ(api.Disconnect(channel), J2534_STATUS_NOERROR);
    EXPECT_LT(MsSince(begun), 1000);
    const uint64_t disconnectedAt = device.Clock();
    ASSERT_TRUE(device.WaitForQuietBus(f.deviceChannel, 5000));
    EXPECT_LE(LeftAfter(f.deviceChannel, disconnectedAt), 1u);
    EXPECT_LT(device.TransmittedCount(f.deviceChannel), 151u + 400u);
}

INSTANTIATE_TEST_SUITE_P(Families, EveryFamily, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> &i) { return std::string(i.param.name); });
