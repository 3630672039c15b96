/*
 * Checks how Windows paths are turned into local ones and which error numbers failed file
 * operations give. The path test only compares strings, while the failure test works on real files
 * in a temporary folder.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fileops.h"
#include "test_support.h"

using namespace plat;
using namespace testsupport;

#if !defined(_WIN32)
TEST(FileOps, WindowsPathsMapOntoAFolderPerDrive)
{
    // The setting ends in a slash, which must not be doubled: "C:" gives /srv/drives/c.
    SetEnv("NORVAINE_DRIVES", "/srv/drives/");
    const struct {
        const char *path, *local;
    } cases[] = {
        {"C:\\QVTempDelete", "/srv/drives/c/QVTempDelete"},
        {"d:\\Old Dir\\a.EXE", "/srv/drives/d/Old Dir/a.EXE"},
        {"C:", "/srv/drives/c"},
        {"C:x\\y", "/srv/drives/c/x/y"},
        {"C:\\", "/srv/drives/c/"},
        // ".." stops at the drive's root, as on Windows.
        {"C:\\..\\..\\OUTSIDE\\UNWISE.EXE", "/srv/drives/c/OUTSIDE/UNWISE.EXE"},
        {"c:..\\x", "/srv/drives/c/x"},
        {"C:\\Old\\.\\Sub\\..\\..\\..\\a.exe", "/srv/drives/c/a.exe"},
        {"D:/Old//Dir/../b/", "/srv/drives/d/Old/b/"},
        {"/opt/norvaine/a.ini", "/opt/norvaine/a.ini"},
        {"sub\\c.ini", "sub/c.ini"},
    };
    // In "D:/Old//Dir/../b/" the double slash counts once, ".." takes Dir away and the last slash
    // stays, which gives d/Old/b/. A path without a drive letter only gets its backslashes turned.
    for (const auto &c : cases)
        EXPECT_EQ(LocalPath(c.path), c.local) << c.path;
}
#endif

TEST(FileOps, FailuresAnswerWithWindowsErrorNumbers)
{
    TempDir dir;
    const std::string file = dir.File("a.txt"), folder = dir.File("full");
    WriteFile(file, "content");
    fs::create_directories(folder);
    WriteFile(folder + kPathSeparator + "b.txt", "b");

    EXPECT_EQ(CopyFileOver(dir.File("missing.txt"), dir.File("c.txt")), FileNotFound);
    // The source exists here, so the missing target folder decides the answer: path not found
    // instead of file not found.
    EXPECT_EQ(CopyFileOver(file, dir.File("missing") + kPathSeparator + "c.txt"), FilePathNotFound);
    EXPECT_EQ(RemoveFile(dir.File("missing.txt")), FileNotFound);
    EXPECT_EQ(RemoveFolder(folder), FileFolderNotEmpty);
    std::vector<FolderEntry> entries;
    EXPECT_EQ(ListFolder(dir.File("missing"), entries), FilePathNotFound);
    EXPECT_EQ(ShortPathName(dir.File("missing.txt")), "");

    // Copied over itself, a file keeps its content.
    EXPECT_NE(CopyFileOver(file, file), FileOk);
    EXPECT_EQ(ReadFile(file), "content");
}
