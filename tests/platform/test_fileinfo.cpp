/*
 * Holds the platform's file status and time text against what stat and ctime report for the same
 * input.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>

#include "platform/fileinfo.h"
#include "platform/time.h"
#include "test_support.h"

using namespace plat;
using namespace testsupport;

TEST(FileInfo, StatusGivesSizeAndModificationTime)
{
    TempDir dir;
    std::string path = dir.File("lib.bin");
    WriteFile(path, std::string(1234, 'x'));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);

    FileStatus status;
    ASSERT_TRUE(GetFileStatus(path, status));
    EXPECT_EQ(status.size, 1234);
    EXPECT_EQ(status.modified, int64_t(st.st_mtime));
    EXPECT_FALSE(GetFileStatus(dir.File("missing"), status));

    FileVersion version;
    // The file is 1234 letters x, so the version lookup has to fail and leave the flag false.
    EXPECT_FALSE(GetFileVersion(path, version)); // no version resource
    EXPECT_FALSE(version.hasProductVersion);
}

TEST(FileInfo, TimeTextIsTheRuntimesCtimeForm)
{
    // ctime ends its text with a line feed, so CTimeText has to give one too.
    for (std::time_t t : {std::time_t(86400), std::time_t(1801267629), std::time_t(1700000000)})
        EXPECT_EQ(CTimeText(int64_t(t)), std::string(std::ctime(&t)));
}
