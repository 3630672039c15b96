/*
 * Exercises registry access through RegKey and the helpers of test_support.h, from plain reads and
 * writes to damaged values, restricted keys and threads that write at once. The first tests work
 * below a private key and are built on each platform. Those that look at the registry's text file
 * are left out on Windows: they put a file in place or read it after a change, and so check both
 * directions of the format. Between the two groups stands a test of the INI reader, which needs
 * only a temporary folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "test_support.h"

using namespace plat;
using namespace testsupport;

namespace {

// Gives each test its own sandbox and the path of a key to work under. The sandbox has to be
// declared first, because base is asked from it while the fixture is built.
class Registry : public ::testing::Test {
protected:
    RegistrySandbox sandbox{false};
    std::string base = sandbox.PrivateKey();
};

std::string Upper(std::string s)
{
    // toupper is undefined for negative values, which a plain char above 127 can have, so each one
    // goes through unsigned char.
    for (char &c : s)
        c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

TEST_F(Registry, CreateOpenSetAndQueryWithNamesInAnyCase)
{
    RegKey key;
    bool created = false;
    // Dev does not exist yet either, so one call has to make both levels.
    ASSERT_EQ(RegKey::CreateLocalMachine(base + "\\Dev\\One", key, &created), RegOk);
    EXPECT_TRUE(created);
    EXPECT_EQ(key.SetString("Text", "hello"), RegOk);
    // The top bit is set, so a number that is cut off or held to the signed range on its way would
    // show.
    EXPECT_EQ(key.SetDword("Number", 0x80000007u), RegOk);

    RegKey again;
    // created still holds true from the first call, so the check below passes only if this call
    // sets it to false itself.
    ASSERT_EQ(RegKey::CreateLocalMachine(base + "\\DEV\\one", again, &created), RegOk);
    EXPECT_FALSE(created);

    RegKey read;
    ASSERT_EQ(RegKey::OpenLocalMachine(Upper(base) + "\\dev\\ONE", RegAccess::Read, read), RegOk);
    std::string text;
    uint32_t number = 0;
    EXPECT_EQ(read.QueryString("TEXT", 100, text), RegOk);
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(read.QueryDword("number", number), RegOk);
    EXPECT_EQ(number, 0x80000007u);

    uint32_t type = 0, size = 0;
    // Without a buffer the call only reports type and size, which is how a caller learns how much
    // room it needs.
    EXPECT_EQ(read.QueryValue("Text", &type, nullptr, &size), RegOk);
    EXPECT_EQ(type, RegSz);
    EXPECT_EQ(size, 6u); // written with its terminator

    EXPECT_EQ(read.SetDword("Number", 1), RegAccessDenied); // opened for reading only
    EXPECT_EQ(read.QueryString("Missing", 100, text), RegNotFound);
    RegKey none;
    EXPECT_EQ(RegKey::OpenLocalMachine(base + "\\Dev\\Two", RegAccess::Read, none), RegNotFound);
    EXPECT_FALSE(none.IsOpen());

    // Opening below an open key.
    RegKey dev, one;
    ASSERT_EQ(RegKey::OpenLocalMachine(base + "\\Dev", RegAccess::All, dev), RegOk);
    // The name is relative to the open key, and its case is ignored here too.
    ASSERT_EQ(dev.Open("one", RegAccess::Read, one), RegOk);
    EXPECT_EQ(one.QueryString("Text", 100, text), RegOk);
}

TEST_F(Registry, SubkeysEnumerateInWindowsOrder)
{
    RegKey parent;
    ASSERT_EQ(RegKey::CreateLocalMachine(base, parent), RegOk);
    // Made out of order on purpose. Sorting by plain character codes would give A, C, a1, b, while
    // the order wanted ignores case.
    for (const char *name : {"b", "C", "a1", "A"}) {
        RegKey child;
        ASSERT_EQ(parent.Create(name, child), RegOk);
    }
    std::vector<std::string> names;
    std::string name;
    uint32_t i = 0;
    for (; parent.EnumSubKey(i, name) == RegOk; ++i)
        names.push_back(name);
    // i stopped at the first index that failed, which is 4 after four names. The end must have its
    // own code, so that a loop can tell it from an error.
    EXPECT_EQ(parent.EnumSubKey(i, name), RegNoMoreItems);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a1", "b", "C"}));
}

TEST_F(Registry, KeyWithSubkeysIsNotDeleted)
{
    RegKey parent, child;
    ASSERT_EQ(RegKey::CreateLocalMachine(base + "\\Parent", parent), RegOk);
    ASSERT_EQ(parent.Create("Child", child), RegOk);

    // The refusal must come before anything is removed, so the child is looked up again
    // afterwards.
    EXPECT_EQ(RegKey::DeleteLocalMachine(base + "\\Parent"), RegAccessDenied);
    EXPECT_TRUE(KeyExists(base + "\\Parent\\Child"));

    EXPECT_EQ(parent.DeleteSubKey("CHILD"), RegOk);
    EXPECT_EQ(parent.DeleteSubKey("Child"), RegNotFound);
    EXPECT_EQ(RegKey::DeleteLocalMachine(base + "\\Parent"), RegOk);
    EXPECT_FALSE(KeyExists(base + "\\Parent"));
    // Only failure is asked for, not a certain error number.
    EXPECT_NE(parent.SetDword("x", 1), RegOk); // the handle outlived its key
}

// Values written by other programs: wrong types, missing terminators,
// oversize texts.
TEST_F(Registry, CheckedReadsRefuseOrRepairForeignValues)
{
    // One stored value and what each typed read should make of it: maxBytes is the limit given to
    // the text read, text what the caller's string holds afterwards, and dwordOk whether the
    // number read succeeds.
    struct Case {
        const char *what;
        RegValue value;
        size_t maxBytes;
        long stringResult;
        std::string text;
        bool dwordOk;
    };
    // The limit counts the terminator even where none is stored: "abc" needs 4 bytes and fits in
    // 100, but "abcd" needs 5 and is refused at 4. Strings with zero bytes are built with a
    // length, as they would otherwise end at the first zero.
    const Case cases[] = {
        {"terminated text", RegValue{"v", RegSz, std::string("abc\0", 4)}, 100, RegOk, "abc", false},
        {"text without terminator", RegValue{"v", RegSz, "abc"}, 100, RegOk, "abc", false},
        {"text without room for its terminator", RegValue{"v", RegSz, "abcd"}, 4, RegMoreData, "unchanged",
         false},
        {"text with an inner zero", RegValue{"v", RegSz, std::string("ab\0cd\0", 6)}, 100, RegOk, "ab",
         false},
        {"text longer than allowed", RegValue{"v", RegSz, std::string("0123456789\0", 11)}, 8, RegMoreData,
         "unchanged", false},
        {"expandable text", RegValue{"v", RegExpandSz, std::string("abc\0", 4)}, 100, RegInvalidParameter,
         "unchanged", false},
        {"number", RegValue::Dword("v", 7), 100, RegInvalidParameter, "unchanged", true},
        {"number of two bytes", RegValue{"v", RegDword, std::string("\x07\x00", 2)}, 100, RegInvalidParameter,
         "unchanged", false},
        {"binary of four bytes", RegValue{"v", RegBinary, std::string("\x07\x00\x00\x00", 4)}, 100,
         RegInvalidParameter, "unchanged", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes v under the same key, so it replaces the value of the case before.
        WriteKey(base, {c.value});
        RegKey key;
        ASSERT_EQ(RegKey::OpenLocalMachine(base, RegAccess::Read, key), RegOk);
        // A mark that shows whether a failed read leaves the caller's string alone.
        std::string text = "unchanged";
        EXPECT_EQ(key.QueryString("v", c.maxBytes, text), c.stringResult);
        EXPECT_EQ(text, c.text);
        uint32_t number = 0;
        // For numbers only success or failure is compared, so the error code is left open.
        EXPECT_EQ(key.QueryDword("v", number) == RegOk, c.dwordOk);
    }
}

TEST(Profile, ReadsLikeWindowsDoes)
{
    TempDir dir;
    std::string ini = dir.File("norvapi.INI");
    // The first PresentPath stands in another section and must not be picked up. The right header
    // has blanks inside its brackets and a different case, and the entry has blanks around both
    // name and value, all of which the reader has to ignore.
    WriteFile(ini, "; installer output\r\n"
                   "[Other]\r\n"
                   "PresentPath=wrong\r\n"
                   "[ defaultdirectory ]\r\n"
                   "  presentpath =  C:\\Program Files\\Norvaine  \r\n"
                   "Quoted=\"with blanks \"\r\n"
                   "Long=0123456789\r\n");
    struct Case {
        const char *section, *key;
        size_t maxChars;
        std::string expected;
    } cases[] = {
        {"DefaultDirectory", "PresentPath", 255, "C:\\Program Files\\Norvaine"},
        {"DefaultDirectory", "Quoted", 255, "with blanks "},
        {"DefaultDirectory", "Long", 4, "0123"},
        {"DefaultDirectory", "Missing", 255, "dflt"},
        {"Missing", "PresentPath", 255, "dflt"},
    };
    // Quotes are taken off but the blank inside them stays, a limit of 4 cuts the long value to
    // "0123", and a missing key or section gives the default.
    for (const Case &c : cases)
        EXPECT_EQ(ReadProfileString(ini, c.section, c.key, "dflt", c.maxChars), c.expected) << c.key;
    EXPECT_EQ(ReadProfileString(dir.File("none.ini"), "DefaultDirectory", "PresentPath", "", 255), "");
}

#if !defined(_WIN32)

namespace {

// Also holds the path of the text file behind the registry, so that a test can write it before the
// first access or read it after a change. As above, the sandbox must come before the member that
// asks it.
class RegistryFile : public ::testing::Test {
protected:
    RegistrySandbox sandbox;
    std::string file = sandbox.RegistryFile();
};

} // namespace

TEST_F(RegistryFile, ReadsRegeditExportsAndRewritesOnlyWhatChanged)
{
    const std::string exported = "Windows Registry Editor Version 5.00\r\n"
                                 "\r\n"
                                 "; exported by hand\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Maker\\Dev]\r\n"
                                 "@=\"default\"\r\n"
                                 "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
                                 "\"Count\"=dword:0000001A\r\n"
                                 "\"Raw\"=hex(1):41,42,\\\r\n"
                                 "  43\r\n"
                                 "\"Bytes\"=hex:01,ff\r\n"
                                 "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone]\r\n"
                                 "\"Ignored\"=\"x\"\r\n";
    WriteFile(file, exported);
    RegKey key;
    // The path differs in case from the header in the file and must still find the key.
    ASSERT_EQ(RegKey::OpenLocalMachine("Software\\maker\\DEV", RegAccess::All, key), RegOk);
    std::string text;
    // The empty name stands for the default value, written as @ in the file.
    EXPECT_EQ(key.QueryString("", 100, text), RegOk);
    EXPECT_EQ(text, "default");
    EXPECT_EQ(key.QueryString("Path", 100, text), RegOk);
    EXPECT_EQ(text, "C:\\dir\\\"q\"");
    EXPECT_EQ(key.QueryString("Raw", 100, text), RegOk);
    // The data is wrapped over two lines and has no terminator: 41, 42, 43 reads as ABC.
    EXPECT_EQ(text, "ABC");
    uint32_t number = 0;
    EXPECT_EQ(key.QueryDword("count", number), RegOk);
    // 0x1A is 26.
    EXPECT_EQ(number, 26u);
    EXPECT_FALSE(KeyExists("Software\\Gone"));

    ASSERT_EQ(key.SetString("Line", "a\nb"), RegOk);
    const std::string bytes = "\"Bytes\"=hex:01,ff\r\n";
    std::string expected = exported;
    // The new line belongs behind the key's last value and before the deletion entry that follows.
    // Everything else must stay byte for byte, the wrapped hex and the ignored entry included.
    expected.insert(expected.find(bytes) + bytes.size(), "\"Line\"=hex(1):61,0a,62,00\r\n");
    EXPECT_EQ(ReadFile(file), expected);
    // The rewrite replaced the file whole: no temporary file is left beside it.
    for (const auto &entry : fs::directory_iterator(sandbox.Dir().Path())) {
        std::string name = entry.path().filename().string();
        // The lock file may remain beside the registry, but no other leftover may.
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock" || name == "windows") << name;
    }
}

// Windows compares names in upper case, so '_' sorts after the letters.
TEST_F(RegistryFile, UnderscoreSortsAfterLetters)
{
    for (const char *name : {"_x", "b", "A"})
        WriteKey(std::string("Software\\Keys\\") + name, {});
    // '_' is 0x5F, above 'Z' (0x5A) but below 'a' (0x61). Comparing in lower case would put _x
    // first instead of last.
    EXPECT_EQ(SubKeys("Software\\Keys"), (std::vector<std::string>{"A", "b", "_x"}));
}

TEST_F(RegistryFile, FileOfAnotherFormatIsNeverOverwritten)
{
    // UTF-16 text with its byte order mark. The length is given because the zero bytes would end
    // the string early.
    const std::string foreign("\xff\xfeW\0i\0n\0", 8);
    WriteFile(file, foreign);
    RegKey key;
    // Creating has to fail here, since saving a new key would replace content that could not be
    // read.
    EXPECT_EQ(RegKey::CreateLocalMachine("Software\\X", key), RegAccessDenied);
    EXPECT_EQ(ReadFile(file), foreign);
}

// Keys that other programs restricted: listed, but not opened beyond their rights.
TEST_F(RegistryFile, AccessLinesRestrictKeysAndSurviveRewrites)
{
    WriteFile(file, "REGEDIT4\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Locked]\n; access: none\n\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\ReadOnly]\n; access: read\n\"v\"=\"x\"\n\n");
    RegKey key;
    EXPECT_EQ(RegKey::OpenLocalMachine("Software\\Locked", RegAccess::Read, key), RegAccessDenied);
    // The key allows reading, but asking for all rights fails as a whole instead of giving a
    // weaker handle.
    EXPECT_EQ(RegKey::OpenLocalMachine("Software\\ReadOnly", RegAccess::All, key), RegAccessDenied);
    EXPECT_EQ(RegKey::DeleteLocalMachine("Software\\Locked"), RegAccessDenied);
    EXPECT_EQ(SubKeys("Software"), (std::vector<std::string>{"Locked", "ReadOnly"}));
    ASSERT_EQ(RegKey::OpenLocalMachine("Software\\ReadOnly", RegAccess::Read, key), RegOk);

    // A change to another key makes the file be written again. The checks below then show that the
    // access lines were kept and still count.
    WriteKey("Software\\Other", {RegValue::Dword("n", 1)});
    EXPECT_EQ(RegKey::OpenLocalMachine("Software\\Locked", RegAccess::Read, key), RegAccessDenied);
    EXPECT_EQ(ReadSz("Software\\ReadOnly", "v"), "x");
}

TEST_F(RegistryFile, ConcurrentWritersLoseNothing)
{
    // The threads open the key without creating it, so it has to exist before they start.
    WriteKey("Software\\Shared", {});
    std::vector<std::thread> writers;
    // Each thread uses its own handle and its own names, so the 80 values never overwrite each
    // other. A value that is missing afterwards was lost when one save replaced another. The loop
    // variable is captured by copy, because it goes on changing while the threads run.
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([t] {
            RegKey key;
            // A thread that cannot open the key just stops. Its values are then missing in the
            // check at the end, which fails the test.
            if (RegKey::OpenLocalMachine("Software\\Shared", RegAccess::All, key) != RegOk)
                return;
            for (int i = 0; i < 10; ++i)
                key.SetDword("v" + std::to_string(t) + "_" + std::to_string(i), uint32_t(t * 100 + i));
        });
    // All writers must be done before the values are read.
    for (auto &w : writers)
        w.join();
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(ReadDword("Software\\Shared", "v" + std::to_string(t) + "_" + std::to_string(i)), t * 100 + i);
}

TEST(RegistryLocation, ComesFromTheEnvironment)
{
    TempDir dir;
    // Has to be set before the first registry access below, which is meant to create its file at
    // this place.
    SetEnv("NORVAINE_REGISTRY", dir.File("elsewhere.reg"));
    WriteKey("Software\\Here", {RegValue::Sz("v", "1")});
    EXPECT_NE(ReadFile(dir.File("elsewhere.reg")).find("[HKEY_LOCAL_MACHINE\\Software\\Here]\n\"v\"=\"1\"\n"),
              std::string::npos);
    SetEnv("NORVAINE_WINDIR", dir.Path());
    EXPECT_EQ(WindowsDirectory(), dir.Path());
}

#endif
