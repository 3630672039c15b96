// The J1708 and LIN channels through the exports, against the virtual
// device's J1708 and LIN channels: set-up, the frames a message becomes
// (MID and priority, LIN modes and extra bytes), received frames with their
// checksum or error status, configuration, events and filters.
#include <gtest/gtest.h>

#include "CanFixture.h"
#include "J1708PS.h"
#include "LIN.h"

using namespace cantest;

namespace {

// Device channel numbers. The device-side helpers (ChannelCommands, Transmitted, InjectBusFrame,
// InjectEvent) take these, while the exports take the channel id that Connect returns, so the two
// must not be mixed.
const uint8_t kJ1708 = 10, kLin = 11;
// Both the J1708 and the LIN set-up expect this command. It is compared as text, so spacing and
// upper-case hex count as much as the bytes.
const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";

// A frame as another node sends it: a one-byte header, data and extra bytes.
qvDataFrame LineFrame(const Bytes &header, const Bytes &data, const Bytes &extra, uint8_t errorStatus = 0)
{
    qvDataFrame f;
    // The three lengths come before SetPayload, which gets a bare pointer and no size. A frame of
    // {0x80}, {0x01, 0x02}, {0x7D} has lengths 1, 2 and 1 and the payload 80 01 02 7D.
    f.SetHeaderLength(static_cast<unsigned char>(header.size()));
    f.SetDataLength(static_cast<unsigned short>(data.size()));
    f.SetExtraLength(static_cast<unsigned char>(extra.size()));
    f.SetHeaderBits(8);
    f.SetMode(MODE_RX);
    f.SetErrorStatus(errorStatus);
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    payload.insert(payload.end(), extra.begin(), extra.end());
    f.SetPayload(payload.data());
    return f;
}

// An alias is enough for TEST_F: the tests get a suite name of their own and use the CanTest
// fixture unchanged.
typedef CanTest LineBusTest;

// The data header's lengths and mode, and the payload.
struct SentFrame {
    uint8_t headerLength, headerBits, extraLength, mode;
    uint16_t dataLength;
    Bytes payload;
};

// Splits a transmitted body into a 16-byte header and the payload after it. The body must hold at
// least 16 bytes, as no length is checked here. Header bytes 6 to 15 are skipped, and the payload
// runs to the end of the body whatever the lengths say, so a stray trailing byte shows up in a
// comparison.
SentFrame Parse(const Bytes &body)
{
    SentFrame f;
    f.headerLength = body[0];
    f.headerBits = body[1];
    // High byte first: 00 03 is a data length of 3. The rates inside the I/O control commands go
    // the other way round.
    f.dataLength = static_cast<uint16_t>((body[2] << 8) | body[3]);
    f.extraLength = body[4];
    f.mode = body[5];
    f.payload.assign(body.begin() + 16, body.end());
    return f;
}

} // namespace

// ------------------------------------------------------------------ J1708

TEST_F(LineBusTest, J1708SetsUpAtConnectWithoutDeviceIoctls)
{
    // Cleared before the connect, so that the list below is the whole set-up: an additional
    // command or another order fails the test.
    device.ClearLog();
    uint32_t channel = Connect(J1708_PS, 0, 9600);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(ChannelCommands(kJ1708), std::vector<std::string>({"4D 04", "46", kDefaultFilter, "4D 05"}));
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 9600u);

    const struct {
        uint32_t parameter, value;
        int32_t result;
    } cases[] = {
        {DATA_RATE, 19200, J2534_ERR_NOT_SUPPORTED}, {DATA_RATE, 600000, J2534_ERR_INVALID_IOCTL_VALUE},
        {DATA_RATE, 9600, J2534_STATUS_NOERROR},     {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE},
        {J1962_PINS, 0x0E06, J2534_ERR_NOT_SUPPORTED}, {BIT_SAMPLE_POINT, 80, J2534_ERR_NOT_SUPPORTED},
    };
    device.ClearLog();
    for (const auto &c : cases)
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.result) << c.parameter << " " << c.value;
    // Six values are set but only one reaches the device: 9600 is 0x2580, sent low byte first as
    // 80 25 00 00. The refused ones leave no command, and setting the rate already in force is
    // still sent.
    EXPECT_EQ(ChannelCommands(kJ1708), std::vector<std::string>({"47 11 B0 00 12 80 25 00 00", "47 11 10 00 01"}));

    device.ClearLog();
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    std::vector<std::string> cleanup = ChannelCommands(kJ1708);
    // Stops the test before cleanup[0] and cleanup[1] are read from a list that is too short.
    ASSERT_GE(cleanup.size(), 2u);
    EXPECT_EQ(cleanup[0], "4D 04");
    EXPECT_EQ(cleanup[1].substr(0, 2), "49");  // the default filter goes; no event switch
}

TEST_F(LineBusTest, J1708MessagesCarryTheMidAndThePriority)
{
    // The first extra byte counts the extra bytes, itself included, and the last is the priority.
    // TxFlags 0x00030000 gives 3, while 0 and 0x000A0000 (ten) both give 8. With
    // ISO9141_NO_CHECKSUM the message's last byte, 7D, moves behind the count, so the extra bytes
    // become 03 7D 08 and the data length stays 2.
    const struct {
        uint32_t flags, txFlags;
        Bytes message;
        Bytes extra;   // after MID 80 and data 01 02
    } cases[] = {
        {0, 0x00030000, {0x80, 0x01, 0x02}, {0x02, 0x03}},
        {0, 0, {0x80, 0x01, 0x02}, {0x02, 0x08}},
        {0, 0x000A0000, {0x80, 0x01, 0x02}, {0x02, 0x08}},
        {ISO9141_NO_CHECKSUM, 0, {0x80, 0x01, 0x02, 0x7D}, {0x03, 0x7D, 0x08}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " TxFlags " << std::hex << c.txFlags);
        uint32_t channel = Connect(J1708_PS, c.flags, 9600);
        // Leaves entry 0 of the transmitted list to this case's own frame.
        device.ClearTransmitted(kJ1708);
        ASSERT_EQ(Write(channel, {Msg(J1708_PS, c.message, c.txFlags)}, 5000), J2534_STATUS_NOERROR);
        ASSERT_TRUE(device.WaitForTransmitted(kJ1708, 1, 5000));
        SentFrame f = Parse(device.Transmitted(kJ1708)[0].body);
        EXPECT_EQ(f.headerLength, 1u);
        EXPECT_EQ(f.headerBits, 8u);
        EXPECT_EQ(f.dataLength, 2u);
        Bytes expected = {0x80, 0x01, 0x02};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(f.payload, expected);
        // The connect flags differ from case to case, so each one needs a fresh channel.
        PassThruDisconnect(channel);
    }
    // 4095 bytes of MID and data at most, the application's checksum aside.
    for (uint32_t flags : {0u, uint32_t(ISO9141_NO_CHECKSUM)}) {
        uint32_t channel = Connect(J1708_PS, flags, 9600);
        uint32_t count = 1;
        // The same 4096 bytes fall on either side of the limit. Without the flag all of them are
        // MID and data, one too many; with it the last is the checksum and 4095 remain.
        EXPECT_EQ(Write(channel, {Msg(J1708_PS, Bytes(4096, 0x80))}, 0, &count),
                  flags ? J2534_STATUS_NOERROR : J2534_ERR_INVALID_MSG);
        EXPECT_EQ(count, flags ? 1u : 0u);
        PassThruDisconnect(channel);
    }
}

TEST_F(LineBusTest, J1708ReceivedFramesAreCheckedOrKeepTheirChecksum)
{
    // 80 + 01 + 02 is 0x83, and adding 7D gives 0x100, whose low byte is zero: the frame passes
    // and loses its checksum. With 7C the sum is 0xFF and the frame is dropped. Under
    // ISO9141_NO_CHECKSUM the same 7C is not judged and stays as the last data byte.
    const struct {
        uint32_t flags;
        uint8_t checksum;
        Bytes message;  // empty: dropped
    } cases[] = {
        {0, 0x7D, {0x80, 0x01, 0x02}},
        {0, 0x7C, {}},
        {ISO9141_NO_CHECKSUM, 0x7C, {0x80, 0x01, 0x02, 0x7C}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " checksum " << int(c.checksum));
        uint32_t channel = Connect(J1708_PS, c.flags, 9600);
        // Cleared after the connect, to keep the set-up's own filter commands out of the
        // comparison below.
        device.ClearLog();
        uint32_t id = 0;
        ASSERT_EQ(Filter(channel, PASS_FILTER, {0xFF, 0xFF}, {0x80, 0x01}, 0, J1708_PS, &id), J2534_STATUS_NOERROR);
        if (c.flags == 0) {
            // The MID as the bus header, then the data byte behind it.
            EXPECT_EQ(ChannelCommands(kJ1708),
                      std::vector<std::string>({"48 03 02 00 00 00 00 00 00 00 00 00 01 01 00 00 00 80 FF 00 00 "
                                                "00 00 00 01 02 00 00 00 01 FF 00 00",
                                                "4D 05"}));
        }
        ASSERT_TRUE(device.InjectBusFrame(kJ1708, LineFrame({0x80}, {0x01, 0x02}, {c.checksum})));
        // A dropped frame can only be shown by waiting in vain, so that case gets the shorter
        // timeout.
        std::vector<PASSTHRU_MSG> got = Read(channel, 1, c.message.empty() ? 200 : 1000);
        ASSERT_EQ(got.size(), c.message.empty() ? 0u : 1u);
        if (!got.empty()) {
            EXPECT_EQ(DataOf(got[0]), c.message);
            // No extra bytes are reported, even where the checksum is kept: it counts as data, so
            // index and size are both 4.
            EXPECT_EQ(got[0].ExtraDataIndex, got[0].DataSize);
        }
        PassThruDisconnect(channel);
    }
}

// -------------------------------------------------------------------- LIN

TEST_F(LineBusTest, LinSetsUpTheDevicesAutomaticsAndTheConnectsRate)
{
    device.ClearLog();
    uint32_t channel = Connect(LIN, 0, 19200);
    ASSERT_NE(channel, 0u);
    // The connect's rate goes last, after the other settings: 19200 is 0x4B00, sent as 00 4B 00
    // 00.
    EXPECT_EQ(ChannelCommands(kLin),
              std::vector<std::string>({"4D 04", "46", kDefaultFilter,
                                        "4D 03",                     // the host table decides
                                        "47 11 C0 00 23 01", "47 11 C0 00 25 01", "47 11 C0 00 27 01",
                                        "47 11 C0 00 2A 01", "47 11 10 00 01", "04 00",
                                        "47 11 C0 00 02 00 4B 00 00", "47 11 10 00 01"}));
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 19200u);
}

TEST_F(LineBusTest, LinConfigurationGoesToTheDeviceAndComesBackFromIt)
{
    uint32_t channel = Connect(LIN, 0, 19200);
    // A refused value must send nothing, hence the empty lists. 10417 is 0x28B1 and goes out as B1
    // 28 00 00. For 0x11008 the refused 5 comes before the accepted 4, and 4 is what must be read
    // back after the loop.
    const struct {
        uint32_t parameter, value;
        int32_t result;
        std::vector<std::string> sent;
    } cases[] = {
        {0x11008, 5, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {0x11008, 4, 0, {"47 11 C0 00 15 04", "47 11 10 00 01"}},
        {0x1100A, 1, 0, {"47 11 C0 00 23 01"}},
        {0x11000, 255, 0, {"47 11 C0 00 04 FF", "47 11 10 00 01"}},
        {0x11009, 3, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {DATA_RATE, 10417, 0, {"47 11 C0 00 02 B1 28 00 00", "47 11 10 00 01"}},
        {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {0x1100D, 0, J2534_ERR_NOT_SUPPORTED, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.parameter << " " << c.value);
        device.ClearLog();
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.result);
        EXPECT_EQ(ChannelCommands(kLin), c.sent);
    }
    EXPECT_EQ(GetConfig(channel, 0x11008), 4u);
    EXPECT_EQ(GetConfig(channel, 0x11000), 255u);

    uint8_t bytes[2] = {0x3C, 0x01};
    // 0x1100A, a SET_CONFIG parameter above, is here an I/O control of its own: the bytes go in as
    // input and their count through the output pointer, which therefore must not be null.
    uint32_t count = 2;
    device.ClearLog();
    EXPECT_EQ(PassThruIoctl(channel, 0x1100A, bytes, nullptr), J2534_ERR_NULLPARAMETER);
    EXPECT_TRUE(ChannelCommands(kLin).empty());
    EXPECT_EQ(PassThruIoctl(channel, 0x1100A, bytes, &count), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kLin), std::vector<std::string>({"47 11 C0 00 21 3C 01", "47 11 10 00 01"}));
    // A count beyond one device I/O control is refused before any byte is read.
    device.ClearLog();
    // The largest count also catches a limit checked on a 32-bit sum: adding even 1 would wrap it
    // to 0.
    count = 0xFFFFFFFFu;
    EXPECT_EQ(PassThruIoctl(channel, 0x1100A, bytes, &count), J2534_ERR_INVALID_IOCTL_VALUE);
    EXPECT_TRUE(ChannelCommands(kLin).empty());
}

TEST_F(LineBusTest, LinTxFlagsPickTheModeAndExtraDataIndexTheExtraBytes)
{
    uint32_t channel = Connect(LIN, 0, 19200);
    const struct {
        uint32_t txFlags;
        uint8_t mode;
    } modes[] = {{0, 0x80}, {0x01000000, 0x90}, {0x10000000, 0x98}, {0x11000000, 0x98}};
    // With both flags set the mode is 0x98, the same as for 0x10000000 alone, so that flag wins
    // over 0x01000000.
    for (const auto &m : modes) {
        SCOPED_TRACE(m.txFlags);
        device.ClearTransmitted(kLin);
        PASSTHRU_MSG msg = Msg(LIN, {0x3C, 0x01, 0x02, 0x03, 0x8E}, m.txFlags);
        // Index 4 of five bytes splits the message into the identifier 3C, three data bytes (4 -
        // 1) and one extra byte (5 - 4).
        msg.ExtraDataIndex = 4;
        uint32_t n = 1;
        ASSERT_EQ(PassThruWriteMsgs(channel, &msg, &n, 5000), J2534_STATUS_NOERROR);
        ASSERT_TRUE(device.WaitForTransmitted(kLin, 1, 5000));
        SentFrame f = Parse(device.Transmitted(kLin)[0].body);
        EXPECT_EQ(f.mode, m.mode);
        EXPECT_EQ(f.headerLength, 1u);
        EXPECT_EQ(f.dataLength, 3u);
        EXPECT_EQ(f.extraLength, 1u);
        EXPECT_EQ(f.payload, Bytes({0x3C, 0x01, 0x02, 0x03, 0x8E}));
    }
    // Eleven bytes, or an ExtraDataIndex that leaves no identifier or runs
    // past the message, cannot become a frame.
    const struct {
        // The first case has a valid index, equal to the size, so only its length can be the cause
        // of the refusal.
        uint32_t size, extraDataIndex;
    } refused[] = {{11, 11}, {5, 0}, {5, 6}};
    for (const auto &r : refused) {
        PASSTHRU_MSG msg = Msg(LIN, Bytes(r.size, 0x3C));
        msg.ExtraDataIndex = r.extraDataIndex;
        uint32_t n = 1;
        EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &n, 0), J2534_ERR_INVALID_MSG) << r.size << " " << r.extraDataIndex;
        EXPECT_EQ(n, 0u);
    }
}

TEST_F(LineBusTest, LinErrorStatusAndEventsBecomeRxStatus)
{
    uint32_t channel = Connect(LIN, 0, 19200);
    // A zero mask lets every identifier through.
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0x00}, {0x00}, 0, LIN), J2534_STATUS_NOERROR);
    // Needed for the echo at the end of this test.
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.InjectBusFrame(kLin, LineFrame({0x3C}, {0x01, 0x02}, {0x8E}, 0x41)));
    std::vector<PASSTHRU_MSG> got = Read(channel, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    // The error status becomes the top byte of RxStatus: 0x41 shifted left by 24 bits.
    EXPECT_EQ(got[0].RxStatus, 0x41000000u);
    EXPECT_EQ(DataOf(got[0]), Bytes({0x3C, 0x01, 0x02, 0x8E}));
    EXPECT_EQ(got[0].ExtraDataIndex, 3u);

    ASSERT_TRUE(device.InjectEvent(kLin, 'H', {}));
    ASSERT_TRUE(device.InjectEvent(kLin, 'D', {}));
    // Two events went in, but one message without data is expected, carrying nothing but its
    // status bit.
    got = ReadExactly(channel, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, 0x08000000u);
    EXPECT_EQ(got[0].DataSize, 0u);

    // An echo keeps the frame's status bits and adds TX_MSG_TYPE.
    PASSTHRU_MSG msg = Msg(LIN, {0x3C, 0x01});
    // An index equal to the size means no extra bytes: the frame is the identifier and one data
    // byte.
    msg.ExtraDataIndex = 2;
    uint32_t n = 1;
    ASSERT_EQ(PassThruWriteMsgs(channel, &msg, &n, 5000), J2534_STATUS_NOERROR);
    got = Read(channel, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    // Compared whole, not by mask: this frame has no error status, so TX_MSG_TYPE must stand
    // alone.
    EXPECT_EQ(got[0].RxStatus, uint32_t(TX_MSG_TYPE));
}
