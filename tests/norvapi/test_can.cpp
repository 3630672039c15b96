// The classic CAN channel through the exports, against the virtual device:
// its set-up on both channel kinds, the wire format of writes, the mapping
// of received frames and events, configuration, I/O controls, the read and
// write answers, periodic messages, filters and clean-up.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>

#include "Can.h"
#include "CanFixture.h"
#include "platform/byteorder.h"

using namespace cantest;
using support::Eventually;

namespace {

// The classic CAN set-up and the connect's DATA_RATE, as the channel sees them:
// the command id, then its data.
const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";

// The element type is const char * so that literals and the shared kDefaultFilter can stand side
// by side in one trace; the range constructor then copies each into a std::string of its own.
std::vector<std::string> Expected(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

} // namespace

// Connects each channel kind once and compares the complete list of commands the device logged, so
// an extra, missing or reordered command fails as much as a wrong byte. The DATA_RATE of the
// connect repeats the rate command and the re-initialise, which is why both traces end with a pair
// they already contain.
TEST_F(CanTest, SetUpProgramsEachChannelKind)
{
    // The rate record carries the rate low byte first: 500000 is 0x0007A120 and appears as 20 A1
    // 07 00, followed by four zero bytes for the sample point. The register-programmed kind gets
    // two timing bytes instead, 40 AB, which stand for the rate and the sample point together.
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t channel;
        std::vector<std::string> trace;
    } cases[] = {
        {"rate-programmed", CAN, kBusA1,
         Expected({"4D 04",                                        // the store: block all
                   "47 11 10 00 20 20 A1 07 00 00 00 00 00",       // rate record 500000, sample point 0
                   "47 11 10 00 24 01",                            //
                   "47 11 10 00 17 01",                            // set-up byte
                   "46",                                           // loopback off
                   kDefaultFilter,                                 // echoes pass
                   "4D 05",                                        // filters decide
                   "47 11 10 00 01",                               // re-initialise
                   "04 00",                                        // every event
                   "47 11 10 00 20 20 A1 07 00 00 00 00 00",       // DATA_RATE of the connect
                   "47 11 10 00 01"})},
        {"register-programmed", CAN_CH3, kRegisterChannel,
         Expected({"4D 04",
                   "47 11 20 00 02 40 AB",                         // 500000 bit/s at 80 %
                   "47 11 10 00 17 01", "46", kDefaultFilter, "4D 05", "47 11 10 00 01", "04 00",
                   "47 11 20 00 02 40 AB", "47 11 10 00 01"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The trace is compared whole, so commands of the previous round must be gone before the
        // connect.
        device.ClearLog();
        uint32_t channel = Connect(c.protocolId);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.channel), c.trace);
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 500000u);
        EXPECT_EQ(GetConfig(channel, LOOPBACK), 0u);
        EXPECT_EQ(GetConfig(channel, SYNC_JUMP_WIDTH), 15u);
        // The two kinds report different defaults because they were programmed differently: the
        // rate record went out with sample point 0, while the register bytes 40 AB already imply
        // 80 %.
        EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), c.channel == kRegisterChannel ? 80u : 0u);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
    // Rates reach the controllers in their own form: 1 Mbit/s as a record, as 00 94.
    uint32_t rate = Connect(CAN), registers = Connect(CAN_CH3);
    EXPECT_EQ(SetConfig(rate, {{DATA_RATE, 1000000}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(SetConfig(registers, {{DATA_RATE, 1000000}}), J2534_STATUS_NOERROR);
    // The same SET_CONFIG is checked at the far end in both forms, since GET_CONFIG alone would
    // not show what arrived at the controller.
    EXPECT_EQ(device.CanController(kBusA1).bitRate, 1000000u);
    EXPECT_EQ(device.CanController(kRegisterChannel).bitTiming, Bytes({0x00, 0x94}));
}

// Sends one message per case and looks at the frame that reaches the bus, or at the bus staying
// empty where the write is refused. The three channels accept 11-bit identifiers, 29-bit
// identifiers and both, so each row pairs a message with a channel that does or does not take its
// width.
TEST_F(CanTest, WritesGoOutInTheFrameOfTheirIdentifierWidth)
{
    const uint32_t narrow = Connect(CAN), wide = Connect(CAN_CH2, CAN_29BIT_ID), both = Connect(CAN_CH3, CAN_ID_BOTH);
    // A refused write does not always leave the count at 0. A wrong width or ProtocolID leaves it
    // at 1, while a size outside 4 to 12 bytes brings it to 0: 3 bytes hold no whole identifier,
    // and 13 bytes are 4 of identifier plus 9 of data.
    const struct {
        const char *what;
        uint32_t channel;
        uint8_t device;
        PASSTHRU_MSG msg;
        int32_t answer;
        uint32_t count;              // *pNumMsgs afterwards
        Bytes header, data;          // on the bus when the answer is 0
    } cases[] = {
        {"11-bit", narrow, kBusA1, Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00}), 0, 1, {0x07, 0xDF},
         {0x02, 0x01, 0x00}},
        {"11-bit drops the high identifier bytes", narrow, kBusA1, Msg(CAN, {0x12, 0x34, 0x07, 0xE0, 0x01}), 0, 1,
         {0x07, 0xE0}, {0x01}},
        {"11-bit, identifier only", narrow, kBusA1, Msg(CAN, {0x00, 0x00, 0x01, 0x23}), 0, 1, {0x01, 0x23}, {}},
        {"29-bit", wide, kBusA2, Msg(CAN_CH2, {0x18, 0xDB, 0x33, 0xF1, 0x02, 0x3E, 0x00}, CAN_29BIT_ID), 0, 1,
         {0x18, 0xDB, 0x33, 0xF1}, {0x02, 0x3E, 0x00}},
        {"both widths, 29-bit", both, kRegisterChannel,
         Msg(CAN_CH3, {0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}, CAN_29BIT_ID), 0, 1,
         {0x18, 0xDA, 0xF1, 0x10}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"both widths, 11-bit", both, kRegisterChannel, Msg(CAN_CH3, {0x00, 0x00, 0x07, 0xDF, 0x3E}), 0, 1,
         {0x07, 0xDF}, {0x3E}},
        {"29-bit message on an 11-bit channel", narrow, kBusA1,
         Msg(CAN, {0x18, 0xDB, 0x33, 0xF1, 0x01}, CAN_29BIT_ID), J2534_ERR_INVALID_MSG, 1, {}, {}},
        {"11-bit message on a 29-bit channel", wide, kBusA2, Msg(CAN_CH2, {0x00, 0x00, 0x07, 0xDF, 0x01}),
         J2534_ERR_INVALID_MSG, 1, {}, {}},
        {"no whole identifier", narrow, kBusA1, Msg(CAN, {0x00, 0x07, 0xDF}), J2534_ERR_INVALID_MSG, 0, {}, {}},
        {"nine data bytes", narrow, kBusA1, Msg(CAN, Bytes(13, 0x11)), J2534_ERR_INVALID_MSG, 0, {}, {}},
        {"another ProtocolID", narrow, kBusA1, Msg(CAN_CH1, {0x00, 0x00, 0x07, 0xDF, 0x01}),
         J2534_ERR_MSG_PROTOCOL_ID, 1, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Frames of earlier rows on the same channel would otherwise be taken for this row's
        // frame, which is read at index 0 below.
        device.ClearTransmitted(c.device);
        uint32_t count = 0;
        EXPECT_EQ(Write(c.channel, {c.msg}, 1000, &count), c.answer);
        EXPECT_EQ(count, c.count);
        // The header and data of a refused row are empty and have nothing to be compared with, so
        // the row ends after the check that nothing went out.
        if (c.answer != J2534_STATUS_NOERROR) {
            EXPECT_TRUE(device.Transmitted(c.device).empty());
            continue;
        }
        // This must be an ASSERT: the next line takes the first element, which does not exist if
        // the wait fails.
        ASSERT_TRUE(device.WaitForTransmitted(c.device, 1, 5000));
        const devsim::TransmittedFrame t = device.Transmitted(c.device)[0];
        // The first six bytes of the body describe the frame: header length, header bits, a zero,
        // data length, another zero and the mode. The 29-bit row with three data bytes gives 4,
        // 29, 0, 3, 0, MODE_TX.
        Bytes expected = {uint8_t(c.header.size()), uint8_t(c.header.size() == 4 ? 29 : 11), 0,
                          uint8_t(c.data.size()), 0, MODE_TX};
        EXPECT_EQ(Bytes(t.body.begin(), t.body.begin() + 6), expected);
        // The payload is the identifier in its bus width followed directly by the data. The 11-bit
        // message 00 00 07 DF 02 01 00 therefore leaves as 07 DF 02 01 00, two bytes shorter than
        // the application wrote it.
        Bytes payload = c.header;
        payload.insert(payload.end(), c.data.begin(), c.data.end());
        EXPECT_EQ(t.Payload(), payload);
    }
}

// What the bus brings becomes a message by its header: 11-bit identifiers
// get two leading zero bytes, 29-bit ones RxStatus CAN_29BIT_ID; frames
// whose header does not fit their width, with more than the 8 data bytes of
// classic CAN, or whose payload does not fit a message are dropped, and the
// channel goes on.
TEST_F(CanTest, ReceivedFramesBecomeMessagesByTheirHeader)
{
    // The log has to be open before the channel is connected and the frames arrive, because the
    // reasons for the drops are read from it at the end.
    OpenLog();
    const uint32_t channel = Connect(CAN, CAN_ID_BOTH);
    // A zero mask matches any identifier, but only within the width given by the flags, so a
    // channel for both widths needs this filter twice. Without them no received frame would be
    // queued, and the drops below would prove nothing.
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN), J2534_STATUS_NOERROR);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, CAN_29BIT_ID, CAN), J2534_STATUS_NOERROR);
    // With the clock standing still every message carries the same time stamp, so one exact value
    // can be expected for all of them.
    device.FreezeClock(true);
    device.SetClock(429496730);  // x 10 wraps to 4 microseconds

    // The sizes sit on either side of two limits. 8 data bytes pass and 9 are too many for classic
    // CAN. With the 4-byte identifier of a message, 4124 data bytes make 4128 in all, which is
    // still a whole message, and 4125 make 4129, which is not.
    const struct {
        const char *what;
        qvDataFrame frame;
        bool queued;
        uint32_t rxStatus;
        Bytes data;
    } cases[] = {
        {"11-bit", BusFrame({0x07, 0xE8}, {0x03, 0x41, 0x0D, 0x00}, 11), true, 0,
         {0x00, 0x00, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x00}},
        {"29-bit", BusFrame({0x18, 0xDA, 0xF1, 0x10}, {0x02, 0x10, 0x03}, 29), true, CAN_29BIT_ID,
         {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03}},
        {"11-bit with 4 header bytes", BusFrame({0x00, 0x00, 0x07, 0xE8}, {0x01}, 11), false, 0, {}},
        {"29-bit with 2 header bytes", BusFrame({0x07, 0xE8}, {0x01}, 29), false, 0, {}},
        {"8 data bytes", BusFrame({0x07, 0xE8}, Bytes(8, 0x5A), 11), true, 0,
         {0x00, 0x00, 0x07, 0xE8, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
        {"9 data bytes", BusFrame({0x07, 0xE8}, Bytes(9, 0x5A), 11), false, 0, {}},
        {"the largest message", BusFrame({0x07, 0xE8}, Bytes(4124, 0x5A), 11), false, 0, {}},
        {"one byte more than a message holds", BusFrame({0x07, 0xE8}, Bytes(4125, 0xA5), 11), false, 0, {}},
        {"a device payload beyond any message", BusFrame({0x18, 0xDA, 0xF1, 0x10}, Bytes(7000, 0xA5), 29), false,
         0, {}},
        {"and the next frame arrives", BusFrame({0x07, 0xE9}, {0x7F}, 11), true, 0, {0x00, 0x00, 0x07, 0xE9, 0x7F}},
    };
    // The struct of the table has no name, so its type is taken from an element; decltype of an
    // indexed element is a reference, and a pointer to a reference cannot exist. The pointers stay
    // valid because the table lives to the end of the test.
    std::vector<const std::remove_reference<decltype(cases[0])>::type *> queued;
    for (const auto &c : cases) {
        ASSERT_TRUE(device.InjectBusFrame(kBusA1, c.frame)) << c.what;
        if (c.queued)
            queued.push_back(&c);
    }
    // The last frame arrives last: nothing else is on its way after it.
    int32_t result = 0;
    std::vector<PASSTHRU_MSG> got = Read(channel, uint32_t(queued.size()), 5000);
    // A frame that was queued although it should have been dropped would have taken a place in the
    // batch above and pushed the last expected message into this read.
    EXPECT_TRUE(Read(channel, 1, 0, &result).empty());
    // The loop uses the position in got to index queued, so the sizes must agree before it starts.
    ASSERT_EQ(got.size(), queued.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(queued[i]->what);
        const PASSTHRU_MSG &m = got[i];
        EXPECT_EQ(m.ProtocolID, uint32_t(CAN));
        EXPECT_EQ(m.RxStatus, queued[i]->rxStatus);
        EXPECT_EQ(m.TxFlags, 0u);
        // 429496730 times 10 is 4294967300, and 32 bits keep what exceeds 4294967296, which is 4.
        EXPECT_EQ(m.Timestamp, 4u);
        // An ExtraDataIndex equal to DataSize says that no extra data follows the message's own
        // bytes.
        EXPECT_EQ(m.ExtraDataIndex, m.DataSize);
        if (!queued[i]->data.empty()) {
            EXPECT_EQ(DataOf(m), queued[i]->data);
        }
    }

    // A channel of one width drops frames of the other.
    const uint32_t narrow = Connect(CAN_CH3);
    // The filter lets any 11-bit identifier through, so the width alone can be what keeps the
    // first of the next two frames away.
    ASSERT_EQ(Filter(narrow, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN_CH3), J2534_STATUS_NOERROR);
    // The frame of the wrong width goes first: once the 11-bit frame behind it has been read, the
    // earlier one can no longer be on its way.
    ASSERT_TRUE(device.InjectBusFrame(kRegisterChannel, BusFrame({0x18, 0xDA, 0xF1, 0x10}, {0x01}, 29)));
    ASSERT_TRUE(device.InjectBusFrame(kRegisterChannel, BusFrame({0x07, 0xE8}, {0x02}, 11)));
    got = Read(narrow, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataOf(got[0]), Bytes({0x00, 0x00, 0x07, 0xE8, 0x02}));
    EXPECT_TRUE(Read(narrow, 1, 0, &result).empty());

    // Each drop the host makes says why (the device filters drop the
    // frames of the other width before they reach it).
    std::vector<std::string> drops;
    for (const LogLine &l : LogOf("Can"))
        if (l.level == "ERROR" && l.function == "OnCANRx()")
            drops.push_back(l.text);
    // The lines stand in the order the frames were injected. The frame of 4124 data bytes would
    // fit a message and is refused for its data length, while the one of 4125 is reported by its
    // payload, 2 identifier bytes plus 4125. The 29-bit frame with 2 header bytes and the 29-bit
    // frame on the second channel have no line here.
    EXPECT_EQ(drops, std::vector<std::string>({
                         "Header length 4 does not match 11 header bits",
                         "CAN FD frame of 9 data bytes dropped",
                         "CAN FD frame of 4124 data bytes dropped",
                         "Payload of 4127 bytes does not fit a message",
                         "Payload of 7004 bytes does not fit a message",
                     }));
}

// Two channels on one bus: echoes come back only with LOOPBACK, received
// frames only through a PASS filter, and a BLOCK filter wins over a PASS one.
TEST_F(CanTest, EchoesNeedLoopbackAndReceivedFramesAPassFilter)
{
    // The first connect gets kBusA1 and the second kBusA2; the frames and events below are watched
    // and injected by those names.
    const uint32_t a = Connect(CAN), b = Connect(CAN);
    const PASSTHRU_MSG first = Msg(CAN, {0x00, 0x00, 0x07, 0xE0, 0x01});
    const PASSTHRU_MSG second = Msg(CAN, {0x00, 0x00, 0x07, 0xE1, 0x02});
    int32_t result = 0;

    // At this point b has no filter and a has no LOOPBACK, so this frame must show up on neither
    // channel.
    ASSERT_EQ(Write(a, {first}, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kBusA1, 1, 5000));
    // An event the device sends after the frame shows that b has had it.
    uint8_t on = 1;
    // Events are queued only while reporting is on, so b needs this before the event can serve as
    // an end marker.
    ASSERT_EQ(PassThruIoctl(b, SET_EVENT_REPORTING, &on, nullptr), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.InjectEvent(kBusA2, 'D', {}));
    std::vector<PASSTHRU_MSG> indication = Read(b, 1, 5000);
    ASSERT_EQ(indication.size(), 1u);
    EXPECT_EQ(indication[0].RxStatus, 0x01000000u);
    // If b had let the frame through, it would have been read first in place of the indication,
    // and the indication would be left for this read.
    EXPECT_TRUE(Read(b, 1, 0, &result).empty());
    EXPECT_EQ(result, J2534_ERR_BUFFER_EMPTY);
    EXPECT_TRUE(Read(a, 1, 0, &result).empty());

    ASSERT_EQ(SetConfig(a, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    uint32_t passId = 0, blockId = 0;
    // The mask 07 F0 ignores the last four bits, so both 7E0 and 7E1 match the pattern 07 E0. The
    // full mask of the next filter matches 7E1 alone, which makes the second message the one both
    // filters claim.
    ASSERT_EQ(Filter(b, PASS_FILTER, {0x00, 0x00, 0x07, 0xF0}, {0x00, 0x00, 0x07, 0xE0}, 0, CAN, &passId), 0);
    ASSERT_EQ(Filter(b, BLOCK_FILTER, {0xFF, 0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x07, 0xE1}, 0, CAN, &blockId), 0);
    // PASS and BLOCK filters draw their ids from one sequence that begins at 1.
    EXPECT_EQ(passId, 1u);
    EXPECT_EQ(blockId, 2u);
    ASSERT_EQ(Write(a, {first, second}, 5000), J2534_STATUS_NOERROR);

    std::vector<PASSTHRU_MSG> echoes = Read(a, 2, 5000);
    ASSERT_EQ(echoes.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // TX_MSG_TYPE is what tells an echo from a received frame; the same message read on b
        // further down has RxStatus 0.
        EXPECT_EQ(echoes[i].RxStatus, uint32_t(TX_MSG_TYPE));
        EXPECT_EQ(DataOf(echoes[i]), DataOf(i == 0 ? first : second));
    }
    // Three counts the frame of the first part as well. The event may be injected only after both
    // new frames have gone out, or it would not mark their end.
    ASSERT_TRUE(device.WaitForTransmitted(kBusA1, 3, 5000));
    ASSERT_TRUE(device.InjectEvent(kBusA2, 'D', {}));
    std::vector<PASSTHRU_MSG> received = Read(b, 2, 5000);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].RxStatus, 0u);
    EXPECT_EQ(DataOf(received[0]), DataOf(first));
    EXPECT_EQ(received[1].RxStatus, 0x01000000u);  // the second frame was blocked

    // Stopping the BLOCK filter lets the second identifier through.
    EXPECT_EQ(PassThruStopMsgFilter(b, blockId), J2534_STATUS_NOERROR);
    // Filter ids run from 1 to 20, so 0 and 21 lie just outside, and blockId was valid until it
    // was stopped a moment ago.
    for (uint32_t id : {0u, 21u, blockId})
        EXPECT_EQ(PassThruStopMsgFilter(b, id), J2534_ERR_INVALID_FILTER_ID) << id;
    ASSERT_EQ(Write(a, {second}, 5000), J2534_STATUS_NOERROR);
    received = Read(b, 1, 5000);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(DataOf(received[0]), DataOf(second));
}

// Follows a filter from the call to the block loaded into the device, then through refusals by the
// library, a refusal by the device and a full table. Ids count throughout: a filter that fails at
// either stage must not use one up.
TEST_F(CanTest, PassFilterLoadsTheDeviceBlocksOfItsIdentifier)
{
    const uint32_t channel = Connect(CAN);
    // Drops the commands of the connect, which loads a filter block of its own, so that only those
    // of this filter are compared.
    device.ClearLog();
    uint32_t id = 0;
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0x00, 0x00, 0x07, 0xFF}, {0x00, 0x00, 0x07, 0xE8}, 0, CAN, &id), 0);
    // Header bits 11 under mask 11, then the identifier bytes 07 E8 under 07 FF.
    EXPECT_EQ(ChannelCommands(kBusA1),
              Expected({"48 03 02 00 00 00 00 00 00 00 01 00 01 00 00 00 00 0B 0B 00 00 "
                        "00 00 00 02 01 00 00 00 07 E8 07 FF",
                        "4D 05"}));

    // Filters with the wrong width, shape or type are refused before anything is loaded.
    const struct {
        const char *what;
        uint32_t type;
        Bytes mask, pattern;
        uint32_t txFlags, protocolId;
        int32_t answer;
    } refused[] = {
        {"29-bit pattern", PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, CAN_29BIT_ID, CAN, J2534_ERR_INVALID_MSG},
        {"sizes differ", PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0, CAN, J2534_ERR_INVALID_MSG},
        {"13 bytes", PASS_FILTER, Bytes(13, 0), Bytes(13, 0), 0, CAN, J2534_ERR_INVALID_MSG},
        {"flow control", FLOW_CONTROL_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN, J2534_ERR_FAILED},
        {"another ProtocolID", PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN_CH1, J2534_ERR_MSG_PROTOCOL_ID},
    };
    // The log is cleared once for all rows; the check after the loop then covers every refusal
    // together.
    device.ClearLog();
    for (const auto &r : refused) {
        PASSTHRU_MSG m = Msg(r.protocolId, r.mask, r.txFlags), p = Msg(r.protocolId, r.pattern, r.txFlags);
        PASSTHRU_MSG fc = Msg(CAN, {0, 0, 0, 0});
        uint32_t filterId = 0;
        // A flow control message is supplied only with FLOW_CONTROL_FILTER, so that row is refused
        // for its type and not for an absent message.
        EXPECT_EQ(PassThruStartMsgFilter(channel, r.type, &m, &p, r.type == FLOW_CONTROL_FILTER ? &fc : nullptr,
                                         &filterId),
                  r.answer)
            << r.what;
    }
    EXPECT_TRUE(ChannelCommands(kBusA1).empty());

    // A filter the device refuses does not exist, and its id is free again.
    devsim::ScriptedAnswer refuse;
    // The refusal is scripted for the command that adds a filter block. It takes effect once: the
    // first of the next two calls fails with it and the second, with the same arguments, succeeds.
    refuse.nodeType = SD_CARD;
    refuse.command = devsim::CMD_CARD_ADD_FILTER;
    refuse.code = QV_ERR_BUFFER_FULL;
    device.Script(refuse);
    EXPECT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE9}, 0, CAN, &id), J2534_ERR_FAILED);
    EXPECT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE9}, 0, CAN, &id), 0);
    // Id 1 belongs to the first filter of this test. Had the refused filter kept its id, this one
    // would have received 3.
    EXPECT_EQ(id, 2u);
    // Ids 1 and 2 are in use, so 18 more fill the table of 20. Identical filters are accepted as
    // separate entries, and the limit applies to their number.
    for (uint32_t n = 3; n <= 20; ++n)
        ASSERT_EQ(Filter(channel, BLOCK_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE0}, 0, CAN), 0) << n;
    EXPECT_EQ(Filter(channel, BLOCK_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE0}, 0, CAN),
              J2534_ERR_EXCEEDED_LIMIT);
}

// Injects one event per letter and reads back which indication, if any, each produced. Indications
// and frames share one queue in order of arrival, so a marker frame shows where the events end
// without waiting for a timeout.
TEST_F(CanTest, EventLettersQueueIndicationsOnceReportingIsOn)
{
    const uint32_t channel = Connect(CAN);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN), J2534_STATUS_NOERROR);
    device.FreezeClock(true);
    device.SetClock(1000);
    // A frame behind the events marks the end of what they queued.
    const qvDataFrame marker = BusFrame({0x07, 0xE8}, {0x01}, 11);
    // Reporting is still off, so this event must queue nothing and the marker must be the first
    // message read.
    ASSERT_TRUE(device.InjectEvent(kBusA1, 'D', {}));
    ASSERT_TRUE(device.InjectBusFrame(kBusA1, marker));
    std::vector<PASSTHRU_MSG> got = Read(channel, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    // Five bytes identify the marker: four of identifier and one of data. An indication has none.
    EXPECT_EQ(got[0].DataSize, 5u);
    int32_t result = 0;
    EXPECT_TRUE(Read(channel, 1, 0, &result).empty());

    uint8_t on = 1;
    ASSERT_EQ(PassThruIoctl(channel, SET_EVENT_REPORTING, &on, nullptr), J2534_STATUS_NOERROR);
    // Several letters share one status, such as A, B and J, so the status does not tell which
    // letter arrived. T and Z stand for letters that queue nothing even with reporting on.
    const struct {
        uint8_t id;
        uint32_t rxStatus;  // 0: nothing queued
    } letters[] = {
        {'A', 0x04000000}, {'B', 0x04000000}, {'J', 0x04000000}, {'D', 0x01000000}, {'G', 0x20000000},
        {'P', 0x20000000}, {'H', 0x40000000}, {'I', 0x02000000}, {'K', 0x08000000}, {'Q', 0x08000000},
        {'L', 0x10000000}, {'T', 0},          {'Z', 0},
    };
    std::vector<uint32_t> expected;
    for (const auto &l : letters) {
        ASSERT_TRUE(device.InjectEvent(kBusA1, l.id, {0x01}));
        // Letters without a status are left out of the list, so an indication wrongly queued for T
        // or Z would come before the marker and be caught by the DataSize check of the last
        // message.
        if (l.rxStatus)
            expected.push_back(l.rxStatus);
    }
    ASSERT_TRUE(device.InjectBusFrame(kBusA1, marker));
    got = Read(channel, uint32_t(expected.size() + 1), 5000);
    ASSERT_EQ(got.size(), expected.size() + 1);
    EXPECT_EQ(got.back().DataSize, 5u);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i].RxStatus, expected[i]) << i;
        EXPECT_EQ(got[i].ProtocolID, uint32_t(CAN));
        // Each event was injected with one data byte, which does not appear in the message.
        EXPECT_EQ(got[i].DataSize, 0u);
        // The device clock stands at 1000, and time stamps are ten times its value.
        EXPECT_EQ(got[i].Timestamp, 10000u);
    }
}

// The single settings run in order on the same two channels, so what one row sets stays for the
// next, and the checks after the loop read the last accepted value of each parameter.
TEST_F(CanTest, ConfigurationAnswersAndTheFirstFailureRule)
{
    const uint32_t rate = Connect(CAN), registers = Connect(CAN_CH3);
    // A value outside the range of its parameter gets J2534_ERR_INVALID_IOCTL_VALUE on both kinds.
    // A value within range that a controller cannot take gets J2534_ERR_NOT_SUPPORTED, which is
    // where the kinds part: sample point 75 and jump width 20 are accepted by the rate-programmed
    // one only.
    const struct {
        const char *what;
        uint32_t parameter, value;
        int32_t onRate, onRegisters;
    } single[] = {
        {"rate 4", DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"rate above 1 Mbit/s", DATA_RATE, 1000001, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"rate 20000", DATA_RATE, 20000, J2534_ERR_NOT_SUPPORTED, J2534_ERR_NOT_SUPPORTED},
        {"rate 83333", DATA_RATE, 83333, 0, 0},
        {"loopback 2", LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"sample point 75", BIT_SAMPLE_POINT, 75, 0, J2534_ERR_NOT_SUPPORTED},
        {"sample point 101", BIT_SAMPLE_POINT, 101, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"sample point 70", BIT_SAMPLE_POINT, 70, 0, 0},
        {"jump width 20", SYNC_JUMP_WIDTH, 20, 0, J2534_ERR_NOT_SUPPORTED},
        {"jump width 15", SYNC_JUMP_WIDTH, 15, 0, 0},
        {"unknown parameter", DATA_BITS, 0, J2534_ERR_NOT_SUPPORTED, J2534_ERR_NOT_SUPPORTED},
    };
    for (const auto &s : single) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(SetConfig(rate, {{s.parameter, s.value}}), s.onRate);
        EXPECT_EQ(SetConfig(registers, {{s.parameter, s.value}}), s.onRegisters);
    }
    EXPECT_EQ(GetConfig(rate, DATA_RATE), 83333u);
    EXPECT_EQ(GetConfig(rate, BIT_SAMPLE_POINT), 70u);
    // The controller holds the sample point in tenths of a percent, so 70 arrives as 700.
    EXPECT_EQ(device.CanController(kBusA1).samplePoint, 700u);
    EXPECT_EQ(device.CanController(kRegisterChannel).bitTiming, Bytes({0x45, 0xC9}));  // 83333 at 70 %

    // Entries in order; the first that fails ends the call with its answer.
    std::vector<SCONFIG> list = {{LOOPBACK, 1}, {DATA_RATE, 33333}, {BIT_SAMPLE_POINT, 80}};
    // The second entry is refused, so the first has taken effect and the third is not reached:
    // LOOPBACK reads 1 below and the sample point still 70, not 80.
    SCONFIG_LIST set = {3, list.data()};
    EXPECT_EQ(PassThruIoctl(registers, SET_CONFIG, &set, nullptr), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(GetConfig(registers, LOOPBACK), 1u);
    EXPECT_EQ(GetConfig(registers, BIT_SAMPLE_POINT), 70u);
    // The values 1, 2 and 3 are there to be overwritten or not. Only the entry before the unknown
    // parameter is filled in; the failing entry and the one behind it keep 2 and 3.
    std::vector<SCONFIG> get = {{DATA_RATE, 1}, {DATA_BITS, 2}, {LOOPBACK, 3}};
    SCONFIG_LIST getList = {3, get.data()};
    EXPECT_EQ(PassThruIoctl(registers, GET_CONFIG, &getList, nullptr), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(get[0].Value, 83333u);
    EXPECT_EQ(get[1].Value, 2u);
    EXPECT_EQ(get[2].Value, 3u);

    // Lists that hold nothing, or promise entries they do not have.
    for (uint32_t ioctl : {uint32_t(GET_CONFIG), uint32_t(SET_CONFIG)}) {
        // The first list has a valid pointer but a count of 0, the second a count of 2 and no
        // entries; the two are told apart by their answers.
        SCONFIG_LIST empty = {0, list.data()}, missing = {2, nullptr};
        EXPECT_EQ(PassThruIoctl(rate, ioctl, &empty, nullptr), J2534_ERR_FAILED);
        EXPECT_EQ(PassThruIoctl(rate, ioctl, &missing, nullptr), J2534_ERR_NULLPARAMETER);
        EXPECT_EQ(PassThruIoctl(rate, ioctl, nullptr, nullptr), J2534_ERR_NULLPARAMETER);
    }
}

// Checks the answer of each control together with the exact bytes sent for it, so a value refused
// by the library can be told from one refused by the device: the first sends nothing, the second
// shows its command in the log.
TEST_F(CanTest, VendorControlsSendTheirBytesAndReportRefusals)
{
    const uint32_t channel = Connect(CAN_CH3);
    devsim::IOCtlAnswer refuse;
    // This is the code of option 11 as it appears in the trace: after the 47 come the bytes 11 25
    // 00 11, high byte first, and then the value. The script answers one such command with an
    // error.
    refuse.code = 0x11250011;
    refuse.times = 1;
    refuse.returnCode = QV_ERR_INVALID_PARAMETER;
    device.ScriptIOCtl(refuse);
    uint8_t one = 1, two = 2, pair[2] = {0x12, 0x34};
    // The bit-timing registers and option 02 are followed by a re-initialise, options 06 and 11
    // are not. Event reporting sends nothing at all, because it only changes what the library does
    // with events it receives.
    const struct {
        const char *what;
        uint32_t ioctl;
        void *input;
        int32_t answer;
        std::vector<std::string> sent;
    } cases[] = {
        {"bit-timing registers", SET_BIT_TIMING_REGISTERS, pair, 0, Expected({"47 11 20 00 02 12 34", "47 11 10 00 01"})},
        {"registers without input", SET_BIT_TIMING_REGISTERS, nullptr, J2534_ERR_NULLPARAMETER, {}},
        {"option 02", SET_CAN_OPTION_02, &one, 0, Expected({"47 11 25 00 02 01", "47 11 10 00 01"})},
        {"option 06", SET_CAN_OPTION_06, &one, 0, Expected({"47 11 25 00 06 01"})},
        {"option 06 of 2", SET_CAN_OPTION_06, &two, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {"option 11 refused by the device", SET_CAN_OPTION_11, &one, J2534_ERR_FAILED,
         Expected({"47 11 25 00 11 01"})},
        {"event reporting of 2", SET_EVENT_REPORTING, &two, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {"event reporting without input", SET_EVENT_REPORTING, nullptr, J2534_ERR_NULLPARAMETER, {}},
        {"event reporting", SET_EVENT_REPORTING, &one, 0, {}},
        {"not a CAN control", FIVE_BAUD_INIT, nullptr, J2534_ERR_NOT_SUPPORTED, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        device.ClearLog();
        EXPECT_EQ(PassThruIoctl(channel, c.ioctl, c.input, nullptr), c.answer);
        EXPECT_EQ(ChannelCommands(kRegisterChannel), c.sent);
    }
    // The raw registers leave the rate and its timing values alone.
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 500000u);
    EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), 80u);
}

// The answer depends on how many messages were found: none with no wait is J2534_ERR_BUFFER_EMPTY,
// some but too few is J2534_ERR_TIMEOUT, and a full batch from a buffer that has overflowed is
// J2534_ERR_BUFFER_OVERFLOW.
TEST_F(CanTest, ReadAnswersEmptyTimeoutAndOverflow)
{
    const uint32_t channel = Connect(CAN);
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN), J2534_STATUS_NOERROR);
    int32_t result = 0;
    EXPECT_TRUE(Read(channel, 1, 0, &result).empty());
    EXPECT_EQ(result, J2534_ERR_BUFFER_EMPTY);

    ASSERT_TRUE(device.InjectBusFrame(kBusA1, BusFrame({0x07, 0xE8}, {0x01}, 11)));
    ASSERT_EQ(Read(channel, 1, 5000).size(), 1u);  // a wait ends with the message
    // A batch read waits for its whole batch and ends as soon as it is there.
    std::thread sender([&] {
        for (uint8_t i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            device.InjectBusFrame(kBusA1, BusFrame({0x07, 0xE8}, {uint8_t(0x10 + i)}, 11));
        }
    });
    auto start = std::chrono::steady_clock::now();
    std::vector<PASSTHRU_MSG> batch = Read(channel, 3, 20000, &result);
    // The join comes before the first ASSERT that could leave the function, since destroying a
    // thread that is still joinable ends the program.
    sender.join();
    // The three frames take some 60 ms to send and the read may wait 20 s, so staying under 10 s
    // shows that it ended with the third message and not with its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10000));
    EXPECT_EQ(result, J2534_STATUS_NOERROR);
    ASSERT_EQ(batch.size(), 3u);
    // The data follows the four identifier bytes, and the third frame carries 0x10 + 2.
    EXPECT_EQ(batch[2].Data[4], 0x12);
    ASSERT_TRUE(device.InjectBusFrame(kBusA1, BusFrame({0x07, 0xE8}, {0x02}, 11)));
    CJ2534Base *object = Object<CJ2534Base>(channel);
    // The next read does not wait, so the frame must already be in the receive buffer when it is
    // called.
    ASSERT_TRUE(Eventually([&] { return !object->m_pCCircBuffer->EmptyFlag(); }));
    EXPECT_EQ(Read(channel, 5, 0, &result).size(), 1u);
    EXPECT_EQ(result, J2534_ERR_TIMEOUT);

    // 4100 frames into 4096 places: the oldest four give way.
    qvDataFrame frame = BusFrame({0x07, 0xE8}, {0, 0, 0, 0}, 11);
    // At 50000 frames a second the 4100 frames take about 82 ms. Each carries its running number
    // in the four data bytes, from byte 0, which is why the frame above is made with four of them.
    devsim::InjectionPlan plan;
    plan.count = 4100;
    plan.perSecond = 50000;
    plan.sequenceAt = 0;
    uint32_t job = device.StartInjection(kBusA1, frame, plan);
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(device.WaitForInjection(job, 10000));
    // That the device has sent everything does not mean the library has queued it, so the overflow
    // itself is waited for.
    ASSERT_TRUE(Eventually([&] { return object->m_pCCircBuffer->OverflowFlag() != 0; }, 10000));
    // Every message asked for: the overflow shows.
    std::vector<PASSTHRU_MSG> got = Read(channel, 10, 0, &result);
    EXPECT_EQ(result, J2534_ERR_BUFFER_OVERFLOW);
    ASSERT_EQ(got.size(), 10u);
    // Fewer than asked for: a timeout, the overflow having been read past.
    std::vector<PASSTHRU_MSG> rest = Read(channel, 5000, 1000, &result);
    EXPECT_EQ(result, J2534_ERR_TIMEOUT);
    got.insert(got.end(), rest.begin(), rest.end());
    // The oldest gave way, in order; the newest are all there. (The last few
    // may still have been on their way when the overflow showed.)
    const uint32_t first = got.front().Data[7];
    // Data[7] is the low byte of the first surviving number and holds all of it, as at most four
    // are lost. It is 4 if all 4100 frames came before the first read; a frame that arrives after
    // that read finds room and displaces nothing.
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 4u);
    ASSERT_EQ(got.size(), 4100u - first);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(plat::GetBE32(got[i].Data + 4), first + i) << i;
}

// Covers the three ways a transmit queue empties: the writer sends it, CLEAR_TX_BUFFER discards
// it, or the disconnect ends it.
TEST_F(CanTest, BlockingWriteWaitsForTheWriterAndTimesOut)
{
    const uint32_t channel = Connect(CAN);
    CJ2534Base *object = Object<CJ2534Base>(channel);
    // A blocking write answers 0 only once its messages have gone, also
    // right behind messages still being sent.
    for (int round = 0; round < 20; ++round) {
        // Written with timeout 0, the burst is only queued, so the blocking write after it starts
        // while the writer still has work. An empty transmit buffer afterwards shows that it
        // waited for its own message and for those ahead of it.
        std::vector<PASSTHRU_MSG> burst(20, Msg(CAN, {0x00, 0x00, 0x07, 0xE0, uint8_t(round)}));
        ASSERT_EQ(Write(channel, burst, 0), J2534_STATUS_NOERROR);
        ASSERT_EQ(Write(channel, {Msg(CAN, {0x00, 0x00, 0x07, 0xE1, uint8_t(round)})}, 5000), J2534_STATUS_NOERROR);
        ASSERT_EQ(object->TxCircBuffer->EmptyFlag(), 1) << round;
    }
    // 20 rounds of 20 burst messages and one blocking message make 420 frames. The last of them
    // carries the last round number, 19.
    ASSERT_TRUE(device.WaitForTransmitted(kBusA1, 20 * 21, 5000));
    EXPECT_EQ(device.Transmitted(kBusA1).back().Data(), Bytes({19}));

    // More than the writer can send in 1 ms: all queued, answer 9.
    std::vector<PASSTHRU_MSG> many(4000, Msg(CAN, {0x00, 0x00, 0x07, 0xE2, 0x01}));
    uint32_t count = 0;
    EXPECT_EQ(Write(channel, many, 1, &count), J2534_ERR_TIMEOUT);
    // The timeout concerns the sending, not the queueing, so the count covers all 4000 messages
    // although the call did not succeed.
    EXPECT_EQ(count, 4000u);
    EXPECT_EQ(PassThruIoctl(channel, CLEAR_TX_BUFFER, nullptr, nullptr), J2534_STATUS_NOERROR);
    EXPECT_EQ(object->TxCircBuffer->EmptyFlag(), 1);
    // The disconnect stops the writer, in the middle of its queue or not.
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
}

// Fills the table of ten, then checks that an id is given up only when the device has confirmed
// the stop, and that a start the device refuses takes none.
TEST_F(CanTest, PeriodicMessagesStartStopAndReportTheDevice)
{
    const uint32_t channel = Connect(CAN);
    PASSTHRU_MSG msg = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x3E, 0x80});
    uint32_t id = 0;
    for (uint32_t n = 1; n <= 10; ++n) {
        ASSERT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_STATUS_NOERROR);
        EXPECT_EQ(id, n);
    }
    EXPECT_EQ(device.Schedules().size(), 10u);
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_ERR_EXCEEDED_LIMIT);
    PASSTHRU_MSG wide = Msg(CAN, {0x18, 0xDB, 0x33, 0xF1, 0x01}, CAN_29BIT_ID);
    // The table is full here, yet the answer names the message: its width and ProtocolID are
    // checked before the limit.
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &wide, &id, 1000), J2534_ERR_INVALID_MSG);
    PASSTHRU_MSG other = Msg(CAN_CH1, {0x00, 0x00, 0x07, 0xDF, 0x01});
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &other, &id, 1000), J2534_ERR_MSG_PROTOCOL_ID);

    // A stop the device does not confirm is no stop; the message can be stopped later.
    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_SCHED;
    refuse.command = CMD_SCHED_KILL_TX;
    refuse.code = QV_ERR_NO_SUCH_JOB;
    device.Script(refuse);
    // After the refusal message 4 still holds its place, which the failing start on the next line
    // proves. The script is then used up, and the same stop succeeds.
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 4), J2534_ERR_FAILED);
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 4), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 4), J2534_ERR_INVALID_MSG_ID);
    // The ids end at 10, so 11 cannot have been given out.
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 11), J2534_ERR_INVALID_MSG_ID);
    ASSERT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_STATUS_NOERROR);
    // The only free place is the one message 4 left, and its id is handed out again.
    EXPECT_EQ(id, 4u);

    EXPECT_EQ(PassThruIoctl(channel, CLEAR_PERIODIC_MSGS, nullptr, nullptr), J2534_STATUS_NOERROR);
    EXPECT_TRUE(device.Schedules().empty());
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 1), J2534_ERR_INVALID_MSG_ID);

    // A schedule the device refuses: 7, and the id stays free.
    refuse.command = CMD_SCHED_TX;
    // The same scripted answer is used again, this time against the command that creates a
    // schedule.
    device.Script(refuse);
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_ERR_FAILED);
    ASSERT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 1000), J2534_STATUS_NOERROR);
    EXPECT_EQ(id, 1u);
}

// Frames stream in while the filters come and go: the table is never read
// half gone, and once it is cleared nothing more passes.
TEST_F(CanTest, ClearingFiltersWhileFramesStreamIn)
{
    const uint32_t channel = Connect(CAN);
    devsim::InjectionPlan plan;
    // At 10000 frames a second this lasts about 1000 s, so the stream cannot run dry during the
    // rounds; it is stopped explicitly at the end.
    plan.count = 10000000;
    plan.perSecond = 10000;
    uint32_t job = device.StartInjection(kBusA1, BusFrame({0x07, 0xE8}, {0x01, 0x02}, 11), plan);
    ASSERT_NE(job, 0u);
    CJ2534Base *object = Object<CJ2534Base>(channel);
    for (int round = 0; round < 100; ++round) {
        uint32_t id = 0;
        ASSERT_EQ(Filter(channel, BLOCK_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE9}, 0, CAN, &id), 0);
        ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE8}, 0, CAN, &id), 0);
        ASSERT_EQ(id, 2u);  // a fresh table each round
        // Waiting for a message shows that the new PASS filter works while the stream runs, and
        // that the clear below happens with frames coming in.
        ASSERT_TRUE(Eventually([&] { return !object->m_pCCircBuffer->EmptyFlag(); }));
        // The filters go before the buffer. The other way round, a frame arriving between the two
        // calls would still pass and stay in the buffer, and the final read would find it.
        ASSERT_EQ(PassThruIoctl(channel, CLEAR_MSG_FILTERS, nullptr, nullptr), J2534_STATUS_NOERROR);
        ASSERT_EQ(PassThruIoctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr), J2534_STATUS_NOERROR);
    }
    uint64_t before = device.Injected(job);
    // 200 further frames are about 20 ms of the stream, enough for a frame that still passed to
    // reach the buffer before the read looks.
    ASSERT_TRUE(Eventually([&] { return device.Injected(job) > before + 200; }));
    int32_t result = 0;
    EXPECT_TRUE(Read(channel, 1, 0, &result).empty());
    EXPECT_EQ(result, J2534_ERR_BUFFER_EMPTY);
    device.StopInjection(job);
}

// The log of a channel's life under its source file "Can".
TEST_F(CanTest, LogLinesOfConnectWriteReadAndDisconnect)
{
    OpenLog();
    const uint32_t channel = Connect(CAN);
    ASSERT_EQ(Write(channel, {Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x01})}, 5000), J2534_STATUS_NOERROR);
    int32_t result = 0;
    Read(channel, 1, 0, &result);
    // An unsupported parameter is set on purpose to bring the error lines into the log; its number
    // and the value 8 appear there as 0x20 and 0x08.
    ASSERT_EQ(SetConfig(channel, {{DATA_BITS, 8}}), J2534_ERR_NOT_SUPPORTED);
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // The log is closed before it is read, so that the lines of the whole session are in the file.
    J2534LogClose();

    // The writer runs in a thread of its own, so its lines may fall anywhere among those of the
    // calls. Split into two lists, each has a fixed order that can be compared.
    std::vector<std::string> api, writer;
    for (const LogLine &l : LogOf("Can"))
        (l.function == "WriteThread()" ? writer : api).push_back(l.function + " " + l.level + " " + l.text);
    // The first vIoctl block is the DATA_RATE of the connect, not a call made by the test. Cleanup
    // runs twice, from the disconnect and from the destructor, and the second run finds the work
    // done. The 0x10 of the read is the empty buffer.
    const std::vector<std::string> expected = {
        "CCAN() COMMENT Start",
        "CCAN() COMMENT Channel 1",
        "CCAN() COMMENT End",
        "vIoctl() COMMENT Start",
        "SetConfig() COMMENT Start",
        "SetConfig() COMMENT End",
        "vIoctl() COMMENT End",
        "vWriteMsgs() COMMENT Start",
        "WriteToBuffer() COMMENT Start",
        "WriteToBuffer() COMMENT End",
        "vWriteMsgs() COMMENT Returned 0x00",
        "vWriteMsgs() COMMENT End",
        "vReadMsgs() COMMENT Start",
        "vReadMsgs() ERROR Returned 0x10",
        "vIoctl() COMMENT Start",
        "SetConfig() COMMENT Start",
        "SetConfig() ERROR Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x20 Value: 0x08",
        "SetConfig() ERROR Returned 0x01",
        "vIoctl() ERROR Returned 0x01",
        "vDisconnect() COMMENT Start",
        "Cleanup() COMMENT Start",
        "Cleanup() COMMENT End",
        "vDisconnect() COMMENT End",
        "~CCAN() COMMENT Start",
        "Cleanup() COMMENT Start",
        "Cleanup() COMMENT  Already done",
        "~CCAN() COMMENT End",
    };
    EXPECT_EQ(api, expected);
    // One message was written, so exactly one write line stands between the start and the end of
    // the thread.
    EXPECT_EQ(writer, std::vector<std::string>({"WriteThread() COMMENT Start",
                                                "WriteThread() COMMENT Write to channel 1",
                                                "WriteThread() COMMENT End"}));
}
