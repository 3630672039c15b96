// NorvaineConfig's dialogs, driven from outside as an administrator would,
// checked on screen and in the registry.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dialog_driver.h"
#include "test_support.h"

using namespace testsupport;
using namespace dialogdriver;

namespace {

// Registry key of the entry under test. A test seeds it, or leaves it absent to get a first start,
// then works the program's windows and reads the key back once the program has ended, so what is
// checked is what was really stored.
const std::string kOurs = "Software\\PassThruSupport.04.04\\Tessarine - Norvaine";

// Control ids of the dialogs.
enum {
    // Ids are unique only within one dialog: 1013 is kLogConfig in the main dialog but kError in
    // the logging dialog, and 1017 is both kOverwrite and kPins6_14. An id must go with the window
    // handle it belongs to.
    kOk = 1000, kVendor = 1001, kName = 1002, kProtocols = 1003, kConfigApp = 1004, kFunctionLibrary = 1005,
    kTimestamp = 1006, kPortNum = 1007, kCancel = 1008, kIPAddress = 1009, kAPIVersion = 1010,
    kProductVersion = 1011, kLoggingOn = 1012, kLogConfig = 1013, kPinConfig = 1014,
    // logging dialog
    kError = 1013, kTrace = 1014, kData = 1015, kAppend = 1016, kOverwrite = 1017,
    // pin dialog
    kPins6_14 = 1017, kPins3_11 = 1018, kPins12_13 = 1019, kPins1_9 = 1020,
};
// Runs parallel to kPinValues: index i names the list control here and the registry value there,
// so both must keep the same order.
const int kPinLists[] = {kPins6_14, kPins3_11, kPins12_13, kPins1_9};
const char *const kPinValues[] = {"DWCAN J1962 Pins 6, 14", "DWCAN J1962 Pins 3, 11", "DWCAN J1962 Pins 12, 13",
                                  "FTCAN J1962 Pins 1, 9"};

// In these tests Click serves buttons that open or close a window, and ClickNow serves check boxes
// and radio buttons whose state is read straight afterwards.
class Dialogs : public ::testing::Test {
protected:
    // An entry as an administrator saved it.
    static void WriteEntry(uint32_t logging, std::array<uint32_t, 4> pins = {1, 2, 3, 4})
    {
        std::vector<RegValue> values = {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine"),
                                        RegValue::Sz("IPAddress", "10.20.30.40"), RegValue::Dword("PortNum", 7001),
                                        RegValue::Dword("Logging", logging)};
        for (int i = 0; i < 4; ++i)
            values.push_back(RegValue::Dword(kPinValues[i], pins[i]));
        WriteKey(kOurs, values);
    }

    // Reads in the order of kPinValues, so the result compares directly with the array given to
    // WriteEntry.
    static std::array<int64_t, 4> StoredPins()
    {
        std::array<int64_t, 4> pins;
        for (int i = 0; i < 4; ++i)
            pins[i] = ReadDword(kOurs, kPinValues[i]);
        return pins;
    }

    // Clicks the main dialog's OK and waits for the program to end.
    static void SaveAndEnd(const ConfigRun &run, HWND dlg)
    {
        // Registry checks belong after this call: the exit shows that the program has finished
        // saving.
        Click(dlg, kOk);
        EXPECT_EQ(run.WaitExit(), 0);
    }

    // GoogleTest builds a new fixture for each test, so each gets its own sandbox. It outlives a
    // ConfigRun local to the test body.
    RegistrySandbox sandbox;
};

} // namespace

TEST_F(Dialogs, FirstStartCreatesTheEntryThatCannotBeAbandoned)
{
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);

    // With no entry stored, Cancel is greyed; the tests that call WriteEntry first find it usable.
    EXPECT_FALSE(Enabled(dlg, kCancel));
    EXPECT_FALSE(Checked(dlg, kLoggingOn));
    EXPECT_FALSE(Enabled(dlg, kLogConfig));
    EXPECT_TRUE(Enabled(dlg, kPinConfig));

    const struct {
        int id;
        std::string text;
    } shown[] = {
        {kVendor, "Tessarine"},
        {kName, "Norvaine"},
        {kProtocols,
         "CAN:6, ISO15765:6, SWCAN_ISO15765_PS:1, SWCAN_PS:1, ISO15765_PS:3, CAN_PS:3, J1939_PS:3, CAN_FD_PS:4, "
         "LIN:2, FT_ISO15765_PS:1, FT_CAN_PS:1, CAN_CH1:1, CAN_CH2:1, CAN_CH3:1, CAN_CH4:1, CAN_CH5:1, CAN_CH6:1, "
         "ISO15765_CH1:1, ISO15765_CH2:1, ISO15765_CH3:1, ISO15765_CH4:1, ISO15765_CH5:1, ISO15765_CH6:1, "
         "FT_CAN_CH1:1, FT_ISO15765_CH1:1, SWCAN_ISO15765_CH1:1, SWCAN_CH1:1, CAN_FD_CH1:1, CAN_FD_CH2:1, "
         "CAN_FD_CH3:1, CAN_FD_CH4:1, CAN_FD_CH5:1, CAN_FD_CH6:1, LIN_CH1:1, LIN_CH2:1"},
        {kConfigApp, "\\NorvaineConfig.exe"}, // no installation folder in norvapi.INI
        {kFunctionLibrary, plat::SystemDirectory() + "\\norvapi.dll"},
        {kAPIVersion, "04.04"},
        {kTimestamp, "10"},
        {kProductVersion, ""},
        {kIPAddress, "192.168.10.100"},
        {kPortNum, "7000"},
    };
    for (const auto &s : shown)
        EXPECT_EQ(Text(dlg, s.id), s.text) << "control " << s.id;
    std::vector<std::wstring> labels = StaticTexts(dlg);
    // The band comes last in the list. It is dropped because the comparison below covers the
    // number and order of the labels as well as their text.
    labels.pop_back(); // the band along the bottom
    EXPECT_EQ(labels, (std::vector<std::wstring>{L"Vendor", L"Name", L"Protocols Supported", L"Config Application",
                                                  L"Function Library", L"API Version",
                                                  L"Timestamp Resolution \u00B5s", L"Product Version",
                                                  L"IP Address", L"Port Num"}));

    // Escape (and the close box) cannot abandon it either: no warning comes.
    DWORD_PTR result = 0;
    // Sent, not posted, so the dialog has dealt with the command before the search for a warning.
    // A modal box opened by the handler would hold the call until the 5 s timeout and make it
    // return 0.
    EXPECT_NE(SendMessageTimeoutA(dlg, WM_COMMAND, IDCANCEL, 0, SMTO_NORMAL, 5000, &result), 0);
    EXPECT_EQ(run.FindWindowTitled("Warning"), nullptr);
    EXPECT_TRUE(run.Running());

    SaveAndEnd(run, dlg);
    // Nothing was edited, so these are the defaults, written by a plain OK.
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "192.168.10.100");
    EXPECT_EQ(ReadDword(kOurs, "PortNum"), 7000);
    EXPECT_EQ(ReadDword(kOurs, "Logging"), 0);
    EXPECT_EQ(StoredPins(), (std::array<int64_t, 4>{1, 2, 3, 4}));
}

TEST_F(Dialogs, LoggingDialogShowsAndSetsTheBits)
{
    WriteEntry(0x80000035); // Append, Data, Error and two bits the dialog does not know
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);
    EXPECT_TRUE(Enabled(dlg, kCancel));
    EXPECT_TRUE(Checked(dlg, kLoggingOn));
    ASSERT_TRUE(Enabled(dlg, kLogConfig));

    // Append and Overwrite are two faces of one bit, so one flag describes both buttons.
    auto expectShown = [](HWND log, bool error, bool trace, bool data, bool append) {
        EXPECT_EQ(Checked(log, kError), error);
        EXPECT_EQ(Checked(log, kTrace), trace);
        EXPECT_EQ(Checked(log, kData), data);
        EXPECT_EQ(Checked(log, kAppend), append);
        EXPECT_EQ(Checked(log, kOverwrite), !append);
    };

    // Changes given up with Cancel are not taken.
    Click(dlg, kLogConfig);
    HWND log = run.WaitWindow("Logging Configuration");
    ASSERT_NE(log, nullptr);
    expectShown(log, true, false, true, true);
    ClickNow(log, kData);
    ClickNow(log, kOverwrite);
    expectShown(log, true, false, false, false);
    Click(log, IDCANCEL);
    // Windows are found by title, so the old one must be gone before the dialog is opened again,
    // or the next wait could return the closing window.
    ASSERT_TRUE(ConfigRun::WaitGone(log));

    Click(dlg, kLogConfig);
    log = run.WaitWindow("Logging Configuration");
    ASSERT_NE(log, nullptr);
    expectShown(log, true, false, true, true);
    ClickNow(log, kError);
    ClickNow(log, kTrace);
    // Overwrite and then Append: the pair must switch over and back, ending where it began.
    ClickNow(log, kOverwrite);
    ClickNow(log, kAppend);
    expectShown(log, false, true, true, true);
    Click(log, IDOK);
    ASSERT_TRUE(ConfigRun::WaitGone(log));

    SaveAndEnd(run, dlg);
    // Error (1) was cleared, Trace (2) set, and Data (4) and Append (0x80000000) kept, giving
    // 0x80000006. The unknown bits 0x30 of the stored value are dropped when the logging dialog is
    // accepted.
    EXPECT_EQ(ReadDword(kOurs, "Logging"), 0x80000006);
}

TEST_F(Dialogs, LoggingSwitchStoresSevenOrZero)
{
    // Switching on from 0 stores Error, Trace and Data (1 + 2 + 4 = 7) without Append. Switching
    // off stores 0, which clears the Append bit and the Data bit just set in the logging dialog
    // too.
    const struct {
        const char *what;
        uint32_t stored;
        bool setInDialogFirst;
        int64_t expected;
    } cases[] = {
        {"switched on", 0, false, 7},
        {"switched off after the logging dialog", 0x80000003, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        WriteEntry(c.stored);
        ConfigRun run({});
        HWND dlg = run.MainDialog();
        ASSERT_NE(dlg, nullptr);
        // Possible only for an entry with logging on, since the button to this dialog is disabled
        // otherwise.
        if (c.setInDialogFirst) {
            Click(dlg, kLogConfig);
            HWND log = run.WaitWindow("Logging Configuration");
            ASSERT_NE(log, nullptr);
            ClickNow(log, kData);
            Click(log, IDOK);
            ASSERT_TRUE(ConfigRun::WaitGone(log));
        }
        ClickNow(dlg, kLoggingOn);
        // The click inverts the box, so it ends up checked exactly when the stored value was 0.
        EXPECT_EQ(Checked(dlg, kLoggingOn), c.stored == 0);
        EXPECT_EQ(Enabled(dlg, kLogConfig), c.stored == 0);
        SaveAndEnd(run, dlg);
        EXPECT_EQ(ReadDword(kOurs, "Logging"), c.expected);
    }
}

TEST_F(Dialogs, PinDialogShowsAndSetsTheChannels)
{
    WriteEntry(0, {13, 2, 12, 0}); // 13 and 0 name no device channel
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);

    Click(dlg, kPinConfig);
    HWND pins = run.WaitWindow("Pin Switching Configuration");
    ASSERT_NE(pins, nullptr);
    const std::vector<std::string> channels = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
    for (int id : kPinLists)
        EXPECT_EQ(Items(pins, id), channels) << "list " << id;
    // Selections count from zero: channel 2 is index 1 and channel 12 is index 11. A stored number
    // outside 1 to 12 leaves its list with no selection, -1.
    const int shown[] = {-1, 1, 11, -1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Selection(pins, kPinLists[i]), shown[i]) << "list " << kPinLists[i];
    Select(pins, kPins6_14, 4);
    Click(pins, IDCANCEL);
    ASSERT_TRUE(ConfigRun::WaitGone(pins));

    Click(dlg, kPinConfig);
    pins = run.WaitWindow("Pin Switching Configuration");
    ASSERT_NE(pins, nullptr);
    EXPECT_EQ(Selection(pins, kPins6_14), -1); // the cancelled choice is gone
    // Index 6 is channel 7.
    Select(pins, kPins3_11, 6);
    Click(pins, IDOK);
    ASSERT_TRUE(ConfigRun::WaitGone(pins));

    SaveAndEnd(run, dlg);
    // Accepting the pin dialog rewrites all four values: the list without a selection turns the
    // stored 13 into 0, the new choice gives 7, and the untouched 12 stays.
    EXPECT_EQ(StoredPins(), (std::array<int64_t, 4>{0, 7, 12, 0}));
}

TEST_F(Dialogs, CancelAsksBeforeItDropsTheEdits)
{
    WriteEntry(0);
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);
    SetText(dlg, kIPAddress, "10.0.0.9");
    SetText(dlg, kPortNum, "7123");

    Click(dlg, kCancel);
    HWND box = run.WaitWindow("Warning");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(MessageText(box), "The current settings will not be used if cancelled.");
    EXPECT_EQ(Text(box, IDOK), "OK");
    EXPECT_EQ(Text(box, IDCANCEL), "Cancel");
    Click(box, IDCANCEL);
    ASSERT_TRUE(ConfigRun::WaitGone(box));
    EXPECT_TRUE(run.Running());
    EXPECT_EQ(Text(dlg, kIPAddress), "10.0.0.9");
    EXPECT_EQ(Text(dlg, kPortNum), "7123");

    // The close box asks the same; OK gives the edits up.
    PostMessageA(dlg, WM_CLOSE, 0, 0);
    // WM_CLOSE was posted so that the test does not wait on the dialog while the box is open and
    // can answer it.
    box = run.WaitWindow("Warning");
    ASSERT_NE(box, nullptr);
    Click(box, IDOK);
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.20.30.40");
    EXPECT_EQ(ReadDword(kOurs, "PortNum"), 7001);
}

TEST_F(Dialogs, OkRefusesAPortNumThatIsNoPortAndSavesAGoodOne)
{
    WriteEntry(0x80000001, {5, 6, 7, 8});
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);
    // A valid edit made before the bad ports, to show that a refused OK saves none of the fields.
    SetText(dlg, kIPAddress, "10.1.1.1");

    const std::string notANumber = "Please enter a positive integer.";
    const std::string notAPort = "Please enter an integer between 1 and 65535.";
    // Text that is no whole number, has a sign or is far too large gets the first message; 0 and
    // 65536 are read as numbers but lie just outside the range and get the second.
    const struct {
        const char *port;
        const std::string &message;
    } refused[] = {
        {"abc", notANumber}, {"", notANumber},     {"-1", notANumber},   {"12x", notANumber},
        {"1 2", notANumber}, {"99999999999", notANumber}, {"0", notAPort}, {"65536", notAPort},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(std::string("Port Num \"") + r.port + "\"");
        SetText(dlg, kPortNum, r.port);
        Click(dlg, kOk);
        HWND box = run.WaitWindow("NorvaineConfig");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(MessageText(box), r.message);
        Click(box, IDOK);
        ASSERT_TRUE(ConfigRun::WaitGone(box));
        EXPECT_TRUE(run.Running());
        EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.20.30.40");
    }

    // Blanks around the number are accepted, unlike the blank inside "1 2", and 65535 is the
    // highest port allowed.
    SetText(dlg, kPortNum, " 65535 ");
    SaveAndEnd(run, dlg);
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.1.1.1");
    EXPECT_EQ(ReadDword(kOurs, "PortNum"), 65535);
    // Neither sub-dialog was opened, so the logging bits and pins must come through the save
    // unchanged.
    EXPECT_EQ(ReadDword(kOurs, "Logging"), 0x80000001);
    EXPECT_EQ(StoredPins(), (std::array<int64_t, 4>{5, 6, 7, 8}));
    // WriteEntry stores no APIVersion, so this value was written by the program.
    EXPECT_EQ(ReadSz(kOurs, "APIVersion"), "04.04");
}

TEST_F(Dialogs, AboutBoxFromTheSystemMenu)
{
    WriteEntry(0);
    ConfigRun run({});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);
    // Windows uses the low four bits of a system command itself, so a handler has to mask them
    // off: 0x1F & 0xFFF0 is 0x10, the same command.
    for (WPARAM command : {0x10, 0x1F}) {
        PostMessageA(dlg, WM_SYSCOMMAND, command, 0);
        HWND about = run.WaitWindow("About");
        ASSERT_NE(about, nullptr);
        // rfind from position 0 matches only at the start, so the text after the version line is
        // left open.
        EXPECT_EQ(Text(about, 1018).rfind("NorvaineConfig.exe\r\nVersion 3.00\r\n", 0), 0u) << Text(about, 1018);
        Click(about, IDOK);
        ASSERT_TRUE(ConfigRun::WaitGone(about));
    }
    SaveAndEnd(run, dlg);
}

TEST_F(Dialogs, OnlyLowerCaseSlashMAtTheEndClosesAtOnce)
{
    {
        // With /m as the last argument the program writes the entry and ends without a click. The
        // block ends this run before the key is deleted.
        ConfigRun run({"x", "/m"});
        EXPECT_EQ(run.WaitExit(), 0);
        EXPECT_EQ(ReadSz(kOurs, "Name"), "Norvaine");
    }
    // Removes what the first run wrote, so the second is a first start again. That its main dialog
    // appears shows /M is not taken for /m.
    DeleteTree(kOurs);
    ConfigRun run({"/M"});
    HWND dlg = run.MainDialog();
    ASSERT_NE(dlg, nullptr);
    SaveAndEnd(run, dlg);
}
