// The session's life: connection, registration, configuration, end.
#include <cstring>

#include "DeviceFixture.h"
#include "platform/byteorder.h"

using namespace support;

namespace {

// Drives a session object against a simulated device on the local host and checks the whole life
// of the connection. Begin registers the client and then fetches the configuration block, which is
// decoded into the device's texts and a list of channels walked with a cursor. Answers scripted on
// the device beforehand make single steps of that exchange fail or carry an altered block. Results
// are read back through the session's getters, its last status and the device's log of received
// frames. A session must be ended before the same object can begin another.
class Session : public DeviceTest {};

// A device whose texts fill their fields and whose channels differ in every
// field, to see each one decoded from its own place.
devsim::DeviceDescription FullWidthDevice()
{
    devsim::DeviceDescription d;
    d.name = "ABCDEFGHIJKLMNOPQRST";  // 20
    d.version = "v1.2.3-x";           // 8
    d.serial = "SN-42";
    for (int i = 0; i < 3; ++i) {
        devsim::ChannelDescription c;
        c.name = "chan " + std::to_string(i + 1);
        c.version = "7.1";
        c.security = "0123456789abcdef";  // 16
        c.serial = "CS" + std::to_string(i);
        // The ranges 2 to 4, 30 to 32 and 9 to 7 do not overlap, so a value read from a
        // neighbouring field cannot pass by chance.
        c.type = static_cast<uint8_t>(2 + i);
        c.subtype = static_cast<uint8_t>(30 + i);
        c.slot = static_cast<uint8_t>(9 - i);
        // Bit n stands for header length n: 0x6 has bits 1 and 2 set, so the walk over valid
        // lengths yields 1, then 2, then fails.
        c.headerLengths = 0x6;  // 1 and 2 bytes
        // The two bytes differ, so a swapped byte order shows: 0x1234 would come back as 0x3412.
        c.dataMax = static_cast<uint16_t>(0x1234 + i);
        c.dataMin = 1;
        c.extraMax = static_cast<uint16_t>(0x0201 + i);
        c.extraMin = 2;
        d.channels.push_back(c);
    }
    return d;
}

class FullWidthSession : public DeviceTest {
protected:
    FullWidthSession() : DeviceTest(FullWidthDevice()) {}
};

// The configuration block a test hands the device as the GET_CONFIG answer.
devsim::Bytes ConfigBlock(unsigned char count, unsigned int records)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    // Growing past the default device's 11 channels appends default-made records; shrinking keeps
    // the first ones.
    d.channels.resize(records);
    devsim::Bytes b = devsim::BuildConfigBlock(d);
    // Written after the block is built, so that the claimed count can disagree with the records
    // that follow.
    b[48] = count;
    return b;
}

} // namespace

TEST_F(Session, RegistrationAndConfigurationFramesOnTheWire)
{
    Begin();
    std::vector<devsim::LoggedFrame> log = device.Log();
    // Beginning a session sends two frames in a fixed order: the registration, then the
    // configuration request.
    ASSERT_GE(log.size(), 2u);
    // Bytes 4 and 5 hold the length after the 8-byte header, high byte first: 0x0034 is 52, the 4
    // command bytes here plus the 48 data bytes appended below. The source id in byte 1 is still
    // 0, since the device has not assigned one yet.
    Bytes reg = {0x03, 0x00, 0x02, 0x00, 0x00, 0x34, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00};
    reg.resize(reg.size() + 48, 0);
    EXPECT_EQ(log[0].wire, reg);
    // The answer gave the client id 1: it is the source of every later frame.
    EXPECT_EQ(log[1].wire, (Bytes{0x03, 0x01, 0x02, 0x00, 0x00, 0x04, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}));
    EXPECT_EQ(ClientId(), 1);
    EXPECT_TRUE(session.SessionActive());
    EXPECT_EQ(StatusOf(session).code, 0u);

    // User name and password travel in their zero-filled fields.
    qvHalcyra second;
    second.SetTimeout(kPatientTimeoutMs);
    ASSERT_TRUE(second.BeginSession("127.0.0.1", "operator", "secret", SD_CLIENT, device.Port()));
    devsim::LoggedFrame f;
    log = device.Log();
    ASSERT_GE(log.size(), 3u);
    // Entries 0 and 1 belong to the first session, so entry 2 is the second one's registration.
    // Its 48 data bytes are 16 for the user name and 32 for the password.
    Bytes data = log[2].CommandData();
    ASSERT_EQ(data.size(), 48u);
    // Building the string from a bare pointer stops at the first zero, so this also relies on the
    // fill behind the name.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data.data())), "operator");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data.data() + 16)), "secret");
    unsigned char id = 0;
    ASSERT_TRUE(second.GetId(&id));
    // The first session is still connected and holds id 1, so the device gives out the next one.
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(second.EndSession(true));
}

TEST_F(FullWidthSession, ConfigurationIsDecodedFieldByField)
{
    Begin();
    char name[21];
    // The 21st byte lies outside the size passed to GetName and must keep its 'x'; a terminator
    // written there would show.
    std::memset(name, 'x', sizeof name);
    ASSERT_TRUE(session.GetName(name, 20));
    EXPECT_EQ(std::string(name, 21), std::string("ABCDEFGHIJKLMNOPQRST") + 'x');  // full: no terminator
    std::string s;
    ASSERT_TRUE(session.GetSerial(&s));
    EXPECT_EQ(s, std::string("SN-42") + std::string(15, '\0'));  // the whole field
    char version[12];
    ASSERT_TRUE(session.GetVersion(version, sizeof version));
    // The 8 characters fill the device's field but not this 12-byte buffer, so here a terminator
    // has to follow them.
    EXPECT_STREQ(version, "v1.2.3-x");

    qvChannel ch;
    EXPECT_EQ(StatusOf(ch).code, 4u);  // never filled
    // Without GetFirstChannel, the walk starts at the first record.
    ASSERT_TRUE(session.GetNextChannel(&ch));
    unsigned char id = 0, type = 0, subtype = 0, slot = 0;
    ch.GetNodeId(&id);
    EXPECT_EQ(id, 1);
    for (int i = 0; i < 3; ++i) {
        // The first record was already fetched before the loop; fetching again at i = 0 would skip
        // it.
        if (i > 0) {
            ASSERT_TRUE(session.GetNextChannel(&ch));
        }
        ch.GetNodeId(&id);
        EXPECT_EQ(id, i + 1);
        ASSERT_TRUE(ch.GetType(&type));
        ASSERT_TRUE(ch.GetSubtype(&subtype));
        ASSERT_TRUE(ch.GetSlot(&slot));
        EXPECT_EQ(type, 2 + i);
        EXPECT_EQ(subtype, 30 + i);
        EXPECT_EQ(slot, 9 - i);
        unsigned short dmax = 0, dmin = 0, emax = 0, emin = 0;
        ch.GetDataMaxLen(&dmax);
        ch.GetDataMinLen(&dmin);
        ch.GetExtraMaxLen(&emax);
        ch.GetExtraMinLen(&emin);
        EXPECT_EQ(dmax, 0x1234 + i);
        EXPECT_EQ(dmin, 1);
        EXPECT_EQ(emax, 0x0201 + i);
        EXPECT_EQ(emin, 2);
        std::string text;
        ch.GetName(&text);
        // The string form returns all 20 bytes of the field, padding included, so only the 6
        // visible characters are compared.
        EXPECT_EQ(text.substr(0, 6), "chan " + std::to_string(i + 1));
        EXPECT_EQ(text.size(), 20u);
        char security[16];
        ASSERT_TRUE(ch.GetSecurity(security, sizeof security));
        // The text fills the buffer and leaves no room for a terminator, so the length must be
        // given.
        EXPECT_EQ(std::string(security, 16), "0123456789abcdef");
        unsigned int len = 0;
        ASSERT_TRUE(ch.GetFirstValidHeaderLength(&len));
        EXPECT_EQ(len, 1u);
        ASSERT_TRUE(ch.GetNextValidHeaderLength(&len));
        EXPECT_EQ(len, 2u);
        EXPECT_FALSE(ch.GetNextValidHeaderLength(&len));
        EXPECT_EQ(StatusOf(ch).code, 14u);
    }
    // Past the last record: 14, and the cursor stays on the last one.
    EXPECT_FALSE(session.GetNextChannel(&ch));
    EXPECT_EQ(StatusOf(session).code, 14u);
    EXPECT_EQ(StatusOf(session).text, "unavailable");
    // A repeated call must fail too rather than wrap round, and the failed calls leave the channel
    // object holding record 3.
    EXPECT_FALSE(session.GetNextChannel(&ch));
    ch.GetNodeId(&id);
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(session.GetFirstChannel(&ch));
    ch.GetNodeId(&id);
    EXPECT_EQ(id, 1);
}

// The number of channels handed out is the smaller of the claimed count and the records present: 2
// claimed with 5 sent gives 2, and 200 claimed with 11 sent gives 11.
TEST_F(Session, OnlyWholeChannelRecordsAreDecoded)
{
    struct Case {
        unsigned char count;      // what byte 48 claims
        unsigned int records;     // records the block really holds
        unsigned int walked;      // channels handed out
    } cases[] = {
        {0, 0, 0},
        {2, 5, 2},
        {5, 2, 2},     // more promised than sent
        {200, 11, 11},
        {255, 88, 88}, // a full block
    };
    for (const Case &c : cases) {
        devsim::ScriptedAnswer a;
        a.command = CMD_GET_CONFIG;
        a.data = ConfigBlock(c.count, c.records);
        // The script has to be in place before Begin, because the configuration is requested while
        // the session begins.
        device.Script(a);
        Begin();
        qvChannel ch;
        unsigned int walked = 0;
        for (bool ok = session.GetFirstChannel(&ch); ok; ok = session.GetNextChannel(&ch))
            ++walked;
        EXPECT_EQ(walked, c.walked) << int(c.count) << "/" << c.records;
        // The call that ended the loop set this code; with no records at all it was
        // GetFirstChannel itself.
        EXPECT_EQ(StatusOf(session).code, 14u);
        // Without this, the next round's Begin would be refused because a session is already
        // active.
        ASSERT_TRUE(session.EndSession(true));
    }
}

TEST_F(Session, DefaultDeviceChannels)
{
    Begin();
    // Pairs of type and subtype in record order. The first two are equal, so only the node id
    // tells those channels apart.
    const unsigned char expected[11][2] = {{2, 32}, {2, 32}, {2, 1}, {2, 28}, {2, 27}, {2, 26},
                                           {3, 2},  {3, 1},  {4, 1}, {14, 1}, {11, 1}};
    qvChannel ch;
    unsigned int n = 0;
    for (bool ok = session.GetFirstChannel(&ch); ok; ok = session.GetNextChannel(&ch), ++n) {
        // Stops the test before a surplus channel could index past the table.
        ASSERT_LT(n, 11u);
        unsigned char type = 0, subtype = 0, id = 0;
        ch.GetType(&type);
        ch.GetSubtype(&subtype);
        ch.GetNodeId(&id);
        EXPECT_EQ(id, n + 1);
        EXPECT_EQ(type, expected[n][0]) << n;
        EXPECT_EQ(subtype, expected[n][1]) << n;
    }
    EXPECT_EQ(n, 11u);
}

TEST_F(Session, BeginSessionFailures)
{
    struct Case {
        const char *what;
        const char *host;
        const char *user;
        const char *password;
        // Left null when the arguments alone cause the failure; otherwise it scripts the device
        // just before the attempt.
        std::function<void()> prepare;
        unsigned int code;
        const char *text;
    } cases[] = {
        {"unresolvable host", "no-such-host.invalid", "", "", nullptr, 6,
         "invalid parameter(s): Invalid IP hostname or address "},
        {"refused registration", "127.0.0.1", "", "",
         [this] {
             devsim::ScriptedAnswer a;
             a.command = CMD_SERVER_REGISTER;
             a.code = 11;
             device.Script(a);
         },
         11, "authorization failed: Server registration failed: "},
        {"registration not answered", "127.0.0.1", "", "",
         [this] {
             devsim::ScriptedAnswer a;
             a.command = CMD_SERVER_REGISTER;
             a.silent = true;
             device.Script(a);
             // Keeps the wait for the missing answer short; the loop restores the patient timeout
             // for the next case.
             session.SetTimeout(300);
         },
         13, "timed out"},
        {"configuration refused", "127.0.0.1", "", "",
         [this] {
             devsim::ScriptedAnswer a;
             a.command = CMD_GET_CONFIG;
             // Registration has succeeded by this point, so the case checks that a failure in the
             // second step also leaves the session inactive.
             a.code = 18;
             device.Script(a);
         },
         18, "busy: Server config retrieval failed: "},
        {"registration answer without the id", "127.0.0.1", "", "",
         [this] {
             devsim::ScriptedAnswer a;
             a.command = CMD_SERVER_REGISTER;
             // The answer reports success but its data is cut to nothing, so there is no client id
             // to read.
             a.dataLimit = 0;
             device.Script(a);
         },
         8, "invalid length field: Server registration failed: "},
        {"user name too long", "127.0.0.1", "sixteen-chars-xx", "", nullptr, 6,
         "invalid parameter(s): User name longer than 15 characters. "},
        {"password too long", "127.0.0.1", "", "thirty-two-characters-password!!", nullptr, 6,
         "invalid parameter(s): Password longer than 31 characters. "},
    };
    for (const Case &c : cases) {
        // Frames sent by earlier cases must not count in the check for an empty log after the
        // loop.
        device.ClearLog();
        session.SetTimeout(kPatientTimeoutMs);
        // Calling an empty std::function would throw, so cases without preparation are skipped
        // here.
        if (c.prepare)
            c.prepare();
        EXPECT_FALSE(session.BeginSession(c.host, c.user, c.password, SD_CLIENT, device.Port())) << c.what;
        Status st = StatusOf(session);
        EXPECT_EQ(st.code, c.code) << c.what;
        EXPECT_EQ(st.text, c.text) << c.what;
        EXPECT_FALSE(session.SessionActive()) << c.what;
    }
    // Names that do not fit were refused before anything was sent.
    EXPECT_TRUE(device.Log().empty());
    // Longest names that fit are accepted, and the session begins again.
    device.ClearScripts();
    session.SetTimeout(kPatientTimeoutMs);
    // The limits are 15 and 31 characters, which leaves one byte for a terminator in the 16-byte
    // and 32-byte fields.
    ASSERT_TRUE(session.BeginSession("127.0.0.1", "fifteen-chars-x", "thirty-one-characters-password!", SD_CLIENT,
                                     device.Port()));
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "", "", SD_CLIENT, device.Port()));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 999999u);
    EXPECT_EQ(st.text, "Session already active");
    EXPECT_TRUE(session.SessionActive());
    unsigned long long ticks = 0;
    // A round trip to the device shows that the refused second begin did not disturb the running
    // connection.
    EXPECT_TRUE(session.GetTime(&ticks));
}

TEST_F(Session, ConnectFailuresLeaveTheSessionInactive)
{
    // Nobody listens on the device's port once it has stopped.
    uint16_t port = device.Port();
    device.Stop();
    EXPECT_FALSE(session.BeginSession("127.0.0.1", "", "", SD_CLIENT, port));
    Status st = StatusOf(session);
    EXPECT_EQ(st.code, 999999u);
    // The first message goes on with a detail that may vary, so only its start is compared; rfind
    // from position 0 can match nowhere else.
    EXPECT_EQ(st.text.rfind("Connect failed: ", 0) == 0 || st.text == "Unable to connect to the server", true)
        << st.text;
    EXPECT_FALSE(session.SessionActive());
}

TEST_F(Session, EndSessionAndInactiveOperations)
{
    unsigned char id = 0;
    qvChannel ch;
    std::string s;
    EXPECT_FALSE(session.EndSession(false));
    EXPECT_EQ(StatusOf(session).text, "Session not active.");
    EXPECT_FALSE(session.GetId(&id));
    EXPECT_FALSE(session.GetFirstChannel(&ch));
    EXPECT_FALSE(session.GetName(&s));
    EXPECT_EQ(StatusOf(session).code, 999999u);

    Begin();
    // Frames queued when the session ends stay for readers unless flushed.
    qvEventFrame ev;
    ev.SetSrc(SD_CARD);
    ev.SetSrcChannel(1);
    ASSERT_TRUE(device.Inject(ClientId(), ev));
    // Frames arrive asynchronously, so the queue is polled until the frame is in before the
    // session ends.
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_TRUE(session.EndSession(false));
    EXPECT_EQ(StatusOf(session).code, 0u);
    EXPECT_FALSE(session.SessionActive());
    EXPECT_EQ(session.QueueSize(), 1u);
    qvFrame f;
    // The frame can still be read although the session is over.
    EXPECT_TRUE(session.RecvFrame(&f, true));

    Begin();
    ASSERT_TRUE(device.Inject(ClientId(), ev));
    ASSERT_TRUE(Eventually([&] { return session.QueueSize() == 1; }));
    EXPECT_TRUE(session.EndSession(true));
    EXPECT_EQ(session.QueueSize(), 0u);
    // The device sees the connection go.
    EXPECT_TRUE(device.WaitForDisconnect(2, 5000));
}

TEST(Version, BoundedCopies)
{
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    qvLibGetVersion(buf, 4);
    // Size 4 holds the three characters and the terminator exactly.
    EXPECT_STREQ(buf, "5.0");
    std::memset(buf, 'x', sizeof buf);
    qvLibGetVersion(buf, 2);
    // With size 2 the text is cut to one character plus the terminator, and the third byte keeps
    // its fill. The explicit length is needed because the expected text contains a zero.
    EXPECT_EQ(std::string(buf, 3), std::string("5\0x", 3));
    // A size of 0 and a null buffer must both be accepted without a crash.
    qvLibGetVersion(buf, 0);
    qvLibGetVersion(nullptr, 4);
    std::string v;
    qvLibGetVersion(&v);
    EXPECT_EQ(v, "5.0");
}
