// The K-line channels (ISO 14230, then ISO 9141 where it differs) through
// the exports, against the virtual device's K-line channel: set-up and
// timing blocks, the frames of writes with and without the application's
// checksum, the START_OF_MESSAGE indications and the checksum test of
// received frames, configuration, periodic messages, filters, and the two
// initialisations.
#include <gtest/gtest.h>

#include "CanFixture.h"
#include "ISO14230.h"
#include "ISO9141.h"

using namespace cantest;
using support::Eventually;

namespace {

// The K-line channel of the default device.
const uint8_t kKLine = 9;

// Default timing: P1..P4 (min, max, typical) and W1..W5 with their fixed bounds.
const char *const kDefaultPBlock =
    "47 11 70 00 11 00 00 28 00 00 00 32 00 64 00 32 00 6E 00 10 27 6E 00 0A 00 28 00 0A 00";
// Each timing is three 16-bit values, low byte first. W values count half milliseconds here but
// whole ones in GET_CONFIG: W5's typical 58 02 is 600 and reads as 300. P values pass unscaled:
// P3's maximum 10 27 is 10000 in both places.
const char *const kDefaultWBlock =
    "47 11 70 00 10 78 00 58 02 58 02 0A 00 28 00 28 00 00 00 28 00 28 00 32 00 64 00 64 00 58 02 B0 04 58 02";

// Writes bytes as the device's command log shows them, so that a built command can be compared as
// text; no bytes give an empty string.
std::string HexLine(const Bytes &bytes)
{
    std::string line;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, line.empty() ? "%02X" : " %02X", b);
        line += text;
    }
    return line;
}

// Builds a received frame without a bus header. The last extra bytes are taken off the data
// length, so extra must not exceed bytes.size(). The callers here leave it at 0, which keeps the
// checksum as the last data byte.
qvDataFrame KLineFrame(const Bytes &bytes, unsigned char extra = 0)
{
    qvDataFrame f;
    f.SetHeaderLength(0);
    f.SetDataLength(static_cast<unsigned short>(bytes.size() - extra));
    f.SetExtraLength(extra);
    f.SetHeaderBits(0);
    f.SetMode(MODE_RX);
    f.SetPayload(bytes.data());
    return f;
}

class KLineTest : public CanTest {
protected:
    // At 10400 baud one bit lasts 96.15 us, which the device gets as 96, the 60 00 of the set-up
    // commands.
    uint32_t ConnectKLine(uint32_t flags = 0, uint32_t protocolId = ISO14230)
    {
        return Connect(protocolId, flags, 10400);
    }
    // Keeps, in order, the commands that begin with 47, so positions in the result do not count
    // the 4D, 46 and 04 commands of the set-up.
    std::vector<std::string> IOCtls()
    {
        std::vector<std::string> lines;
        for (const std::string &c : ChannelCommands(kKLine))
            if (c.compare(0, 2, "47") == 0)
                lines.push_back(c);
        return lines;
    }
    int32_t Ioctl(uint32_t channel, uint32_t id, void *in, void *out) { return PassThruIoctl(channel, id, in, out); }
};

} // namespace

// The whole list is compared, so the order counts too: the store blocks everything while timing,
// protocol and rate go out, and opens after the first re-initialisation. The rate goes out twice
// because the connect also applies it as DATA_RATE, with a re-initialisation of its own.
TEST_F(KLineTest, SetUpSendsTimingProtocolAndRate)
{
    device.ClearLog();
    uint32_t channel = ConnectKLine();
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(ChannelCommands(kKLine),
              std::vector<std::string>({"4D 04",                       // the store: block all
                                        kDefaultPBlock, kDefaultWBlock,
                                        "46",                          // loopback off
                                        "47 11 70 01 12 01",           // ISO 14230
                                        "47 11 70 01 02 60 00",        // 96 us per bit
                                        "47 11 10 00 01",              // re-initialise
                                        "4D 03",                       // the host table decides
                                        "04 00",                       // every event
                                        "47 11 70 01 02 60 00",        // DATA_RATE of the connect
                                        "47 11 10 00 01"}));
    EXPECT_EQ(device.KLineController(kKLine).protocol, 1u);
    // The rate asked for is kept: working back from 96 us would give 10416.
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 10400u);
    EXPECT_EQ(GetConfig(channel, P3_MAX), 10000u);
    EXPECT_EQ(GetConfig(channel, W5), 300u);

    device.ClearLog();
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // No device filter was loaded, so none is deleted.
    EXPECT_EQ(ChannelCommands(kKLine), std::vector<std::string>({"4D 04", "05 00"}));
}

// The format byte decides the size. C1 means 3 header bytes and 1 data byte, so 4, or 5 with the
// application's checksum. 80 with length byte 2 needs 4 + 2 = 6 bytes; with 3 it would need 7. 00
// 01 needs 2 + 1 = 3, while 02 needs 1 + 2 = 3 and has 2.
TEST_F(KLineTest, WritesCarryTheApplicationsChecksumOnlyWhenItKeepsThem)
{
    const struct {
        uint32_t flags;
        Bytes message;
        int32_t result;
    } cases[] = {
        // C1: addresses and a length of 1 in the format byte.
        {0, {0xC1, 0x33, 0xF1, 0x81}, J2534_STATUS_NOERROR},
        {ISO9141_NO_CHECKSUM, {0xC1, 0x33, 0xF1, 0x81, 0x99}, J2534_STATUS_NOERROR},
        {ISO9141_NO_CHECKSUM, {0xC1, 0x33, 0xF1, 0x81}, J2534_ERR_INVALID_MSG},
        // A length byte after the addresses; a length byte with no address.
        {0, {0x80, 0x33, 0xF1, 0x02, 0x01, 0x00}, J2534_STATUS_NOERROR},
        {0, {0x80, 0x33, 0xF1, 0x03, 0x01, 0x00}, J2534_ERR_INVALID_MSG},
        {0, {0x00, 0x01, 0x3E}, J2534_STATUS_NOERROR},
        {0, {0x02, 0x3E}, J2534_ERR_INVALID_MSG},
        // Format 01: no length test.
        {0, {0x40, 0x3E, 0x01, 0x02}, J2534_STATUS_NOERROR},
        {0, {}, J2534_ERR_INVALID_MSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " size " << c.message.size());
        uint32_t channel = ConnectKLine(c.flags);
        device.ClearTransmitted(kKLine);
        // Starts non-zero, so the 0 expected after a refusal must come from the call.
        uint32_t count = 9;
        EXPECT_EQ(Write(channel, {Msg(ISO14230, c.message)}, 1000, &count), c.result);
        if (c.result == J2534_STATUS_NOERROR) {
            ASSERT_TRUE(device.WaitForTransmitted(kKLine, 1, 5000));
            // No bus header; the application's checksum, if any, as the one extra byte.
            devsim::TransmittedFrame f = device.Transmitted(kKLine)[0];
            EXPECT_EQ(f.body[devsim::dh::kHeaderLength], 0u);
            EXPECT_EQ(f.body[devsim::dh::kExtraLength], c.flags ? 1u : 0u);
            EXPECT_EQ(f.Payload(), c.message);
        } else {
            EXPECT_EQ(count, 0u);
        }
        PassThruDisconnect(channel);
    }
}

// Each frame yields a START_OF_MESSAGE, filter or not. Its data follows only if a filter passes it
// and, unless the application checks for itself, the checksum is right. That checksum is cut off:
// 7 bytes arrive, 6 are read. With ISO9141_NO_CHECKSUM all 7 are handed on, even with the wrong
// E7.
TEST_F(KLineTest, ReceivedFramesBecomeStartOfMessageAndWhatTheFiltersPass)
{
    const Bytes good = {0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F, 0xE6};  // the first six add up to E6
    Bytes bad = good;
    bad.back() = 0xE7;
    const struct {
        const char *what;
        uint32_t flags;
        bool filter;
        Bytes frame;
        std::vector<Bytes> messages;  // empty: START_OF_MESSAGE
    } cases[] = {
        {"no filter", 0, false, good, {{}}},
        {"passed", 0, true, good, {{}, Bytes(good.begin(), good.end() - 1)}},
        {"wrong checksum", 0, true, bad, {{}}},
        {"application checks", ISO9141_NO_CHECKSUM, true, bad, {{}, bad}},
        {"one byte", 0, true, {0x83}, {{}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t channel = ConnectKLine(c.flags);
        if (c.filter) {
            // Each frame in the table starts with 83 and so matches; one held back despite this
            // filter fails for its checksum or its size.
            ASSERT_EQ(Filter(channel, PASS_FILTER, {0xFF}, {0x83}, 0, ISO14230), J2534_STATUS_NOERROR);
        }
        ASSERT_TRUE(device.InjectBusFrame(kKLine, KLineFrame(c.frame)));
        int32_t result = 0;
        // Asks for one message more than expected, so that a surplus one would change the size.
        std::vector<PASSTHRU_MSG> got = Read(channel, static_cast<uint32_t>(c.messages.size()) + 1, 300, &result);
        ASSERT_EQ(got.size(), c.messages.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].RxStatus, c.messages[i].empty() ? uint32_t(START_OF_MESSAGE) : 0u);
            EXPECT_EQ(DataOf(got[i]), c.messages[i]);
            EXPECT_EQ(got[i].ExtraDataIndex, got[i].DataSize);
        }
        PassThruDisconnect(channel);
    }
}

TEST_F(KLineTest, EchoesLeaveTheDevicesChecksumAside)
{
    // The device puts the checksum on the bus, and the echo brings it back.

    uint32_t channel = ConnectKLine();
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // C1 + 33 + F1 + 81 is 0x266, so the checksum on the bus is 66; the echo must come back as
    // these 4 bytes without it.
    ASSERT_EQ(Write(channel, {Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x81})}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> got = Read(channel, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(TX_MSG_TYPE));
    EXPECT_EQ(DataOf(got[0]), Bytes({0xC1, 0x33, 0xF1, 0x81}));
}

// A value out of range gives J2534_ERR_INVALID_IOCTL_VALUE, a value or parameter the channel does
// not offer J2534_ERR_NOT_SUPPORTED, as PARITY shows with 3 and 2. Bit times go out in whole
// microseconds: 125000 baud is exactly 8 and 10400 is 0.16 percent off at 96, but 57600 needs
// 17.36 and is 2 percent off at 17.
TEST_F(KLineTest, SetConfigTakesTheTimingAndRefusesWhatTheBusCannotDo)
{
    // One channel serves all the cases, so an accepted value is still set when the checks after
    // the loop read it.
    uint32_t channel = ConnectKLine();
    const struct {
        uint32_t parameter, value;
        int32_t result;
    } cases[] = {
        {DATA_RATE, 125000, 0}, {DATA_RATE, 57600, J2534_ERR_NOT_SUPPORTED},
        {DATA_RATE, 600000, J2534_ERR_INVALID_IOCTL_VALUE}, {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE},
        {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE}, {P2_MAX, 0x10000, J2534_ERR_INVALID_IOCTL_VALUE},
        {P1_MAX, 0, J2534_ERR_INVALID_IOCTL_VALUE}, {P1_MIN, 0, 0}, {W5, 0x7FFF, 0},
        // The W block holds 0.5 ms units in 16 bits.
        {W5, 0x8000, J2534_ERR_INVALID_IOCTL_VALUE}, {W1, 40000, J2534_ERR_INVALID_IOCTL_VALUE},
        {TIDLE, 300, 0}, {TIDLE, 301, J2534_ERR_NOT_SUPPORTED}, {TWUP, 0x10000, J2534_ERR_INVALID_IOCTL_VALUE},
        {PARITY, 2, J2534_ERR_NOT_SUPPORTED}, {PARITY, 3, J2534_ERR_INVALID_IOCTL_VALUE},
        {DATA_BITS, 1, J2534_ERR_NOT_SUPPORTED}, {FIVE_BAUD_MOD, 3, J2534_ERR_NOT_SUPPORTED},
        {FIVE_BAUD_MOD, 4, J2534_ERR_INVALID_IOCTL_VALUE}, {W0, 1, J2534_ERR_NOT_SUPPORTED},
        {BIT_SAMPLE_POINT, 80, J2534_ERR_NOT_SUPPORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "parameter 0x" << std::hex << c.parameter << " value " << c.value);
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.result);
    }
    // Accepted values are kept; refused ones leave the value as it was.
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 125000u);
    EXPECT_EQ(device.KLineController(kKLine).bitTime, 8u);
    EXPECT_EQ(GetConfig(channel, P2_MAX), 100u);
    // 0x7FFF ms double to 0xFFFE, which 16 bits still hold; the refused 0x8000 would have needed
    // 0x10000.
    EXPECT_EQ(GetConfig(channel, W5), 0x7FFFu);
    EXPECT_EQ(GetConfig(channel, W1), 300u);
    SCONFIG unknown = {W0, 0};
    SCONFIG_LIST list = {1, &unknown};
    EXPECT_EQ(Ioctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(Ioctl(channel, SET_EVENT_REPORTING, nullptr, nullptr), J2534_ERR_NOT_SUPPORTED);
}

// P2 starts with minimum 50, maximum 100 and typical 50. A minimum of 70 lifts the typical value
// to 70, a minimum of 50 leaves it there, and a maximum of 60 pulls it down to 60, because it has
// to stay within the bounds.
TEST_F(KLineTest, TypicalPValuesFollowTheirBoundsUpOnly)
{
    uint32_t channel = ConnectKLine();
    CISO14230 *kline = Object<CISO14230>(channel);
    ASSERT_NE(kline, nullptr);
    EXPECT_EQ(SetConfig(channel, {{P2_MIN, 70}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(kline->PTypical(2), 70u);
    EXPECT_EQ(SetConfig(channel, {{P2_MIN, 50}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(kline->PTypical(2), 70u);
    EXPECT_EQ(SetConfig(channel, {{P2_MAX, 60}}), J2534_STATUS_NOERROR);
    Bytes block = device.KLineController(kKLine).pBlock;
    ASSERT_EQ(block.size(), 24u);
    // Three 16-bit values make 6 bytes per timing, so P2 starts at byte 6, as W2 does in the W
    // block below. Four timings give 24 bytes, five give 30.
    EXPECT_EQ(Bytes(block.begin() + 6, block.begin() + 12), Bytes({50, 0, 60, 0, 60, 0}));
    // W values go out in 0.5 ms units.
    EXPECT_EQ(SetConfig(channel, {{W2, 30}}), J2534_STATUS_NOERROR);
    block = device.KLineController(kKLine).wBlock;
    ASSERT_EQ(block.size(), 30u);
    // 30 ms become 60 as both maximum and typical value; the minimum stays at its default of 10.
    EXPECT_EQ(Bytes(block.begin() + 6, block.begin() + 12), Bytes({10, 0, 60, 0, 60, 0}));
}

// The default P3 minimum is 6E 00, 110 units of 0.5 ms or 55 ms, so 54 is refused and 55 is the
// shortest interval taken.
TEST_F(KLineTest, PeriodicIntervalsNotBelowP3Min)
{
    uint32_t channel = ConnectKLine();
    PASSTHRU_MSG m = Msg(ISO14230, {0xC1, 0x33, 0xF1, 0x3E});
    uint32_t id = 0;
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &m, &id, 54), J2534_ERR_INVALID_TIME_INTERVAL);
    device.ClearTransmitted(kKLine);
    ASSERT_EQ(PassThruStartPeriodicMsg(channel, &m, &id, 55), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kKLine, 2, 5000));
    EXPECT_EQ(device.Transmitted(kKLine)[0].Payload(), Bytes({0xC1, 0x33, 0xF1, 0x3E}));
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, id), J2534_STATUS_NOERROR);
}

// Starting, stopping and clearing a filter leaves a single command in the device's log, 4D 03,
// which lets the host table decide; no command carries the mask or the pattern.
TEST_F(KLineTest, FiltersLiveInTheHostTable)
{
    OpenLog();
    uint32_t channel = ConnectKLine();
    PASSTHRU_MSG mask = Msg(ISO14230, {0xFF}), pattern = Msg(ISO14230, {0x83});
    uint32_t id = 0;
    // The caller gets J2534_ERR_FAILED, while the log names J2534_ERR_INVALID_FILTER_ID, as the
    // list at the end shows.
    EXPECT_EQ(PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &pattern, &id), J2534_ERR_FAILED);
    // A pass filter takes no flow control message, and below, a pattern of 2 bytes does not go
    // with a mask of 1. The result is the same; the log tells them apart as (1) and (2).
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, &pattern, &id), J2534_ERR_INVALID_MSG);
    PASSTHRU_MSG longer = Msg(ISO14230, {0x83, 0xF1});
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &longer, nullptr, &id), J2534_ERR_INVALID_MSG);
    device.ClearLog();
    ASSERT_EQ(PassThruStartMsgFilter(channel, BLOCK_FILTER, &mask, &pattern, nullptr, &id), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruStopMsgFilter(channel, id), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruStopMsgFilter(channel, id), J2534_ERR_INVALID_FILTER_ID);
    EXPECT_EQ(PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kKLine), std::vector<std::string>({"4D 03"}));

    std::vector<std::string> refusals;
    // Trailing spaces are cut before comparing. For a text of spaces alone find_last_not_of gives
    // npos, and npos + 1 wraps to 0, which leaves an empty string.
    for (const LogLine &l : LogOf("ISO14230"))
        if (l.function == "vStartMsgFilter()" && l.level == "ERROR")
            refusals.push_back(l.text.substr(0, l.text.find_last_not_of(' ') + 1));
    EXPECT_EQ(refusals, std::vector<std::string>({"J2534_ERR_INVALID_FILTER_ID", "J2534_ERR_INVALID_MSG(1)",
                                                  "J2534_ERR_INVALID_MSG(2)"}));
}

// Without the flag the library adds 66, the low byte of C1 + 33 + F1 + 81 = 0x266, to the request
// and leaves E6 off the response. With ISO9141_NO_CHECKSUM both checksums are the application's
// and pass through.
TEST_F(KLineTest, FastInitSendsTheRequestAndAnswersTheEcusResponse)
{
    const struct {
        uint32_t flags, protocolId;
        Bytes request, sentRequest, response;
    } cases[] = {
        {0, ISO14230_CH1, {0xC1, 0x33, 0xF1, 0x81}, {0xC1, 0x33, 0xF1, 0x81, 0x66},
         {0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F}},
        // The application's checksum goes as it is and comes back with the response.
        {ISO9141_NO_CHECKSUM, ISO14230, {0xC1, 0x33, 0xF1, 0x81, 0x66}, {0xC1, 0x33, 0xF1, 0x81, 0x66},
         {0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F, 0xE6}},
    };
    for (const auto &c : cases) {
        uint32_t channel = ConnectKLine(c.flags, c.protocolId);
        device.ClearLog();
        PASSTHRU_MSG in = Msg(c.protocolId, c.request), out = Msg(0, {});
        ASSERT_EQ(Ioctl(channel, FAST_INIT, &in, &out), J2534_STATUS_NOERROR);
        Bytes sent = {0x47, 0x11, 0x70, 0x01, 0x0E};
        sent.insert(sent.end(), c.sentRequest.begin(), c.sentRequest.end());
        const std::string request = HexLine(sent);
        // F1 and 33 are the request's third and second bytes, sent ahead of it. The request itself
        // must be loaded before the command that re-initialises the channel.
        EXPECT_EQ(IOCtls(), std::vector<std::string>({"47 11 70 01 06 02", "47 11 70 01 08 00", "47 11 70 01 04 F1",
                                                      "47 11 70 01 0A 33", request, "47 11 70 01 12 01",
                                                      "47 11 10 00 01", "47 11 70 00 08 00"}));
        // The answer names plain ISO14230 even on a channel opened as ISO14230_CH1.
        EXPECT_EQ(out.ProtocolID, uint32_t(ISO14230));
        EXPECT_EQ(DataOf(out), c.response);
        EXPECT_EQ(out.ExtraDataIndex, out.DataSize);
        PassThruDisconnect(channel);
    }
}

// Two requests are refused for their content: one names another protocol, the other starts with
// C2, which calls for 3 + 2 = 5 bytes, and has 4. The other two calls fail by what the device is
// scripted to answer.
TEST_F(KLineTest, FastInitFailures)
{
    uint32_t channel = ConnectKLine();
    PASSTHRU_MSG other = Msg(ISO9141, {0xC1, 0x33, 0xF1, 0x81}), bad = Msg(ISO14230, {0xC2, 0x33, 0xF1, 0x81});
    PASSTHRU_MSG out = Msg(0, {});
    EXPECT_EQ(Ioctl(channel, FAST_INIT, &other, &out), J2534_ERR_MSG_PROTOCOL_ID);
    EXPECT_EQ(Ioctl(channel, FAST_INIT, &bad, &out), J2534_ERR_INVALID_MSG);
    // The device reports a failed initialisation by a non-zero status.
    devsim::KLineInitScript failed;
    failed.data = Bytes({0, 0x33, 0, 0, 0, 0, 0, 0, 0, 1});
    device.ScriptKLineInit(kKLine, failed);
    // Request and response may both be null: the call gets as far as the scripted failure instead
    // of being refused for its arguments.
    EXPECT_EQ(Ioctl(channel, FAST_INIT, nullptr, nullptr), J2534_ERR_FAILED);
    devsim::KLineInitScript silent;
    silent.silent = true;
    device.ScriptKLineInit(kKLine, silent);
    EXPECT_EQ(Ioctl(channel, FAST_INIT, nullptr, &out), J2534_ERR_TIMEOUT);
}

// The output's NumOfBytes goes in as the room offered and comes back as the number of key bytes
// written. 1 gives 1 and leaves the second byte at its AA marker; 5 gives 2, as there are no more
// key bytes.
TEST_F(KLineTest, FiveBaudInitAnswersTheKeyBytesAskedFor)
{
    uint32_t channel = ConnectKLine();
    uint8_t address = 0x33, keys[2] = {0xAA, 0xAA};
    SBYTE_ARRAY in = {1, &address}, out = {1, keys};
    device.ClearLog();
    ASSERT_EQ(Ioctl(channel, FIVE_BAUD_INIT, &in, &out), J2534_STATUS_NOERROR);
    // Unlike fast initialisation, this loads no request and sends no F1; the 33 comes from the
    // input array, and the 08 commands carry 02 instead of 00.
    EXPECT_EQ(IOCtls(), std::vector<std::string>({"47 11 70 01 06 02", "47 11 70 01 08 02", "47 11 70 01 0A 33",
                                                  "47 11 70 01 12 01", "47 11 10 00 01", "47 11 70 00 08 02"}));
    EXPECT_EQ(out.NumOfBytes, 1u);
    EXPECT_EQ(keys[0], 0xEF);
    EXPECT_EQ(keys[1], 0xAA);
    out.NumOfBytes = 5;
    ASSERT_EQ(Ioctl(channel, FIVE_BAUD_INIT, &in, &out), J2534_STATUS_NOERROR);
    EXPECT_EQ(out.NumOfBytes, 2u);
    EXPECT_EQ(keys[1], 0x8F);

    in.NumOfBytes = 2;
    EXPECT_EQ(Ioctl(channel, FIVE_BAUD_INIT, &in, &out), J2534_ERR_INVALID_IOCTL_VALUE);
    in.NumOfBytes = 1;
    EXPECT_EQ(Ioctl(channel, FIVE_BAUD_INIT, &in, nullptr), J2534_ERR_NULLPARAMETER);
    // An event that ends before the key bytes has not delivered them.
    devsim::KLineInitScript shortEvent;
    shortEvent.data = Bytes({2, 0x33, 0x08});
    device.ScriptKLineInit(kKLine, shortEvent);
    keys[0] = keys[1] = 0xAA;
    out.NumOfBytes = 2;
    EXPECT_EQ(Ioctl(channel, FIVE_BAUD_INIT, &in, &out), J2534_ERR_FAILED);
    EXPECT_EQ(keys[1], 0xAA);
}

// ---------------------------------------------------------------- ISO 9141

TEST_F(KLineTest, Iso9141IsTheSameChannelWithW0AndNoFormatRules)
{
    OpenLog();
    device.ClearLog();
    uint32_t channel = ConnectKLine(0, ISO9141_CH1);
    ASSERT_NE(channel, 0u);
    std::vector<std::string> setUp = IOCtls();
    ASSERT_GE(setUp.size(), 3u);
    EXPECT_EQ(setUp[2], "47 11 70 01 12 02");  // after the P and W blocks: ISO 9141
    EXPECT_EQ(device.KLineController(kKLine).protocol, 2u);

    // W0 takes W5's place in the W block; W5 is not a parameter here.
    EXPECT_EQ(SetConfig(channel, {{W0, 400}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, W0), 400u);
    Bytes block = device.KLineController(kKLine).wBlock;
    ASSERT_EQ(block.size(), 30u);
    // Bytes 24 to 29 are the fifth timing. 400 ms are 800 halves, 0x0320, set as minimum and
    // typical value; the maximum stays at 0x04B0, 600 ms. With W2 it is the maximum that moves and
    // the minimum that stays.
    EXPECT_EQ(Bytes(block.begin() + 24, block.end()), Bytes({0x20, 0x03, 0xB0, 0x04, 0x20, 0x03}));
    EXPECT_EQ(SetConfig(channel, {{W5, 400}}), J2534_ERR_NOT_SUPPORTED);
    SCONFIG w5 = {W5, 0};
    SCONFIG_LIST list = {1, &w5};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);

    // Any size from 1 to 4128, whatever the first byte says.
    const struct {
        uint32_t size;
        int32_t result;
    } writes[] = {{4128, J2534_STATUS_NOERROR}, {4129, J2534_ERR_INVALID_MSG}, {0, J2534_ERR_INVALID_MSG}};
    for (const auto &w : writes) {
        SCOPED_TRACE(w.size);
        PASSTHRU_MSG m = Msg(ISO9141_CH1, Bytes(w.size < 4128 ? w.size : 4128, 0x11));
        // Set apart from the data, which stops at the 4128 bytes the array holds, so that 4129 can
        // be claimed without writing past its end.
        m.DataSize = w.size;
        uint32_t count = 1;
        EXPECT_EQ(PassThruWriteMsgs(channel, &m, &count, 0), w.result);
        EXPECT_EQ(count, w.result == J2534_STATUS_NOERROR ? 1u : 0u);
    }
    uint32_t count = 1;
    PASSTHRU_MSG c2 = Msg(ISO9141_CH1, {0xC2, 0x33, 0xF1, 0x01});
    EXPECT_EQ(PassThruWriteMsgs(channel, &c2, &count, 5000), J2534_STATUS_NOERROR);

    std::vector<LogLine> lines;
    // Lines of both functions are kept in log order, so a DataRate() line from the connect would
    // show up between SetConfig()'s Start and End.
    for (const LogLine &l : LogOf("ISO9141"))
        if (l.function == "SetConfig()" || l.function == "DataRate()")
            lines.push_back(l);
    ASSERT_GE(lines.size(), 6u);
    // The connect's DATA_RATE: SetConfig's lines, none of DataRate's own.
    EXPECT_EQ(lines[0].function + " " + lines[0].text.substr(0, 5), "SetConfig() Start");
    EXPECT_EQ(lines[1].function + " " + lines[1].text.substr(0, 3), "SetConfig() End");
    bool unknownLogged = false;
    // rfind with position 0 tests for a prefix. Parameter 0x12 with value 0x190 is the refused W5
    // of 400.
    for (const LogLine &l : lines)
        unknownLogged = unknownLogged ||
                        l.text.rfind("Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x12 Value: 0x190", 0) == 0;
    EXPECT_TRUE(unknownLogged);
}

TEST_F(KLineTest, Iso9141ReceivesLongFramesAndAnswersFastInitAsIso9141)
{
    uint32_t channel = ConnectKLine(0, ISO9141);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0x00}, {0x00}, 0, ISO9141), J2534_STATUS_NOERROR);
    // 300 data bytes and the checksum: beyond ISO 14230's limit, within ISO 9141's.
    Bytes frame(300, 0x01);
    // 300 bytes of 01 add up to 0x12C, so the checksum is 2C and the frame has 301 bytes, of which
    // 300 are read.
    frame.push_back(static_cast<uint8_t>(300 & 0xFF));
    ASSERT_TRUE(device.InjectBusFrame(kKLine, KLineFrame(frame)));
    std::vector<PASSTHRU_MSG> got = Read(channel, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(START_OF_MESSAGE));
    EXPECT_EQ(got[1].DataSize, 300u);

    // The request is not checked against the ISO 14230 format rules.
    PASSTHRU_MSG in = Msg(ISO9141, {0xC2, 0x33, 0xF1, 0x81}), out = Msg(0, {});
    ASSERT_EQ(PassThruIoctl(channel, FAST_INIT, &in, &out), J2534_STATUS_NOERROR);
    EXPECT_EQ(out.ProtocolID, uint32_t(ISO9141));
    EXPECT_EQ(DataOf(out), Bytes({0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F}));  // the key bytes of the bus's ECU
}
