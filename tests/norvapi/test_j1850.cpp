// The J1850 PWM and VPW channels through the exports, against the virtual
// device: set-up, the wire form of writes, received frames with the CRC the
// device adds, configuration, the PWM functional address table, the VPW
// card limits and break, filters, periodic messages and clean-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "CanFixture.h"
#include "J1850PWM.h"
#include "J1850VPW.h"
#include "ProtocolIds.h"

using namespace cantest;

namespace {

// Two PWM channels on one bus, two VPW channels on another, and a VPW
// channel of each card with lower limits.
const uint8_t kPwmA = 1, kPwmB = 2, kVpwA = 3, kVpwB = 4, kRmTqlx = 5, kQvMwr = 6;

// The position in this list, counted from 1, is the device channel number that the constants above
// name, so an entry moved or inserted here shifts what the tests address. The second argument puts
// channels on a common bus: a frame written on the first PWM channel reaches the second one, while
// the last two entries stand alone.
devsim::DeviceDescription J1850Device()
{
    using support::J1850Channel;
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.channels = {J1850Channel("J1850 PWM", 1, "pwm"), J1850Channel("PWM 2", 1, "pwm"),
                  J1850Channel("J1850 VPW", 2, "vpw"), J1850Channel("VPW 2", 2, "vpw"),
                  J1850Channel("RM-TQLX", 3, ""),      J1850Channel("QV-MWR4470", 4, "")};
    return d;
}

// Being a real function call, its parentheses keep the commas of the list away from the EXPECT
// macros, which would otherwise split a bare braced list into several arguments.
std::vector<std::string> Lines(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

// A frame from the bus as the device delivers it: header, data and extra bytes.
qvDataFrame J1850Frame(const Bytes &header, const Bytes &data, const Bytes &extra)
{
    // The header length goes along in bits: three PWM bytes give 24, the single VPW byte gives 8.
    // The cast limits a header to 31 bytes, far above what the tests use.
    return BusFrame(header, data, static_cast<unsigned char>(8 * header.size()), extra);
}

// Gives each test its own fixture built on the six-channel description. The helpers narrow the
// device's command log and the library's log to comparable lists of strings, so tests compare
// whole sequences, and an additional, absent or reordered entry fails them.
class J1850Test : public CanTest {
protected:
    J1850Test() : CanTest(J1850Device()) {}

    // Connects at the protocol's 1x rate, the device's log cleared first.
    uint32_t ConnectAt1x(uint32_t protocolId)
    {
        device.ClearLog();
        // A protocol is PWM if it is the plain ID or falls in the numbered range that starts at
        // J1850PWM_CH1. Anything else gets the VPW rate, so J1850PWM_CH2 connects at 41666 and
        // J1850VPW_CH3 at 10400.
        const bool pwm = protocolId == J1850PWM || ChannelNumberIn(protocolId, J1850PWM_CH1);
        return Connect(protocolId, 0, pwm ? 41666 : 10400);
    }

    // The bytes are taken by value because the array structure needs a writable pointer, and the
    // copy lives until the call returns. An empty vector gives a count of zero, possibly with a
    // null pointer.
    int32_t ByteArrayIoctl(uint32_t channel, uint32_t ioctl, Bytes bytes)
    {
        SBYTE_ARRAY array = {static_cast<uint32_t>(bytes.size()), bytes.data()};
        return PassThruIoctl(channel, ioctl, &array, nullptr);
    }

    // The I/O controls a device channel took since the log was cleared:
    // the code's low 16 bits, then the payload.
    std::vector<std::string> IOCtls(uint8_t channel)
    {
        std::vector<std::string> lines;
        // The prefixes are nine characters long, trailing space included, so "47 11 30 00 02 03"
        // becomes "00 02 03". In the logs expected below, 30 appears on PWM channels, 40 on VPW
        // channels and 10 on both. That byte is lost in the result, so tests that care about it
        // compare ChannelCommands instead.
        for (const std::string &line : ChannelCommands(channel))
            if (line.compare(0, 9, "47 11 30 ") == 0 || line.compare(0, 9, "47 11 40 ") == 0 ||
                line.compare(0, 9, "47 11 10 ") == 0)
                lines.push_back(line.substr(9));
        return lines;
    }

    // The texts of the log lines of a source at ERROR level from one function.
    std::vector<std::string> Errors(const std::string &source, const std::string &function)
    {
        // The function name must match exactly, parentheses included, as in "DataRate()". Tests
        // call OpenLog() before the actions whose lines they want to find here.
        std::vector<std::string> texts;
        for (const LogLine &l : LogOf(source))
            if (l.level == "ERROR" && l.function == function)
                texts.push_back(l.text);
        return texts;
    }
};

// The third byte, 0xF1, is the source and equals the node address a fresh PWM channel reports, so
// this request can be written right after connecting. Two data bytes follow the three header
// bytes.
const PASSTHRU_MSG kObdRequest = Msg(J1850PWM, {0x61, 0x6A, 0xF1, 0x01, 0x00});

} // namespace

// ---------------------------------------------------------------- J1850 PWM

TEST_F(J1850Test, PwmSetUpReadsTheNodeAddressAndConnectsAt1x)
{
    uint32_t channel = ConnectAt1x(J1850PWM);
    // The speed, the 00 01 control and the node address appear twice: set-up sends them once and
    // the rate given to the connect sends them again. The whole list is compared, so changing
    // either path shows up here.
    EXPECT_EQ(ChannelCommands(kPwmA),
              Lines({"4D 04",                                                              // the store: block all
                     "46",                                                                 // loopback off
                     "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00",  // echoes pass
                     "4D 05",
                     "47 11 30 00 03 00",  // the node address, read
                     "47 11 30 00 02 02", "47 11 10 00 01", "47 11 30 00 04 F1",
                     // DATA_RATE of the connect
                     "47 11 30 00 02 02", "47 11 10 00 01", "47 11 30 00 04 F1"}));
    // Nothing has been set by the test yet, so these are the values a channel has straight after
    // connecting. 0xF1 is also the address written back to the device in the list above.
    const std::pair<uint32_t, uint32_t> config[] = {
        {DATA_RATE, 41666}, {LOOPBACK, 0}, {NODE_ADDRESS, 0xF1}, {NETWORK_LINE, 0}};
    for (const auto &c : config)
        EXPECT_EQ(GetConfig(channel, c.first), c.second) << c.first;
    // No events: nothing switches them on, or off again.
    device.ClearLog();
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    for (const std::string &line : ChannelCommands(kPwmA))
        EXPECT_NE(line.substr(0, 2), "05") << line;
}

TEST_F(J1850Test, PwmWritesNeedTheNodeAddressAsSource)
{
    // The channel is shared by all the cases. Those that expect success with source 0x10 depend on
    // the node address being set to 0x10 first; the same request with source 0xF1 passes in the
    // first case and is refused in the second. The longest message accepted is ten bytes, three of
    // header and seven of data; the eleventh byte turns the answer into J2534_ERR_INVALID_MSG.
    const uint32_t channel = ConnectAt1x(J1850PWM);
    const struct {
        const char *what;
        uint32_t nodeAddress;
        PASSTHRU_MSG msg;
        int32_t answer;
        uint32_t count;
    } cases[] = {
        {"from the node address", 0xF1, kObdRequest, 0, 1},
        {"from another address", 0x10, kObdRequest, J2534_ERR_INVALID_MSG, 0},
        {"header alone", 0x10, Msg(J1850PWM, {0x61, 0x6A, 0x10}), 0, 1},
        {"seven data bytes", 0x10, Msg(J1850PWM, {0x61, 0x6A, 0x10, 1, 2, 3, 4, 5, 6, 7}), 0, 1},
        {"eight data bytes", 0x10, Msg(J1850PWM, {0x61, 0x6A, 0x10, 1, 2, 3, 4, 5, 6, 7, 8}),
         J2534_ERR_INVALID_MSG, 0},
        {"no whole header", 0x10, Msg(J1850PWM, {0x61, 0x6A}), J2534_ERR_INVALID_MSG, 0},
        {"another ProtocolID", 0x10, Msg(J1850VPW, {0x61, 0x6A, 0x10}), J2534_ERR_MSG_PROTOCOL_ID, 1},
        {"CAN's 29-bit flag means nothing here", 0x10, Msg(J1850PWM, {0x61, 0x6A, 0x10}, CAN_29BIT_ID), 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The address stays on the channel from one case to the next, so it is set anew for each
        // of them. Clearing the transmitted frames afterwards makes index 0 the frame of the
        // current case.
        ASSERT_EQ(SetConfig(channel, {{NODE_ADDRESS, c.nodeAddress}}), J2534_STATUS_NOERROR);
        device.ClearTransmitted(kPwmA);
        uint32_t count = 0;
        EXPECT_EQ(Write(channel, {c.msg}, 1000, &count), c.answer);
        // The count must be read together with the answer: the ProtocolID refusal leaves it at 1
        // although nothing is sent, while the J2534_ERR_INVALID_MSG cases give 0.
        EXPECT_EQ(count, c.count);
        if (c.answer != J2534_STATUS_NOERROR) {
            EXPECT_TRUE(device.Transmitted(kPwmA).empty());
            continue;
        }
        // The wait is an ASSERT because the next line indexes the first frame, which would not
        // exist if none had gone out.
        ASSERT_TRUE(device.WaitForTransmitted(kPwmA, 1, 5000));
        const devsim::TransmittedFrame t = device.Transmitted(kPwmA)[0];
        // Header length 3, 24 header bits, the data, no extra bytes of the host's.
        EXPECT_EQ(Bytes(t.onBus.begin(), t.onBus.begin() + 6),
                  Bytes({3, 24, 0, uint8_t(c.msg.DataSize - 3), 2, MODE_TX}));  // the device added 2
        // The message starts at offset 16, after the head whose first six bytes were compared
        // above. For a PWM message the first three bytes there are the header, and the data comes
        // after them.
        EXPECT_EQ(Bytes(t.onBus.begin() + 16, t.onBus.begin() + 19), Bytes(c.msg.Data, c.msg.Data + 3));
        // With the header alone both ranges are empty, which matches the data length of 0 (3 - 3)
        // expected in the head.
        EXPECT_EQ(t.Data(), Bytes(c.msg.Data + 3, c.msg.Data + c.msg.DataSize));
    }
}

// Frames carry two extra bytes: the first is dropped, the second (the CRC)
// ends the message and is its extra data. Any other extra length, or a
// frame beyond a message, never reaches the buffer.
TEST_F(J1850Test, PwmReceivedFramesKeepTheirLastExtraByte)
{
    OpenLog();
    // Both channels sit on the same bus. The first part injects frames at b; a comes into play
    // later as the sender.
    const uint32_t a = ConnectAt1x(J1850PWM), b = ConnectAt1x(J1850PWM_CH2);
    // A zero mask matches any header, so what goes missing below is not the work of this filter.
    // The table then gets 0x6A and 0x6B, the second header bytes used by the injected frames.
    ASSERT_EQ(Filter(b, PASS_FILTER, {0, 0, 0}, {0, 0, 0}, 0, J1850PWM_CH2), J2534_STATUS_NOERROR);
    ASSERT_EQ(ByteArrayIoctl(b, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x6A, 0x6B}), J2534_STATUS_NOERROR);
    // The largest message is 3 + 4124 + 1 = 4128 bytes, counting the one extra byte that is kept.
    // One data byte more gives 4129 and is dropped. The largest case also has an empty data column
    // although it arrives: it is checked below by size and last byte.
    const struct {
        const char *what;
        qvDataFrame frame;
        Bytes data;  // empty: dropped
    } cases[] = {
        {"two extra bytes", J1850Frame({0x61, 0x6A, 0xF1}, {1, 2, 3, 4}, {0xE1, 0xE2}),
         {0x61, 0x6A, 0xF1, 1, 2, 3, 4, 0xE2}},
        {"no extra byte", J1850Frame({0x61, 0x6A, 0xF1}, {1}, {}), {}},
        {"one extra byte", J1850Frame({0x61, 0x6A, 0xF1}, {1}, {0xE2}), {}},
        {"one byte beyond a message", J1850Frame({0x61, 0x6A, 0xF1}, Bytes(4125, 0x11), {0xE1, 0xE2}), {}},
        {"the largest message", J1850Frame({0x61, 0x6A, 0xF1}, Bytes(4124, 0x22), {0xE1, 0xE2}), {}},
        {"and the next frame arrives", J1850Frame({0xE1, 0x6B, 0x10}, {0x41}, {0x00, 0x5A}),
         {0xE1, 0x6B, 0x10, 0x41, 0x5A}},
    };
    // Everything is injected before the first read, so the three accepted frames have to come
    // through in order with the dropped ones between them.
    for (const auto &c : cases)
        ASSERT_TRUE(device.InjectBusFrame(kPwmB, c.frame)) << c.what;
    std::vector<PASSTHRU_MSG> got = Read(b, 3, 5000);
    int32_t result = 0;
    // Three messages were asked for above; this read, which does not wait, shows that no fourth
    // one is queued.
    EXPECT_TRUE(Read(b, 1, 0, &result).empty());
    ASSERT_EQ(got.size(), 3u);
    // The messages correspond to cases 0, 4 and 5. These indexes are fixed numbers, so reordering
    // the table means changing them too.
    EXPECT_EQ(DataOf(got[0]), cases[0].data);
    // Three header and four data bytes put the kept extra byte, 0xE2, at index 7. The first extra
    // byte, 0xE1, does not appear in the message.
    EXPECT_EQ(got[0].ExtraDataIndex, 7u);
    EXPECT_EQ(got[1].DataSize, 4128u);
    EXPECT_EQ(got[1].Data[4127], 0xE2);
    EXPECT_EQ(got[1].ExtraDataIndex, 4127u);
    EXPECT_EQ(DataOf(got[2]), cases[5].data);
    for (const PASSTHRU_MSG &m : got) {
        EXPECT_EQ(m.ProtocolID, uint32_t(J1850PWM_CH2));
        EXPECT_EQ(m.RxStatus, 0u);
    }
    // The 4130 bytes are 3 + 4125 + 2, with both extra bytes still counted. The frames with no
    // extra byte or just one are dropped without an ERROR line from this function.
    EXPECT_EQ(Errors("J1850PWM", "OnJ1850PWMRx()"), Lines({"Payload of 4130 bytes does not fit a message"}));

    // From channel to channel: the device's CRC arrives at both ends.
    ASSERT_EQ(SetConfig(a, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // Loopback has to be on before the write, or a would have no echo to read. The same frame also
    // reaches b, so one write serves both comparisons.
    ASSERT_EQ(Write(a, {kObdRequest}, 5000), J2534_STATUS_NOERROR);
    const Bytes withCrc = {0x61, 0x6A, 0xF1, 0x01, 0x00, 0x0A};
    std::vector<PASSTHRU_MSG> echo = Read(a, 1, 5000), in = Read(b, 1, 5000);
    ASSERT_EQ(echo.size(), 1u);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(echo[0].RxStatus, uint32_t(TX_MSG_TYPE));
    EXPECT_EQ(DataOf(echo[0]), withCrc);
    // The PWM echo marks the CRC as extra data, at index 5 after five message bytes. The VPW echo
    // further down differs in this.
    EXPECT_EQ(echo[0].ExtraDataIndex, 5u);
    EXPECT_EQ(in[0].RxStatus, 0u);
    EXPECT_EQ(DataOf(in[0]), withCrc);
}

TEST_F(J1850Test, PwmConfiguration)
{
    OpenLog();
    const uint32_t channel = ConnectAt1x(J1850PWM);
    // Two addresses go into the table first, so that the speed changes below have something to
    // send again.
    ASSERT_EQ(ByteArrayIoctl(channel, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x6A, 0x6B}), J2534_STATUS_NOERROR);
    // The rows run in order on one channel. The 83333 and 83300 rates share speed code 03, and
    // 41600 has code 02. A rate of 10400 is refused as not supported, while 4 and 500001 are
    // refused as invalid values.
    const struct {
        uint32_t parameter, value;
        int32_t answer;
        std::vector<std::string> ioctls;  // the device's I/O controls
    } cases[] = {
        // A new speed forgets the addresses: they go again.
        {DATA_RATE, 83333, 0, Lines({"00 02 03", "00 01", "00 04 F1", "00 05 6A", "00 05 6B"})},
        {DATA_RATE, 83300, 0, Lines({"00 02 03", "00 01", "00 04 F1", "00 05 6A", "00 05 6B"})},
        {DATA_RATE, 41600, 0, Lines({"00 02 02", "00 01", "00 04 F1", "00 05 6A", "00 05 6B"})},
        {DATA_RATE, 10400, J2534_ERR_NOT_SUPPORTED, {}},
        {DATA_RATE, 4, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {DATA_RATE, 500001, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {NODE_ADDRESS, 0x1F2, 0, Lines({"00 04 F2"})},  // its low byte
        {NETWORK_LINE, 0, 0, {}},
        {NETWORK_LINE, 2, J2534_ERR_NOT_SUPPORTED, {}},
        {NETWORK_LINE, 3, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {LOOPBACK, 2, J2534_ERR_INVALID_IOCTL_VALUE, {}},
        {P1_MIN, 0, J2534_ERR_NOT_SUPPORTED, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.parameter) + " = " + std::to_string(c.value));
        device.ClearLog();
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.answer);
        // A refused setting must not reach the device at all, hence the empty lists. Setting
        // NETWORK_LINE to 0 is accepted but needs no control either.
        EXPECT_EQ(IOCtls(kPwmA), c.ioctls);
    }
    // These follow from the last accepted rows: the rate is reported as it was asked for, 41600
    // and not 41666, and 0x1F2 keeps its low byte, 0xF2. The device itself holds speed code 2.
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 41600u);
    EXPECT_EQ(GetConfig(channel, NODE_ADDRESS), 0xF2u);
    EXPECT_EQ(device.J1850(kPwmA).speed, 2);
    SCONFIG unknown = {P1_MIN, 0};
    SCONFIG_LIST list = {1, &unknown};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);

    // The node address is what the device answers.
    devsim::IOCtlAnswer other;
    // The scripted answer replaces the device's own once. Asking for 0x20 while the device answers
    // 0x33 shows that the channel stores the answer and not the value requested.
    other.code = CJ1850PWM::IOCTL_PWM_NODE_ADDRESS;
    other.times = 1;
    other.data = {0x33};
    device.ScriptIOCtl(other);
    EXPECT_EQ(SetConfig(channel, {{NODE_ADDRESS, 0x20}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, NODE_ADDRESS), 0x33u);

    // The three lines belong to the rates 10400, 4 and 500001. SetConfig() then logs eight lines
    // for seven refusals, because the unknown parameter P1_MIN (0x06) gets a line with its value
    // and then the plain one as well.
    EXPECT_EQ(Errors("J1850PWM", "DataRate()"),
              Lines({"J2534_ERR_NOT_SUPPORTED", "J2534_ERR_INVALID_IOCTL_VALUE", "J2534_ERR_INVALID_IOCTL_VALUE"}));
    EXPECT_EQ(Errors("J1850PWM", "SetConfig()"),
              Lines({"Returned 0x01", "Returned 0x05", "Returned 0x05", "Returned 0x01", "Returned 0x05",
                     "Returned 0x05", "Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x06 Value: 0x00",
                     "Returned 0x01"}));
    EXPECT_TRUE(Errors("J1850PWM", "GetConfig()").empty());
}

TEST_F(J1850Test, PwmFunctionalAddressTable)
{
    const uint32_t channel = ConnectAt1x(J1850PWM);
    Bytes seventeen;
    // Runs from 0x10 to 0x20 inclusive, which makes seventeen addresses, one more than the table
    // takes.
    for (uint8_t a = 0x10; a < 0x21; ++a)
        seventeen.push_back(a);
    // The steps build on each other, so their order matters. Adding an address already present
    // sends nothing. Deleting clears the device's table with 00 06 and adds the remaining
    // addresses again in order, even if the address was not there. The last step keeps the first
    // sixteen addresses and still answers J2534_ERR_EXCEEDED_LIMIT.
    const struct {
        const char *what;
        uint32_t ioctl;
        Bytes input;
        int32_t answer;
        std::vector<std::string> ioctls;
        Bytes table;  // the slots afterwards, up to the first free one
    } steps[] = {
        {"three", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x10, 0x20, 0x30}, 0, Lines({"00 05 10", "00 05 20", "00 05 30"}),
         {0x10, 0x20, 0x30}},
        {"one already there", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {0x20}, 0, {}, {0x10, 0x20, 0x30}},
        {"the second deleted", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x20}, 0,
         Lines({"00 06", "00 05 10", "00 05 30"}), {0x10, 0x30}},
        {"one not there deleted", DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, {0x77}, 0,
         Lines({"00 06", "00 05 10", "00 05 30"}), {0x10, 0x30}},
        {"none", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, {}, 0, {}, {0x10, 0x30}},
        {"cleared", CLEAR_FUNCT_MSG_LOOKUP_TABLE, {}, 0, Lines({"00 06"}), {}},
        {"seventeen", ADD_TO_FUNCT_MSG_LOOKUP_TABLE, seventeen, J2534_ERR_EXCEEDED_LIMIT, {},
         Bytes(seventeen.begin(), seventeen.begin() + 16)},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        device.ClearLog();
        // Clearing takes no input, so it is called with null instead of an empty array.
        int32_t answer = s.ioctl == CLEAR_FUNCT_MSG_LOOKUP_TABLE
                             ? PassThruIoctl(channel, s.ioctl, nullptr, nullptr)
                             : ByteArrayIoctl(channel, s.ioctl, s.input);
        EXPECT_EQ(answer, s.answer);
        // The controls are compared for successful steps only. The step with seventeen addresses
        // fails but does send some, and they are counted after the loop.
        if (s.answer == J2534_STATUS_NOERROR) {
            EXPECT_EQ(IOCtls(kPwmA), s.ioctls);
        }
        // The exports are not used to read the table back here, so the test looks at the channel
        // object itself.
        CJ1850PWM *pwm = Object<CJ1850PWM>(channel);
        ASSERT_NE(pwm, nullptr);
        Bytes table;
        // A zero marks a free slot and ends the list; the slot bound ends it when the table is
        // full, as after the last step.
        for (uint32_t slot = 0; slot < CJ1850PWM::kFunctionalSlots && pwm->FunctionalAddress(slot); ++slot)
            table.push_back(pwm->FunctionalAddress(slot));
        EXPECT_EQ(table, s.table);
    }
    // This relies on the step with seventeen addresses being the last one, since the log was last
    // cleared just before it. The refused seventeenth address causes no control.
    EXPECT_EQ(IOCtls(kPwmA).size(), 16u);  // one for each address added
    EXPECT_EQ(device.J1850(kPwmA).functional.size(), 16u);

    // No array, or an array without its bytes, is refused before it is read.
    SBYTE_ARRAY noBytes = {2, nullptr};
    for (uint32_t ioctl : {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE}) {
        EXPECT_EQ(PassThruIoctl(channel, ioctl, nullptr, nullptr), J2534_ERR_NULLPARAMETER) << ioctl;
        EXPECT_EQ(PassThruIoctl(channel, ioctl, &noBytes, nullptr), J2534_ERR_NULLPARAMETER) << ioctl;
    }
    // The CAN family's controls are not served.
    uint8_t one = 1;
    EXPECT_EQ(PassThruIoctl(channel, SET_CAN_OPTION_02, &one, nullptr), J2534_ERR_NOT_SUPPORTED);
}

TEST_F(J1850Test, PwmPassFiltersBecomeDeviceFiltersOnHeaderAndData)
{
    OpenLog();
    const uint32_t channel = ConnectAt1x(J1850PWM);
    device.ClearLog();
    uint32_t id = 0;
    // The mask 0x00 in the third place lets any source address through. The four bytes are split
    // after the header: each block sent to the device carries its pattern bytes first and then its
    // mask bytes, 61 6B 00 / FF FF 00 for the header and 41 / FF for the data.
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0xFF, 0xFF, 0x00, 0xFF}, {0x61, 0x6B, 0x00, 0x41}, 0, J1850PWM, &id),
              J2534_STATUS_NOERROR);
    // The three header bytes, then the data byte; no header-bits block.
    EXPECT_EQ(ChannelCommands(kPwmA), Lines({"48 03 02 00 00 00 00 00 00 "
                                             "00 00 00 03 01 00 00 00 61 6B 00 FF FF 00 00 00 "
                                             "00 00 00 01 02 00 00 00 41 FF 00 00",
                                             "4D 05"}));
    device.ClearLog();
    uint32_t blockId = 0;
    ASSERT_EQ(Filter(channel, BLOCK_FILTER, {0xFF}, {0x62}, 0, J1850PWM, &blockId), J2534_STATUS_NOERROR);
    EXPECT_TRUE(ChannelCommands(kPwmA).empty());  // a BLOCK filter stays on the host

    // The 13-byte row has equal sizes for mask and pattern, so it is the length that is refused
    // and not a mismatch.
    const struct {
        const char *what;
        uint32_t type;
        Bytes mask, pattern;
        int32_t answer;
    } refused[] = {
        {"sizes differ", PASS_FILTER, {0, 0, 0}, {0, 0, 0, 0}, J2534_ERR_INVALID_MSG},
        {"13 bytes", PASS_FILTER, Bytes(13, 0), Bytes(13, 0), J2534_ERR_INVALID_MSG},
        {"flow control", FLOW_CONTROL_FILTER, {0, 0, 0}, {0, 0, 0}, J2534_ERR_FAILED},
    };
    for (const auto &r : refused) {
        PASSTHRU_MSG m = Msg(J1850PWM, r.mask), p = Msg(J1850PWM, r.pattern), fc = Msg(J1850PWM, {0, 0, 0});
        uint32_t filterId = 0;
        // The flow control message is passed for that filter type only. A PASS filter with one is
        // refused for that reason alone, as the call after the loop shows, and would hide the
        // reason each row is meant to test.
        EXPECT_EQ(PassThruStartMsgFilter(channel, r.type, &m, &p, r.type == FLOW_CONTROL_FILTER ? &fc : nullptr,
                                         &filterId),
                  r.answer)
            << r.what;
    }
    PASSTHRU_MSG m = Msg(J1850PWM, {0, 0, 0}), fc = m;
    uint32_t filterId = 0;
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &m, &m, &fc, &filterId), J2534_ERR_INVALID_MSG);
    // The sizes are refused without a line of their own.
    EXPECT_EQ(Errors("J1850PWM", "vStartMsgFilter()"),
              Lines({"J2534_ERR_INVALID_FILTER_ID", "J2534_ERR_INVALID_MSG(1)"}));

    // The first stop deletes the filter by its device handle, 2, and sends 4D 05. The second finds
    // the ID gone and sends nothing, so the log holds one pair of commands for two calls.
    device.ClearLog();
    EXPECT_EQ(PassThruStopMsgFilter(channel, id), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruStopMsgFilter(channel, id), J2534_ERR_INVALID_FILTER_ID);
    EXPECT_EQ(ChannelCommands(kPwmA), Lines({"49 02 00 00 00", "4D 05"}));
}

TEST_F(J1850Test, PwmCleanupTouchesTheDeviceOnce)
{
    OpenLog();
    const uint32_t channel = ConnectAt1x(J1850PWM);
    uint32_t id = 0;
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0xFF}, {0x61}, 0, J1850PWM, &id), J2534_STATUS_NOERROR);
    device.ClearLog();
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // vDisconnect: block all, the default filter (handle 1), the table's
    // device filters (the PASS filter's handle 2, then the unused ones).
    // The destructor's run leaves the device alone.
    std::vector<std::string> expected = Lines({"4D 04", "49 01 00 00 00", "49 02 00 00 00"});
    // With the one filter in use this makes twenty table entries, and an unused one is still
    // deleted, with handle 0. A change in the number of entries changes this 19.
    expected.insert(expected.end(), 19, "49 00 00 00 00");
    EXPECT_EQ(ChannelCommands(kPwmA), expected);
    // The level is not checked, so a line from Cleanup() of whatever level fails the test.
    for (const LogLine &l : LogOf("J1850PWM"))
        EXPECT_NE(l.function, "Cleanup()") << l.text;
}

// ---------------------------------------------------------------- J1850 VPW

TEST_F(J1850Test, VpwSetUpStartsAt1xWithEventsOn)
{
    // VPW set-up differs from PWM in two ways: there is no node address to read or write, and
    // events are switched on between the first speed setting and the one from the connect.
    uint32_t channel = ConnectAt1x(J1850VPW);
    EXPECT_EQ(ChannelCommands(kVpwA),
              Lines({"4D 04", "46", "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00", "4D 05",
                     "47 11 40 00 02 00", "47 11 10 00 01",
                     "04 00",                                 // every event
                     "47 11 40 00 02 00", "47 11 10 00 01"}));  // DATA_RATE of the connect
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 10400u);
    EXPECT_EQ(Object<CJ1850VPW>(channel)->CardType(), CJ1850VPW::CARD_OTHER);
    // Clean-up deletes the default filter and leaves the events on.
    device.ClearLog();
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // Unlike PWM, no handles of unused table entries are deleted. The whole list is compared, so a
    // command switching the events off would fail here.
    EXPECT_EQ(ChannelCommands(kVpwA), Lines({"4D 04", "49 01 00 00 00"}));
}

// The card of the device channel decides the rates and the longest message.
TEST_F(J1850Test, VpwLimitsFollowTheCard)
{
    OpenLog();
    // Three channels stay open together, one for each kind of card, so every limit below is tested
    // beside the others.
    const uint32_t other = ConnectAt1x(J1850VPW), rm = ConnectAt1x(J1850VPW_CH3), qv = ConnectAt1x(J1850VPW_CH4);
    EXPECT_EQ(Object<CJ1850VPW>(rm)->CardType(), CJ1850VPW::CARD_RM_TQLX);
    EXPECT_EQ(Object<CJ1850VPW>(qv)->CardType(), CJ1850VPW::CARD_QV_MWR4470);
    // The RM-TQLX channel refuses 41600, which the QV-MWR4470 channel accepts. In the log lines
    // expected further down the refused rates are in hexadecimal: 0xA280 is 41600, 0x14585 is
    // 83333 and 0x927C0 is 600000.
    const struct {
        uint32_t channel;
        uint8_t device;
        uint32_t rate;
        int32_t answer;
    } rates[] = {
        {rm, kRmTqlx, 41600, J2534_ERR_NOT_SUPPORTED}, {rm, kRmTqlx, 10416, 0},
        {qv, kQvMwr, 41600, 0},                          {other, kVpwA, 41666, 0},
        {other, kVpwA, 83333, J2534_ERR_NOT_SUPPORTED}, {other, kVpwA, 600000, J2534_ERR_INVALID_IOCTL_VALUE},
    };
    for (const auto &r : rates) {
        SCOPED_TRACE(std::to_string(r.device) + ": " + std::to_string(r.rate));
        device.ClearLog();
        EXPECT_EQ(SetConfig(r.channel, {{DATA_RATE, r.rate}}), r.answer);
        if (r.answer == J2534_STATUS_NOERROR) {
            // Accepted rates up to 10416 use speed code 00 and higher ones 01: 10416 gives 00,
            // while 41600 and 41666 both give 01. The configuration still reports the exact rate
            // asked for.
            EXPECT_EQ(IOCtls(r.device), Lines({r.rate > 10416 ? "00 02 01" : "00 02 00", "00 01"}));
            EXPECT_EQ(GetConfig(r.channel, DATA_RATE), r.rate);
        } else {
            EXPECT_TRUE(IOCtls(r.device).empty());
        }
    }
    EXPECT_EQ(device.J1850(kQvMwr).speed, 1);
    // Only the RM-TQLX refusal names itself; every refusal gives its code, parameter and value.
    EXPECT_EQ(Errors("J1850VPW", "DataRate()"),
              Lines({"J2534_ERR_NOT_SUPPORTED", "Returned 0x01 Parameter: 0x01 Value: 0xA280",
                     "Returned 0x01 Parameter: 0x01 Value: 0x14585", "J2534_ERR_INVALID_IOCTL_VALUE",
                     "Returned 0x05 Parameter: 0x01 Value: 0x927C0"}));

    // The longest message is 12 bytes on the RM-TQLX channel, 4097 on the QV-MWR4470 channel and
    // 4128 on the other. Exceeding a card's limit gives J2534_ERR_FAILED. Sizes 0 and 4129 give
    // J2534_ERR_INVALID_MSG on all three, so the general size rule comes before the card's.
    const struct {
        uint32_t size;
        int32_t other, rm, qv;
    } sizes[] = {
        {12, 0, 0, 0},
        {13, 0, J2534_ERR_FAILED, 0},
        {4097, 0, J2534_ERR_FAILED, 0},
        {4098, 0, J2534_ERR_FAILED, J2534_ERR_FAILED},
        {4128, 0, J2534_ERR_FAILED, J2534_ERR_FAILED},
        {4129, J2534_ERR_INVALID_MSG, J2534_ERR_INVALID_MSG, J2534_ERR_INVALID_MSG},
        {0, J2534_ERR_INVALID_MSG, J2534_ERR_INVALID_MSG, J2534_ERR_INVALID_MSG},
    };
    for (const auto &s : sizes) {
        const std::pair<uint32_t, int32_t> writes[] = {{other, s.other}, {rm, s.rm}, {qv, s.qv}};
        for (const auto &w : writes) {
            SCOPED_TRACE(std::to_string(s.size) + " bytes on channel " + std::to_string(w.first));
            // 4129 is one more than Data holds: only the size says so.
            PASSTHRU_MSG m = Msg(w.first == other ? J1850VPW : w.first == rm ? J1850VPW_CH3 : J1850VPW_CH4,
                                 Bytes(std::min<uint32_t>(s.size, PASSTHRU_MSG_DATA_SIZE), 0x68));
            m.DataSize = s.size;
            // The count goes in as 1, so a refused write has to set it to 0 for the check below to
            // hold.
            uint32_t count = 1;
            EXPECT_EQ(PassThruWriteMsgs(w.first, &m, &count, 5000), w.second);
            EXPECT_EQ(count, w.second == J2534_STATUS_NOERROR ? 1u : 0u);
        }
    }
}

TEST_F(J1850Test, VpwReceivedFramesMarkTheirCrcAsExtraData)
{
    const uint32_t a = ConnectAt1x(J1850VPW), b = ConnectAt1x(J1850VPW_CH2);
    int32_t result = 0;
    // Before any filter the device passes only echoes and the host queues nothing received.
    ASSERT_TRUE(device.InjectBusFrame(kVpwB, J1850Frame({0x68}, {0x6A, 0xF1, 0x01, 0x00, 0x11, 0x22}, {0x33})));
    // The wait of 200 gives the frame time to come through; an immediate read could be empty
    // merely because it was too early.
    EXPECT_TRUE(Read(b, 1, 200, &result).empty());

    device.ClearLog();
    uint32_t id = 0;
    ASSERT_EQ(Filter(b, PASS_FILTER, {0xFF}, {0x68}, 0, J1850VPW_CH2, &id), J2534_STATUS_NOERROR);
    // Host table only: the device passes everything, the table decides.
    EXPECT_EQ(ChannelCommands(kVpwB), Lines({"4D 03"}));
    // This frame goes in ahead of one that matches. If the filter let it through, it would be the
    // first message read.
    ASSERT_TRUE(device.InjectBusFrame(kVpwB, J1850Frame({0x48}, {0x6B, 0x10}, {0x44})));  // not passed
    ASSERT_TRUE(device.InjectBusFrame(kVpwB, J1850Frame({0x68}, {0x6A, 0xF1, 0x01, 0x00, 0x11, 0x22}, {0x33})));
    std::vector<PASSTHRU_MSG> got = Read(b, 1, 5000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(DataOf(got[0]), Bytes({0x68, 0x6A, 0xF1, 0x01, 0x00, 0x11, 0x22, 0x33}));
    // One header byte and six data bytes put the CRC at index 7.
    EXPECT_EQ(got[0].ExtraDataIndex, 7u);

    // An echo counts the CRC as data; the other end gets it as extra data.
    ASSERT_EQ(SetConfig(a, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    ASSERT_EQ(Write(a, {Msg(J1850VPW, {0x68, 0x6A, 0xF1, 0x01, 0x00})}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> echo = Read(a, 1, 5000), in = Read(b, 1, 5000);
    ASSERT_EQ(echo.size(), 1u);
    ASSERT_EQ(in.size(), 1u);
    const Bytes withCrc = {0x68, 0x6A, 0xF1, 0x01, 0x00, 0x17};
    EXPECT_EQ(DataOf(echo[0]), withCrc);
    EXPECT_EQ(echo[0].RxStatus, uint32_t(TX_MSG_TYPE));
    // The index equals the message size, 6, so the echo has no extra data. On the receiving
    // channel the same six bytes have index 5, which points at the CRC.
    EXPECT_EQ(echo[0].ExtraDataIndex, 6u);
    EXPECT_EQ(DataOf(in[0]), withCrc);
    EXPECT_EQ(in[0].ExtraDataIndex, 5u);
    // The last frame is the one just written: one header byte of 8 bits, the four remaining bytes
    // as data, and one extra byte, the CRC.
    const devsim::TransmittedFrame t = device.Transmitted(kVpwA).back();
    EXPECT_EQ(Bytes(t.onBus.begin(), t.onBus.begin() + 6), Bytes({1, 8, 0, 4, 1, MODE_TX}));

    // The last PASS filter gone, the device passes only echoes again.
    device.ClearLog();
    // Three calls, three commands: stopping the PASS filter sends 4D 05, the BLOCK filter opens
    // the device again with 4D 03, and clearing the filters sends 4D 05. A BLOCK filter thus opens
    // the VPW device too, where on PWM it sends nothing.
    EXPECT_EQ(PassThruStopMsgFilter(b, id), J2534_STATUS_NOERROR);
    ASSERT_EQ(Filter(b, BLOCK_FILTER, {0xFF}, {0x48}, 0, J1850VPW_CH2), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruIoctl(b, CLEAR_MSG_FILTERS, nullptr, nullptr), J2534_STATUS_NOERROR);
    EXPECT_EQ(ChannelCommands(kVpwB), Lines({"4D 05", "4D 03", "4D 05"}));

    // Frames no message can hold are dropped before they are copied.
    ASSERT_EQ(Filter(b, PASS_FILTER, {0x00}, {0x00}, 0, J1850VPW_CH2), J2534_STATUS_NOERROR);
    // The first frame is 1 + 4127 + 1 = 4129 bytes and must vanish; the second, 4128 bytes, just
    // fits. The zero mask passes both, so size alone separates them.
    ASSERT_TRUE(device.InjectBusFrame(kVpwB, J1850Frame({0x68}, Bytes(4127, 0x55), {0x33})));
    ASSERT_TRUE(device.InjectBusFrame(kVpwB, J1850Frame({0x68}, Bytes(4126, 0x55), {0x33})));
    got = ReadExactly(b, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].DataSize, 4128u);
    EXPECT_EQ(got[0].ExtraDataIndex, 4127u);
}

TEST_F(J1850Test, VpwBreakQueuesRxBreakAndFallsBackTo1x)
{
    const uint32_t channel = ConnectAt1x(J1850VPW);
    // The channel has to leave 10400 first, or the fall-back checked at the end would be
    // invisible.
    ASSERT_EQ(SetConfig(channel, {{DATA_RATE, 41600}}), J2534_STATUS_NOERROR);
    // With the clock frozen the timestamp is predictable: a device clock of 123 becomes 1230 in
    // the message.
    device.FreezeClock(true);
    device.SetClock(123);
    device.ClearLog();
    ASSERT_TRUE(device.InjectEvent(kVpwA, 'A', {0x01}));  // not the channel's
    // The 'E' event follows the 'A' event, so a single message holding these two bytes shows that
    // the first event queued nothing.
    ASSERT_TRUE(device.InjectEvent(kVpwA, 'E', {0xB1, 0xB2}));
    std::vector<PASSTHRU_MSG> got = ReadExactly(channel, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RxStatus, uint32_t(RX_BREAK));
    EXPECT_EQ(got[0].Timestamp, 1230u);
    EXPECT_EQ(got[0].ExtraDataIndex, 0u);
    EXPECT_EQ(DataOf(got[0]), Bytes({0xB1, 0xB2}));
    // The rate changes on the host alone: it reads 10400 again, yet no speed control is sent for
    // it.
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 10400u);
    EXPECT_TRUE(IOCtls(kVpwA).empty());  // the device knows
}

TEST_F(J1850Test, VpwServesOnlyItsOwnParametersAndControls)
{
    OpenLog();
    const uint32_t channel = ConnectAt1x(J1850VPW);
    // Settings are applied one after the other and the first refusal ends the list: loopback goes
    // to 1, NODE_ADDRESS is refused and the final 0 is not reached.
    EXPECT_EQ(SetConfig(channel, {{LOOPBACK, 1}, {NODE_ADDRESS, 0x10}, {LOOPBACK, 0}}), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(GetConfig(channel, LOOPBACK), 1u);  // applied before the refusal, not after it
    SCONFIG unknown = {NODE_ADDRESS, 0};
    SCONFIG_LIST list = {1, &unknown};
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);
    Bytes one = {0x6A};
    SBYTE_ARRAY array = {1, one.data()};
    EXPECT_EQ(PassThruIoctl(channel, ADD_TO_FUNCT_MSG_LOOKUP_TABLE, &array, nullptr), J2534_ERR_NOT_SUPPORTED);
    EXPECT_EQ(PassThruIoctl(channel, SET_EVENT_REPORTING, one.data(), nullptr), J2534_ERR_NOT_SUPPORTED);
    // The refused parameter is logged with its value and the call as a whole once more. The
    // refused GET_CONFIG leaves no ERROR line from GetConfig(), but it is one of the four vIoctl()
    // lines, beside SET_CONFIG, the lookup table control and SET_EVENT_REPORTING.
    EXPECT_EQ(Errors("J1850VPW", "SetConfig()"),
              Lines({"Returned J2534_ERR_NOT_SUPPORTED Parameter: 0x04 Value: 0x10", "Returned 0x01"}));
    EXPECT_TRUE(Errors("J1850VPW", "GetConfig()").empty());
    EXPECT_EQ(Errors("J1850VPW", "vIoctl()"), Lines({"Returned 0x01", "Returned 0x01", "Returned 0x01", "Returned 0x01"}));
}

// Periodic messages go out with the bus header of their protocol.
TEST_F(J1850Test, PeriodicMessagesCarryTheBusHeader)
{
    const uint32_t pwm = ConnectAt1x(J1850PWM), vpw = ConnectAt1x(J1850VPW);
    // Both messages are five bytes long and differ in where the header ends: PWM takes three bytes
    // and leaves two of data, VPW takes one and leaves four. The fifth number is the extra length
    // on the bus, 2 for PWM and 1 for VPW.
    const struct {
        uint32_t channel;
        uint8_t device;
        PASSTHRU_MSG msg;
        Bytes head;  // the data header's lengths and mode as the device sends them
    } cases[] = {
        {pwm, kPwmA, kObdRequest, {3, 24, 0, 2, 2, MODE_TX}},
        {vpw, kVpwA, Msg(J1850VPW, {0x68, 0x6A, 0xF1, 0x01, 0x00}), {1, 8, 0, 4, 1, MODE_TX}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.device));
        uint32_t id = 0;
        PASSTHRU_MSG msg = c.msg;
        ASSERT_EQ(PassThruStartPeriodicMsg(c.channel, &msg, &id, 20), J2534_STATUS_NOERROR);
        // Waiting for two frames shows that the message repeats, where one could be a single
        // transmission.
        ASSERT_TRUE(device.WaitForTransmitted(c.device, 2, 5000));
        const devsim::TransmittedFrame t = device.Transmitted(c.device)[0];
        EXPECT_EQ(Bytes(t.onBus.begin(), t.onBus.begin() + 6), c.head);
        // Header and data lie next to each other from offset 16, so the whole message is compared
        // in one go. The range ends before the extra bytes the device adds.
        EXPECT_EQ(Bytes(t.onBus.begin() + 16, t.onBus.begin() + 16 + c.msg.DataSize), DataOf(c.msg));
        EXPECT_EQ(PassThruStopPeriodicMsg(c.channel, id), J2534_STATUS_NOERROR);
    }
    // The message rules of writes hold for periodic messages too.
    PASSTHRU_MSG wrongSource = Msg(J1850PWM, {0x61, 0x6A, 0x10, 0x01}), wrongProtocol = Msg(J1850PWM, {0x68});
    uint32_t id = 0;
    EXPECT_EQ(PassThruStartPeriodicMsg(pwm, &wrongSource, &id, 20), J2534_ERR_INVALID_MSG);
    EXPECT_EQ(PassThruStartPeriodicMsg(vpw, &wrongProtocol, &id, 20), J2534_ERR_MSG_PROTOCOL_ID);
}
