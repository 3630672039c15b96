// The CSV log, asserted byte for byte against golden files.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "J2534Log.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The tests drive the logger through opening, writing and closing, and compare the CSV file, the
// time text and the status table with expected values. For tests on the fixture, SetUp resets
// g_tick and g_now, installs a clock that reads them and writes a library file of fixed size. A
// test moves time by assigning g_now between calls, which is how closing lines get a later time
// than opening ones. Golden() fills a stored template with this run's path and modification time.
// The open log is state shared across calls, so TearDown closes it before the next test.
uint32_t g_tick;
plat::LocalTime g_now;

// The first call after SetUp gives 4000000001 and each later one is one higher, so a logger that
// read the tick once more than before would shift the values that follow.
uint32_t FixedTick() { return ++g_tick; }
plat::LocalTime FixedNow() { return g_now; }
const J2534LogClock kFixedClock = {FixedTick, FixedNow};

plat::LocalTime At(int hour, int minute, int second)
{
    return plat::LocalTime{2027, 2, 3, hour, minute, second, 0};
}

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Above 2147483647, so a tick handled as a signed 32-bit number would turn negative.
        g_tick = 4000000000u;
        g_now = At(0, 7, 9);
        J2534LogSetClock(&kFixedClock);
        // The file must exist before Golden() calls stat() on it, and its fixed length keeps the
        // result independent of the real library.
        WriteFile(library, std::string(1234, 'L'));
    }
    void TearDown() override
    {
        // Closing reads the clock for its closing lines, so it comes before the clock is taken
        // away. A test that has closed the log already loses nothing, as a second close succeeds.
        J2534LogClose();
        J2534LogSetClock(nullptr);
    }

    // A golden file with this test's library path and modification time; the
    // C runtime writes line breaks as CRLF on Windows.
    std::string Golden(const char *name) const
    {
        std::string text = ReadFile(std::string(NORVAPI_GOLDEN_DIR) + "/" + name);
        struct stat st;
        EXPECT_EQ(::stat(library.c_str(), &st), 0);
        std::time_t modified = st.st_mtime;
        std::string ctimeText = std::ctime(&modified);
        // ctime() ends its text with a line feed, which would break the template's line in two.
        ctimeText.pop_back();
        Replace(text, "@LIB@", library);
        Replace(text, "@MTIME@", ctimeText);
#if defined(_WIN32)
        Replace(text, "\n", "\r\n");
#endif
        return text;
    }

    static void Replace(std::string &text, const std::string &from, const std::string &to)
    {
        // The search goes on behind the inserted text. Without that, replacing "\n" by "\r\n"
        // would find the same line feed again and never end.
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }

    // Must stay ahead of path and library: members are initialised in declaration order, and both
    // call dir.File().
    TempDir dir;
    std::string path = dir.File("J2534Norvaine.csv");
    std::string library = dir.File("norvapi.dll");
};

} // namespace

TEST_F(Log, HeaderLinesColumnsAndClosingLines)
{
    // 7 is 1 + 2 + 4, so every level used below is switched on.
    ASSERT_NE(J2534LogOpen(path.c_str(), 7, library.c_str()), nullptr);
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruOpen()", 2, "Start"));
    EXPECT_TRUE(J2534Log("DeviceStore", "ConnectDevice()", 1, "BeginSession() Returned Err Code %u - %s", 13u,
                         "timed out"));
    EXPECT_TRUE(J2534Log("J2534Base", "StartPeriodicMessages25()", 2, "Start")); // widens its column
    std::string digits;
    for (int i = 0; i < 30; ++i)
        digits += "0123456789";
    EXPECT_TRUE(J2534Log("Can", "vWriteMsgs()", 4, "%s", digits.c_str())); // cut at 200
    EXPECT_TRUE(J2534Log("Can", "vWriteMsgs()", 4, "%s", std::string(85, 'x').c_str()));
    // A level is a single bit, 1, 2 or 4. 3 combines two of them and 8 lies beyond them, so both
    // are refused although the log is open.
    EXPECT_FALSE(J2534Log("Can", "vWriteMsgs()", 3, "not a level"));
    EXPECT_FALSE(J2534Log("Can", "vWriteMsgs()", 8, "not a level"));
    // The name has 22 characters, more than the padded source column holds, and the message is
    // empty.
    EXPECT_TRUE(J2534Log("VeryLongSourceFileName", "f()", 2, "%s", ""));
    g_now = At(12, 0, 0);
    EXPECT_TRUE(J2534LogClose());
    EXPECT_EQ(ReadFile(path), Golden("full.csv"));

    // Without an open log a line is refused, while closing again counts as success.
    EXPECT_FALSE(J2534Log("Can", "vWriteMsgs()", 2, "after close"));
    EXPECT_TRUE(J2534LogClose());
}

TEST_F(Log, LevelsSwitchedOffWriteNothingButSucceed)
{
    // The mask 2 lets only level 2 through. Levels 1 and 4 are valid but switched off, which
    // returns true, unlike an invalid level or a log that is not open.
    ASSERT_NE(J2534LogOpen(path.c_str(), 2, library.c_str()), nullptr);
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruClose()", 1, "Error"));
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruClose()", 2, "End"));
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruClose()", 4, "Data"));
    g_now = At(12, 0, 0);
    J2534LogClose();
    EXPECT_EQ(ReadFile(path), Golden("comment_only.csv"));
}

TEST_F(Log, LoggingZeroOpensNothing)
{
    EXPECT_EQ(J2534LogOpen(path.c_str(), 0, library.c_str()), nullptr);
    EXPECT_FALSE(FileExists(path));
    EXPECT_FALSE(J2534Log("J2534Export", "PassThruOpen()", 2, "Start"));
}

TEST_F(Log, BitThirtyOneAppendsOtherwiseTheFileStartsOver)
{
    const std::string earlier = "earlier run\n";
    // 0x80000002 is level 2 with bit 31 set. Each round writes the earlier text afresh, so the
    // second does not see what the first left.
    for (uint32_t logging : {0x80000002u, 0x00000002u}) {
        WriteFile(path, earlier);
        ASSERT_NE(J2534LogOpen(path.c_str(), logging, library.c_str()), nullptr);
        J2534LogClose();
        std::string text = ReadFile(path);
        bool appended = text.compare(0, earlier.size(), earlier) == 0;
        EXPECT_EQ(appended, (logging & 0x80000000u) != 0) << std::hex << logging;
        EXPECT_NE(text.find("Opening Log File. Current time is"), std::string::npos);
    }
}

TEST_F(Log, OpenTwiceKeepsTheFirstLog)
{
    std::FILE *first = J2534LogOpen(path.c_str(), 7, library.c_str());
    ASSERT_NE(first, nullptr);
    // The second call hands back the open stream and ignores its path, so a caller cannot tell
    // from the result that its own file was not created.
    EXPECT_EQ(J2534LogOpen(dir.File("other.csv").c_str(), 7, library.c_str()), first);
    EXPECT_FALSE(FileExists(dir.File("other.csv")));
}

TEST(LogTime, TwelveHourClockWithMonthFirst)
{
    // Midnight stays hour 0 and noon stays 12 PM; from 13 on, 12 is subtracted, so 13:05 gives
    // 1:05 PM. One-digit hours are padded with a space, the other parts with zeros.
    const struct {
        plat::LocalTime time;
        const char *text;
    } cases[] = {
        {{2027, 2, 3, 0, 7, 9, 0}, " 0:07:09 AM - 02/03/2027"},
        {{2027, 2, 3, 11, 59, 59, 0}, "11:59:59 AM - 02/03/2027"},
        {{2027, 2, 3, 12, 0, 0, 0}, "12:00:00 PM - 02/03/2027"},
        {{2027, 12, 31, 13, 5, 0, 0}, " 1:05:00 PM - 12/31/2027"},
        {{2027, 2, 3, 23, 59, 59, 0}, "11:59:59 PM - 02/03/2027"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(J2534LogTimeText(c.time), c.text);
}

TEST(LogFormat, FormatString1024StaysInItsBuffer)
{
    // The eight bytes past 1024 are a guard. The 3000 characters are cut to 1023 plus the
    // terminator, which fills the buffer exactly and leaves buf[1024] at '#'.
    char buf[1024 + 8];
    std::memset(buf, '#', sizeof buf);
    FormatString1024(buf, "%s", std::string(3000, 'a').c_str());
    EXPECT_EQ(std::string(buf), std::string(1023, 'a'));
    EXPECT_EQ(buf[1024], '#');
}

#if !defined(_WIN32)

// A close that fails still lets go of the stream: later calls must not touch it.
TEST_F(Log, FailedCloseLeavesNoStreamBehind)
{
    // Writes to this device fail for lack of space. The log call still succeeds, and the failure
    // is reported by the close.
    ASSERT_NE(J2534LogOpen("/dev/full", 7, library.c_str()), nullptr);
    EXPECT_TRUE(J2534Log("J2534Export", "PassThruOpen()", 2, "Start"));
    EXPECT_FALSE(J2534LogClose());
    EXPECT_FALSE(J2534Log("J2534Export", "PassThruOpen()", 2, "after close"));
    EXPECT_TRUE(J2534LogClose());
}

#endif

// The status table: rows in their order, shared texts, and a code that is
// not in it.
TEST_F(Log, StatusTable)
{
    // A row is not always its code: 0x1A sits in row 8, 0x08 in row 26 and 0x10000 in row 27. Two
    // codes may share a text, as 0x0D and 0x16 do, so a text does not identify a code.
    const struct {
        uint32_t code;
        int row;
        const char *name;
        const char *text;
    } rows[] = {
        {0x00, 0, "J2534_STATUS_NOERROR", "Function call successful."},
        {0x07, 7, "J2534_ERR_FAILED", "Undefined error, use PassThruGetLastError for description of error."},
        {0x1A, 8, "J2534_ERR_INVALID_DEVICE_ID", "Device not connected to PC."},
        {0x09, 9, "J2534_ERR_TIMEOUT",
         "Timeout. No message available to read or could not read the specified no. of msgs."},
        {0x0D, 13, "J2534_ERR_INVALID_MSG_ID", "Invalid MsgID value."},
        {0x16, 22, "J2534_ERR_INVALID_FILTER_ID", "Invalid MsgID value."},
        {0x19, 25, "J2534_ERR_INVALID_BAUDRATE", "Desired baud rate cannot be achieved within tolerances."},
        {0x08, 26, "J2534_ERR_DEVICE_NOT_CONNECTED", "Device not connected."},
        {0x10000, 27, "J2534_ERR_ADDRESS_NOT_CLAIMED", "Address not claimed."},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(J2534GetErrorMsgIndex(r.code), r.row);
        EXPECT_STREQ(J2534GetErrorText(r.row), r.text);
        EXPECT_STREQ(J2534GetErrorName(r.code), r.name);
    }
    for (uint32_t code = 0; code <= 0x1A; ++code)
        EXPECT_GE(J2534GetErrorMsgIndex(code), 0) << code;

    // The log is opened only now because looking up an unknown code writes an error line, checked
    // at the end.
    ASSERT_NE(J2534LogOpen(path.c_str(), 7, library.c_str()), nullptr);
    EXPECT_EQ(J2534GetErrorMsgIndex(0x1B), -1);
    // The text lookup accepts the -1 of a failed index lookup, but the name lookup gives null,
    // which a caller has to check before printing.
    EXPECT_STREQ(J2534GetErrorText(-1), "J2534 ErrorID is invalid.");
    EXPECT_EQ(J2534GetErrorName(0x1B), nullptr);
    J2534LogClose();
    // 27 is the code 0x1B in decimal, not table row 27.
    EXPECT_NE(ReadFile(path).find("J2534Log            , J2534GetErrorMsgIndex(), ERROR  , iErrorID = 27 Invalid "),
              std::string::npos);
}
