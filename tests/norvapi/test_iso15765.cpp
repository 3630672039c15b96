// The ISO 15765 channel through the exports, against the virtual device:
// its registration with the device's USDT service, the flow-control filter
// rules and the blocks they register, the write rules and the frames
// messages become, the mapping of whole messages, raw frames and USDT
// events, configuration and periodic single frames.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "CanFixture.h"
#include "ISO15765.h"
#include "platform/byteorder.h"

using namespace cantest;

namespace {

// Turns bytes into two-digit upper-case pairs with one blank between them, so that a command can
// be compared with a literal: {0xB7, 0x01} becomes "B7 01". The blank goes in front of a pair once
// the string has something in it, and no bytes give an empty string.
std::string Hex(const Bytes &bytes)
{
    std::string s;
    // The longest piece is a blank and two digits, three characters and the terminating zero.
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, s.empty() ? "%02X" : " %02X", b);
        s += text;
    }
    return s;
}

// Identifiers are given as four bytes, highest first; this mask compares the low 11 bits, 0x7FF.
const Bytes kMask11 = {0x00, 0x00, 0x07, 0xFF};
// The pair most tests use, seen from the tester: it sends and gives its flow control on 0x7E0 and
// hears 0x7E8.
const Bytes kRequest = {0x00, 0x00, 0x07, 0xE0}, kResponse = {0x00, 0x00, 0x07, 0xE8};

// Adds to the CAN fixture what these tests need to look at the device's side: the helpers read the
// frames the device logged and cut them into commands and data frames. The log grows until it is
// cleared, so a test that compares the whole list calls ClearLog() just before the step it is
// checking.
class IsoTest : public CanTest {
protected:
    // The commands the channel's USDT node received since the log was
    // cleared: the command id, then its data.
    std::vector<std::string> UsdtCommands(uint8_t channel)
    {
        // The log's order is kept and every command to the node is taken, so comparing the result
        // with a full list also proves that nothing else was sent and that the order was right.
        std::vector<std::string> lines;
        for (const devsim::LoggedFrame &f : device.Log()) {
            if (f.Type() != QV_FRAME_CMD || f.DestType() != SD_USDT || f.DestId() != channel)
                continue;
            Bytes line = {f.Command()};
            Bytes data = f.CommandData();
            line.insert(line.end(), data.begin(), data.end());
            lines.push_back(Hex(line));
        }
        return lines;
    }

    // The data frames sent to a node of the channel: the body after the
    // 8-byte frame header, cut to its data header and payload.
    std::vector<Bytes> DataFramesTo(uint8_t nodeType, uint8_t channel)
    {
        std::vector<Bytes> bodies;
        for (const devsim::LoggedFrame &f : device.Log()) {
            if (f.Type() != QV_FRAME_DATA || f.DestType() != nodeType || f.DestId() != channel)
                continue;
            Bytes body(f.wire.begin() + 8, f.wire.end());
            // The body starts with 16 bytes of data header: byte 0 is the header length, bytes 2
            // and 3 the data length, high byte first, byte 4 the count of extra bytes. For "02 0B
            // 00 03 00 80 ..." that is 16 + 2 + 3 + 0 = 21 bytes; what follows them on the wire is
            // cut off.
            size_t used = 16 + body[0] + plat::GetBE16(&body[2]) + body[4];
            body.resize(used);
            bodies.push_back(body);
        }
        return bodies;
    }

    // Sets a flow-control filter for exactly one identifier. All three messages carry the same
    // flags, as flags that differ are refused, and protocolId has to be the channel's own. The
    // caller gets the library's result, and the filter id if it passes a place for it.
    int32_t FlowControl(uint32_t channel, const Bytes &pattern, const Bytes &flowControl, uint32_t txFlags = 0,
                        uint32_t *id = nullptr, uint32_t protocolId = ISO15765)
    {
        // As long as the pattern, so that with extended addressing the fifth byte is compared too.
        Bytes mask(pattern.size(), 0xFF);
        PASSTHRU_MSG m = Msg(protocolId, mask, txFlags), p = Msg(protocolId, pattern, txFlags),
                     f = Msg(protocolId, flowControl, txFlags);
        uint32_t filterId = 0;
        int32_t r = PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, &filterId);
        if (id)
            *id = filterId;
        return r;
    }

    // A whole message as the USDT service hands it over.
    qvDataFrame UsdtFrame(const Bytes &header, const Bytes &data, uint8_t mode = MODE_RX, const Bytes &extra = {})
    {
        // The payload is the header, the data and the extra bytes in a row. SetPayload() gets only
        // a pointer, so the three lengths are set before it. A header of four bytes makes a 29-bit
        // message, any other length an 11-bit one.
        qvDataFrame f;
        f.SetHeaderLength(static_cast<unsigned char>(header.size()));
        f.SetDataLength(static_cast<unsigned short>(data.size()));
        f.SetExtraLength(static_cast<unsigned char>(extra.size()));
        f.SetHeaderBits(header.size() == 4 ? 29 : 11);
        f.SetMode(mode);
        Bytes payload = header;
        payload.insert(payload.end(), data.begin(), data.end());
        payload.insert(payload.end(), extra.begin(), extra.end());
        f.SetPayload(payload.data());
        f.SetSrc(SD_USDT);
        f.SetSrcChannel(kBusA1);
        return f;
    }

    // The client that Inject() sends a frame to. At least one has to be connected, as front() of
    // an empty list is undefined.
    uint8_t Client() { return device.Clients().front(); }
};

} // namespace

TEST_F(IsoTest, ConnectRegistersByIdentifierWidthAndDisconnectWithdraws)
{
    // Only the second byte depends on the connect flags: 01 for 11 bits, 03 for 29 bits, 05 for
    // both. The other bytes have to stay the same.
    const struct {
        uint32_t flags;
        const char *registration;
    } cases[] = {
        {0, "B7 01 08 0D 00"},
        {CAN_29BIT_ID, "B7 03 08 0D 00"},
        {CAN_ID_BOTH, "B7 05 08 0D 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.registration);
        // The log is cleared before the connect and again before the disconnect, so each
        // comparison sees the commands of one step alone.
        device.ClearLog();
        const uint32_t channel = Connect(ISO15765, c.flags);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({c.registration}));
        device.ClearLog();
        ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
        EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({"B7 00 00 00 00"}));
    }

    // A refused or unanswered registration fails the connect.
    uint32_t id = 0;
    // An answer with a code other than 0 counts as a refusal.
    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_USDT;
    refuse.command = CMD_USDT_ACTIVATE;
    refuse.code = 14;
    device.Script(refuse);
    EXPECT_EQ(PassThruConnect(deviceId, ISO15765, 0, 500000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    // Copied for the node and the command. The code 0 would accept the registration, so only the
    // delay can make this connect fail.
    devsim::ScriptedAnswer late = refuse;
    late.code = 0;
    // The library has given up about 100 ms before this answer arrives, which the 200 ms sleep
    // below covers.
    late.delayMs = 600;  // after the 500 ms the library waits
    device.Script(late);
    EXPECT_EQ(PassThruConnect(deviceId, ISO15765, 0, 500000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    // The late answer is dropped when it comes, not taken by the next registration.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(Connect(ISO15765), 0u);
}

TEST_F(IsoTest, FlowControlFiltersRegisterTheirBlocks)
{
    // With both identifier widths allowed, an 11-bit pair and a 29-bit pair can stand in one
    // table.
    const uint32_t channel = Connect(ISO15765, CAN_ID_BOTH);
    device.ClearLog();
    uint32_t first = 0, second = 0;
    ASSERT_EQ(FlowControl(channel, kResponse, kRequest, 0, &first), J2534_STATUS_NOERROR);
    // A block has 20 bytes: after the first four come the flow-control identifier 0x7E0, then the
    // pattern's 0x7E8, and eight bytes that are zero for a plain 11-bit pair.
    const std::string blockA = "00 00 00 01 00 00 07 E0 00 00 07 E8 00 00 00 00 00 00 00 00";
    // A change of the table is a withdrawal, a registration with every block still in use, and the
    // BF command. The first pair takes two such rounds, one for the empty table and one for its
    // block; later pairs take one.
    EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({
                                        "B7 00 00 00 00", "B7 05 08 0D 00",  // a new table: no blocks
                                        "BF 00 00 01 08 00",
                                        "B7 00 00 00 00", "B7 05 08 0D 00 " + blockA,
                                        "BF 00 00 01 08 00",
                                    }));
    // 29 bits with extended addressing and padding: both flag bits on each
    // identifier, the extension bytes and the padding mark.
    device.ClearLog();
    ASSERT_EQ(FlowControl(channel, {0x18, 0xDA, 0xF1, 0x10, 0xAA}, {0x18, 0xDA, 0x10, 0xF1, 0xBB},
                          CAN_29BIT_ID | ISO15765_ADDR_TYPE | ISO15765_FRAME_PAD, &second),
              J2534_STATUS_NOERROR);
    // In the top byte of an identifier 0x80 marks 29 bits and 0x20 extended addressing: 0x18
    // becomes 0x18 + 0x80 + 0x20 = 0xB8. Near the end stand the flow control's extension byte BB,
    // then the pattern's AA, and in the last byte 04 for the padding.
    const std::string blockB = "00 00 00 01 B8 DA 10 F1 B8 DA F1 10 00 00 00 00 BB AA 00 04";
    EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({
                                        "B7 00 00 00 00",
                                        "B7 05 08 0D 00 " + blockA + " " + blockB,
                                        "BF 00 00 01 08 00",
                                    }));
    // Stopping the first leaves the second's block alone.
    device.ClearLog();
    // The registration carries the whole table each time, so removing one block means sending the
    // others again.
    ASSERT_EQ(PassThruStopMsgFilter(channel, first), J2534_STATUS_NOERROR);
    EXPECT_EQ(UsdtCommands(kBusA1),
              std::vector<std::string>({"B7 00 00 00 00", "B7 05 08 0D 00 " + blockB, "BF 00 00 01 08 00"}));
    // Clearing the filters empties the block of each pair, and only those.
    ASSERT_EQ(SetConfig(channel, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    // A PASS filter has no block. One pair is left at this point, so the single round of commands
    // expected after the clear shows that this filter caused none.
    ASSERT_EQ(Filter(channel, PASS_FILTER, kMask11, kResponse, 0, CAN), J2534_STATUS_NOERROR);
    device.ClearLog();
    ASSERT_EQ(PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr), J2534_STATUS_NOERROR);
    EXPECT_EQ(UsdtCommands(kBusA1),
              std::vector<std::string>({"B7 00 00 00 00", "B7 05 08 0D 00", "BF 00 00 01 08 00"}));

    // Bits above a 29-bit identifier are cut before the flag bits go on.
    device.ClearLog();
    // Only the low five bits of the top byte belong to the identifier: 0xF8 is cut to 0x18 and
    // becomes 0x98 with the 29-bit mark, 0xE8 is cut to 0x08 and becomes 0x88.
    ASSERT_EQ(FlowControl(channel, {0xF8, 0xDA, 0xF1, 0x10}, {0xE8, 0xDA, 0x10, 0xF1}, CAN_29BIT_ID),
              J2534_STATUS_NOERROR);
    // The clear above removed the table, so this pair is a first one again: three commands for the
    // empty table, then a withdrawal, and the registration with the block is the fifth, index 4.
    EXPECT_EQ(UsdtCommands(kBusA1).at(4),
              "B7 05 08 0D 00 00 00 00 01 88 DA 10 F1 98 DA F1 10 00 00 00 00 00 00 00 00");
}

// A register-programmed channel registers through the client library's
// USDT node, in its short form, and gets its pairs the same way.
TEST_F(IsoTest, RegisterProgrammedChannelRegistersThroughTheLibraryNode)
{
    device.ClearLog();
    const uint32_t channel = Connect(ISO15765_CH3);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(UsdtCommands(kRegisterChannel), std::vector<std::string>({"B0 01 0C 0D 00"}));
    device.ClearLog();
    ASSERT_EQ(FlowControl(channel, kResponse, kRequest, 0, nullptr, ISO15765_CH3), J2534_STATUS_NOERROR);
    // The block of this form has 16 bytes, without the last four of the longer one.
    const std::string pair = "00 00 00 01 00 00 07 E0 00 00 07 E8 00 00 00 00";
    // Again a round for the empty table and one with the pair, but here a round is two commands,
    // with no BF after it.
    EXPECT_EQ(UsdtCommands(kRegisterChannel),
              std::vector<std::string>({"B0 00 00 00 00", "B0 01 0C 0D 00", "B0 00 00 00 00", "B0 01 0C 0D 00 " + pair}));
    // The service's values are the device's own there.
    EXPECT_EQ(SetConfig(channel, {{ISO15765_BS, 0}, {ISO15765_STMIN, 0}, {STMIN_TX, 0xFFFF}}), J2534_STATUS_NOERROR);
    // The values accepted above leave the choice to the device; a block size of 8 would have to be
    // handed on, and is refused.
    EXPECT_EQ(SetConfig(channel, {{ISO15765_BS, 8}}), J2534_ERR_NOT_SUPPORTED);
    // Padding and extended addressing change the registration, both at once.
    device.ClearLog();
    ASSERT_EQ(Write(channel, {Msg(ISO15765_CH3, {0, 0, 0x07, 0xE0, 0x55, 0x01}, ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE)},
                    2000),
              J2534_STATUS_NOERROR);
    // One withdrawal and one registration cover both changes. The third byte goes from 0C to 0A
    // and the fifth from 00 to 01, followed by the identifier 0x7E0 in front of the pair.
    EXPECT_EQ(UsdtCommands(kRegisterChannel),
              std::vector<std::string>({"B0 00 00 00 00", "B0 01 0A 0D 01 00 00 07 E0 " + pair}));
    device.ClearLog();
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    EXPECT_EQ(UsdtCommands(kRegisterChannel), std::vector<std::string>({"B0 00 00 00 00"}));
}

// The first half keeps one pair on the channel and tries filters that each break one rule; the
// second half goes through the rules for raw-frame filters on a channel with the mixed format.
TEST_F(IsoTest, FilterRefusals)
{
    const uint32_t channel = Connect(ISO15765);
    // Without the mixed format the channel takes no PASS filter, even one that is well formed.
    EXPECT_EQ(Filter(channel, PASS_FILTER, kMask11, kResponse, 0, CAN), J2534_ERR_FAILED);
    // The two cases of an existing pair below depend on this filter.
    ASSERT_EQ(FlowControl(channel, kResponse, kRequest), J2534_STATUS_NOERROR);

    // These three would be accepted together. Each case changes one point of them, so its result
    // can be put down to that point.
    PASSTHRU_MSG mask = Msg(ISO15765, kMask11), pattern = Msg(ISO15765, {0, 0, 0x07, 0xE9}),
                 fc = Msg(ISO15765, {0, 0, 0x07, 0xE1});
    uint32_t id = 0;
    const struct {
        const char *what;
        PASSTHRU_MSG mask, pattern, fc;
        int32_t result;
    } cases[] = {
        {"mask of another protocol", Msg(CAN, kMask11), pattern, fc, J2534_ERR_MSG_PROTOCOL_ID},
        {"flow control of another protocol", mask, pattern, Msg(CAN, {0, 0, 0x07, 0xE1}), J2534_ERR_MSG_PROTOCOL_ID},
        {"5-byte pattern without extended addressing", Msg(ISO15765, {0, 0, 7, 0xFF, 0xFF}),
         Msg(ISO15765, {0, 0, 0x07, 0xE9, 0x01}), Msg(ISO15765, {0, 0, 0x07, 0xE1, 0x01}), J2534_ERR_INVALID_MSG},
        {"flags that differ", mask, pattern, Msg(ISO15765, {0, 0, 0x07, 0xE1}, ISO15765_FRAME_PAD),
         J2534_ERR_INVALID_MSG},
        {"a 29-bit pattern on an 11-bit channel", Msg(ISO15765, kMask11, CAN_29BIT_ID),
         Msg(ISO15765, {0, 0, 0x07, 0xE9}, CAN_29BIT_ID), Msg(ISO15765, {0, 0, 0x07, 0xE1}, CAN_29BIT_ID),
         J2534_ERR_INVALID_MSG},
        {"the pattern of an existing pair", mask, Msg(ISO15765, kResponse), fc, J2534_ERR_NOT_UNIQUE},
        {"the flow control of an existing pair", mask, pattern, Msg(ISO15765, kRequest), J2534_ERR_NOT_UNIQUE},
    };
    // Taken by value, because the export wants pointers to messages that are not const.
    for (auto c : cases) {
        EXPECT_EQ(PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &c.mask, &c.pattern, &c.fc, &id), c.result)
            << c.what;
    }
    // Twenty filters at most.
    for (uint8_t n = 1; n < 20; ++n)
        ASSERT_EQ(FlowControl(channel, {0, 0, 0x06, n}, {0, 0, 0x05, n}), J2534_STATUS_NOERROR) << int(n);
    // The pair set at the start and the 19 of the loop make twenty. The identifiers 0x400 and
    // 0x300 are new, so it is the count that refuses this one and not a duplicate.
    EXPECT_EQ(FlowControl(channel, {0, 0, 0x04, 0}, {0, 0, 0x03, 0}), J2534_ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(PassThruStopMsgFilter(channel, 21), J2534_ERR_INVALID_FILTER_ID);

    // With the mixed format, PASS and BLOCK filters take raw frames of the CAN twin.
    const uint32_t mixed = Connect(ISO15765_CH2);
    EXPECT_EQ(PassThruStopMsgFilter(mixed, 1), J2534_ERR_INVALID_FILTER_ID);
    ASSERT_EQ(SetConfig(mixed, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    // A raw-frame filter has to name the CAN protocol of the same channel number, CAN_CH2, and not
    // the channel's own protocol.
    EXPECT_EQ(Filter(mixed, PASS_FILTER, kMask11, kResponse, 0, ISO15765_CH2), J2534_ERR_MSG_PROTOCOL_ID);
    // A raw frame is at most four identifier bytes and eight data bytes, 12 in all; 13 are too
    // many.
    EXPECT_EQ(Filter(mixed, PASS_FILTER, Bytes(13, 0), Bytes(13, 0), 0, CAN_CH2), J2534_ERR_INVALID_MSG);
    PASSTHRU_MSG canMask = Msg(CAN_CH2, kMask11), canPattern = Msg(CAN_CH2, kResponse), canFc = canPattern;
    // Only a flow-control filter may come with a flow-control message.
    EXPECT_EQ(PassThruStartMsgFilter(mixed, PASS_FILTER, &canMask, &canPattern, &canFc, &id), J2534_ERR_INVALID_MSG);
    EXPECT_EQ(Filter(mixed, BLOCK_FILTER, kMask11, kResponse, 0, CAN_CH2), J2534_STATUS_NOERROR);
}

// Messages that fit one frame go out without a filter. Longer ones need a pair whose flow-control
// identifier is their own, as the receiver's flow control has to be recognised before the rest can
// follow.
TEST_F(IsoTest, WritesNeedAFlowControlPairBeyondASingleFrame)
{
    const uint32_t channel = Connect(ISO15765);
    const PASSTHRU_MSG single = Msg(ISO15765, {0, 0, 0x07, 0xE0, 0x02, 0x10, 0x03});
    // Sixteen data bytes, more than the seven a single frame holds.
    Bytes longData = kRequest;
    for (uint8_t i = 0; i < 16; ++i)
        longData.push_back(i);
    const PASSTHRU_MSG longMsg = Msg(ISO15765, longData);

    EXPECT_EQ(Write(channel, {longMsg}, 0), J2534_ERR_NO_FLOW_CONTROL);
    // One message that can't be sent refuses the call, although the first would be taken by
    // itself.
    EXPECT_EQ(Write(channel, {single, longMsg}, 0), J2534_ERR_NO_FLOW_CONTROL);
    EXPECT_EQ(Write(channel, {Msg(CAN, kRequest)}, 0), J2534_ERR_MSG_PROTOCOL_ID);
    EXPECT_EQ(Write(channel, {Msg(ISO15765, kRequest, CAN_29BIT_ID)}, 0), J2534_ERR_INVALID_MSG);
    // The three data frames counted at the end start here: the single frame, the long message and
    // the largest one.
    device.ClearLog();
    ASSERT_EQ(Write(channel, {single}, 5000), J2534_STATUS_NOERROR);

    ASSERT_EQ(FlowControl(channel, kResponse, kRequest), J2534_STATUS_NOERROR);
    PASSTHRU_MSG tooLong = Msg(ISO15765, kRequest);
    // Four identifier bytes and 4096 data bytes, one more than the 4095 an ISO 15765 message can
    // have.
    tooLong.DataSize = 4100;
    EXPECT_EQ(Write(channel, {tooLong}, 0), J2534_ERR_INVALID_MSG);
    EXPECT_EQ(Write(channel, {Msg(ISO15765, {0, 0, 7})}, 0), J2534_ERR_INVALID_MSG);
    // Eight data bytes are one too many for a single frame. A pair exists by now, but it is for
    // 0x7E0 and doesn't help the identifier 0x11111111.
    EXPECT_EQ(Write(channel, {Msg(ISO15765, Bytes(12, 0x11))}, 0), J2534_ERR_NO_FLOW_CONTROL);
    PASSTHRU_MSG largest = Msg(ISO15765, kRequest);
    largest.DataSize = 4099;
    // Nobody answers their first frames: queued, not sent whole.
    ASSERT_EQ(Write(channel, {longMsg, largest}, 0), J2534_STATUS_NOERROR);

    // Whole messages go to the USDT node, the identifier as the header.
    std::vector<Bytes> frames;
    // A write with the timeout 0 doesn't wait for the sending, so the frames are polled for. The
    // exact count is checked afterwards.
    EXPECT_TRUE(support::Eventually([&] { return (frames = DataFramesTo(SD_USDT, kBusA1)).size() >= 3; }));
    ASSERT_EQ(frames.size(), 3u);
    // Two header bytes, 0x0B = 11 identifier bits, three data bytes and no extra byte. The
    // identifier shrinks from four bytes to 07 E0 and the data follows it.
    EXPECT_EQ(Hex(frames[0]), "02 0B 00 03 00 80 00 00 00 00 00 00 00 00 00 00 07 E0 02 10 03");
    EXPECT_EQ(Hex(Bytes(frames[1].begin(), frames[1].begin() + 6)), "02 0B 00 10 00 80");
    // The data starts at 18, after the 16 bytes of data header and the two of the identifier.
    EXPECT_EQ(Bytes(frames[1].begin() + 18, frames[1].end()), Bytes(longData.begin() + 4, longData.end()));
    // 4097 is the two identifier bytes and the full 4095 data bytes.
    EXPECT_EQ(frames[2].size(), 16u + 4097u);
}

TEST_F(IsoTest, ExtendedAddressingAndRawFramesOnTheWire)
{
    const uint32_t channel = Connect(ISO15765_CH1, CAN_29BIT_ID);
    // Without the mixed format the channel would refuse the raw message of CAN_CH1 below.
    ASSERT_EQ(SetConfig(channel, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    device.ClearLog();
    const PASSTHRU_MSG extended =
        Msg(ISO15765_CH1, {0x18, 0xDA, 0x10, 0xF1, 0xBB, 0x02, 0x10, 0x03}, CAN_29BIT_ID | ISO15765_ADDR_TYPE);
    const PASSTHRU_MSG raw = Msg(CAN_CH1, {0x18, 0xDA, 0x10, 0xF1, 0x01}, CAN_29BIT_ID);
    ASSERT_EQ(Write(channel, {extended, raw}, 5000), J2534_STATUS_NOERROR);
    // The extension byte goes last, as the frame's one extra byte.
    std::vector<Bytes> usdt, card;
    EXPECT_TRUE(support::Eventually([&] {
        usdt = DataFramesTo(SD_USDT, kBusA1);
        card = DataFramesTo(SD_CARD, kBusA1);
        return usdt.size() + card.size() >= 2;
    }));
    ASSERT_EQ(usdt.size(), 1u);
    // Four header bytes, 0x1D = 29 bits, three data bytes and one extra byte. BB, which followed
    // the identifier in the message, stands behind the data here.
    EXPECT_EQ(Hex(usdt[0]), "04 1D 00 03 01 80 00 00 00 00 00 00 00 00 00 00 18 DA 10 F1 02 10 03 BB");
    ASSERT_EQ(card.size(), 1u);
    // A raw frame goes to the card node and not to the USDT service, with no extra byte.
    EXPECT_EQ(Hex(card[0]), "04 1D 00 01 00 80 00 00 00 00 00 00 00 00 00 00 18 DA 10 F1 01");
}

TEST_F(IsoTest, ReceivedFramesAndTheirFilterRules)
{
    // The library's log is read at the end to learn why each frame was dropped.
    OpenLog();
    const uint32_t channel = Connect(ISO15765);
    // With the clock stopped the timestamps can be compared exactly.
    device.FreezeClock(true);
    const uint8_t client = Client();

    // Nothing passes without a flow-control pair, and the empty read says why.
    ASSERT_TRUE(device.Inject(client, UsdtFrame({0x07, 0xE8}, {0x62, 0xF1, 0x90})));
    int32_t result = 0;
    EXPECT_TRUE(Read(channel, 1, 300, &result).empty());
    EXPECT_EQ(result, J2534_ERR_NO_FLOW_CONTROL);

    ASSERT_EQ(FlowControl(channel, kResponse, kRequest), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(channel, {0, 0, 0x07, 0xE9, 0x55}, {0, 0, 0x07, 0xE1, 0x66}, ISO15765_ADDR_TYPE),
              J2534_STATUS_NOERROR);
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    qvDataFrame late = UsdtFrame({0x07, 0xE8}, {0x62});
    // The device's time is reduced by the wrap value first, which leaves 5, and then multiplied by
    // 10 to give 50.
    late.SetTimestamp(CISO15765::kTimestampWrap + 5);
    qvDataFrame raw = UsdtFrame({0x07, 0xE8}, {0x01});
    raw.SetSrc(SD_CARD);
    const struct {
        const char *what;
        qvDataFrame frame;
        bool queued;
        uint32_t rxStatus;
        Bytes data;
        uint32_t timestamp;
    } cases[] = {
        {"a whole message of a pair", UsdtFrame({0x07, 0xE8}, {0x62, 0xF1, 0x90}), true, 0,
         {0, 0, 0x07, 0xE8, 0x62, 0xF1, 0x90}, 0},
        {"the timestamp wraps before x 10", late, true, 0, {0, 0, 0x07, 0xE8, 0x62}, 50},
        {"the extension byte moves in front", UsdtFrame({0x07, 0xE9}, {0x01, 0x02}, MODE_RX, {0x55}), true,
         ISO15765_ADDR_TYPE, {0, 0, 0x07, 0xE9, 0x55, 0x01, 0x02}, 0},
        {"an identifier of no pair", UsdtFrame({0x07, 0xEA}, {0x01}), false, 0, {}, 0},
        {"an echo, unfiltered", UsdtFrame({0x07, 0xE5}, {0x01}, MODE_TX), true, TX_MSG_TYPE, {0, 0, 0x07, 0xE5, 0x01},
         0},
        {"a raw frame without the mixed format", raw, false, 0, {}, 0},
        {"a 29-bit message on an 11-bit channel", UsdtFrame({0x18, 0xDA, 0xF1, 0x10}, {0x01}), false, 0, {}, 0},
    };
    // The position in this list is the position in the read queue, so the n-th message read can be
    // matched with its case.
    std::vector<size_t> queued;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_TRUE(device.Inject(client, cases[i].frame)) << cases[i].what;
        if (cases[i].queued)
            queued.push_back(i);
    }
    std::vector<PASSTHRU_MSG> got = Read(channel, uint32_t(queued.size()), 5000);
    ASSERT_EQ(got.size(), queued.size());
    // One more read has to come back empty, which shows that the cases marked as not queued really
    // left nothing behind.
    EXPECT_TRUE(Read(channel, 1, 200, &result).empty());
    for (size_t i = 0; i < got.size(); ++i) {
        const auto &c = cases[queued[i]];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(got[i].ProtocolID, uint32_t(ISO15765));
        EXPECT_EQ(got[i].RxStatus, c.rxStatus);
        EXPECT_EQ(DataOf(got[i]), c.data);
        EXPECT_EQ(got[i].Timestamp, c.timestamp);
    }
    // One reason for each dropped frame, in the order of injection: the first frame sent before
    // any pair existed, then the three cases that are not queued.
    std::vector<std::string> drops;
    for (const LogLine &l : LogOf("ISO15765"))
        if (l.function == "ISO15765RxData()" && l.text != "Start" && l.text != "End")
            drops.push_back(l.text);
    EXPECT_EQ(drops, std::vector<std::string>({
                         "m_pCFilterMsg = NULL",
                         "IsMsgRequired() returned false",
                         "ulSrc != SD_USDT",
                         "2nd occurence: HeaderBits != CANHeaderBits and CANHeaderSupport = 0",
                     }));
}

TEST_F(IsoTest, MixedFormatCarriesRawFramesOfTheCanTwin)
{
    const uint32_t channel = Connect(ISO15765_CH1);
    ASSERT_EQ(FlowControl(channel, kResponse, kRequest, 0, nullptr, ISO15765_CH1), J2534_STATUS_NOERROR);
    ASSERT_EQ(SetConfig(channel, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    // A mask of zeros compares no bits, so this filter passes any raw frame.
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN_CH1), J2534_STATUS_NOERROR);
    const uint8_t client = Client();
    // Both match the PASS filter. The first has the identifier of the pair and must still be kept
    // back; as it is injected first, it would also be read first if it got through.
    qvDataFrame ofPair = UsdtFrame({0x07, 0xE8}, {0x30, 0x00, 0x00}), other = UsdtFrame({0x07, 0x00}, {0x01});
    ofPair.SetSrc(SD_CARD);
    other.SetSrc(SD_CARD);
    ASSERT_TRUE(device.Inject(client, ofPair));  // the USDT service's business
    ASSERT_TRUE(device.Inject(client, other));
    std::vector<PASSTHRU_MSG> got = ReadExactly(channel, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ProtocolID, uint32_t(CAN_CH1));
    EXPECT_EQ(DataOf(got[0]), Bytes({0, 0, 0x07, 0x00, 0x01}));

    // Setting the format again drops the PASS filter; the pair stays.
    ASSERT_EQ(SetConfig(channel, {{CAN_MIXED_FORMAT, 1}}), J2534_STATUS_NOERROR);
    // The same raw frame no longer passes, so the first message to come out is the whole message
    // injected after it.
    ASSERT_TRUE(device.Inject(client, other));
    ASSERT_TRUE(device.Inject(client, UsdtFrame({0x07, 0xE8}, {0x01})));
    got = ReadExactly(channel, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ProtocolID, uint32_t(ISO15765_CH1));
}

TEST_F(IsoTest, UsdtEventsBecomeIndications)
{
    const uint32_t channel = Connect(ISO15765, CAN_ID_BOTH);
    device.FreezeClock(true);
    device.SetClock(CISO15765::kTimestampWrap + 1);  // events do not wrap before x 10
    // Byte 0 is the kind of event: 1 gives TX_DONE, 4 the start of a message, 3 the status
    // 0x80000000. The last four bytes are the identifier. Byte 3 is the extension byte, which the
    // message carries behind the identifier, as 0x77 shows. An event of seven bytes is dropped.
    const struct {
        const char *what;
        Bytes data;
        bool queued;
        uint32_t rxStatus;
        Bytes msg;
    } cases[] = {
        {"sent", {1, 0, 0, 0, 0, 0, 0x07, 0xE0}, true, TX_MSG_TYPE | TX_DONE, {0, 0, 0x07, 0xE0}},
        {"first frame, 29 bits, extended", {4, 4, 1, 0x77, 0x18, 0xDA, 0xF1, 0x10}, true,
         START_OF_MESSAGE | CAN_29BIT_ID | ISO15765_ADDR_TYPE, {0x18, 0xDA, 0xF1, 0x10, 0x77}},
        {"kind 3", {3, 0, 0, 0, 0, 0, 0x07, 0xE8}, true, 0x80000000u, {0, 0, 0x07, 0xE8}},
        {"another kind while reporting is off", {2, 0, 0, 0, 0, 0, 0x07, 0xE8}, false, 0, {}},
        {"too short", {1, 0, 0, 0, 0, 0, 0x07}, false, 0, {}},
    };
    size_t expected = 0;
    for (const auto &c : cases) {
        ASSERT_TRUE(device.InjectEvent(kBusA1, CISO15765::kUsdtEvent, c.data)) << c.what;
        expected += c.queued;
    }
    std::vector<PASSTHRU_MSG> got = ReadExactly(channel, uint32_t(expected));
    ASSERT_EQ(got.size(), expected);
    size_t i = 0;
    for (const auto &c : cases) {
        if (!c.queued)
            continue;
        SCOPED_TRACE(c.what);
        EXPECT_EQ(got[i].RxStatus, c.rxStatus);
        EXPECT_EQ(DataOf(got[i]), c.msg);
        // A data frame with such a time would have started again from the wrap; an event keeps the
        // full value.
        EXPECT_EQ(got[i].Timestamp, (CISO15765::kTimestampWrap + 1) * 10u);
        ++i;
    }
}

TEST_F(IsoTest, ConfigurationSendsTheServiceItsValues)
{
    const uint32_t channel = Connect(ISO15765);
    device.ClearLog();
    EXPECT_EQ(SetConfig(channel, {{ISO15765_BS, 8}, {ISO15765_STMIN, 20}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, ISO15765_BS), 8u);
    EXPECT_EQ(GetConfig(channel, ISO15765_STMIN), 20u);
    // The first entry is refused and the second is not applied: the block size stays 8, and the
    // command list below has no value 9.
    EXPECT_EQ(SetConfig(channel, {{BS_TX, 10}, {ISO15765_BS, 9}}), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(GetConfig(channel, ISO15765_BS), 8u);
    EXPECT_EQ(SetConfig(channel, {{ISO15765_PARAM_8060, 5}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, ISO15765_STMIN), 20u);
    EXPECT_EQ(SetConfig(channel, {{STMIN_TX, 10}, {STMIN_TX, 0xFFFF}}), J2534_STATUS_NOERROR);
    // In order: the block size 8, the separation time 20 = 0x14, the 5 of the next parameter, then
    // STMIN_TX. The value 10 takes two commands, BA 01 and B8 0A; 0xFFFF takes BA 00 alone.
    EXPECT_EQ(UsdtCommands(kBusA1),
              std::vector<std::string>({"B5 08", "B3 14", "BE 05", "BA 01", "B8 0A", "BA 00"}));

    // Two refusals are told apart: a value outside a parameter's range is invalid, while one
    // inside it that the channel can't apply is not supported, as with 256 and 1 for
    // ISO15765_WFT_MAX.
    const struct {
        uint32_t parameter, value;
        int32_t result;
    } cases[] = {
        {DATA_RATE, 100000, J2534_ERR_NOT_SUPPORTED}, {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE},
        {SYNC_JUMP_WIDTH, 50, J2534_STATUS_NOERROR},  {ISO15765_BS, 256, J2534_ERR_INVALID_IOCTL_VALUE},
        {BS_TX, 0xFFFF, J2534_STATUS_NOERROR},        {BS_TX, 0x10000, J2534_ERR_INVALID_IOCTL_VALUE},
        {STMIN_TX, 256, J2534_ERR_INVALID_IOCTL_VALUE}, {ISO15765_WFT_MAX, 1, J2534_ERR_NOT_SUPPORTED},
        {ISO15765_WFT_MAX, 256, J2534_ERR_INVALID_IOCTL_VALUE}, {CAN_MIXED_FORMAT, 3, J2534_ERR_NOT_SUPPORTED},
        {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.result) << std::hex << c.parameter << " " << c.value;
    EXPECT_EQ(GetConfig(channel, SYNC_JUMP_WIDTH), 50u);
    EXPECT_EQ(GetConfig(channel, BS_TX), 0xFFFFu);

    // LOOPBACK re-registers with the loopback bits and resends the values.
    device.ClearLog();
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // The loopback adds 0x11 to the third byte, 0x08 to 0x19. Withdrawing the registration is why
    // the values have to follow it again.
    EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({"B7 00 00 00 00", "B7 01 19 0D 00", "B5 08", "B3 14",
                                                               "BA 00"}));
    // A padded message after unpadded ones re-registers, and back again.
    device.ClearLog();
    const PASSTHRU_MSG padded = Msg(ISO15765, {0, 0, 7, 0xE0, 1}, ISO15765_FRAME_PAD),
                       plain = Msg(ISO15765, {0, 0, 7, 0xE0, 1});
    // Three messages but two changes: the second padded one finds the registration as it needs it.
    ASSERT_EQ(Write(channel, {padded, padded, plain}, 5000), J2534_STATUS_NOERROR);
    // Padding adds 0x02, so 19 becomes 1B and goes back. Here the values travel together in one BF
    // command: 08 is the block size, 14 the separation time, and the last byte the 5 set before.
    EXPECT_EQ(UsdtCommands(kBusA1), std::vector<std::string>({"B7 00 00 00 00", "B7 01 1B 0D 00", "BF 08 14 01 08 05",
                                                               "B7 00 00 00 00", "B7 01 19 0D 00",
                                                               "BF 08 14 01 08 05"}));
}

TEST_F(IsoTest, PeriodicMessagesAreSingleFrames)
{
    const uint32_t channel = Connect(ISO15765);
    // The bus sees the length of the data in front of it: 01 0D becomes 02 01 0D. With padding, 01
    // 3E is filled with zeros to eight data bytes.
    const struct {
        PASSTHRU_MSG msg;
        Bytes frame;  // header and data as the bus sees them
    } cases[] = {
        {Msg(ISO15765, {0, 0, 0x07, 0xDF, 0x01, 0x0D}), {0x07, 0xDF, 0x02, 0x01, 0x0D}},
        {Msg(ISO15765, {0, 0, 0x07, 0xDF, 0x3E}, ISO15765_FRAME_PAD),
         {0x07, 0xDF, 0x01, 0x3E, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Frames of the case before must not be found by front() below; its periodic message has
        // been stopped by now.
        device.ClearTransmitted(kBusA1);
        uint32_t id = 0;
        PASSTHRU_MSG msg = c.msg;
        ASSERT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 20), J2534_STATUS_NOERROR);
        ASSERT_TRUE(device.WaitForTransmitted(kBusA1, 1, 5000));
        EXPECT_EQ(device.Transmitted(kBusA1).front().Payload(), c.frame);
        EXPECT_EQ(PassThruStopPeriodicMsg(channel, id), J2534_STATUS_NOERROR);
    }
    // This channel has no mixed format, so a periodic message of the CAN protocol is refused.
    PASSTHRU_MSG raw = Msg(CAN, {0, 0, 0x07, 0xDF, 0x01});
    uint32_t id = 0;
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &raw, &id, 20), J2534_ERR_MSG_PROTOCOL_ID);
}
