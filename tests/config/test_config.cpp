// NorvaineConfig's command-line modes, run as a process against the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceEntry.h"
#include "NumberField.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Checks how the device's registry entry is created, restamped, saved and deleted, and how number
// and version texts are handled. Most fixture tests seed a registry sandbox, start the real
// program through Run and compare what the registry then holds; one works on CDeviceEntry
// directly. The plain TEST cases call helper functions without starting a process. The program
// learns its installation folder from the ini file, so a test that expects a folder has to call
// WriteIni before Run.
const std::string kParent = "Software\\PassThruSupport.04.04";
const std::string kOurs = kParent + "\\Tessarine - Norvaine";
// What a start says on stderr when it shows no window (no dialogs in this
// build, or no display to show them on).
const std::string kNotice = "the registry entry was stamped as with /m";

class Config : public ::testing::Test {
protected:
    void WriteIni(const std::string &presentPath)
    {
        WriteFile(sandbox.IniFile(), "[DefaultDirectory]\r\nPresentPath=" + presentPath + "\r\n");
    }

    // Runs NorvaineConfig to its end; returns what it wrote to stderr.
    std::string Run(const std::vector<std::string> &args)
    {
        std::string exe = ProgramDir() + plat::kPathSeparator + plat::ProgramFileName("NorvaineConfig");
        std::string err = sandbox.Dir().File("stderr.txt");
        // Each start made here must exit with 0, even one with arguments the program does not act
        // on; the modes differ in stderr and in the registry.
        EXPECT_EQ(RunProgram(exe, args, err), 0);
        return ReadFile(err);
    }

    static std::string InFolder(const std::string &folder)
    {
        return folder + plat::kPathSeparator + plat::ProgramFileName("NorvaineConfig");
    }

    // Must stay ahead of present, whose initializer uses it: members are built in declaration
    // order. The test framework makes a new fixture object, and with it a new sandbox, for each
    // test.
    RegistrySandbox sandbox;
    std::string present = sandbox.Dir().File("install");
};

std::string ExpectedFunctionLibrary()
{
#if defined(_WIN32)
    return plat::SystemDirectory() + "\\norvapi.dll"; // a 64-bit process: not under WOW64
#else
    return std::string(NORVAINE_LIBDIR) + "/libnorvapi.so";
#endif
}

} // namespace

TEST_F(Config, NewEntryGetsTheDefaultsAndTheStamp)
{
    WriteIni(present);
    EXPECT_EQ(Run({"/m"}), "");

    const struct {
        const char *name;
        std::string value;
    } texts[] = {
        {"Vendor", "Tessarine"},
        {"Name", "Norvaine"},
        {"ConfigApplication", InFolder(present)},
        {"FunctionLibrary", ExpectedFunctionLibrary()},
        {"IPAddress", "192.168.10.100"},
        {"APIVersion", "04.04"},
        {"ProductVersion", ""}, // the library is not installed here
        {"LoggingDirectory", present},
    };
    for (const auto &t : texts)
        EXPECT_EQ(ReadSz(kOurs, t.name), t.value) << t.name;
    const struct {
        const char *name;
        int64_t value;
    } numbers[] = {
        {"PortNum", 7000}, {"TimeStampResolution (microseconds)", 10}, {"Logging", 0},
        {"DWCAN J1962 Pins 6, 14", 1}, {"DWCAN J1962 Pins 3, 11", 2}, {"DWCAN J1962 Pins 12, 13", 3},
        {"FTCAN J1962 Pins 1, 9", 4}, {"CAN", 6}, {"CAN_FD_PS", 4}, {"J1939_PS", 3}, {"FT_CAN_PS", 1},
        {"CAN_FD_CH6", 1}, {"LIN_CH2", 1}, {"SWCAN_CH1", 1},
    };
    for (const auto &n : numbers)
        EXPECT_EQ(ReadDword(kOurs, n.name), n.value) << n.name;

#if !defined(_WIN32)
    // Every value, its type and the order of writing.
    std::string expected = ReadFile(CONFIG_GOLDEN_DIR "/fresh_entry.reg");
    // Each marker is replaced wherever it occurs. The search restarts from the beginning, so a
    // replacement text that contained its own marker would keep the loop from ending.
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"@PRESENT@", present},
                                   std::pair<std::string, std::string>{"@LIBDIR@", NORVAINE_LIBDIR}}) {
        for (size_t at; (at = expected.find(from)) != std::string::npos;)
            expected.replace(at, from.size(), to);
    }
    // Comparing the whole file also catches extra values, wrong types and a changed order, which
    // the single reads above let pass.
    EXPECT_EQ(ReadFile(sandbox.RegistryFile()), expected);
#endif
}

TEST_F(Config, RestampKeepsTheSavedSettingsAndPassesOverOtherMakers)
{
    WriteKey(kParent + "\\Acme - Box", {RegValue::Sz("Name", "Box"), RegValue::Sz("Vendor", "Acme")});
    // Apart from Vendor and Name, each value differs from what a stamp would write, so the checks
    // can tell a kept value from a restamped one.
    WriteKey(kOurs, {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine"),
                     RegValue::Sz("IPAddress", "10.1.2.3"), RegValue::Dword("PortNum", 1234),
                     RegValue::Dword("Logging", 0x80000005), RegValue::Dword("DWCAN J1962 Pins 6, 14", 9),
                     RegValue::Dword("FTCAN J1962 Pins 1, 9", 12), RegValue::Sz("ConfigApplication", "old"),
                     RegValue::Sz("FunctionLibrary", "old"), RegValue::Sz("APIVersion", "old"),
                     RegValue::Sz("LoggingDirectory", "old"),
                     RegValue::Dword("TimeStampResolution (microseconds)", 99), RegValue::Dword("CAN_CH1", 0)});
    WriteIni(present);
    Run({"/m"});

    // A second entry of ours would show here, so the existing one must have been found and reused.
    EXPECT_EQ(SubKeys(kParent), (std::vector<std::string>{"Acme - Box", "Tessarine - Norvaine"}));
    // Saved by the administrator: kept.
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.1.2.3");
    EXPECT_EQ(ReadDword(kOurs, "PortNum"), 1234);
    EXPECT_EQ(ReadDword(kOurs, "Logging"), 0x80000005);
    EXPECT_EQ(ReadDword(kOurs, "DWCAN J1962 Pins 6, 14"), 9);
    EXPECT_EQ(ReadDword(kOurs, "FTCAN J1962 Pins 1, 9"), 12);
    // Installation-dependent: restamped.
    EXPECT_EQ(ReadSz(kOurs, "ConfigApplication"), InFolder(present));
    EXPECT_EQ(ReadSz(kOurs, "FunctionLibrary"), ExpectedFunctionLibrary());
    EXPECT_EQ(ReadSz(kOurs, "APIVersion"), "04.04");
    EXPECT_EQ(ReadSz(kOurs, "LoggingDirectory"), present);
    EXPECT_EQ(ReadDword(kOurs, "TimeStampResolution (microseconds)"), 10);
    EXPECT_EQ(ReadDword(kOurs, "CAN_CH1"), 1);
    // Written only at creation: still missing.
    EXPECT_EQ(ReadDword(kOurs, "CAN"), -1);
    // The other maker's entry is untouched.
    EXPECT_EQ(ReadSz(kParent + "\\Acme - Box", "Name"), "Box");
    EXPECT_EQ(ReadSz(kParent + "\\Acme - Box", "ConfigApplication"), "<missing>");
}

// An entry counts as ours only if Name and Vendor both match, including their case. Each decoy
// misses in one of the two and must stay as it is, while a new entry with the default address is
// made beside it.
TEST_F(Config, LookAlikeEntriesAreNotTaken)
{
    const struct {
        const char *what;
        std::string name, vendor;
    } cases[] = {
        {"other vendor", "Norvaine", "Someone"},
        {"name in other case", "norvaine", "Tessarine"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The earlier case left our entry behind, and the program would find that one instead of
        // making a new one.
        DeleteTree(kParent);
        const std::string decoy = kParent + "\\Other - Norvaine";
        WriteKey(decoy, {RegValue::Sz("Name", c.name), RegValue::Sz("Vendor", c.vendor),
                         RegValue::Sz("IPAddress", "10.9.9.9")});
        Run({"/m"});
        EXPECT_EQ(SubKeys(kParent), (std::vector<std::string>{"Other - Norvaine", "Tessarine - Norvaine"}));
        EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "192.168.10.100");
        EXPECT_EQ(ReadSz(decoy, "Vendor"), c.vendor);
        EXPECT_EQ(ReadSz(decoy, "IPAddress"), "10.9.9.9");
        // ReadDword gives -1 for an absent value, so no default was stamped on the decoy.
        EXPECT_EQ(ReadDword(decoy, "PortNum"), -1);
    }
}

// The word is matched in any case, but only as the first parameter that is not a flag. In
// {"other", "delete"} that parameter is "other", so the program goes on as in an ordinary start
// and keeps the entry.
TEST_F(Config, DeleteModeRemovesOnlyOurEntry)
{
    const struct {
        std::vector<std::string> args;
        bool otherDevice;
        bool deletes;
    } cases[] = {
        {{"delete"}, false, true},
        {{"DELETE"}, true, true},
        {{"Delete"}, false, true},
        {{"/x", "dElEtE"}, true, true},    // the first parameter that is not a flag
        {{"other", "delete"}, false, false},
    };
    const std::string other = kParent + "\\Acme - Box";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back() + (c.otherDevice ? " beside another device" : " alone"));
        DeleteTree(kParent);
        WriteKey(kOurs, {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine")});
        if (c.otherDevice)
            WriteKey(other, {RegValue::Sz("Vendor", "Acme"), RegValue::Sz("Name", "Box")});
        // A deleting run ends without the notice, while any other run here goes on to the ordinary
        // start and prints it. For {"/x", "dElEtE"} find returns npos, so the left side is true,
        // as deletes is.
        EXPECT_EQ(Run(c.args).find(kNotice) == std::string::npos, c.deletes);

        EXPECT_EQ(KeyExists(kOurs), !c.deletes);
        EXPECT_EQ(KeyExists(other), c.otherDevice);
        // The pass-thru key goes with the last device in it.
        EXPECT_EQ(KeyExists(kParent), c.otherDevice || !c.deletes);
    }
}

TEST_F(Config, OnlyLowerCaseSlashMAtTheEndRunsSilently)
{
    const struct {
        std::vector<std::string> args;
        bool silent;
    } cases[] = {
        {{"/m"}, true},
        {{"x", "/m"}, true},
        {{"/M"}, false},
        {{"/m", "x"}, false},
        {{}, false},
    };
    for (const auto &c : cases) {
        // Calling front() on an empty vector is undefined, so the case without arguments gets its
        // own label.
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front());
        DeleteTree(kParent);
        std::string err = Run(c.args);
        EXPECT_EQ(err.find(kNotice) == std::string::npos, c.silent) << err;
        // Without a window both ways stamp the entry.
        EXPECT_EQ(ReadSz(kOurs, "Name"), "Norvaine");
    }
}

TEST_F(Config, MissingIniGivesEmptyInstallationFolder)
{
    // Without WriteIni the folder is empty: the program path shrinks to the separator and the file
    // name, and the logging directory is stored as an empty text, which differs from "<missing>".
    Run({"/m"});
    EXPECT_EQ(ReadSz(kOurs, "ConfigApplication"), InFolder(""));
    EXPECT_EQ(ReadSz(kOurs, "LoggingDirectory"), "");
}

TEST_F(Config, SavedSettingsAreWrittenInOrder)
{
    // The key exists before it is opened, which is why KeyCreated has to be false.
    WriteKey(kOurs, {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine")});
    CDeviceEntry entry;
    ASSERT_TRUE(entry.OpenDeviceKey());
    EXPECT_FALSE(entry.KeyCreated());
    DeviceSettings s;
    s.Vendor = "Tessarine";
    s.Name = "Norvaine";
    s.ConfigApplication = "app";
    s.FunctionLibrary = "lib";
    s.APIVersion = "04.04";
    s.ProductVersion = "9.9"; // shown only, never saved
    s.IPAddress = "10.1.2.3";
    s.TimeStampResolution = 99; // likewise
    s.PortNum = 1111;
    s.Logging = 0x80000001;
    s.Pins6_14 = 12;
    s.Pins3_11 = 11;
    s.Pins12_13 = 0;
    s.Pins1_9 = 1;
    entry.SaveSettings(s);
    entry.CloseKey();

    DeviceSettings back;
    {
        CDeviceEntry again;
        ASSERT_TRUE(again.OpenDeviceKey());
        back = again.ReadSettings();
    }
    EXPECT_EQ(back.IPAddress, "10.1.2.3");
    EXPECT_EQ(back.PortNum, 1111u);
    EXPECT_EQ(back.Logging, 0x80000001u);
    EXPECT_EQ(back.Pins6_14, 12u);
    EXPECT_EQ(back.Pins12_13, 0u);
    EXPECT_EQ(ReadSz(kOurs, "ProductVersion"), "<missing>");
    EXPECT_EQ(ReadDword(kOurs, "TimeStampResolution (microseconds)"), -1);
#if !defined(_WIN32)
    // The order of writing shows in the registry file.
    std::string file = ReadFile(sandbox.RegistryFile());
    // The expected lines form one unbroken text, so a value in between or a changed order fails.
    // Numbers are written as eight hex digits: 1111 is 0x457 and 12 is 0xc.
    EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Tessarine - Norvaine]\n"
                        "\"Vendor\"=\"Tessarine\"\n\"Name\"=\"Norvaine\"\n\"ConfigApplication\"=\"app\"\n"
                        "\"FunctionLibrary\"=\"lib\"\n\"APIVersion\"=\"04.04\"\n\"IPAddress\"=\"10.1.2.3\"\n"
                        "\"PortNum\"=dword:00000457\n\"Logging\"=dword:80000001\n"
                        "\"DWCAN J1962 Pins 6, 14\"=dword:0000000c\n\"DWCAN J1962 Pins 3, 11\"=dword:0000000b\n"
                        "\"DWCAN J1962 Pins 12, 13\"=dword:00000000\n\"FTCAN J1962 Pins 1, 9\"=dword:00000001\n"),
              std::string::npos)
        << file;
#endif
}

// Blanks around the digits are allowed; signs, hex and fractions are not. The limit is 32 bits:
// 4294967295 is taken, while 4294967296 is refused rather than wrapped to 0.
TEST(NumberField, OnlyWholeNumbersThatFitAreTaken)
{
    const struct {
        const char *text;
        bool taken;
        uint32_t value;
    } cases[] = {
        {"7000", true, 7000},      {" 42 ", true, 42},       {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},  {"", false, 0},          {"   ", false, 0},
        {"-1", false, 0},          {"+1", false, 0},        {"12x", false, 0},
        {"1 2", false, 0},         {"0x10", false, 0},      {"1.5", false, 0},
    };
    for (const auto &c : cases) {
        // 555 is none of the expected results, so a refused text that still changed value would
        // show.
        uint32_t value = 555;
        EXPECT_EQ(ParseNumberField(c.text, value), c.taken) << '"' << c.text << '"';
        EXPECT_EQ(value, c.taken ? c.value : 555u) << '"' << c.text << '"';
    }
}

TEST(ProductVersion, StringVersionFirstThenTheFixedOne)
{
    auto version = [](const char *text, uint32_t ms, uint32_t ls) {
        plat::FileVersion v;
        v.hasFixed = true;
        // Each half packs two 16-bit numbers, high word first: 0x00010002 and 0x00030004 read
        // 1.2.3.4. Zero parts at the end are dropped, so a low half of 0x00030000 gives 1.2.3.
        v.fileVersionMS = ms;
        v.fileVersionLS = ls;
        v.hasProductVersion = text != nullptr;
        v.productVersion = text ? text : "";
        return v;
    };
    const struct {
        plat::FileVersion version;
        size_t size;
        std::string expected;
    } cases[] = {
        {version("2.1.0.5", 0x00090009, 0x00090009), 100, "2.1.0.5"},
        {version("beta 7", 0x00030002, 0x00000000), 100, "3.2"},
        {version(nullptr, 0x00010002, 0x00030004), 100, "1.2.3.4"},
        {version(nullptr, 0x00010002, 0x00030000), 100, "1.2.3"},
        {version("v1", 0x00010000, 0x00030004), 100, "v1"}, // minor 0: no fixed form
        {version("2.1.0.5", 0, 0), 4, "2.1"},                // cut to the output size
        {version(nullptr, 0x000A000B, 0x000C000D), 6, "10.11"},
        {plat::FileVersion(), 100, ""},                        // no version resource
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatProductVersion(c.version, c.size), c.expected);
}

#if defined(_WIN32)

TEST(ProductVersion, ReadFromTheVersionResourceOfAFile)
{
    std::string dir = ProgramDir() + "\\";
    EXPECT_EQ(GetFileProductVersion(dir + "ver_string.dll", 5000), "2.1.0.5");
    EXPECT_EQ(GetFileProductVersion(dir + "ver_fixed.dll", 5000), "3.2");
    EXPECT_EQ(GetFileProductVersion(dir + "missing.dll", 5000), "");
}

#else

// A maker's key that we may not open must not hide ours, when stamping or deleting.
TEST_F(Config, UnreadableSubkeyIsPassedOver)
{
    // The locked key stands ahead of ours in the file, so a search that stopped at it would never
    // reach our entry.
    WriteFile(sandbox.RegistryFile(),
              "REGEDIT4\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Aaa Locked]\n; access: none\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Tessarine - Norvaine]\n"
              "\"Vendor\"=\"Tessarine\"\n\"Name\"=\"Norvaine\"\n\"IPAddress\"=\"10.1.2.3\"\n\n");
    Run({"/m"});
    EXPECT_EQ(SubKeys(kParent), (std::vector<std::string>{"Aaa Locked", "Tessarine - Norvaine"}));
    // The kept address shows that our entry was found and restamped; a fresh one would hold
    // 192.168.10.100.
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.1.2.3");
    EXPECT_EQ(ReadSz(kOurs, "APIVersion"), "04.04");

    Run({"delete"});
    EXPECT_EQ(SubKeys(kParent), (std::vector<std::string>{"Aaa Locked"}));
}

// The registry file is shared: stamping, restamping and deleting our entry
// leave every line of the other makers' keys as it was.
TEST_F(Config, OtherMakersLinesSurviveOurWrites)
{
    // Holds details that reading and rewriting the file could lose: comments, CRLF line ends, an
    // odd key name and a dword of nine digits.
    const std::string theirs =
        "REGEDIT4\r\n\r\n; written by hand, keep\r\n"
        "[\\-A]\r\n\"v\"=\"1\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Acme - Box]\r\n"
        "; tuned by the vendor\r\n\"Name\"=\"Box\"\r\n\"Odd\"=dword:123456789\r\n\"Vendor\"=\"Acme\"\r\n\r\n";
    WriteFile(sandbox.RegistryFile(), theirs);
    WriteIni(present);
    for (const char *mode : {"/m", "/m", "delete"}) {
        SCOPED_TRACE(mode);
        Run({mode});
        const std::string now = ReadFile(sandbox.RegistryFile());
        // Only the beginning is compared, since our entry, while it exists, has to follow their
        // text.
        EXPECT_EQ(now.compare(0, theirs.size(), theirs), 0) << now;
        EXPECT_EQ(ReadSz(kParent + "\\Acme - Box", "Vendor"), "Acme");
    }
    // After the deletion the file must match byte for byte, so not even a blank line of ours may
    // remain.
    EXPECT_EQ(ReadFile(sandbox.RegistryFile()), theirs);
}

#endif
