// Message responders: the message a responder builds, its life in the
// session (load, query, switch, replace, delete) and the device answering
// bus frames with it.
#include "ChannelFixture.h"

using namespace support;

namespace {

// A block matching the bus header bytes 07 DF.
qvFilterblock HeaderBlock(unsigned char hi = 0x07, unsigned char lo = 0xDF)
{
    qvFilterblock b;
    b.SetDataType(DATA_TYPE_HEADER);
    b.SetOperator(0);
    // The frame header is four bytes, 00 00 07 DF for identifier 7DF, so the two identifier bytes
    // start at offset 2.
    b.SetByteOffset(2);
    unsigned char pattern[2] = {hi, lo}, mask[2] = {0xFF, 0xFF};
    EXPECT_TRUE(b.SetValues(2, pattern, mask));
    return b;
}

// A CAN frame with identifier 0x0700 | low and the data bytes.
qvDataFrame CanFrame(unsigned char low, const Bytes &data, unsigned char mode = MODE_TX)
{
    qvDataFrame f;
    f.SetMode(mode);
    f.SetHeaderBits(11);
    f.SetHeaderLength(4);
    // The data length leaves out the four header bytes: for 02 41 00 it is 3, while the payload
    // built below has 7 bytes.
    f.SetDataLength(static_cast<unsigned short>(data.size()));
    Bytes payload = {0, 0, 0x07, low};
    payload.insert(payload.end(), data.begin(), data.end());
    f.SetPayload(payload.data());
    return f;
}

// Build fills a responder, Load sends it through the session, and Stimulate puts a frame on the
// simulated bus and returns what the device answered by itself. The tests compare those answers
// with the commands in the log.
class Responder : public ChannelTest {
protected:
    // A responder on channel 2 answering 7DF with 7E8 [02 41 00].
    void Build(qvResponder *r)
    {
        ASSERT_TRUE(r->SetChannel(channel));
        // Blocks go in before frames; a block added after a frame is refused.
        ASSERT_TRUE(r->AddFilterblock(HeaderBlock()));
        ASSERT_TRUE(r->AddResponseFrame(CanFrame(0xE8, {0x02, 0x41, 0x00})));
    }
    void Load(qvResponder *r)
    {
        // A failed ASSERT leaves just this helper, not the test that called it. The log is cleared
        // after the load so that OnlyCommand later sees the next command alone.
        ASSERT_TRUE(session.AddResponder(r)) << StatusOf(session).text;
        device.ClearLog();
    }
    // A frame from another node on the bus of channels 1 and 2; the frames
    // channel 2 then sent by itself, once they have left the bus.
    std::vector<devsim::TransmittedFrame> Stimulate(unsigned char low)
    {
        device.ClearTransmitted(2);
        EXPECT_TRUE(device.InjectBusFrame(1, CanFrame(low, {0x01, 0x00}, MODE_RX)));
        // The answer is sent some time after the stimulus. Without this wait an empty result would
        // not prove that the responder kept silent.
        EXPECT_TRUE(device.WaitForQuietBus(2, 5000));
        return device.Transmitted(2);
    }
};

TEST_F(Responder, MessageIsHeaderBlocksThenWholeFrames)
{
    qvResponder r;
    qvDataFrame empty;  // 8-byte header and 16-byte data header
    ASSERT_TRUE(r.SetChannel(channel));
    ASSERT_TRUE(r.AddFilterblock(HeaderBlock()));
    ASSERT_TRUE(r.AddResponseFrame(empty));
    ASSERT_TRUE(session.AddResponder(&r)) << StatusOf(session).text;
    devsim::LoggedFrame cmd = OnlyCommand();
    EXPECT_EQ(cmd.DestType(), SD_MSGRESP);
    EXPECT_EQ(cmd.DestId(), 2);
    EXPECT_EQ(cmd.Command(), CMD_MSGRESP_ADD);
    Bytes data = cmd.CommandData();
    // 8 bytes of message header, 12 for the one filter block and 24 for the empty frame (8 + 16)
    // make 44, so the frame starts at offset 20.
    ASSERT_EQ(data.size(), 44u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), (Bytes{0x02, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Bytes(data.begin() + 20, data.end()), WireOf(empty));
    EXPECT_EQ(device.Responders(2).size(), 1u);
}

TEST_F(Responder, DeviceAnswersMatchingFramesWhileActive)
{
    qvResponder r;
    Build(&r);
    Load(&r);
    ASSERT_EQ(device.Responders(2).size(), 1u);
    // The device chooses the handle, so the test reads it here and looks for it in the messages
    // that follow.
    unsigned char handle = device.Responders(2)[0];

    std::vector<devsim::TransmittedFrame> sent = Stimulate(0xDF);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Payload(), (Bytes{0, 0, 0x07, 0xE8, 0x02, 0x41, 0x00}));
    EXPECT_TRUE(Stimulate(0xE0).empty());

    ASSERT_TRUE(session.SetResponderActive(&r, false));
    // Switching sends the handle and the new state, 2 for inactive. The responder stays loaded,
    // which is why activating it below needs no new load.
    EXPECT_EQ(OnlyCommand().CommandData(), (Bytes{handle, 2}));
    EXPECT_TRUE(Stimulate(0xDF).empty());
    ASSERT_TRUE(session.SetResponderActive(&r, true));
    EXPECT_EQ(Stimulate(0xDF).size(), 1u);

    bool present = false;
    ASSERT_TRUE(session.ResponderPresent(&r, &present));
    EXPECT_TRUE(present);
    device.ClearLog();
    ASSERT_TRUE(session.DeleteResponder(&r));
    // Deleting sends the handle and three zero bytes; the same message with handle 0 clears a
    // whole channel.
    EXPECT_EQ(OnlyCommand().CommandData(), (Bytes{handle, 0, 0, 0}));
    EXPECT_TRUE(device.Responders(2).empty());
    EXPECT_TRUE(Stimulate(0xDF).empty());
    // Without a handle the question needs no answer from the device.
    ASSERT_TRUE(session.ResponderPresent(&r, &present));
    EXPECT_FALSE(present);
    EXPECT_TRUE(Commands().empty());
    // The blocks and frames stayed: it loads again.
    ASSERT_TRUE(session.AddResponder(&r));
    EXPECT_EQ(Stimulate(0xDF).size(), 1u);
}

TEST_F(Responder, InactiveStateTravelsWithTheLoad)
{
    qvResponder r;
    Build(&r);
    // Before the load there is no handle to address, so the call succeeds without a command and
    // the object remembers the state. The load then carries it, leaving no moment in which the
    // device could answer before being switched off.
    ASSERT_TRUE(session.SetResponderActive(&r, false));
    EXPECT_TRUE(Commands().empty());
    Load(&r);
    EXPECT_TRUE(Stimulate(0xDF).empty());
}

TEST_F(Responder, LoadedResponderRefusesChanges)
{
    qvResponder r;
    Build(&r);
    Load(&r);
    const std::string loaded = "Cannot modify - responder already loaded in halcyra.";
    struct Case {
        const char *what;
        std::function<bool()> call;
        unsigned int code;
        std::string text;
    } cases[] = {
        {"block", [&] { return r.AddFilterblock(HeaderBlock()); }, 3, "unsupported: " + loaded},
        {"frame", [&] { return r.AddResponseFrame(CanFrame(0xE8, {})); }, 999999, loaded},
        {"action", [&] { return r.SetAction(1); }, 999999, loaded},
        {"value", [&] { return r.SetActionValue(7); }, 999999, loaded},
        {"channel", [&] { return r.SetChannel(channel); }, 3, "unsupported: " + loaded + " "},
    };
    // The calls are stored as lambdas and run here, on the loaded responder. Code and text differ
    // between them: blocks and channel report 3 with a prefix, the others 999999 with the bare
    // text, and the channel's text ends in a space.
    for (const Case &c : cases) {
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(StatusOf(r).code, c.code) << c.what;
        EXPECT_EQ(StatusOf(r).text, c.text) << c.what;
    }
    EXPECT_FALSE(session.AddResponder(&r));
    EXPECT_EQ(StatusOf(session).code, 3u);
    EXPECT_EQ(StatusOf(session).text, "unsupported: Cannot add the same responder a second time. ");
    // Load emptied the log, so this shows that every refusal above was decided without asking the
    // device.
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Responder, ReplacementCarriesTheOldHandle)
{
    qvResponder r;
    EXPECT_FALSE(r.SetReplacement());
    EXPECT_EQ(StatusOf(r).code, 999999u);
    EXPECT_EQ(StatusOf(r).text, "Cannot replace - responder has not been sent to halcyra.");

    Build(&r);
    ASSERT_TRUE(r.SetAction(5));
    Load(&r);
    unsigned char old = device.Responders(2)[0];
    // Opens the loaded responder for changes and drops its old blocks and frames; otherwise the
    // next block would be refused for following a frame. Channel and action stay, as neither is
    // set again below.
    ASSERT_TRUE(r.SetReplacement());
    EXPECT_FALSE(r.SetReplacement());  // already replacing
    ASSERT_TRUE(r.AddFilterblock(HeaderBlock(0x07, 0xE0)));
    ASSERT_TRUE(r.AddResponseFrame(CanFrame(0xE9, {0x7F})));
    ASSERT_TRUE(session.AddResponder(&r)) << StatusOf(session).text;
    Bytes data = OnlyCommand().CommandData();
    ASSERT_GE(data.size(), 8u);
    // Byte 3 holds the handle to be replaced, which is 0 in a first load, and byte 4 the action 5
    // set before that load.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), (Bytes{0x02, 0x01, 0x01, old, 0x05, 0x00, 0x00, 0x00}));
    // The device swaps the responder rather than adding a second one: the count stays 1, the
    // handle is new, and 7E0 is answered in place of 7DF.
    ASSERT_EQ(device.Responders(2).size(), 1u);
    EXPECT_NE(device.Responders(2)[0], old);
    EXPECT_TRUE(Stimulate(0xDF).empty());
    ASSERT_EQ(Stimulate(0xE0).size(), 1u);
    // Loaded again under the new handle.
    EXPECT_FALSE(r.AddFilterblock(HeaderBlock()));
}

TEST_F(Responder, BuildingRefusals)
{
    qvResponder r;
    ASSERT_TRUE(r.AddResponseFrame(CanFrame(0xE8, {})));
    EXPECT_FALSE(r.AddFilterblock(HeaderBlock()));
    EXPECT_EQ(StatusOf(r).code, 3u);
    EXPECT_EQ(StatusOf(r).text, "unsupported: Cannot add Filter Block after Response Block(s) added.");

    qvChannel unfilled;
    EXPECT_FALSE(r.SetChannel(unfilled));
    EXPECT_EQ(StatusOf(r).code, 4u);
    EXPECT_EQ(StatusOf(r).text, "invalid channel specified");

    // The message must fit one command.
    qvDataFrame big;
    big.SetHeaderLength(4);
    // One such frame fits, but two would need more than 8000 bytes. The lengths alone decide this,
    // so no payload is set.
    big.SetDataLength(4000);
    qvResponder full;
    ASSERT_TRUE(full.AddResponseFrame(big));
    EXPECT_FALSE(full.AddResponseFrame(big));
    EXPECT_EQ(StatusOf(full).code, 8u);
}

TEST_F(Responder, KillAndDeviceRefusals)
{
    qvResponder r;
    Build(&r);
    Load(&r);
    // Handle 0: every responder of the channel; the object keeps its handle.
    ASSERT_TRUE(session.KillResponders(&channel));
    devsim::LoggedFrame kill = OnlyCommand();
    EXPECT_EQ(kill.DestId(), 2);
    EXPECT_EQ(kill.CommandData(), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(device.Responders(2).empty());

    // The service answers "invalid parameter" for the handle it no longer holds.
    bool present = true;
    // The call itself succeeds: "invalid parameter" is taken as the answer no. Starting with
    // present set to true proves that the call writes the result.
    ASSERT_TRUE(session.ResponderPresent(&r, &present)) << StatusOf(session).text;
    EXPECT_FALSE(present);
    EXPECT_EQ(OnlyCommand().DestId(), 0);

    // For a switch the same unknown handle is an error, since there is nothing to change.
    EXPECT_FALSE(session.SetResponderActive(&r, true));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_EQ(StatusOf(session).text, "invalid parameter(s): CMD_MSGRESP_MODIFY failed: ");

    // Any other code, such as this 14, does not count as the answer no and makes the query fail.
    Answer(SD_MSGRESP, CMD_MSGRESP_GET, 14);
    EXPECT_FALSE(session.ResponderPresent(&r, &present));
    EXPECT_EQ(StatusOf(session).text, "unavailable: CMD_MSGRESP_GET failed: ");
}

} // namespace
