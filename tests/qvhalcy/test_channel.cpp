// Card channels: the command precheck, each command's wire bytes, answer
// handling, list reads, refusals, and the channel's status under threads.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "ChannelFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

// Wraps one operation so that calls with different parameters reduce to success or failure. The
// channel is an argument, so one list can be run against several channels.
typedef std::function<bool(qvChannel &)> Call;

// The name identifies the failing entry in a loop's messages; the test of refused arguments also
// uses it to choose the expected code.
struct NamedCall {
    const char *name;
    Call call;
};

// Preset answer: set-speed code 0x100, get-speed code 0x101, three presets
// of two bytes.
const Bytes kPresets = {0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF};

// Builds one 20-byte event record: the id in byte 0, the text from byte 1, zeros after it. The
// text may have at most 19 characters, since the copy does not check its length; "error passive"
// takes 13 and leaves 6 zeros.
Bytes EventRecord(unsigned char id, const std::string &meaning)
{
    Bytes r(20, 0);
    r[0] = id;
    std::memcpy(r.data() + 1, meaning.data(), meaning.size());
    return r;
}

// The first argument is taken by value, so the caller's bytes stay as they are and calls can be
// nested to join more than two parts.
Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every operation of a channel that needs its number or its session.
std::vector<NamedCall> EveryCommand(const qvEventType &event, const qvChannelSpeed &speed)
{
    // Static because the lambdas outlive this function and use the filter without capturing it.
    // The event and the speed are captured by value for the same reason.
    static qvFilter filter;
    return {
        {"Init", [](qvChannel &c) { return c.Init(1); }},
        {"EnableLoopback on", [](qvChannel &c) { return c.EnableLoopback(true); }},
        {"EnableLoopback off", [](qvChannel &c) { return c.EnableLoopback(false); }},
        {"SetFilterMode", [](qvChannel &c) { return c.SetFilterMode(FILTER_MODE_USE_FILTERS); }},
        {"ReportAllEvents", [](qvChannel &c) { return c.ReportAllEvents(true); }},
        {"ReportEventType", [event](qvChannel &c) { return c.ReportEventType(event, true); }},
        {"GetFirstEventType", [](qvChannel &c) { qvEventType e; return c.GetFirstEventType(&e); }},
        {"GetNextEventType", [](qvChannel &c) { qvEventType e; return c.GetNextEventType(&e); }},
        {"SetSpeed", [speed](qvChannel &c) { return c.SetSpeed(speed); }},
        {"GetSpeed", [](qvChannel &c) { qvChannelSpeed s; return c.GetSpeed(&s); }},
        {"GetFirstPresetSpeed", [](qvChannel &c) { qvChannelSpeed s; return c.GetFirstPresetSpeed(&s); }},
        {"GetNextPresetSpeed", [](qvChannel &c) { qvChannelSpeed s; return c.GetNextPresetSpeed(&s); }},
        {"GetSetSpeedIOCtl", [](qvChannel &c) { unsigned int v; return c.GetSetSpeedIOCtl(&v); }},
        {"GetGetSpeedIOCtl", [](qvChannel &c) { unsigned int v; return c.GetGetSpeedIOCtl(&v); }},
        {"GetSpeedDataSize", [](qvChannel &c) { return c.GetSpeedDataSize() != 0; }},
        {"IOCtl", [](qvChannel &c) { unsigned char b[4] = {}; return c.IOCtl(0x11100001, b, 4); }},
        {"EnableUSDT", [](qvChannel &c) { return c.EnableUSDT(true, 1, 2); }},
        {"SetBLMParams", [](qvChannel &c) { return c.SetBLMParams(1, 2); }},
        {"GetBLMStats",
         [](qvChannel &c) {
             unsigned int a, f, g, h, i, j, k;
             unsigned short b, cc, d, e;
             return c.GetBLMStats(&a, &b, &cc, &d, &e, &f, &g, &h, &i, &j, &k);
         }},
        {"AddFilter", [](qvChannel &c) { return c.AddFilter(&filter); }},
        {"DeleteFilter", [](qvChannel &c) { return c.DeleteFilter(&filter); }},
        {"ModifyFilter", [](qvChannel &c) { return c.ModifyFilter(&filter, 1); }},
        {"SetDefaultFilterAction", [](qvChannel &c) { return c.SetDefaultFilterAction(1); }},
    };
}

// The record getters, which need the channel's number only.
std::vector<NamedCall> EveryGetter()
{
    // Only the returned success matters to the callers of this list, so the output variables are
    // left uninitialised and are never read.
    return {
        {"GetName", [](qvChannel &c) { char b[8]; return c.GetName(b, sizeof b); }},
        {"GetName string", [](qvChannel &c) { std::string s; return c.GetName(&s); }},
        {"GetSerial", [](qvChannel &c) { std::string s; return c.GetSerial(&s); }},
        {"GetVersion", [](qvChannel &c) { char b[8]; return c.GetVersion(b, sizeof b); }},
        {"GetSecurity", [](qvChannel &c) { std::string s; return c.GetSecurity(&s); }},
        {"GetType", [](qvChannel &c) { unsigned char v; return c.GetType(&v); }},
        {"GetSubtype", [](qvChannel &c) { unsigned char v; return c.GetSubtype(&v); }},
        {"GetSlot", [](qvChannel &c) { unsigned char v; return c.GetSlot(&v); }},
        {"GetDataMaxLen", [](qvChannel &c) { unsigned short v; return c.GetDataMaxLen(&v); }},
        {"GetDataMinLen", [](qvChannel &c) { unsigned short v; return c.GetDataMinLen(&v); }},
        {"GetExtraMaxLen", [](qvChannel &c) { unsigned short v; return c.GetExtraMaxLen(&v); }},
        {"GetExtraMinLen", [](qvChannel &c) { unsigned short v; return c.GetExtraMinLen(&v); }},
        {"GetFirstValidHeaderLength", [](qvChannel &c) { unsigned int v; return c.GetFirstValidHeaderLength(&v); }},
        {"GetNextValidHeaderLength", [](qvChannel &c) { unsigned int v; return c.GetNextValidHeaderLength(&v); }},
    };
}

// Extends the fixture, which leaves channel filled as number 2, with a way to obtain an event type
// and a speed preset that the device really supplied. Objects built by default carry no id and
// would be refused for that reason alone.
class Channel : public ChannelTest {
protected:
    // An event type and a speed preset with ids, read through channel 1.
    void TakeEventAndSpeed(qvEventType *event, qvChannelSpeed *speed)
    {
        // A separate channel does the reading because a channel keeps the lists it has read. The
        // member channel therefore still has to ask the device later. With these answers the
        // event's id is 9 and the preset's is 1, the values that the wire test expects to see
        // sent.
        qvChannel one;
        Fill(&one, 1);
        Answer(SD_CARD, CMD_CARD_GET_EVNAMES, 0, EventRecord(9, "bus off"));
        Answer(SD_CARD, CMD_CARD_GET_SPEEDS, 0, kPresets);
        ASSERT_TRUE(one.GetFirstEventType(event));
        ASSERT_TRUE(one.GetFirstPresetSpeed(speed));
        device.ClearLog();
    }
};

} // namespace

TEST_F(Channel, UnfilledChannelSendsNothingAndAnswersStatus4)
{
    // Real arguments are needed here: an event or speed without an id is refused with code 6,
    // which would hide whether the channel itself was rejected with code 4.
    qvEventType event;
    qvChannelSpeed speed;
    TakeEventAndSpeed(&event, &speed);

    qvChannel fresh;
    EXPECT_EQ(StatusOf(fresh).code, 4u) << "before any call";
    qvChannel numberless;  // has a session, lost its number
    Fill(&numberless, 2);
    numberless.SetNodeId(0);
    qvChannel sessionless;  // has a number, no session
    sessionless.SetNodeId(2);

    for (const NamedCall &c : EveryCommand(event, speed)) {
        for (qvChannel *ch : {&fresh, &numberless, &sessionless}) {
            EXPECT_FALSE(c.call(*ch)) << c.name;
            Status st = StatusOf(*ch);
            EXPECT_EQ(st.code, 4u) << c.name;
            EXPECT_EQ(st.text, "invalid channel specified") << c.name;
        }
    }
    for (const NamedCall &c : EveryGetter()) {
        // The channel without a session is left out because its number is all that these getters
        // ask for.
        for (qvChannel *ch : {&fresh, &numberless}) {
            EXPECT_FALSE(c.call(*ch)) << c.name;
            EXPECT_EQ(StatusOf(*ch).code, 4u) << c.name;
        }
    }
    // Through the node's virtual operations as well.
    qvHalcyraNode &node = numberless;
    // Called through a base reference, these must reach the channel's overrides. Code 4 proves it,
    // since a plain node answers the same calls with code 3.
    EXPECT_FALSE(node.EnableLoopback(true));
    EXPECT_FALSE(node.SetFilterMode(3));
    EXPECT_FALSE(node.ReportAllEvents(true));
    EXPECT_EQ(StatusOf(numberless).code, 4u);

    // The log was cleared after the event and the speed were read, so any frame in it now would
    // come from a call that should have been refused.
    EXPECT_TRUE(device.Log().empty());
}

TEST_F(Channel, PlainNodesHaveNoChannelOperations)
{
    qvHalcyraNode plain;
    qvClient client;
    unsigned char type = 0;
    client.GetNodeType(&type);
    EXPECT_EQ(type, SD_CLIENT);
    // The cast gives both list elements the same pointer type, without which the list's type could
    // not be deduced.
    for (qvHalcyraNode *n : {&plain, static_cast<qvHalcyraNode *>(&client)}) {
        EXPECT_FALSE(n->EnableLoopback(true));
        EXPECT_FALSE(n->SetFilterMode(3));
        EXPECT_FALSE(n->ReportAllEvents(false));
        Status st = StatusOf(*n);
        EXPECT_EQ(st.code, 3u);
        EXPECT_EQ(st.text, "unsupported");
    }
    EXPECT_TRUE(device.Log().empty());
}

TEST_F(Channel, IOCtlGoldenBytes)
{
    // Client id 5: four registrations before this session's.
    qvHalcyra others[3];
    // The fixture's session made the first registration and these make the next three. Ending the
    // session and beginning again makes the fifth, so the device must hand out ids in order and
    // not reuse the one just released.
    for (qvHalcyra &o : others)
        ASSERT_TRUE(BeginPatiently(o, device.Port()));
    session.EndSession(true);
    Begin();
    ASSERT_EQ(ClientId(), 5);
    Fill(&channel, 2);
    device.ClearLog();

    // The first channel command of the process carries context 1.
    Answer(SD_CARD, CMD_CARD_IOCTL);
    // The context counter is shared by the whole process, so the expected bytes hold only if no
    // context-carrying command was sent earlier in it.
    ASSERT_TRUE(channel.IOCtl(0x11100001, nullptr, 0)) << StatusOf(channel).text;
    // The raw frame is compared, not its decoded fields, so an encoder and a decoder that are
    // wrong in the same way still fail. The second byte is client id 5, the fourth is channel 2,
    // and the last four are the control code, high byte first. The extra parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(OnlyCommand().wire,
              (Bytes{0x03, 0x05, 0x01, 0x02, 0x00, 0x08, 0x01, 0x00, 0x47, 0x01, 0x00, 0x00, 0x11, 0x10, 0x00, 0x01}));
}

TEST_F(Channel, EachCommandOnTheWire)
{
    qvEventType event;
    qvChannelSpeed speed;
    TakeEventAndSpeed(&event, &speed);
    // Three cases share this filter and depend on their order. AddFilter receives handle 0x21,
    // ModifyFilter sends that handle with action 2, and DeleteFilter sends it with action 0 under
    // the same command.
    qvFilter filter;

    // One call and what it must produce: node and cmd are the expected destination type and
    // command, context says whether the frame takes a counter value, and data is the expected
    // body. The answer is what the device is scripted to return.
    struct Case {
        const char *name;
        Call call;
        unsigned char node;
        unsigned char cmd;
        bool context;
        Bytes data;
        Bytes answer;
    };
    // The order matters for the presets too. The preset read fills the channel's list, so the
    // later GetSpeed can look up its answer of 1 there without sending a second command, which
    // OnlyCommand would report.
    const Case cases[] = {
        {"Init", [](qvChannel &c) { return c.Init(7); }, SD_CARD, CMD_INIT, true, {7}, {}},
        {"loopback on", [](qvChannel &c) { return c.EnableLoopback(true); }, SD_CARD, CMD_CARD_TX_LOOP_ON, true, {},
         {}},
        {"loopback off", [](qvChannel &c) { return c.EnableLoopback(false); }, SD_CARD, CMD_CARD_TX_LOOP_OFF, true,
         {}, {}},
        {"all events on", [](qvChannel &c) { return c.ReportAllEvents(true); }, SD_CARD, CMD_EVENT_ENABLE, true, {0},
         {}},
        {"all events off", [](qvChannel &c) { return c.ReportAllEvents(false); }, SD_CARD, CMD_EVENT_DISABLE, true,
         {0}, {}},
        {"one event on", [&](qvChannel &c) { return c.ReportEventType(event, true); }, SD_CARD, CMD_EVENT_ENABLE,
         true, {9}, {}},
        {"one event off", [&](qvChannel &c) { return c.ReportEventType(event, false); }, SD_CARD,
         CMD_EVENT_DISABLE, true, {9}, {}},
        {"preset read", [](qvChannel &c) { unsigned int v; return c.GetSetSpeedIOCtl(&v); }, SD_CARD,
         CMD_CARD_GET_SPEEDS, false, {}, kPresets},
        {"SetSpeed", [&](qvChannel &c) { return c.SetSpeed(speed); }, SD_CARD, CMD_CARD_SET_SPEED, true, {1}, {}},
        {"GetSpeed", [](qvChannel &c) { qvChannelSpeed s; return c.GetSpeed(&s); }, SD_CARD, CMD_CARD_GET_SPEED,
         true, {}, {1}},
        {"event read", [](qvChannel &c) { qvEventType e; return c.GetFirstEventType(&e); }, SD_CARD,
         CMD_CARD_GET_EVNAMES, true, {}, EventRecord(3, "x")},
        {"IOCtl", [](qvChannel &c) { unsigned char b[3] = {0xA, 0xB, 0xC}; return c.IOCtl(0x11250006, b, 3); },
         SD_CARD, CMD_CARD_IOCTL, true, {0x11, 0x25, 0x00, 0x06, 0xA, 0xB, 0xC}, {}},
        {"USDT on", [](qvChannel &c) { return c.EnableUSDT(true, 0x12, 0x34); }, SD_USDT, CMD_USDT_REGISTER, false,
         {1, 0x12, 0x34, 0}, {}},
        {"USDT off", [](qvChannel &c) { return c.EnableUSDT(false, 0x12, 0x34); }, SD_USDT, CMD_USDT_REGISTER,
         false, {0, 0, 0, 0}, {}},
        {"BLM mode", [](qvChannel &c) { return c.SetBLMParams(0x01020304, 0xA0B0C0D0); }, SD_BLM, CMD_BLM_SET_MODE,
         true, {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}, {}},
        {"BLM stats",
         [](qvChannel &c) {
             // The scripted answer is empty and the call must still succeed; the decoded values
             // are checked in a test of their own.
             unsigned int a, f, g, h, i, j, k;
             unsigned short b, cc, d, e;
             return c.GetBLMStats(&a, &b, &cc, &d, &e, &f, &g, &h, &i, &j, &k);
         },
         SD_BLM, CMD_BLM_GET_STATS, true, {}, {}},
        {"AddFilter", [&](qvChannel &c) { return c.AddFilter(&filter); }, SD_CARD, CMD_CARD_ADD_FILTER, true,
         {3, 0, 0, 0, 0, 0, 0, 0}, {0x21}},
        {"ModifyFilter", [&](qvChannel &c) { return c.ModifyFilter(&filter, 2); }, SD_CARD, CMD_CARD_MODIFY_FILTER,
         true, {0x21, 2, 0, 0}, {}},
        {"DeleteFilter", [&](qvChannel &c) { return c.DeleteFilter(&filter); }, SD_CARD, CMD_CARD_MODIFY_FILTER,
         true, {0x21, 0, 0, 0}, {}},
        {"default action", [](qvChannel &c) { return c.SetDefaultFilterAction(2); }, SD_CARD,
         CMD_CARD_SET_DEFAULT_FILTER, true, {2}, {}},
        {"filter mode", [](qvChannel &c) { return c.SetFilterMode(FILTER_MODE_BLOCK_ALL); }, SD_CARD,
         CMD_CARD_SET_FILTER_MODE, true, {4}, {}},
    };
    // -1 means that no context has been seen yet. The counter's value at this point depends on
    // what ran before in the process, so the first one is accepted as it is and only the later
    // ones are checked against their predecessor.
    int lastContext = -1;
    for (const Case &c : cases) {
        // Each answer serves one command and is scripted just before its call, so an unused answer
        // for one case cannot be taken by another command type.
        Answer(c.node, c.cmd, 0, c.answer);
        EXPECT_TRUE(c.call(channel)) << c.name << ": " << StatusOf(channel).text;
        EXPECT_EQ(StatusOf(channel).text, "OK") << c.name;
        // Taking the command also clears the log, so the next case sees only its own frame.
        devsim::LoggedFrame f = OnlyCommand();
        EXPECT_EQ(f.SourceType(), SD_CLIENT) << c.name;
        EXPECT_EQ(f.DestType(), c.node) << c.name;
        EXPECT_EQ(f.DestId(), 2) << c.name;
        EXPECT_EQ(f.Command(), c.cmd) << c.name;
        EXPECT_EQ(f.CommandData(), c.data) << c.name;
        if (c.context) {
            // One counter for every channel: each context-carrying command
            // takes the next value.
            if (lastContext >= 0) {
                EXPECT_EQ(f.Context(), (lastContext + 1) & 0xFF) << c.name;
            }
            lastContext = f.Context();
        } else {
            // lastContext is left alone here, which checks that such a command does not advance
            // the counter: SetSpeed must follow "one event off" by exactly one, although the
            // preset read lies between them.
            EXPECT_EQ(f.Context(), 0) << c.name;
        }
    }
}

TEST_F(Channel, ContextWrapsFrom255To0)
{
    // With times set to 0, this single script answers all 257 calls.
    Answer(SD_CARD, CMD_CARD_TX_LOOP_ON, 0, Bytes(), 0);
    for (int i = 0; i < 257; ++i)
        ASSERT_TRUE(channel.EnableLoopback(true)) << i;
    // 257 contexts in a row, each one more than the last modulo 256: 255
    // is followed by 0 once.
    std::vector<devsim::LoggedFrame> cmds = Commands();
    // 257 commands give 256 steps, a full turn of the counter. Whatever value the first one
    // carries, the 256 that follow cover every value from 0 to 255, so a 0 must turn up among
    // them.
    ASSERT_EQ(cmds.size(), 257u);
    int zeros = 0;
    for (size_t i = 1; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i].Context(), (cmds[i - 1].Context() + 1) & 0xFF) << i;
        zeros += cmds[i].Context() == 0;
    }
    EXPECT_GE(zeros, 1);
}

TEST_F(Channel, IOCtlAnswerComesBackBoundedByLen)
{
    // The buffer is twice as long as the length passed, so that a write past the limit would show.
    // The answer has eight bytes but only four may be copied, and 5 to 8 must survive.
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    Answer(SD_CARD, CMD_CARD_IOCTL, 0, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7});
    ASSERT_TRUE(channel.IOCtl(0x11100017, buf, 4));
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 5, 6, 7, 8}));
    EXPECT_EQ(OnlyCommand().CommandData(), (Bytes{0x11, 0x10, 0x00, 0x17, 1, 2, 3, 4}));

    Answer(SD_CARD, CMD_CARD_IOCTL, 0, {0xB0, 0xB1});
    ASSERT_TRUE(channel.IOCtl(0x11100017, buf, 4));
    // A short answer replaces only the bytes it carries: the last two keep A2 and A3 from the
    // previous call and are not zeroed.
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xB0, 0xB1, 0xA2, 0xA3}));

    // A failure leaves the buffer alone and names the command.
    Answer(SD_CARD, CMD_CARD_IOCTL, 18, {0xC0, 0xC1, 0xC2, 0xC3});
    EXPECT_FALSE(channel.IOCtl(0x11100017, buf, 4));
    Status st = StatusOf(channel);
    EXPECT_EQ(st.code, 18u);
    EXPECT_EQ(st.text, "busy: CMD_CARD_IOCTL failed: ");
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0xB0, 0xB1, 0xA2, 0xA3}));
}

// The device's own answer, unscripted: a code it does not have fails.
TEST_F(Channel, IOCtlTheDeviceDoesNotHaveFailsUnsupported)
{
    unsigned char buf[2] = {0x5A, 0x5A};
    EXPECT_FALSE(channel.IOCtl(0x11FFFFFF, buf, 2));
    Status st = StatusOf(channel);
    EXPECT_EQ(st.code, 3u);
    EXPECT_EQ(st.text, "unsupported: CMD_CARD_IOCTL failed: ");
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x5A, 0x5A}));
    // A control code that the device knows still works afterwards, so the refusal concerned the
    // code and did not disable the channel.
    EXPECT_TRUE(channel.IOCtl(0x11100001, nullptr, 0)) << StatusOf(channel).text;
}

TEST_F(Channel, NoAnswerLeavesTheSessionsStatus)
{
    // A short limit keeps the test quick, since the silenced command has to run into it.
    session.SetTimeout(100);
    Silence(SD_CARD, CMD_CARD_TX_LOOP_OFF);
    EXPECT_FALSE(channel.EnableLoopback(false));
    Status st = StatusOf(channel);
    EXPECT_EQ(st.code, 13u);
    EXPECT_EQ(st.text, StatusOf(session).text);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the rest of the text open.
    EXPECT_EQ(st.text.rfind("timed out", 0), 0u) << st.text;
    // The channel's next operation sets its own status again.
    Answer(SD_CARD, CMD_CARD_TX_LOOP_OFF);
    EXPECT_TRUE(channel.EnableLoopback(false));
    EXPECT_EQ(StatusOf(channel).text, "OK");
}

TEST_F(Channel, PresetsAreReadOnceAndWalked)
{
    Answer(SD_CARD, CMD_CARD_GET_SPEEDS, 0, kPresets);
    // A walk may begin with GetNext.
    qvChannelSpeed s;
    std::vector<Bytes> seen;
    while (channel.GetNextPresetSpeed(&s)) {
        unsigned int size = 0, count = 0;
        // The size is asked for first so that the buffer fits exactly; count must then report that
        // all of it was filled.
        ASSERT_TRUE(s.GetIOCtlDataSize(&size));
        Bytes data(size);
        ASSERT_TRUE(s.GetIOCtlData(data.data(), size, &count));
        EXPECT_EQ(count, size);
        seen.push_back(data);
    }
    // In kPresets, the two four-byte codes are followed by the size 2 and the count 3, and then by
    // six data bytes, which split into these three pairs.
    EXPECT_EQ(seen, (std::vector<Bytes>{{0xA, 0xB}, {0xC, 0xD}, {0xE, 0xF}}));
    EXPECT_EQ(StatusOf(channel).code, 14u);
    EXPECT_FALSE(channel.GetNextPresetSpeed(&s));
    EXPECT_EQ(StatusOf(channel).code, 14u) << "stays at the end";

    unsigned int set = 0, get = 0;
    ASSERT_TRUE(channel.GetSetSpeedIOCtl(&set));
    ASSERT_TRUE(channel.GetGetSpeedIOCtl(&get));
    EXPECT_EQ(set, 0x100u);
    EXPECT_EQ(get, 0x101u);
    EXPECT_EQ(channel.GetSpeedDataSize(), 2u);
    EXPECT_EQ(OnlyCommand().Command(), CMD_CARD_GET_SPEEDS) << "read once";

    // GetSpeed: preset 2 is copied out; 0 and 4 name none.
    qvChannelSpeed current;
    // The object starts as preset 1, so that an answer naming no preset can be told from one that
    // does: its data must still be 0xA, 0xB afterwards.
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&current));
    // Presets are numbered from 1, so 0 lies just below the range and 4 just above it. The call
    // succeeds for both and leaves the object's data unchanged.
    for (unsigned char answer : {0, 4}) {
        Answer(SD_CARD, CMD_CARD_GET_SPEED, 0, {answer});
        ASSERT_TRUE(channel.GetSpeed(&current));
        Bytes data(2);
        unsigned int count = 0;
        current.GetIOCtlData(data.data(), 2, &count);
        EXPECT_EQ(data, (Bytes{0xA, 0xB})) << int(answer);
    }
    Answer(SD_CARD, CMD_CARD_GET_SPEED, 0, {2});
    ASSERT_TRUE(channel.GetSpeed(&current));
    Bytes data(2);
    unsigned int count = 0;
    current.GetIOCtlData(data.data(), 2, &count);
    EXPECT_EQ(data, (Bytes{0xC, 0xD}));
    qvChannelSpeed first;
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&first));
    // The object now holds preset 2, so it must differ from preset 1 and sort after it.
    EXPECT_TRUE(first != current);
    EXPECT_TRUE(first < current);

    // A new filling forgets the presets; an answer that covers two of its
    // three presets yields two.
    Fill(&channel, 2);
    device.ClearLog();
    // Dropping the last byte leaves five data bytes for presets of two bytes each. Two are
    // complete, and the odd byte 0xE is discarded although the header still announces three.
    Answer(SD_CARD, CMD_CARD_GET_SPEEDS, 0, Bytes(kPresets.begin(), kPresets.end() - 1));
    ASSERT_TRUE(channel.GetFirstPresetSpeed(&s));
    ASSERT_TRUE(channel.GetNextPresetSpeed(&s));
    EXPECT_FALSE(channel.GetNextPresetSpeed(&s));
    EXPECT_EQ(OnlyCommand().Command(), CMD_CARD_GET_SPEEDS);

    // A speed object without data, and a preset without id.
    qvChannelSpeed empty;
    unsigned int size = 0;
    EXPECT_FALSE(empty.GetIOCtlDataSize(&size));
    // The speed object has a status of its own; the refusal by the channel below is reported in
    // the channel's.
    EXPECT_EQ(StatusOf(empty).code, 14u);
    EXPECT_FALSE(channel.SetSpeed(empty));
    Status st = StatusOf(channel);
    EXPECT_EQ(st.code, 6u);
    EXPECT_EQ(st.text, "invalid parameter(s): Preset speed object: ");
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Channel, EventsAreReadOnceAndWalked)
{
    // 45 bytes: two records and 5 bytes ignored.
    Bytes answer = Concat(Concat(EventRecord(1, "bus off"), EventRecord(0x42, "error passive")), Bytes(5, 0x7F));
    Answer(SD_CARD, CMD_CARD_GET_EVNAMES, 0, answer);
    qvEventType e;
    ASSERT_TRUE(channel.GetFirstEventType(&e));
    EXPECT_EQ(e.GetId(), 1);
    // Room for the 19 text bytes of a record and a terminator.
    char meaning[20];
    e.GetMeaning(meaning, sizeof meaning);
    EXPECT_STREQ(meaning, "bus off");
    std::string whole;
    e.GetMeaning(&whole);
    // The string form keeps the whole text field, zeros included: 7 characters and 12 zeros make
    // 19.
    EXPECT_EQ(whole, std::string("bus off") + std::string(12, '\0'));
    ASSERT_TRUE(channel.GetNextEventType(&e));
    EXPECT_EQ(e.GetId(), 0x42);
    EXPECT_FALSE(channel.GetNextEventType(&e));
    EXPECT_EQ(StatusOf(channel).code, 14u);
    EXPECT_EQ(OnlyCommand().Command(), CMD_CARD_GET_EVNAMES);

    ASSERT_TRUE(channel.GetFirstEventType(&e));
    EXPECT_TRUE(Commands().empty()) << "kept";
    EXPECT_EQ(qvEventType().GetMeaning(), "not assigned");

    // An event without id is refused before anything is sent.
    EXPECT_FALSE(channel.ReportEventType(qvEventType(), true));
    Status st = StatusOf(channel);
    EXPECT_EQ(st.code, 6u);
    EXPECT_EQ(st.text, "invalid parameter(s): qvEventType: ");
    EXPECT_TRUE(Commands().empty());

    // A new filling forgets the list: the device is asked again.
    Fill(&channel, 2);
    Answer(SD_CARD, CMD_CARD_GET_EVNAMES, 0, Bytes());
    // The device reports success but sends no record, so the walk ends at once with code 14. A
    // list kept from before the new filling would have returned event 1 instead.
    EXPECT_FALSE(channel.GetFirstEventType(&e));
    EXPECT_EQ(StatusOf(channel).code, 14u);
    EXPECT_EQ(OnlyCommand().Command(), CMD_CARD_GET_EVNAMES);
}

TEST_F(Channel, BusLoadStatisticsAreDecoded)
{
    // 36 bytes hold a (4), b to e (2 each) and f to k (4 each). Every byte is its offset plus one,
    // so a value shows where it was read: e starts at offset 10 and reads 0x0B0C, k at offset 32
    // and reads 0x21222324.
    Bytes stats(36);
    for (size_t i = 0; i < stats.size(); ++i)
        stats[i] = static_cast<unsigned char>(i + 1);
    unsigned int a, f, g, h, i, j, k;
    unsigned short b, c, d, e;
    Answer(SD_BLM, CMD_BLM_GET_STATS, 0, stats);
    ASSERT_TRUE(channel.GetBLMStats(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k));
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x0506);
    EXPECT_EQ(e, 0x0B0C);
    EXPECT_EQ(f, 0x0D0E0F10u);
    EXPECT_EQ(k, 0x21222324u);

    // What a short answer does not carry reads as 0.
    Answer(SD_BLM, CMD_BLM_GET_STATS, 0, Bytes(stats.begin(), stats.begin() + 6));
    // Six bytes cover only a and b. The variables still hold the first call's values, so the zeros
    // in c and k prove that missing fields are written and not skipped.
    ASSERT_TRUE(channel.GetBLMStats(&a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k));
    EXPECT_EQ(a, 0x01020304u);
    EXPECT_EQ(b, 0x0506);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(k, 0u);
}

TEST_F(Channel, FilterHandles)
{
    qvFilter filter;
    // A success without the handle: the filter stays unloaded.
    Answer(SD_CARD, CMD_CARD_ADD_FILTER, 0, Bytes());
    EXPECT_FALSE(channel.AddFilter(&filter));
    Status st = StatusOf(channel);
    // The device reported no error here; the code 7 comes from the missing handle byte.
    EXPECT_EQ(st.code, 7u);
    EXPECT_EQ(st.text, "invalid message: CMD_CARD_ADD_FILTER failed: ");

    Answer(SD_CARD, CMD_CARD_ADD_FILTER, 0, {0x2A, 0x99});
    // Only the first byte is the handle: the deletes below send 0x2A, and 0x99 appears nowhere.
    ASSERT_TRUE(channel.AddFilter(&filter)) << "loadable after the failure";
    device.ClearLog();

    // Loaded: it cannot be loaded again, and 0 is no modify action.
    EXPECT_FALSE(channel.AddFilter(&filter));
    EXPECT_EQ(StatusOf(channel).code, 6u);
    // Action 0 is what DeleteFilter sends under this same command. Accepting it here would unload
    // the filter on the device while the object still held its handle.
    EXPECT_FALSE(channel.ModifyFilter(&filter, 0));
    EXPECT_EQ(StatusOf(channel).code, 6u);
    EXPECT_TRUE(Commands().empty());

    // A failed delete keeps the handle; a good one empties the filter.
    Answer(SD_CARD, CMD_CARD_MODIFY_FILTER, 16);
    EXPECT_FALSE(channel.DeleteFilter(&filter));
    EXPECT_EQ(StatusOf(channel).text, "no such job: CMD_CARD_MODIFY_FILTER failed: ");
    Answer(SD_CARD, CMD_CARD_MODIFY_FILTER);
    ASSERT_TRUE(channel.DeleteFilter(&filter));
    std::vector<devsim::LoggedFrame> cmds = Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].CommandData(), (Bytes{0x2A, 0, 0, 0}));
    // The same handle goes out again, which shows that the failed delete did not drop it.
    EXPECT_EQ(cmds[1].CommandData(), (Bytes{0x2A, 0, 0, 0}));
    device.ClearLog();

    // Never loaded, or emptied: the delete still goes out, with handle 0.
    Answer(SD_CARD, CMD_CARD_MODIFY_FILTER);
    ASSERT_TRUE(channel.DeleteFilter(&filter));
    EXPECT_EQ(OnlyCommand().CommandData(), (Bytes{0, 0, 0, 0}));
    Answer(SD_CARD, CMD_CARD_ADD_FILTER, 0, {7});
    EXPECT_TRUE(channel.AddFilter(&filter));
}

TEST_F(Channel, BoundsAndNullArgumentsAreRefusedUnsent)
{
    // One byte more than the limit is really allocated, so the pointer is valid for the length
    // passed and only the bound can cause the refusal.
    std::vector<unsigned char> big(QV_IOCTL_MAX_DATA + 1, 0x55);
    const NamedCall refused[] = {
        {"IOCtl too long", [&](qvChannel &c) { return c.IOCtl(1, big.data(), QV_IOCTL_MAX_DATA + 1); }},
        {"IOCtl null buffer", [](qvChannel &c) { return c.IOCtl(1, nullptr, 5); }},
        {"AddFilter", [](qvChannel &c) { return c.AddFilter(nullptr); }},
        {"DeleteFilter", [](qvChannel &c) { return c.DeleteFilter(nullptr); }},
        {"ModifyFilter", [](qvChannel &c) { return c.ModifyFilter(nullptr, 1); }},
        {"GetSpeed", [](qvChannel &c) { return c.GetSpeed(nullptr); }},
        {"GetFirstPresetSpeed", [](qvChannel &c) { return c.GetFirstPresetSpeed(nullptr); }},
        {"GetNextEventType", [](qvChannel &c) { return c.GetNextEventType(nullptr); }},
        {"GetSetSpeedIOCtl", [](qvChannel &c) { return c.GetSetSpeedIOCtl(nullptr); }},
        {"GetBLMStats",
         [](qvChannel &c) {
             // The first ten pointers are valid and only the last is null, so the check has to
             // reach the end of the list.
             unsigned int a = 0;
             unsigned short b = 0;
             return c.GetBLMStats(&a, &b, &b, &b, &b, &a, &a, &a, &a, &a, nullptr);
         }},
        {"GetName", [](qvChannel &c) { return c.GetName(static_cast<std::string *>(nullptr)); }},
        {"GetType", [](qvChannel &c) { return c.GetType(nullptr); }},
        {"GetFirstValidHeaderLength", [](qvChannel &c) { return c.GetFirstValidHeaderLength(nullptr); }},
    };
    for (const NamedCall &c : refused) {
        EXPECT_FALSE(c.call(channel)) << c.name;
        // Excess length has a code of its own, 8; a null argument gives 6.
        unsigned int expected = std::string(c.name) == "IOCtl too long" ? 8u : 6u;
        EXPECT_EQ(StatusOf(channel).code, expected) << c.name;
    }
    EXPECT_TRUE(device.Log().empty());

    // The longest I/O control fills a command to the last byte.
    Answer(SD_CARD, CMD_CARD_IOCTL);
    ASSERT_TRUE(channel.IOCtl(1, big.data(), QV_IOCTL_MAX_DATA)) << StatusOf(channel).text;
    devsim::LoggedFrame f = OnlyCommand();
    EXPECT_EQ(f.CommandData().size(), 4u + QV_IOCTL_MAX_DATA);
    // The 4 code bytes and the longest data must fill the frame buffer exactly, which ties the two
    // constants together: changing one alone breaks this.
    EXPECT_EQ(f.wire.size(), QV_FRAME_BUFFER_SIZE);
}

TEST_F(Channel, StatusNeverTearsUnderThreads)
{
    // One thread keeps failing (a refusal with a detail), another keeps
    // succeeding; a third reads the status and checks code and text belong
    // together.
    unsigned char type;
    ASSERT_TRUE(channel.GetType(&type));  // past the status of a new filling
    std::atomic<bool> stop(false);
    std::atomic<int> torn(0), reads(0);
    // Neither writer sends anything: the refusal comes before the send, and the getter reads the
    // channel's record. The threads therefore contend for the status alone, and the log must stay
    // empty at the end.
    std::thread failing([&] {
        while (!stop)
            channel.ReportEventType(qvEventType(), true);
    });
    std::thread succeeding([&] {
        unsigned char v;
        while (!stop)
            channel.GetType(&v);
    });
    std::thread reader([&] {
        while (!stop) {
            Status st = StatusOf(channel);
            // These are the only two states the writers can leave. A torn read would pair code 0
            // with the refusal text, or code 6 with "OK".
            bool ok = (st.code == 0 && st.text == "OK") ||
                      (st.code == 6 && st.text == "invalid parameter(s): qvEventType: ");
            if (!ok)
                ++torn;
            ++reads;
        }
    });
    // Ends early once enough reads have been made; the number itself is not checked, so a slow
    // machine does not fail here.
    Eventually([&] { return reads > 20000; }, 3000);
    // Must be set before the joins, since all three loops run until they see it. No fatal
    // assertion may be placed between starting and joining the threads, because returning early
    // would destroy joinable threads and terminate the process.
    stop = true;
    failing.join();
    succeeding.join();
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_TRUE(device.Log().empty());
}
