// The exports with connected channels: the factory builds test channels, so
// the export's own rules (Baud, flags, limits, pointer rules, logging) and
// the store's slots and marks show without any bus class. The library's
// code is linked in; its process-wide objects are this program's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceStore.h"
#include "J2534APIApp.h"
#include "J2534Log.h"
#include "export_support.h"
#include "j2534.h"
#include "test_channel.h"
#include "test_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

// Fixture that ties the library's process-wide state to one virtual device for one test. Each test
// calls Start itself instead of getting it from SetUp, because some tests need a different device
// description. TearDown undoes the steps, and deviceId and device tell it how far Start came.
class ChannelExports : public ::testing::Test {
protected:
    // The order matters: the device must be running before its port can be read, theApp must hold
    // address and port before the open, the log must be open to catch the events that tests
    // compare, and the test channel must be registered before a test connects.
    void Start(const devsim::DeviceDescription &d = devsim::DefaultDevice())
    {
        device = std::make_unique<devsim::VirtualDevice>(d);
        std::string error;
        ASSERT_TRUE(device->Start(0, "127.0.0.1", &error)) << error;
        FormatString1024(theApp.m_IPAddress, "%s", "127.0.0.1");
        // The test asks for port 0 and reads the actual one back from the started device, so no
        // fixed port has to be free on the machine.
        theApp.m_PortNum = device->Port();
        g_pLogFile = J2534LogOpen(LogPath().c_str(), 7, "");
        RegisterTestChannel(theDeviceStore);
        ASSERT_EQ(PatientOpen("J2534-2:Norvaine", &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        // Zero means that no device is open: either Start did not get that far, or the test closed
        // the device itself and cleared the id so that it is not closed twice.
        if (deviceId)
            PassThruClose(deviceId);
        // The log is closed after the device, so PassThruClose still runs with an open log. The
        // fixture's members, dir among them, are destroyed after TearDown has returned.
        J2534LogClose();
        g_pLogFile = nullptr;
        if (device)
            device->Stop();
    }
    std::string LogPath() const { return dir.File("J2534Norvaine.csv"); }
    std::vector<std::string> Events() const { return LogEvents(LogPath()); }

    // The four-argument form hands back the raw result code and is the one for expected refusals.
    // The shorter overload below expects success and returns the ChannelID.
    int32_t Connect(uint32_t protocolId, uint32_t flags, uint32_t baud, uint32_t *channelId)
    {
        return PassThruConnect(deviceId, protocolId, flags, baud, channelId);
    }
    uint32_t Connect(uint32_t protocolId, uint32_t flags = 0, uint32_t baud = 500000)
    {
        uint32_t id = 0;
        // A failure is reported with the protocol id but does not end the test. The caller then
        // gets whatever the export left in id, which starts at 0.
        EXPECT_EQ(Connect(protocolId, flags, baud, &id), J2534_STATUS_NOERROR) << protocolId;
        return id;
    }
    static std::string LastError()
    {
        char text[100];
        // The buffer is filled with non-zero bytes first, so the string ends where the export
        // wrote its terminator and not at a zero that was there by chance. The length check on the
        // longest error text depends on this.
        std::memset(text, 'x', sizeof text);
        PassThruGetLastError(text);
        return text;
    }

    TempDir dir;
    std::unique_ptr<devsim::VirtualDevice> device;
    uint32_t deviceId = 0;
};

// An event line as LogEvents gives it: the text without trailing blanks.
std::string Line(const char *function, const char *level, std::string text)
{
    // LogEvents gives lines without trailing blanks, so an expected text has to lose its own
    // before the two can compare equal.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return std::string("J2534Export, ") + function + ", " + level + ", " + text;
}

// Compares whole lines, so a line that merely contains the text does not count.
bool Contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Builds a message whose bytes count up from 0, so a log dump shows at a glance which bytes were
// taken: size 4 gives 00 01 02 03. DataSize keeps the requested size even above
// PASSTHRU_MSG_DATA_SIZE, while the fill stops at the end of the array.
PASSTHRU_MSG Message(uint32_t protocolId, uint32_t size)
{
    PASSTHRU_MSG m = {};
    m.ProtocolID = protocolId;
    m.DataSize = size;
    for (uint32_t i = 0; i < size && i < PASSTHRU_MSG_DATA_SIZE; ++i)
        m.Data[i] = uint8_t(i);
    return m;
}

} // namespace

// The nine pin-switched ids take only their rates; the six whose device
// channel comes from J1962_PINS give it back. Other ids ask the channel.
TEST_F(ChannelExports, BaudRules)
{
    Start();
    const struct {
        uint32_t protocolId;
        uint32_t flags;
        uint32_t baud;
        int32_t result;
        // True for the three ids that stay bound to a device channel after the connect; for the
        // other six, both channel numbers must read 0 afterwards.
        bool keepsHwChannel;
    } cases[] = {
        {CAN_PS, 0, 500000, J2534_STATUS_NOERROR, false},
        {CAN_PS, 0, 33333, J2534_ERR_INVALID_BAUDRATE, false},
        {ISO15765_PS, 0, 83333, J2534_STATUS_NOERROR, false},
        {ISO15765_PS, 0, 33333, J2534_ERR_INVALID_BAUDRATE, false},
        {J1939_PS, CAN_29BIT_ID, 250000, J2534_STATUS_NOERROR, false},
        {J1939_PS, CAN_29BIT_ID, 125000, J2534_ERR_INVALID_BAUDRATE, false},
        {CAN_FD_PS, 0, 125000, J2534_STATUS_NOERROR, false},
        {CAN_FD_PS, 0, 83333, J2534_ERR_INVALID_BAUDRATE, false},
        {FT_CAN_PS, 0, 125000, J2534_STATUS_NOERROR, false},
        {FT_CAN_PS, 0, 500000, J2534_ERR_INVALID_BAUDRATE, false},
        {FT_ISO15765_PS, 0, 83333, J2534_STATUS_NOERROR, false},
        {FT_ISO15765_PS, 0, 250000, J2534_ERR_INVALID_BAUDRATE, false},
        {J1708_PS, 0, 9600, J2534_STATUS_NOERROR, true},
        {J1708_PS, 0, 10400, J2534_ERR_INVALID_BAUDRATE, true},
        {SW_CAN_PS, 0, 33333, J2534_STATUS_NOERROR, true},
        {SW_CAN_PS, 0, 500000, J2534_ERR_INVALID_BAUDRATE, true},
        {SW_ISO15765_PS, 0, 83333, J2534_STATUS_NOERROR, true},
        {SW_ISO15765_PS, 0, 125000, J2534_ERR_INVALID_BAUDRATE, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.protocolId) + " at " + std::to_string(c.baud));
        // The counter runs on through all rows, so each row compares with its own starting value.
        int destroyed = g_channelScript.destroyed;
        // 99 is no id the export would hand out here, so a 0 after a refusal proves that the
        // export wrote it.
        uint32_t id = 99;
        ASSERT_EQ(Connect(c.protocolId, c.flags, c.baud, &id), c.result);
        if (c.result != J2534_STATUS_NOERROR) {
            EXPECT_EQ(id, 0u);  // nothing left naming the channel just disconnected
            // The rate is checked after the channel object has been built, so a refused rate must
            // also destroy that object, exactly once.
            EXPECT_EQ(g_channelScript.destroyed, destroyed + 1);
            EXPECT_EQ(LastError(), "Desired baud rate cannot be achieved within tolerances.");
            continue;
        }
        CJ2534Base *channel = theDeviceStore.Channel(id);
        ASSERT_NE(channel, nullptr);
        EXPECT_EQ(channel->m_DataRate, c.baud);
        // When the device channel was given back this is 0, and the in-use query below then asks
        // about channel 0, which must not be marked either.
        uint32_t hw = channel->m_AssignedChannel;
        EXPECT_EQ(hw != 0, c.keepsHwChannel);
        EXPECT_EQ(channel->m_DeviceChannel != 0, c.keepsHwChannel);
        EXPECT_EQ(theDeviceStore.IsHwChannelInUse(hw), c.keepsHwChannel);
        // Frees the slot and any device channel still held, so that the next row starts from the
        // same state.
        EXPECT_EQ(PassThruDisconnect(id), J2534_STATUS_NOERROR);
    }
    // The script is shared with the channel objects, so its list is read under its lock.
    std::lock_guard<std::mutex> l(g_channelScript.lock);
    EXPECT_TRUE(g_channelScript.ioctls.empty()) << "pin-switched rates never reach the channel";
}

// For ids without a fixed rate list, the connect passes the rate on as a DATA_RATE setting and the
// channel decides. A refusal by the channel must undo the whole connect and reach the caller as
// J2534_ERR_INVALID_BAUDRATE, whatever code the channel itself gave.
TEST_F(ChannelExports, OtherIdsSetTheirRateThroughTheChannel)
{
    Start();
    uint32_t id = Connect(CAN, 0, 250000);
    EXPECT_EQ(id, 1u);
    {
        std::lock_guard<std::mutex> l(g_channelScript.lock);
        ASSERT_EQ(g_channelScript.setConfigs.size(), 1u);
        EXPECT_EQ(g_channelScript.setConfigs[0].Parameter, uint32_t(DATA_RATE));
        EXPECT_EQ(g_channelScript.setConfigs[0].Value, 250000u);
    }

    // From here on the test channel refuses its ioctls, so the rate setting inside the next
    // connect fails.
    g_channelScript.ioctlResult = J2534_ERR_NOT_SUPPORTED;
    uint32_t second = 99;
    EXPECT_EQ(Connect(ISO9141, 0, 1234, &second), J2534_ERR_INVALID_BAUDRATE);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(g_channelScript.disconnects, 1);
    // Slot 1 is still held by the CAN channel, so the refused connect would have taken slot 2.
    EXPECT_FALSE(theDeviceStore.IsValidChannelId(2));
    // The channel went through the disconnect's own lines before the refusal.
    std::vector<std::string> events = Events();
    // The first connect has written similar lines to the same log. Searching for the line with
    // this call's own parameters skips them, and the comparison then runs to the end of the log.
    auto from = std::find(events.begin(), events.end(),
                          Line("PassThruConnect()", "COMMENT", "DevID=1 ProtID=3 Flags=0x00 Baud=1234"));
    ASSERT_NE(from, events.end());
    EXPECT_EQ(std::vector<std::string>(from, events.end()),
              (std::vector<std::string>{Line("PassThruConnect()", "COMMENT", "DevID=1 ProtID=3 Flags=0x00 Baud=1234"),
                                        Line("PassThruConnect()", "COMMENT", "Write to channel 9"),
                                        Line("PassThruConnect()", "ERROR", "Returned 0x01"),
                                        Line("PassThruDisconnect()", "COMMENT", "Start"),
                                        Line("PassThruDisconnect()", "COMMENT", "End"),
                                        Line("PassThruConnect()", "ERROR", "J2534_ERR_INVALID_BAUDRATE")}));
    g_channelScript.ioctlResult = 0;
    EXPECT_EQ(Connect(ISO9141, 0, 10400), 2u);  // the slot and the device channel are free again
}

// ISO9141_NO_CHECKSUM is taken for the ISO9141, ISO14230 and J1708 ids in the table and refused
// for the CAN, ISO15765 and LIN ones. J1939_PS needs CAN_29BIT_ID and answers
// J2534_ERR_NOT_SUPPORTED without it.
TEST_F(ChannelExports, FlagRules)
{
    Start();
    const struct {
        uint32_t protocolId;
        uint32_t flags;
        int32_t result;
    } cases[] = {
        {ISO9141, ISO9141_NO_CHECKSUM, J2534_STATUS_NOERROR},
        {ISO14230, ISO9141_NO_CHECKSUM, J2534_STATUS_NOERROR},
        {ISO9141_CH1, ISO9141_NO_CHECKSUM, J2534_STATUS_NOERROR},
        {ISO14230_CH1, ISO9141_NO_CHECKSUM, J2534_STATUS_NOERROR},
        {J1708_PS, ISO9141_NO_CHECKSUM, J2534_STATUS_NOERROR},
        {CAN, ISO9141_NO_CHECKSUM, J2534_ERR_INVALID_FLAGS},
        {ISO15765_CH1, ISO9141_NO_CHECKSUM, J2534_ERR_INVALID_FLAGS},
        {LIN, ISO9141_NO_CHECKSUM, J2534_ERR_INVALID_FLAGS},
        {J1939_PS, 0, J2534_ERR_NOT_SUPPORTED},
        {J1939_PS, CAN_29BIT_ID, J2534_STATUS_NOERROR},
        {CAN, CAN_29BIT_ID | CAN_ID_BOTH, J2534_STATUS_NOERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.protocolId) + " with flags " + std::to_string(c.flags));
        uint32_t id = 0;
        // Gives each id a rate that passes, so the result depends on the flags alone. J1708_PS and
        // J1939_PS have fixed rate lists; for the others 10400 goes to the test channel, which
        // accepts it even for CAN.
        uint32_t baud = c.protocolId == J1708_PS ? 9600 : c.protocolId == J1939_PS ? 250000 : 10400;
        ASSERT_EQ(Connect(c.protocolId, c.flags, baud, &id), c.result);
        if (id) {
            // The cast holds because the factory registered in Start builds TestChannel objects.
            // The flags must reach the channel unchanged.
            EXPECT_EQ(static_cast<TestChannel *>(theDeviceStore.Channel(id))->m_Flags, c.flags);
            EXPECT_EQ(PassThruDisconnect(id), J2534_STATUS_NOERROR);
        }
    }
}

// Channels of one family cannot share a device channel; ChannelIDs are the
// lowest free slots.
TEST_F(ChannelExports, DeviceChannelsInUseAndSlotReuse)
{
    // Three device channels serve both families here. The two CAN connects take 1 and 2 and the
    // first ISO15765 takes 3, so the next ISO15765 finds none free although slots remain.
    Start(DeviceWith({{2, 1}, {2, 1}, {2, 1}}));
    EXPECT_EQ(Connect(CAN), 1u);
    EXPECT_EQ(Connect(CAN), 2u);
    EXPECT_EQ(Connect(ISO15765), 3u);
    EXPECT_EQ(theDeviceStore.Channel(3)->m_AssignedChannel, 3u);
    uint32_t id = 99;
    EXPECT_EQ(Connect(ISO15765, 0, 500000, &id), J2534_ERR_CHANNEL_IN_USE);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(Connect(CAN, 2u << 24, 500000, &id), J2534_ERR_CHANNEL_IN_USE);  // direct: device channel 2
    EXPECT_EQ(PassThruDisconnect(2), J2534_STATUS_NOERROR);
    // The id is invalid as soon as the first disconnect returns, so a repeated disconnect is
    // refused.
    EXPECT_EQ(PassThruDisconnect(2), J2534_ERR_INVALID_CHANNEL_ID);
    // The disconnect freed slot 2 and device channel 2 together. The new channel gets both,
    // although it belongs to the other protocol and slot 3 is still in use.
    EXPECT_EQ(Connect(ISO15765), 2u);
    EXPECT_EQ(theDeviceStore.Channel(2)->m_AssignedChannel, 2u);
}

// A refused construction and a full slot table both answer
// J2534_ERR_DEVICE_NOT_CONNECTED and leave the device channel free.
TEST_F(ChannelExports, FailedCreationFreesTheDeviceChannel)
{
    Start(DeviceWith({{2, 1}}));
    // The object is still built but reports failure, so it has to be destroyed without ever
    // getting a slot.
    g_channelScript.constructOk = false;
    uint32_t id = 99;
    EXPECT_EQ(Connect(CAN, 0, 500000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(g_channelScript.destroyed, 1);
    EXPECT_FALSE(theDeviceStore.IsHwChannelInUse(1));
    g_channelScript.constructOk = true;

    // Released pin-switched channels leave device channel 1 free for the next.
    for (uint32_t slot = 1; slot <= 15; ++slot)
        ASSERT_EQ(Connect(CAN_PS, 0, 500000), slot);
    // All 15 slots are taken. The sixteenth object is built before the store finds no room for it,
    // which gives 17 constructed (1 refused, 15 stored, 1 without a slot) and 2 destroyed so far.
    EXPECT_EQ(Connect(CAN_PS, 0, 500000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(g_channelScript.constructed, 17);
    EXPECT_EQ(g_channelScript.destroyed, 2);
    EXPECT_FALSE(theDeviceStore.IsHwChannelInUse(1));
    EXPECT_EQ(PassThruClose(deviceId), J2534_STATUS_NOERROR);
    // The device is closed already; 0 keeps TearDown from closing it a second time.
    deviceId = 0;
    // Closing the device disconnects the 15 stored channels. The two objects that never had a slot
    // were destroyed without a disconnect, so destroyed reaches 2 + 15 = 17.
    EXPECT_EQ(g_channelScript.disconnects, 15);
    EXPECT_EQ(g_channelScript.destroyed, 17);
}

// The interval range is 5 to 65535 with both ends included. The length limit follows the
// ProtocolID in the message and not the channel's: all rows go through one CAN channel, yet 12
// bytes pass for CAN and fail for ISO15765, where 11 is the most.
TEST_F(ChannelExports, PeriodicIntervalAndLengthLimits)
{
    Start();
    uint32_t channel = Connect(CAN);
    const struct {
        uint32_t protocolId;
        uint32_t size;
        uint32_t interval;
        int32_t result;
    } cases[] = {
        {CAN, 4, 4, J2534_ERR_INVALID_TIME_INTERVAL},
        {CAN, 4, 5, J2534_STATUS_NOERROR},
        {CAN, 4, 65535, J2534_STATUS_NOERROR},
        {CAN, 4, 65536, J2534_ERR_INVALID_TIME_INTERVAL},
        {CAN, 12, 100, J2534_STATUS_NOERROR},
        {CAN, 13, 100, J2534_ERR_INVALID_MSG},
        {ISO15765, 12, 100, J2534_ERR_INVALID_MSG},
        {ISO15765, 11, 100, J2534_STATUS_NOERROR},
        {SW_ISO15765_PS, 12, 100, J2534_ERR_INVALID_MSG},
        {FT_ISO15765_CH12, 12, 100, J2534_ERR_INVALID_MSG},
        {FD_ISO15765_CH1, 12, 100, J2534_STATUS_NOERROR},
        {J1939_PS, 13, 100, J2534_ERR_INVALID_MSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.protocolId) + ", " + std::to_string(c.size) + " bytes every " +
                     std::to_string(c.interval));
        PASSTHRU_MSG msg = Message(c.protocolId, c.size);
        uint32_t msgId = 99;
        EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &msgId, c.interval), c.result);
        // The id is set to 0 on a refusal, so the 99 must be gone in either case.
        EXPECT_EQ(msgId, c.result == J2534_STATUS_NOERROR ? 1u : 0u);
        if (c.result == J2534_STATUS_NOERROR) {
            std::lock_guard<std::mutex> l(g_channelScript.lock);
            EXPECT_EQ(g_channelScript.lastInterval, c.interval);
        }
    }
    // Success leaves the last error alone; a channel's refusal is stored.
    PASSTHRU_MSG msg = Message(CAN, 4);
    uint32_t msgId = 0;
    // This refusal stores an error text. The successful start and stop that follow must leave it
    // in place, which the LastError check after them shows.
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &msgId, 3), J2534_ERR_INVALID_TIME_INTERVAL);
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &msgId, 100), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 1), J2534_STATUS_NOERROR);
    EXPECT_EQ(LastError(), "Invalid TimeInterval value.");
    // Now the channel itself refuses. Its code must come back unchanged, set the last error and
    // appear in the log as 0x0D.
    g_channelScript.periodicResult = J2534_ERR_INVALID_MSG_ID;
    EXPECT_EQ(PassThruStopPeriodicMsg(channel, 7), J2534_ERR_INVALID_MSG_ID);
    EXPECT_EQ(LastError(), "Invalid MsgID value.");
    std::vector<std::string> lines = EventsOf(Events(), "PassThruStartPeriodicMsg()");
    EXPECT_TRUE(Contains(lines, "J2534Export, PassThruStartPeriodicMsg(), DATA, ChannelID=1 TimeInterval=100 TxFlags=0x00"));
    EXPECT_TRUE(Contains(EventsOf(Events(), "PassThruStopPeriodicMsg()"),
                         Line("PassThruStopPeriodicMsg()", "ERROR", "Returned 0x0D")));
}

// However many messages a call carries, the log describes the first one alone. The write passes
// two messages of 20 and 4 bytes, and the log shows NumMsgs=2 with DataSize=20 and a dump cut
// after 15 bytes.
TEST_F(ChannelExports, ReadAndWriteLogTheFirstMessage)
{
    Start();
    uint32_t channel = Connect(CAN);
    PASSTHRU_MSG msgs[2] = {Message(CAN, 20), Message(CAN, 4)};
    uint32_t count = 2;
    ASSERT_EQ(PassThruWriteMsgs(channel, msgs, &count, 0), J2534_STATUS_NOERROR);

    g_channelScript.readMsg = Message(CAN, 7);
    g_channelScript.readMsg.RxStatus = 1;
    g_channelScript.readMsg.TxFlags = 0x100;
    PASSTHRU_MSG in[3] = {};
    count = 3;
    ASSERT_EQ(PassThruReadMsgs(channel, in, &count, 10), J2534_STATUS_NOERROR);
    EXPECT_EQ(count, 1u);
    // An empty read still logs the first message of the caller's array. That array was not
    // cleared, so the expected line pairs NumMsgs=0 with DataSize=7 and RxStatus=0x01, and no byte
    // dump follows.
    g_channelScript.readResult = J2534_ERR_BUFFER_EMPTY;
    g_channelScript.readCount = 0;
    count = 1;
    EXPECT_EQ(PassThruReadMsgs(channel, in, &count, 0), J2534_ERR_BUFFER_EMPTY);
    EXPECT_EQ(LastError(), "Protocol message buffer empty.");

    // The log prints the address of the first message's data as a decimal unsigned long, whose
    // width depends on the platform. Both reads must use the same array for this one string to fit
    // all four address lines.
    std::string address = "pstrucJ2534Msg->ucData =" +
                          std::to_string(static_cast<unsigned long>(reinterpret_cast<uintptr_t>(in[0].Data)));
    const auto data = [](const char *fn, const std::string &text) { return Line(fn, "DATA", text); };
    // The address line comes both before and after the channel's read, so an error of the channel
    // is logged between the two.
    std::vector<std::string> expected = {
        Line("PassThruWriteMsgs()", "COMMENT", "Start"),
        data("PassThruWriteMsgs()", "ChannelID=1 NumMsgs=2 Timeout=0 DataSize=20 RxStatus=0x00 TxFlags=0x00"),
        data("PassThruWriteMsgs()", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E ..."),
        Line("PassThruWriteMsgs()", "COMMENT", "End"),
        Line("PassThruReadMsgs()", "COMMENT", "Start"),
        data("PassThruReadMsgs()", address),
        data("PassThruReadMsgs()", address),
        data("PassThruReadMsgs()",
             "ChannelID=1 NumMsgs=1 Timeout=10 ProtocolID=0x00000005 DataSize=7 RxStatus=0x01 TxFlags=0x100"),
        data("PassThruReadMsgs()", "00 01 02 03 04 05 06"),
        Line("PassThruReadMsgs()", "COMMENT", "End"),
        Line("PassThruReadMsgs()", "COMMENT", "Start"),
        data("PassThruReadMsgs()", address),
        Line("PassThruReadMsgs()", "ERROR", "Returned 0x10"),
        data("PassThruReadMsgs()", address),
        data("PassThruReadMsgs()",
             "ChannelID=1 NumMsgs=0 Timeout=0 ProtocolID=0x00000005 DataSize=7 RxStatus=0x01 TxFlags=0x100"),
        Line("PassThruReadMsgs()", "COMMENT", "End"),
    };
    std::vector<std::string> events = Events();
    auto from = std::find(events.begin(), events.end(), expected[0]);
    // If the start line is missing, from equals end and the distance is 0, so this also guards the
    // iterator arithmetic in the next statement.
    ASSERT_GE(events.end() - from, long(expected.size()));
    EXPECT_EQ(std::vector<std::string>(from, from + long(expected.size())), expected);

    // Exactly 15 bytes take the "..." too; 14 do not.
    const struct {
        uint32_t size;
        const char *dump;
    } dumps[] = {{15, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E ..."},
                 {14, "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D"}};
    for (const auto &d : dumps) {
        PASSTHRU_MSG m = Message(CAN, d.size);
        count = 1;
        ASSERT_EQ(PassThruWriteMsgs(channel, &m, &count, 0), J2534_STATUS_NOERROR);
        std::vector<std::string> now = EventsOf(Events(), "PassThruWriteMsgs()");
        // The last line of a write is its End, so the dump is the one before it.
        EXPECT_EQ(now[now.size() - 2], data("PassThruWriteMsgs()", d.dump));
    }
}

// The test uses a scripted refusal to get a long error text and a complete filter log in one call,
// then checks that a pass filter works without a flow control message.
TEST_F(ChannelExports, FilterLogAndTheLongestErrorText)
{
    Start();
    uint32_t channel = Connect(ISO15765);
    PASSTHRU_MSG mask = Message(ISO15765, 4), pattern = Message(ISO15765, 4), flow = Message(ISO15765, 0);
    mask.TxFlags = 0x40;
    pattern.TxFlags = 0x40;
    // The three messages carry flags and sizes that tell them apart in the log. With a size of 0
    // the flow control message has no bytes to dump, so the log repeats its DataSize line in that
    // place.
    flow.TxFlags = 0x140;
    uint32_t filterId = 0;
    g_channelScript.filterResult = J2534_ERR_NO_FLOW_CONTROL;
    EXPECT_EQ(PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &flow, &filterId),
              J2534_ERR_NO_FLOW_CONTROL);
    std::string text = LastError();
    // The stored text is cut to 79 characters, and the expected value is cut the same way instead
    // of being written out short.
    EXPECT_EQ(text.size(), 79u);
    EXPECT_EQ(text, std::string("An attempt was made to send a message on an ISO15765 ChannelID before a flow "
                                "control filter was established.")
                        .substr(0, 79));

    const auto comment = [](const std::string &t) { return Line("PassThruStartMsgFilter()", "COMMENT", t); };
    std::vector<std::string> expected = {
        comment("Start"),
        comment("ChannelID=1 ProtocolID=6"),
        comment("enumFilterType=3"),
        comment("Mask"), comment("ProtocolID is 6"), comment("DataSize is 4"), comment("TxFlags is 40"),
        comment("00 01 02 03"),
        comment("Pattern"), comment("ProtocolID is 6"), comment("DataSize is 4"), comment("TxFlags is 40"),
        comment("00 01 02 03"),
        comment("FlowControl"), comment("ProtocolID is 6"), comment("DataSize is 0"), comment("TxFlags is 140"),
        comment("DataSize is 0"),
        Line("PassThruStartMsgFilter()", "DATA",
             "ChannelID=1 FilterType=3 TxFlags(Mask)=0x040 TxFlags(Pattern)=0x040 TxFlags(FlowControl)=0x140"),
        Line("PassThruStartMsgFilter()", "ERROR", "Returned 0x17"),
        comment("End"),
    };
    EXPECT_EQ(EventsOf(Events(), "PassThruStartMsgFilter()"), expected);

    g_channelScript.filterResult = 0;
    EXPECT_EQ(PassThruStartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filterId), 0);
    EXPECT_EQ(filterId, 1u);
    EXPECT_EQ(PassThruStopMsgFilter(channel, 1), 0);
    filterId = 5;
    // No channel has this id, so the call is refused before a filter exists, and filterId must go
    // from 5 to 0.
    EXPECT_EQ(PassThruStartMsgFilter(channel + 1, PASS_FILTER, &mask, &pattern, nullptr, &filterId),
              J2534_ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(filterId, 0u);
}

// Channel IoctlIDs: which are taken, and the pointers each must leave NULL
// (refused without a log line).
TEST_F(ChannelExports, ChannelIoctlRouting)
{
    Start();
    // Connected before the loop scripts a refusal, since the connect sets its rate through the
    // channel's ioctl and would fail as well.
    uint32_t channel = Connect(CAN);
    uint32_t in = 0, out = 0;
    const struct {
        uint32_t ioctl;
        bool withIn;
        bool withOut;
        int32_t result;  // -1: the channel's answer
    } cases[] = {
        {GET_CONFIG, true, false, -1},
        {GET_CONFIG, true, true, J2534_ERR_FAILED},
        {SET_CONFIG, true, true, J2534_ERR_FAILED},
        {FIVE_BAUD_INIT, true, true, -1},
        {FAST_INIT, true, true, -1},
        {0x06, true, true, -1},
        {CLEAR_TX_BUFFER, false, false, -1},
        {CLEAR_RX_BUFFER, true, false, J2534_ERR_FAILED},
        {CLEAR_RX_BUFFER, false, true, J2534_ERR_FAILED},
        {CLEAR_FUNCT_MSG_LOOKUP_TABLE, true, false, J2534_ERR_FAILED},
        {ADD_TO_FUNCT_MSG_LOOKUP_TABLE, true, false, -1},
        {DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE, true, true, J2534_ERR_FAILED},
        {0x0F, false, false, J2534_ERR_INVALID_IOCTL_ID},
        {SW_CAN_HS, true, false, J2534_ERR_FAILED},
        {SW_CAN_NS, false, false, -1},
        {PROTECT_J1939_ADDR, true, false, -1},
        {PROTECT_J1939_ADDR, true, true, J2534_ERR_FAILED},
        {SET_BIT_TIMING_REGISTERS, true, true, J2534_ERR_FAILED},
        {SET_CAN_OPTION_02, true, false, -1},
        {SET_CAN_OPTION_11, true, true, J2534_ERR_FAILED},
        {0x10108, false, false, J2534_ERR_INVALID_IOCTL_ID},
        {0x11000, true, false, J2534_ERR_FAILED},
        {0x11005, true, true, -1},
        {0x1100B, false, true, J2534_ERR_FAILED},
        {0x1100C, false, false, -1},
        {0x1100D, false, false, J2534_ERR_INVALID_IOCTL_ID},
    };
    // Two passes, one with success and one with a refusal as the channel's answer. Rows marked -1
    // must follow that answer, while the export's own refusals must be the same in both.
    for (int32_t answer : {0, int32_t(J2534_ERR_NOT_SUPPORTED)}) {
        g_channelScript.ioctlResult = answer;
        for (const auto &c : cases) {
            SCOPED_TRACE("ioctl " + std::to_string(c.ioctl));
            size_t calls = g_channelScript.ioctls.size();
            // The log grows with every call, so its length before the call marks where this row's
            // lines begin.
            size_t lines = Events().size();
            int32_t expected = c.result < 0 ? answer : c.result;
            EXPECT_EQ(PassThruIoctl(channel, c.ioctl, c.withIn ? &in : nullptr, c.withOut ? &out : nullptr),
                      expected);
            EXPECT_EQ(g_channelScript.ioctls.size(), calls + (c.result < 0 ? 1 : 0));
            std::vector<std::string> events = Events();
            std::vector<std::string> after(events.begin() + long(lines), events.end());
            // Start is logged for every call and End just for those that reach the channel. A
            // wrong pointer therefore leaves Start alone, an unknown id such as 0x0F leaves Start
            // and the error name, and a refusal by the channel leaves Start, the error code and
            // End.
            std::vector<std::string> want = {Line("PassThruIoctl()", "COMMENT", "Start")};
            if (c.result < 0 && answer)
                want.push_back(Line("PassThruIoctl()", "ERROR", "Returned 0x01"));
            if (c.result < 0)
                want.push_back(Line("PassThruIoctl()", "COMMENT", "End"));
            else if (c.result != J2534_ERR_FAILED)
                want.push_back(Line("PassThruIoctl()", "ERROR", J2534GetErrorName(uint32_t(c.result))));
            EXPECT_EQ(after, want);
        }
    }
}

// One thread blocked in a read neither blocks a write nor a disconnect of
// the same channel; the object lives until the read is done with it.
TEST_F(ChannelExports, BlockedReadHoldsNoLock)
{
    Start();
    uint32_t channel = Connect(CAN);
    plat::Event gate(true, false);
    // The gate must be in place before the reader thread starts, because it is what holds the read
    // inside the channel.
    g_channelScript.readGate = &gate;
    PASSTHRU_MSG in = {};
    uint32_t count = 1;
    int32_t readResult = -1;
    std::thread reader([&] { readResult = PassThruReadMsgs(channel, &in, &count, 5000); });
    // Without this wait the disconnect could run before the read has entered the channel, and the
    // test would no longer cover a read in progress.
    ASSERT_TRUE(Eventually([] { return g_channelScript.reading.load(); }));

    PASSTHRU_MSG out = Message(CAN, 4);
    uint32_t written = 1;
    EXPECT_EQ(PassThruWriteMsgs(channel, &out, &written, 0), J2534_STATUS_NOERROR);
    EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    // The id leaves the store at once, while the object stays undestroyed because the blocked read
    // is still using it.
    EXPECT_FALSE(theDeviceStore.IsValidChannelId(channel));
    EXPECT_EQ(g_channelScript.destroyed, 0);
    EXPECT_FALSE(gate.IsSet());  // everything above ran while the read was blocked

    gate.Set();
    // The reader must have ended before readResult is looked at, since that thread writes it, and
    // before the destroyed count can be final.
    reader.join();
    EXPECT_EQ(readResult, J2534_STATUS_NOERROR);
    EXPECT_EQ(g_channelScript.destroyed, 1);
}
