// The settings object: finding the registry entry, reading it, and the log
// it opens; and the same at load and unload of the shared library.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "J2534APIApp.h"
#include "J2534Log.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using namespace testsupport;

namespace {

// The tests write entries below this key. kOurs is just a subkey name: the entry is recognised by
// its Name and Vendor values, not by what its key is called.
const std::string kParent = "Software\\PassThruSupport.04.04";
const std::string kOurs = kParent + "\\Tessarine - Norvaine";
// Counted as a substring of stderr, so it must match the library's wording character for
// character.
const char kMessage[] = "ERROR: Failed to load registry entries. Please check the access permission or "
                        "reinstall Halcyra drivers.";

// The two values that make an entry ours. Tests add to them through With, so a case that needs a
// spoilt identity spells out its own values instead.
std::vector<RegValue> Identity()
{
    return {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine")};
}

// The first list is taken by value, so appending changes a copy and the caller's list stays as it
// was. The added values come after the identity.
std::vector<RegValue> With(std::vector<RegValue> values, const std::vector<RegValue> &more)
{
    values.insert(values.end(), more.begin(), more.end());
    return values;
}

class Settings : public ::testing::Test {
protected:
    // The log lands here only if a test gives the sandbox folder as LoggingDirectory, so a missing
    // file shows that no log was opened there.
    std::string LogFile() const { return sandbox.Dir().File("J2534Norvaine.csv"); }

    RegistrySandbox sandbox;
};

// Counts matches that do not overlap, because the search resumes after each hit: "aa" is found
// twice in "aaaa". The searched text must not be empty, or the position would never advance.
size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

} // namespace

TEST_F(Settings, ReadsEveryValueAndKeepsTheLogOpenForItsLife)
{
    std::string library = sandbox.Dir().File("norvapi.dll");
    // The content is seven characters long, which is where the "File Size 7 bytes" expected in the
    // log comes from.
    WriteFile(library, "library");
    // The four pin values are all different, so a value read into the wrong field shows up.
    // Logging has its top bit set to prove that all 32 bits survive.
    WriteKey(kOurs, With(Identity(), {RegValue::Sz("FunctionLibrary", library), RegValue::Sz("APIVersion", "04.04"),
                                      RegValue::Sz("ProductVersion", "1.2.3.4"), RegValue::Sz("IPAddress", "10.1.2.3"),
                                      RegValue::Dword("PortNum", 0x00011B58),
                                      RegValue::Sz("LoggingDirectory", sandbox.Dir().Path()),
                                      RegValue::Dword("DWCAN J1962 Pins 6, 14", 5),
                                      RegValue::Dword("DWCAN J1962 Pins 3, 11", 6),
                                      RegValue::Dword("DWCAN J1962 Pins 12, 13", 7),
                                      RegValue::Dword("FTCAN J1962 Pins 1, 9", 8),
                                      RegValue::Dword("Logging", 0x80000007)}));
    // Held by pointer so that the test can end the object's life at a chosen point and look at the
    // log afterwards.
    auto app = std::make_unique<CJ2534APIApp>();
    EXPECT_STREQ(app->m_FunctionLibrary, library.c_str());
    EXPECT_STREQ(app->m_APIVersion, "04.04");
    EXPECT_STREQ(app->m_ProductVersion, "1.2.3.4");
    EXPECT_STREQ(app->m_IPAddress, "10.1.2.3");
    EXPECT_EQ(app->m_PortNum, 0x00011B58u);
    EXPECT_STREQ(app->m_LoggingDirectory, sandbox.Dir().Path().c_str());
    EXPECT_EQ(app->m_Pins6_14, 5u);
    EXPECT_EQ(app->m_Pins3_11, 6u);
    EXPECT_EQ(app->m_Pins12_13, 7u);
    EXPECT_EQ(app->m_Pins1_9, 8u);
    EXPECT_EQ(app->m_Logging, 0x80000007u);

    ASSERT_NE(g_pLogFile, nullptr);
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruOpen()", 2, "Start"));
    // Destroying the object closes the log. This has to come before ReadFile, because the closing
    // line is expected in the text.
    app.reset();
    EXPECT_EQ(g_pLogFile, nullptr);
    std::string log = ReadFile(LogFile());
    // rfind with position 0 can match only at the start, so this checks that the log begins with
    // the opening line.
    EXPECT_EQ(log.rfind("Opening Log File. Current time is", 0), 0u);
    EXPECT_NE(log.find(library + " File Size 7 bytes"), std::string::npos);
    // Class and function are padded to 20 columns each, and the type 2 passed above appears as
    // COMMENT.
    EXPECT_NE(log.find("J2534Export         , PassThruOpen()      , COMMENT, Start "), std::string::npos);
    EXPECT_NE(log.find("Closing Log File. Current time is"), std::string::npos);
}

// Only an exact Name and Vendor make the entry; the first one wins.
TEST_F(Settings, EntryIsTheFirstWithExactNameAndVendor)
{
    // Marks each candidate with its own address, so that m_IPAddress tells which of the two
    // entries was read.
    const auto ip = [](const char *address) { return RegValue::Sz("IPAddress", address); };
    const struct {
        const char *what;
        std::vector<RegValue> first;
        std::vector<RegValue> second;
        const char *chosen;
    } cases[] = {
        {"name in other case", {RegValue::Sz("Name", "norvaine"), RegValue::Sz("Vendor", "Tessarine"), ip("1")},
         With(Identity(), {ip("2")}), "2"},
        {"vendor in other case", {RegValue::Sz("Name", "Norvaine"), RegValue::Sz("Vendor", "tessarine"), ip("1")},
         With(Identity(), {ip("2")}), "2"},
        {"name of another type", {RegValue::Dword("Name", 1), RegValue::Sz("Vendor", "Tessarine"), ip("1")},
         With(Identity(), {ip("2")}), "2"},
        {"two matches", With(Identity(), {ip("1")}), With(Identity(), {ip("2")}), "1"},
        {"texts without terminators",
         {RegValue{"Name", plat::RegSz, "Norvaine"}, RegValue{"Vendor", plat::RegSz, "Tessarine"},
          RegValue{"IPAddress", plat::RegSz, "1"}},
         With(Identity(), {ip("2")}), "1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, entries from the case before could still be found and decide the result.
        DeleteTree(kParent);
        // "A first" sorts before "b second" whether or not case counts, so the order of the search
        // does not depend on how the subkeys are sorted.
        WriteKey(kParent + "\\A first", c.first);
        WriteKey(kParent + "\\b second", c.second);
        CJ2534APIApp app;
        EXPECT_STREQ(app.m_IPAddress, c.chosen);
    }
}

TEST_F(Settings, ValuesOfWrongTypeOrSizeReadAsEmpty)
{
    // The longest text that fits: 1023 characters and a terminator make 1024. ProductVersion below
    // holds 1024 characters with no terminator and must read as empty.
    const std::string text1023(1023, 'v');
    // The binary pin value is four bytes long, the size of a number, so only its type can be the
    // reason for refusing it.
    WriteKey(kOurs, With(Identity(), {RegValue::Dword("IPAddress", 0x0A000001), RegValue::Sz("PortNum", "7000"),
                                      RegValue::Sz("APIVersion", text1023),
                                      RegValue{"ProductVersion", plat::RegSz, std::string(1024, 'p')},
                                      RegValue::Sz("FunctionLibrary", std::string(2000, 'f')),
                                      RegValue::Sz("Logging", "7"),
                                      RegValue{"DWCAN J1962 Pins 6, 14", plat::RegBinary, std::string(4, '\1')},
                                      RegValue::Sz("LoggingDirectory", sandbox.Dir().Path())}));
    CJ2534APIApp app;
    EXPECT_STREQ(app.m_IPAddress, "");
    EXPECT_EQ(app.m_PortNum, 0u);
    EXPECT_EQ(std::string(app.m_APIVersion), text1023);
    EXPECT_STREQ(app.m_ProductVersion, ""); // no room for its terminator
    EXPECT_STREQ(app.m_FunctionLibrary, "");
    EXPECT_EQ(app.m_Pins6_14, 0u);
    EXPECT_EQ(app.m_Logging, 0u);
    // Logging stored as text reads as 0, and so no log is opened although LoggingDirectory is
    // valid.
    EXPECT_EQ(g_pLogFile, nullptr);
    EXPECT_FALSE(FileExists(LogFile()));
}

TEST_F(Settings, LoadingTheLibraryOpensTheLogAndUnloadingClosesIt)
{
    WriteKey(kOurs, With(Identity(), {RegValue::Dword("Logging", 7),
                                      RegValue::Sz("LoggingDirectory", sandbox.Dir().Path())}));
#if defined(_WIN32)
    HMODULE lib = LoadLibraryA((ProgramDir() + "\\norvapi.dll").c_str());
    ASSERT_NE(lib, nullptr);
    // Taken while the library is still loaded, so it must hold the opening line and no closing
    // one.
    std::string atLoad = ReadFile(LogFile());
    FreeLibrary(lib);
#else
    // RTLD_NOW resolves the symbols during the load, so a missing one fails here and dlerror can
    // name it.
    void *lib = dlopen(NORVAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::string atLoad = ReadFile(LogFile());
    dlclose(lib);
#endif
    EXPECT_EQ(atLoad.rfind("Opening Log File. Current time is", 0), 0u);
    EXPECT_EQ(Count(atLoad, "Closing Log File"), 0u);
    std::string atUnload = ReadFile(LogFile());
    // The earlier text must be an unchanged prefix: unloading adds to the log and does not rewrite
    // it.
    EXPECT_EQ(atUnload.compare(0, atLoad.size(), atLoad), 0);
    EXPECT_EQ(Count(atUnload, "Closing Log File. Current time is"), 1u);
}

#if !defined(_WIN32)

// Without a display the message box of Windows returns at once and cannot be
// seen; here it is a line on stderr.
TEST_F(Settings, NoEntryShowsTheMessageOnceAndLeavesEverythingEmpty)
{
    const struct {
        const char *what;
        bool otherDevice;
    } cases[] = {{"no pass-thru key", false}, {"only another device", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DeleteTree(kParent);
        // The other device asks for a log in the sandbox. Its settings must not be used, which the
        // check for a missing log file proves.
        if (c.otherDevice)
            WriteKey(kParent + "\\Acme - Box", {RegValue::Sz("Name", "Box"), RegValue::Sz("Vendor", "Acme"),
                                                RegValue::Dword("Logging", 7),
                                                RegValue::Sz("LoggingDirectory", sandbox.Dir().Path())});
        ::testing::internal::CaptureStderr();
        // The capture surrounds the load because the message is written during it. The load itself
        // must still succeed without an entry.
        void *lib = dlopen(NORVAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_NE(lib, nullptr);
        dlclose(lib);
        EXPECT_EQ(Count(err, kMessage), 1u) << err;
        EXPECT_FALSE(FileExists(LogFile()));

        ::testing::internal::CaptureStderr();
        CJ2534APIApp app;
        ::testing::internal::GetCapturedStderr();
        for (const char *text : {app.m_FunctionLibrary, app.m_APIVersion, app.m_ProductVersion, app.m_IPAddress,
                                 app.m_LoggingDirectory})
            EXPECT_STREQ(text, "");
        // The OR is 0 only if each of the numbers is 0.
        EXPECT_EQ(app.m_PortNum | app.m_Logging | app.m_Pins6_14 | app.m_Pins3_11 | app.m_Pins12_13 | app.m_Pins1_9,
                  0u);
    }
}

// A maker's key that we may not open must not hide ours.
TEST_F(Settings, UnreadableSubkeyIsPassedOver)
{
    // The locked key sorts before ours, so the search meets it first and has to carry on past it.
    WriteFile(sandbox.RegistryFile(),
              "REGEDIT4\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Aaa Locked]\n; access: none\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04\\Tessarine - Norvaine]\n"
              "\"Vendor\"=\"Tessarine\"\n\"Name\"=\"Norvaine\"\n\"IPAddress\"=\"10.1.2.3\"\n\n");
    CJ2534APIApp app;
    EXPECT_STREQ(app.m_IPAddress, "10.1.2.3");
}

// The log folder fits the path up to 259 characters; a longer one means no
// log rather than an overflowing path.
TEST_F(Settings, LogFolderOfMoreThan259CharactersGivesNoLog)
{
    for (size_t length : {size_t(259), size_t(260)}) {
        SCOPED_TRACE(length);
        std::string folder = sandbox.Dir().Path();
        while (folder.size() < length) {
            // Example from a folder of 58 characters: for 259, left is 201 and one part of 200
            // plus its separator fits exactly. For 260, left is 202 and a part of 200 would leave
            // 1, room for a separator but no name; so part becomes 199, and the next round adds
            // "/d". The cap of 200 stays below the 255 bytes that common file systems allow for a
            // name.
            size_t left = length - folder.size(); // with the separator
            size_t part = std::min<size_t>(200, left - 1);
            if (left - 1 - part == 1)
                --part; // leave room for one more "/x"
            folder += '/' + std::string(part, 'd');
        }
        ASSERT_EQ(folder.size(), length);
        // The folder exists in both cases, so at 260 only the length can keep the log from
        // opening.
        fs::create_directories(folder);
        WriteKey(kOurs, With(Identity(), {RegValue::Dword("Logging", 7), RegValue::Sz("LoggingDirectory", folder)}));
        {
            // The inner scope destroys the object, and with it closes the log, before the file is
            // looked for.
            CJ2534APIApp app;
            EXPECT_EQ(g_pLogFile != nullptr, length == 259);
        }
        EXPECT_EQ(FileExists(folder + "/J2534Norvaine.csv"), length == 259);
    }
}

#endif
