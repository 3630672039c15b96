// The exports as a J2534 application meets them: the library loaded at run
// time with its registry entry, talking to the virtual device, its results
// and its CSV log checked. Channels need classes that other tests bring; the
// checks before the factory, the device-level calls and the I/O controls of
// the device are all here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "export_support.h"
#include "j2534.h"
#include "test_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

// Each test gets its own sandbox, device and library handle, and calls Load() itself because the
// device description and the registry values differ from test to test. Load() uses fatal
// assertions, which leave only Load() when they fail, so the test body still goes on. The members
// are destroyed in reverse order: the library first, then the device, then the sandbox.
class Exports : public ::testing::Test {
protected:
    // Starts the device and loads the library with its entry; more values
    // replace those of the entry.
    void Load(const devsim::DeviceDescription &d = devsim::DefaultDevice(), const std::vector<RegValue> &more = {})
    {
        device = std::make_unique<devsim::VirtualDevice>(d);
        std::string error;
        // Start() is given port 0 and Port() is read only afterwards, so the registry entry cannot
        // be built before the device runs.
        ASSERT_TRUE(device->Start(0, "127.0.0.1", &error)) << error;
        std::vector<RegValue> values = Entry(device->Port(), sandbox.Dir().Path());
        // Appended after the entry's own values, so a value with the same name is written later
        // and takes the place of the first one.
        values.insert(values.end(), more.begin(), more.end());
        WriteKey(kPassThruEntry, values);
        // Loaded last: the address, port and log directory have to be in the registry by the time
        // the library looks for them.
        ASSERT_TRUE(api.Load());
    }
    void TearDown() override
    {
        // The library goes first, while the device is still there to answer whatever it does on
        // unloading. Some tests call TearDown() or Unload() themselves and the framework then
        // calls TearDown() again, so both steps have to bear being repeated.
        api.Unload();
        // Null when a test ends before Load() has made a device.
        if (device)
            device->Stop();
    }
    // EXPECT is used because fatal assertions need a function returning void. After a failed open
    // the caller gets the 0 set here, unless the export wrote something else; a good id starts at
    // 1.
    uint32_t OpenDevice()
    {
        uint32_t id = 0;
        EXPECT_EQ(api.Open("J2534-2:Norvaine", &id), J2534_STATUS_NOERROR);
        return id;
    }
    // Reads the file again on each call, so a test can compare the log before and after a step.
    std::vector<std::string> Events() const { return LogEvents(sandbox.Dir().File("J2534Norvaine.csv")); }

    RegistrySandbox sandbox;
    std::unique_ptr<devsim::VirtualDevice> device;
    Api api;
};

// An event line as LogEvents gives it: the text without trailing blanks.
std::string Line(const char *function, const char *level, std::string text)
{
    // Expected texts may end in a blank too: "Serial Number " with an empty serial becomes "Serial
    // Number", as LogEvents() gives it. The check for an empty string comes first because back()
    // must not be called on one.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return std::string("J2534Export, ") + function + ", " + level + ", " + text;
}

} // namespace

// Ids are handed out from 1 and count successful opens only; closing a device does not make its id
// usable again.
TEST_F(Exports, DeviceIdsCountOpensAndAnOldIdIsRefused)
{
    Load();
    uint32_t id = 0;
    // Refused without using up an id: the next open still gets 1.
    EXPECT_EQ(api.Open(nullptr, nullptr), J2534_ERR_NULLPARAMETER);
    ASSERT_EQ(api.Open(nullptr, &id), J2534_STATUS_NOERROR);
    EXPECT_EQ(id, 1u);

    // An odd start value, to show that a refused open does not write to the caller's id.
    uint32_t second = 77;
    EXPECT_EQ(api.Open(nullptr, &second), J2534_ERR_DEVICE_IN_USE);
    EXPECT_EQ(second, 77u);
    char fw[20], dll[20], apiVersion[20];
    EXPECT_EQ(api.ReadVersion(1, fw, dll, apiVersion), J2534_STATUS_NOERROR);  // the first open stands

    EXPECT_EQ(api.Close(1), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Close(1), J2534_ERR_INVALID_DEVICE_ID);
    ASSERT_EQ(api.Open(nullptr, &id), J2534_STATUS_NOERROR);
    // Two, not three: the open refused as "in use" was not counted.
    EXPECT_EQ(id, 2u);
    uint32_t channel = 9;
    // Id 1 was good before the reopen. With id 2 open it must still be refused, so the check
    // compares ids and does not merely ask whether some device is open.
    EXPECT_EQ(api.Connect(1, CAN, 0, 500000, &channel), J2534_ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(api.ReadVersion(1, fw, dll, apiVersion), J2534_ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(api.Close(2), J2534_STATUS_NOERROR);
}

// Applications may open from several threads at once: one open wins.
TEST_F(Exports, ConcurrentOpensOpenTheDeviceOnce)
{
    Load();
    const int kThreads = 4;
    // Each thread writes only its own slot of ids and results, so no lock is needed. The index is
    // captured by value because the loop variable moves on while the threads run.
    uint32_t ids[kThreads] = {};
    int32_t results[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { results[i] = api.Open(nullptr, &ids[i]); });
    // The slots may be read only after the joins.
    for (std::thread &t : threads)
        t.join();
    int opened = 0;
    for (int i = 0; i < kThreads; ++i) {
        if (results[i] == J2534_STATUS_NOERROR) {
            ++opened;
            // Whichever thread wins gets 1, since the refused opens count for nothing.
            EXPECT_EQ(ids[i], 1u);
        } else {
            EXPECT_EQ(results[i], J2534_ERR_DEVICE_IN_USE);
        }
    }
    EXPECT_EQ(opened, 1);
    // Seen from the device: the losing threads must not leave a second connection behind. This is
    // checked before Close(), while the winner's session is still up.
    EXPECT_EQ(device->Clients().size(), 1u);
    EXPECT_EQ(api.Close(1), J2534_STATUS_NOERROR);
}

// "J2534-2:" names mean the registry's address; any other name is the host,
// kept for the rest of the process.
TEST_F(Exports, OpenNameIsTheHostUnlessItIsAJ2534Name)
{
    // Replaces the entry's address; the device itself listens on 127.0.0.1.
    Load(devsim::DefaultDevice(), {RegValue::Sz("IPAddress", "127.0.0.2")});  // nothing listens there
    uint32_t id = 0;
    EXPECT_EQ(api.Open("J2534-2:Norvaine", &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.LastError(), "Device not connected.");
    // The name gives only the host, so the port still has to come from the registry entry.
    ASSERT_EQ(api.Open("127.0.0.1", &id), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Close(id), J2534_STATUS_NOERROR);
    // The registry still says 127.0.0.2. This open succeeds only because the host named in the
    // open before it was kept.
    EXPECT_EQ(api.Open("J2534-2:Norvaine", &id), J2534_STATUS_NOERROR);
    EXPECT_EQ(id, 2u);  // the failed open handed out no id
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
    std::vector<std::string> store = EventsOf(Events(), "ConnectDevice()");
    // One line for three opens: only the first attempt failed.
    ASSERT_EQ(store.size(), 1u);
    // rfind() with position 0 is a prefix test; the error number that follows is left open.
    EXPECT_EQ(store[0].rfind("DeviceStore, ConnectDevice(), ERROR, BeginSession() Returned Err Code ", 0), 0u)
        << store[0];
}

// Every check that comes before a channel object, in its order, while the
// device is closed and while it is open without channels.
TEST_F(Exports, ChecksBeforeAnyChannel)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    // The array starts at 0 and device channels at 1, so index 0 is channel 1.
    d.channels[0].subtype = 25;  // device channel 1 is CAN FD: J1939_CH1 may take it
    Load(d);
    PASSTHRU_MSG msg = {};
    msg.ProtocolID = CAN;
    msg.DataSize = 4;
    // The rows capture count and id by reference and share them. Rows that depend on count set it
    // themselves or rely on the row before: "write without message" runs with the 1 left by "read
    // on channel 1". Keep this in mind when moving or adding rows.
    uint32_t count = 1, id = 5;
    char text[100];
    // Each call has two expected results, one with the device closed and one with it open.
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t closed;
        int32_t open;
    };
    // The closed column shows the order of the checks. A row that gives another error than
    // J2534_ERR_INVALID_DEVICE_ID there is refused before the device is looked at, as "read
    // without count" is. "connect without pChannelID" gives the device error when closed and the
    // null error when open, so Connect checks the device first.
    const Case cases[] = {
        // Accepted, given a device channel, but served by no channel class.
        {"J1939_CH1", [&] { return api.Connect(1, J1939_CH1, CAN_29BIT_ID, 500000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_DEVICE_NOT_CONNECTED},
        {"J1939_CH1 again", [&] { return api.Connect(1, J1939_CH1, CAN_29BIT_ID, 500000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_DEVICE_NOT_CONNECTED},
        {"connect to id 2", [&] { return api.Connect(2, CAN, 0, 500000, &id); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_DEVICE_ID},
        {"connect without pChannelID", [&] { return api.Connect(1, CAN, 0, 500000, nullptr); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NULLPARAMETER},
        {"13th CAN_CH", [&] { return api.Connect(1, 0x900C, 0, 500000, &id); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_PROTOCOL_ID},
        {"0x10100", [&] { return api.Connect(1, 0x10100, 0, 500000, &id); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_PROTOCOL_ID},
        {"0", [&] { return api.Connect(1, 0, 0, 500000, &id); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_PROTOCOL_ID},
        {"CAN without checksum", [&] { return api.Connect(1, CAN, ISO9141_NO_CHECKSUM, 500000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_INVALID_FLAGS},
        {"ISO14230_CH12 without checksum",
         [&] { return api.Connect(1, ISO14230_CH12, ISO9141_NO_CHECKSUM, 10400, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NOT_SUPPORTED},  // the flag passes; one K-line channel only
        {"SCI without class", [&] { return api.Connect(1, SCI_A_ENGINE, 0, 7812, &id); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_NOT_SUPPORTED},  // no device channel serves it
        {"J1939_PS without 29-bit ids", [&] { return api.Connect(1, J1939_PS, 0, 250000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NOT_SUPPORTED},
        {"selector 20", [&] { return api.Connect(1, ISO15765, 20u << 24, 500000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NOT_SUPPORTED},
        {"CAN_CH8 on the J1850 channel", [&] { return api.Connect(1, CAN_CH8, 0, 500000, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NOT_SUPPORTED},
        {"disconnect 0", [&] { return api.Disconnect(0); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_CHANNEL_ID},
        {"disconnect 16", [&] { return api.Disconnect(16); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_CHANNEL_ID},
        {"read without count", [&] { return api.ReadMsgs(1, &msg, nullptr, 0); }, J2534_ERR_NULLPARAMETER,
         J2534_ERR_NULLPARAMETER},
        {"read zero messages", [&] { count = 0; return api.ReadMsgs(1, &msg, &count, 0); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_FAILED},
        {"read on channel 1", [&] { count = 1; return api.ReadMsgs(1, &msg, &count, 0); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_INVALID_CHANNEL_ID},
        {"write without message", [&] { return api.WriteMsgs(1, nullptr, &count, 0); }, J2534_ERR_NULLPARAMETER,
         J2534_ERR_NULLPARAMETER},
        {"write zero messages", [&] { count = 0; return api.WriteMsgs(16, &msg, &count, 0); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_FAILED},
        {"periodic without id", [&] { return api.StartPeriodicMsg(1, &msg, nullptr, 100); },
         J2534_ERR_NULLPARAMETER, J2534_ERR_NULLPARAMETER},
        {"periodic on channel 0", [&] { return api.StartPeriodicMsg(0, &msg, &id, 100); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_INVALID_CHANNEL_ID},
        {"stop periodic", [&] { return api.StopPeriodicMsg(1, 1); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_CHANNEL_ID},
        {"filter type 4", [&] { return api.StartMsgFilter(1, 4, &msg, &msg, nullptr, &id); }, J2534_ERR_FAILED,
         J2534_ERR_FAILED},
        {"flow control without its message",
         [&] { return api.StartMsgFilter(1, FLOW_CONTROL_FILTER, &msg, &msg, nullptr, &id); },
         J2534_ERR_NULLPARAMETER, J2534_ERR_NULLPARAMETER},
        {"pass filter on channel 16", [&] { return api.StartMsgFilter(16, PASS_FILTER, &msg, &msg, nullptr, &id); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_INVALID_CHANNEL_ID},
        {"stop filter", [&] { return api.StopMsgFilter(1, 1); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_INVALID_CHANNEL_ID},
        {"programming voltage", [&] { return api.SetProgrammingVoltage(1, 15, 12000); }, J2534_ERR_INVALID_DEVICE_ID,
         J2534_ERR_NOT_SUPPORTED},
        {"version without a buffer", [&] { return api.ReadVersion(1, text, nullptr, text); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_NULLPARAMETER},
        {"last error without a buffer", [&] { return api.GetLastError(nullptr); }, J2534_ERR_NULLPARAMETER,
         J2534_ERR_NULLPARAMETER},
        {"serial without a buffer", [&] { return api.ReadSerialNum(1, nullptr); }, J2534_ERR_NULLPARAMETER,
         J2534_ERR_NULLPARAMETER},
        {"channel ioctl on channel 9", [&] { return api.Ioctl(9, CLEAR_RX_BUFFER, nullptr, nullptr); },
         J2534_ERR_INVALID_DEVICE_ID, J2534_ERR_INVALID_CHANNEL_ID},
    };
    // Closed first, then open. The device stays open after the loop, and the checks below it need
    // that.
    for (int open = 0; open < 2; ++open) {
        if (open) {
            // The rows have device id 1 written into them, so the open must give exactly 1 or the
            // whole second pass would test the wrong thing.
            ASSERT_EQ(OpenDevice(), 1u);
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (open ? " (open)" : " (closed)"));
            // A refused Connect sets id to 0, so it is put back for the next row.
            id = 5;
            int32_t expected = open ? c.open : c.closed;
            EXPECT_EQ(c.call(), expected);
            char description[100];
            ASSERT_EQ(api.GetLastError(description), J2534_STATUS_NOERROR);
            // Only two codes have their text checked; for the others the expected text is empty
            // and the comparison is skipped. Mind the similar texts: "Device not connected to PC."
            // belongs to J2534_ERR_INVALID_DEVICE_ID, while J2534_ERR_DEVICE_NOT_CONNECTED from a
            // failed open reads "Device not connected."
            std::string expectedText = expected == J2534_ERR_NOT_SUPPORTED ? "Function not supported."
                                       : expected == J2534_ERR_INVALID_DEVICE_ID ? "Device not connected to PC."
                                                                                 : "";
            if (!expectedText.empty()) {
                EXPECT_EQ(std::string(description), expectedText);
            }
        }
    }
    // A refused read or periodic message leaves nothing stale for the caller.
    count = 3;
    // Channel 4 was never connected; the count of 3 must come back as 0, so a caller that ignores
    // the result finds no messages.
    EXPECT_EQ(api.ReadMsgs(4, &msg, &count, 0), J2534_ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(count, 0u);
    id = 5;
    EXPECT_EQ(api.StartPeriodicMsg(4, &msg, &id, 100), J2534_ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(id, 0u);
    id = 5;
    // Connect clears its output on refusal, unlike Open, which leaves the caller's id as it was.
    EXPECT_EQ(api.Connect(1, 0x10100, 0, 500000, &id), J2534_ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(id, 0u);
    // Filter type 4 is named as a bad filter id in the log.
    std::vector<std::string> filter = EventsOf(Events(), "PassThruStartMsgFilter()");
    // The log and the result differ on purpose here: the call returns J2534_ERR_FAILED, but the
    // line names the filter id error.
    EXPECT_NE(std::find(filter.begin(), filter.end(),
                        Line("PassThruStartMsgFilter()", "ERROR", "J2534_ERR_INVALID_FILTER_ID")),
              filter.end());
    EXPECT_EQ(api.Close(1), J2534_STATUS_NOERROR);
}

// The three texts come from different places: the firmware version from the device, the other two
// from the registry values ProductVersion and APIVersion.
TEST_F(Exports, VersionsAreCutTo19Characters)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.version = "V8.7.6.5";
    // 25 characters are too many for a 20-byte buffer: 19 are kept and the terminator takes the
    // last byte.
    Load(d, {RegValue::Sz("APIVersion", std::string(25, 'A')), RegValue::Sz("ProductVersion", "1.0.0.7")});
    uint32_t id = OpenDevice();
    // Four bytes longer than the 20 the call may use. The '#' filling makes a write past byte 19
    // visible.
    char fw[24], dll[24], apiVersion[24];
    std::memset(fw, '#', sizeof fw);
    std::memset(dll, '#', sizeof dll);
    std::memset(apiVersion, '#', sizeof apiVersion);
    ASSERT_EQ(api.ReadVersion(id, fw, dll, apiVersion), J2534_STATUS_NOERROR);
    EXPECT_STREQ(fw, "V8.7.6.5");
    EXPECT_STREQ(dll, "1.0.0.7");
    EXPECT_EQ(std::string(apiVersion), std::string(19, 'A'));
    EXPECT_EQ(std::string(apiVersion + 20, 4), "####");  // nothing past the 20 bytes
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
}

TEST_F(Exports, LastErrorTextAndWhatLeavesItUnchanged)
{
    Load();
    // Before any export has been called, the stored result is already success.
    EXPECT_EQ(api.LastError(), "Function call successful.");
    uint32_t id = 0;
    EXPECT_EQ(api.Connect(3, CAN, 0, 500000, &id), J2534_ERR_INVALID_DEVICE_ID);
    EXPECT_EQ(api.LastError(), "Device not connected to PC.");
    EXPECT_EQ(api.LastError(), "Device not connected to PC.");  // reading it changes nothing
    // The failed query is itself stored as the last error, although a successful one leaves the
    // stored error alone.
    EXPECT_EQ(api.GetLastError(nullptr), J2534_ERR_NULLPARAMETER);
    EXPECT_EQ(api.LastError(), "NULL pointer supplied where a valid pointer is required.");
    char serial[32];
    // No device is open, yet this call succeeds, and its success replaces the null pointer error.
    EXPECT_EQ(api.ReadSerialNum(1, serial), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.LastError(), "Function call successful.");
}

// Only zeros at the front go: "000012AB" becomes "12AB" and "0000" becomes empty, while the zeros
// inside "NV00000001" stay.
TEST_F(Exports, SerialNumberWithoutLeadingZeros)
{
    const struct {
        const char *serial;
        const char *text;
    } cases[] = {{"000012AB", "12AB"}, {"0000", ""}, {"NV00000001", "NV00000001"}, {"", ""}};
    // The serial is part of the device description, so each pass starts a new device and loads the
    // library again. The sandbox is shared, so the log keeps growing through the passes.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial);
        devsim::DeviceDescription d = devsim::DefaultDevice();
        d.serial = c.serial;
        Load(d);
        char text[32];
        std::memset(text, '#', sizeof text);
        // Id 7 was never handed out; the call still reports success and gives an empty text rather
        // than an error.
        EXPECT_EQ(api.ReadSerialNum(7, text), J2534_STATUS_NOERROR);
        EXPECT_STREQ(text, "");  // not open: no serial to read
        uint32_t id = OpenDevice();
        std::memset(text, '#', sizeof text);
        EXPECT_EQ(api.ReadSerialNum(id, text), J2534_STATUS_NOERROR);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
        std::vector<std::string> lines = EventsOf(Events(), "PassThruReadSerialNum()");
        // Guards the end() - 3 below, which would be invalid on a shorter list.
        ASSERT_GE(lines.size(), 3u);
        // Only the last three lines belong to the call just made; earlier ones come from the call
        // on the closed device and from former passes.
        EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
                  (std::vector<std::string>{Line("PassThruReadSerialNum()", "COMMENT",
                                                 "ulDeviceID " + std::to_string(id)),
                                            Line("PassThruReadSerialNum()", "COMMENT",
                                                 std::string("Serial Number ") + c.text),
                                            Line("PassThruReadSerialNum()", "COMMENT", "returned 0x00")}));
        // Ends this pass by hand so that the next Load() starts from an unloaded library.
        TearDown();
    }
}

// The device-level I/O controls: handle, pointer rules and which refusals
// leave no trace in the log.
TEST_F(Exports, DeviceIoctlRouting)
{
    Load();
    // The output pointer is null too, but the handle is checked first.
    EXPECT_EQ(api.Ioctl(1, READ_VBATT, nullptr, nullptr), J2534_ERR_INVALID_DEVICE_ID);  // not open
    uint32_t id = OpenDevice();
    // A pattern that no row may change: each of them is refused, so out must still hold it after
    // every call.
    uint32_t value = 0x55555555, out = 0x55555555;
    struct Case {
        uint32_t handle;
        uint32_t ioctl;
        void *in;
        void *out;
        int32_t result;
        std::vector<std::string> after;  // log lines after "Start"
    };
    const auto error = [](const char *name) { return Line("PassThruIoctl()", "ERROR", name); };
    const std::string end = Line("PassThruIoctl()", "COMMENT", "End");
    // Three groups. For the device-level controls that know their pointers, setting both gives
    // J2534_ERR_FAILED and setting neither gives J2534_ERR_NULLPARAMETER. An unknown device handle
    // is refused whatever the pointers are. The last two rows are handled as channel controls, so
    // their handle is looked up as a channel id. An empty list means that nothing follows "Start",
    // not even "End".
    const Case cases[] = {
        {id, READ_VBATT, nullptr, &out, J2534_ERR_NOT_SUPPORTED, {error("J2534_ERR_NOT_SUPPORTED")}},
        {id + 1, READ_VBATT, nullptr, &out, J2534_ERR_INVALID_DEVICE_ID, {error("J2534_ERR_INVALID_DEVICE_ID")}},
        {id, READ_PROG_VOLTAGE, nullptr, &out, J2534_ERR_NOT_SUPPORTED, {error("J2534_ERR_NOT_SUPPORTED")}},
        {id, GET_DEVICE_TIMESTAMP, &value, &out, J2534_ERR_FAILED, {}},
        {id, GET_DEVICE_TIMESTAMP, nullptr, nullptr, J2534_ERR_NULLPARAMETER, {end}},
        {id, SET_DEVICE_TIMESTAMP, &value, &out, J2534_ERR_FAILED, {}},
        {id, SET_DEVICE_TIMESTAMP, nullptr, nullptr, J2534_ERR_NULLPARAMETER, {end}},
        {id, GET_DEVICE_SERIAL, &value, &out, J2534_ERR_FAILED, {}},
        {id, GET_DEVICE_SERIAL, nullptr, nullptr, J2534_ERR_NULLPARAMETER, {end}},
        {id, GET_DEVICE_INFO, &value, &out, J2534_ERR_FAILED, {end}},
        {id, GET_DEVICE_INFO, nullptr, nullptr, J2534_ERR_NULLPARAMETER,
         {Line("GetDeviceInfo()", "ERROR", "enumJ2534Error 04"), end}},
        {id + 1, GET_DEVICE_SERIAL, nullptr, &out, J2534_ERR_INVALID_DEVICE_ID, {error("J2534_ERR_INVALID_DEVICE_ID")}},
        {id, 0x0F, nullptr, nullptr, J2534_ERR_INVALID_CHANNEL_ID, {error("J2534_ERR_INVALID_CHANNEL_ID")}},
        {9, CLEAR_RX_BUFFER, &value, nullptr, J2534_ERR_INVALID_CHANNEL_ID, {error("J2534_ERR_INVALID_CHANNEL_ID")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("ioctl " + std::to_string(c.ioctl) + " handle " + std::to_string(c.handle));
        // The log is never cleared, so the lines of one call are those beyond the count taken
        // here. The count is taken anew for each row because the calls further down add lines as
        // well.
        size_t before = Events().size();
        EXPECT_EQ(api.Ioctl(c.handle, c.ioctl, c.in, c.out), c.result);
        EXPECT_EQ(out, 0x55555555u);
        std::vector<std::string> events = Events();
        std::vector<std::string> expected = {Line("PassThruIoctl()", "COMMENT", "Start")};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(std::vector<std::string>(events.begin() + long(before), events.end()), expected);
        // The result is stored as the last error, silent or not.
        EXPECT_EQ(api.Connect(id, 0x10100, 0, 0, &value), J2534_ERR_INVALID_PROTOCOL_ID);
        EXPECT_EQ(api.Ioctl(c.handle, c.ioctl, c.in, c.out), c.result);
        EXPECT_NE(api.LastError(), "Invalid ProtocolID value.");
    }
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
}

TEST_F(Exports, DeviceTimestampAndSerialReachTheDevice)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.serial = "0000ABCD";
    Load(d);
    uint32_t id = OpenDevice();
    // With the clock stopped, the exact value can be compared.
    device->FreezeClock(true);
    // The clock is wider than the 32-bit result: of 0x123456789 only the low part, 0x23456789,
    // reaches the caller.
    device->SetClock(0x123456789ull);
    uint32_t ticks = 0;
    ASSERT_EQ(api.Ioctl(id, GET_DEVICE_TIMESTAMP, nullptr, &ticks), J2534_STATUS_NOERROR);
    EXPECT_EQ(ticks, 0x23456789u);

    // One tick is thus 10 microseconds: 1000 ticks make 10 ms.
    uint32_t set = 1000;  // 10 ms
    ASSERT_EQ(api.Ioctl(id, SET_DEVICE_TIMESTAMP, &set, nullptr), J2534_STATUS_NOERROR);
    // Only the low 32 bits are compared, because the caller can set no more than these.
    EXPECT_EQ(device->Clock() & 0xFFFFFFFFu, 1000u);

    char serial[21];
    std::memset(serial, 0, sizeof serial);
    ASSERT_EQ(api.Ioctl(id, GET_DEVICE_SERIAL, nullptr, serial), J2534_STATUS_NOERROR);
    // The zeros at the front are kept here, unlike in PassThruReadSerialNum.
    EXPECT_STREQ(serial, "0000ABCD");
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
}

// A lost connection makes the device-level calls fail, saying why, instead
// of handing out what the caller's buffer held.
TEST_F(Exports, DeviceIoctlsFailOnALostConnection)
{
    Load();
    uint32_t id = OpenDevice();
    // Clients()[0] is valid only once the device has listed the connection.
    ASSERT_TRUE(device->WaitForClients(1, 5000));
    uint8_t client = device->Clients()[0];
    device->DropClient(client);
    ASSERT_TRUE(device->WaitForDisconnect(client, 5000));
    // Known patterns in each output, so that a failing call which still writes to its buffer is
    // noticed.
    uint32_t ticks = 0xA5A5A5A5u, set = 5;
    char serial[21];
    std::memset(serial, '#', sizeof serial);
    SPARAM param = {SERIAL_NUMBER, 0x77, 0};
    SPARAM_LIST list = {1, &param};
    // The session notices the closed connection on its own time.
    ASSERT_TRUE(Eventually(
        [&] {
            // A buffer of its own: early tries may still succeed and would overwrite the '#'
            // pattern in serial.
            char probe[21] = {};
            return api.Ioctl(id, GET_DEVICE_SERIAL, nullptr, probe) == J2534_ERR_DEVICE_NOT_CONNECTED;
        },
        3000));
    EXPECT_EQ(api.Ioctl(id, GET_DEVICE_SERIAL, nullptr, serial), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.Ioctl(id, GET_DEVICE_TIMESTAMP, nullptr, &ticks), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.Ioctl(id, SET_DEVICE_TIMESTAMP, &set, nullptr), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.Ioctl(id, GET_DEVICE_INFO, nullptr, &list), J2534_ERR_DEVICE_NOT_CONNECTED);
    // The code is the same as for a failed open, but the text is longer and tells the caller that
    // the connection was lost later on.
    EXPECT_EQ(api.LastError(), "Device not connected: the connection to the device was lost.");
    EXPECT_EQ(ticks, 0xA5A5A5A5u);
    // The length is given because the untouched buffer has no terminator.
    EXPECT_EQ(std::string(serial, sizeof serial), std::string(sizeof serial, '#'));
    EXPECT_EQ(param.Value, 0x77u);
    EXPECT_EQ(param.Supported, 0u);
    std::vector<std::string> ioctl = EventsOf(Events(), "PassThruIoctl()");
    EXPECT_NE(std::find(ioctl.begin(), ioctl.end(),
                        Line("PassThruIoctl()", "ERROR", "J2534_ERR_DEVICE_NOT_CONNECTED")),
              ioctl.end());
    // Closing must still work with the connection gone, so the application can give its id back.
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
}

TEST_F(Exports, DeviceInfoSerialNumber)
{
    // The number is the serial read as hex, with characters that are no hex digit counted as 0 and
    // only the last eight digits kept. "12abZ" gives 0x12AB0; "1ABCDEFGH" gives 1ABCDEF00, from
    // which the leading 1 drops out.
    const struct {
        const char *serial;
        uint32_t value;
    } serials[] = {{"0000ABCD", 0xABCD}, {"1ABCDEFGH", 0xABCDEF00}, {"12abZ", 0x12AB0}, {"0000", 0}};
    for (const auto &s : serials) {
        SCOPED_TRACE(s.serial);
        devsim::DeviceDescription d = devsim::DefaultDevice();
        d.serial = s.serial;
        Load(d);
        uint32_t id = OpenDevice();
        SPARAM params[2] = {{SERIAL_NUMBER, 0, 0}, {2, 0x11, 0x22}};
        // The list has a length of 1, so the second element of the array is not part of it.
        SPARAM_LIST one = {1, params};
        ASSERT_EQ(api.Ioctl(id, GET_DEVICE_INFO, nullptr, &one), J2534_STATUS_NOERROR);
        EXPECT_EQ(params[0].Value, s.value);
        EXPECT_EQ(params[0].Supported, 1u);

        // A mixed list: the serial filled all the same, the other untouched.
        params[0] = {SERIAL_NUMBER, 0, 0};
        SPARAM_LIST mixed = {2, params};
        // The whole call reports the error, yet the entries that can be served are filled; callers
        // have to look at Supported for each entry.
        EXPECT_EQ(api.Ioctl(id, GET_DEVICE_INFO, nullptr, &mixed), J2534_ERR_NOT_SUPPORTED);
        EXPECT_EQ(params[0].Value, s.value);
        EXPECT_EQ(params[0].Supported, 1u);
        EXPECT_EQ(params[1].Value, 0x11u);
        EXPECT_EQ(params[1].Supported, 0x22u);

        // A null array is accepted when the list is empty, but refused as soon as it claims an
        // entry.
        SPARAM_LIST none = {0, nullptr};
        EXPECT_EQ(api.Ioctl(id, GET_DEVICE_INFO, nullptr, &none), J2534_STATUS_NOERROR);
        SPARAM_LIST missing = {1, nullptr};
        EXPECT_EQ(api.Ioctl(id, GET_DEVICE_INFO, nullptr, &missing), J2534_ERR_NULLPARAMETER);
        EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
        TearDown();
    }
    std::vector<std::string> info = EventsOf(Events(), "GetDeviceInfo()");
    // The log holds all passes; the first two lines come from the very first call, which
    // succeeded, hence status 00.
    ASSERT_GE(info.size(), 2u);
    EXPECT_EQ(info[0], Line("GetDeviceInfo()", "COMMENT", "GET_DEVICE_INFO SERIAL_NUMBER"));
    EXPECT_EQ(info[1], Line("GetDeviceInfo()", "COMMENT", "enumJ2534Error 00"));
}

// A short session, line by line.
TEST_F(Exports, LogOfAShortSession)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.serial = "000012AB";
    Load(d);
    uint32_t id = OpenDevice();
    char fw[20], dll[20], apiVersion[20], text[80], serial[32];
    uint32_t channel = 0, ticks = 0;
    EXPECT_EQ(api.ReadVersion(id, fw, dll, apiVersion), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.SetProgrammingVoltage(id, 15, 12000), J2534_ERR_NOT_SUPPORTED);
    // Protocol ids are logged in decimal and flags in hex: 0x900C appears as 36876 and 0x800 as
    // written.
    EXPECT_EQ(api.Connect(id, 0x900C, 0x800, 500000, &channel), J2534_ERR_INVALID_PROTOCOL_ID);
    EXPECT_EQ(api.GetLastError(text), J2534_STATUS_NOERROR);
    // Both pointers are set, so the call is refused and leaves only its "Start" line.
    EXPECT_EQ(api.Ioctl(id, GET_DEVICE_TIMESTAMP, &ticks, &ticks), J2534_ERR_FAILED);
    EXPECT_EQ(api.ReadSerialNum(id, serial), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Close(id), J2534_STATUS_NOERROR);
    // Unloaded before the log is read, so lines written on unloading would count too.
    api.Unload();

    // The exports do not log alike. A refused Connect ends with an ERROR line instead of "End",
    // the refused programming voltage still ends with "End", and PassThruReadSerialNum has neither
    // "Start" nor "End".
    const char *const expected[][3] = {
        {"PassThruOpen()", "COMMENT", "Start"},
        {"PassThruOpen()", "COMMENT", "End"},
        {"PassThruReadVersion()", "COMMENT", "Start"},
        {"PassThruReadVersion()", "COMMENT", "End"},
        {"PassThruSetProgrammingVoltage()", "COMMENT", "Start"},
        {"PassThruSetProgrammingVoltage()", "COMMENT", "End"},
        {"PassThruConnect()", "COMMENT", "Start"},
        {"PassThruConnect()", "COMMENT", "DevID=1 ProtID=36876 Flags=0x800 Baud=500000"},
        {"PassThruConnect()", "ERROR", "J2534_ERR_INVALID_PROTOCOL_ID"},
        {"PassThruGetLastError()", "COMMENT", "Start"},
        {"PassThruGetLastError()", "COMMENT", "End"},
        {"PassThruIoctl()", "COMMENT", "Start"},
        {"PassThruReadSerialNum()", "COMMENT", "ulDeviceID 1"},
        {"PassThruReadSerialNum()", "COMMENT", "Serial Number 12AB"},
        {"PassThruReadSerialNum()", "COMMENT", "returned 0x00"},
        {"PassThruClose()", "COMMENT", "Start"},
        {"PassThruClose()", "COMMENT", "End"},
    };
    std::vector<std::string> want;
    for (const auto &e : expected)
        want.push_back(Line(e[0], e[1], e[2]));
    // The full list is compared, so one extra or missing line fails the test.
    EXPECT_EQ(Events(), want);
    std::string log = ReadFile(sandbox.Dir().File("J2534Norvaine.csv"));
    // Checks the raw columns, whose blanks LogEvents() strips: the first two are padded to 20
    // characters and the text to 80, which is "Start" plus 75 blanks.
    EXPECT_NE(log.find("J2534Export         , PassThruOpen()      , COMMENT, Start" + std::string(75, ' ') + ", "),
              std::string::npos);
}
