/*
 * Checks the splitting of command lines into arguments, then the life of a child process from
 * start through wait to exit code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

using namespace plat;

TEST(Process, CommandLinesSplitAsWindowsProgramsSplitThem)
{
    using Args = std::vector<std::string>;
    // In the third case the four backslashes before the quote in f become two, and the quote then
    // opens a part whose blank belongs to the argument. In the fifth, the program name ends at its
    // closing quote, so rest is an argument of its own.
    const struct {
        const char *line;
        Args args;
    } cases[] = {
        {R"("C:\Program Files\a.exe" /S "C:\x y\INSTALL.LOG")", {R"(C:\Program Files\a.exe)", "/S", R"(C:\x y\INSTALL.LOG)"}},
        {"C:\\OLD\\UNWISE.EXE /S C:\\OLD~1\\INSTALL.LOG", {"C:\\OLD\\UNWISE.EXE", "/S", "C:\\OLD~1\\INSTALL.LOG"}},
        // Backslashes count only before a quote; the program name keeps all of them.
        {R"(prog a\"b "c\\" d\\e "" f\\\\"g h")", {"prog", "a\"b", "c\\", "d\\\\e", "", "f\\\\g h"}},
        {R"("C:\dir\"rest x)", {"C:\\dir\\", "rest", "x"}},
        {R"(x "a ""b"" c")", {"x", "a \"b\" c"}},
        {" \tprog\targ  ", {"prog", "arg"}},
        {R"("")", {""}},
        {"   ", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(Process, StartWaitAndExitCode)
{
    ChildProcess none;
    uint32_t code = 99;
    uint32_t error = 0;
    EXPECT_FALSE(none.Start("no-such-program-anywhere.exe /x", &error));
    EXPECT_EQ(error, 2u); // the system's "file not found"
    // With no process started, waiting and asking for the exit code both fail.
    EXPECT_FALSE(none.Wait(0));
    EXPECT_FALSE(none.ExitCode(code));

    ChildProcess child;
#if defined(_WIN32)
    ASSERT_TRUE(child.Start("cmd.exe /c exit 3"));
#else
    ASSERT_TRUE(child.Start("/bin/sh -c \"sleep 0.3; exit 3\""));
    // The child sleeps 300 ms, so a wait of 20 ms has to run out.
    EXPECT_FALSE(child.Wait(20)); // bounded while it runs
    EXPECT_FALSE(child.ExitCode(code));
#endif
    EXPECT_TRUE(child.Wait(ChildProcess::kForever));
    ASSERT_TRUE(child.ExitCode(code));
    EXPECT_EQ(code, 3u);
}
