// Vestigor run as a process against uninstall keys of old installations whose
// uninstallers are fakes that record how they were started.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "platform/fileops.h"
#include "platform/system.h"
#include "test_support.h"

using namespace testsupport;

namespace {

using Args = std::vector<std::string>;

const char kScratch[] = "C:\\QVTempDelete";
const int kFakeExit = 42;
const std::string kNotFound = "UninstallString registry entry not found\n";

std::string Upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - ('a' - 'A'));
    return s;
}

std::string Quoted(const std::string &s) { return "\"" + s + "\""; }
std::string QuotedIfBlank(const std::string &s) { return s.find(' ') == std::string::npos ? s : Quoted(s); }

std::string FoundKey(const std::string &key) { return "Found UninstallKey:\n" + key + "\n"; }
std::string Found(const std::string &value) { return "UninstallString found\n" + value + "\n"; }

// The short form the tool may use: the platform's, when it fits 259 characters.
std::string ShortForm(const std::string &path)
{
    std::string s = plat::ShortPathName(path);
    return s.size() > 259 ? std::string() : s;
}
std::string Converted(const std::string &path)
{
    return "Convert to short path returned " + std::to_string(ShortForm(path).size()) + " " + ShortForm(path) + "\n";
}
std::string Launched(const std::string &line, int exitCode)
{
    return "Launching Process:\n" + line + "\nProcess exit code " + std::to_string(exitCode) + ".\n";
}
std::string Status(int unwise, int real, int log)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "iEXEStatus = %d, iREALUNWISE_EXEStatus = %d, and iLOGStatus = %d (0=success)\n",
                  unwise, real, log);
    return buf;
}
// The log and uninstaller paths announced for an upper-cased folder.
std::string Paths(const std::string &folder) { return folder + "\\INSTALL.LOG\n" + folder + "\\UNWISE.EXE\n"; }

std::string LaunchFailed(const std::string &line, int error)
{
    return "Launching Process:\n" + line + "\nCreateProcess FAIL " + line + ", GLE " + std::to_string(error) + "\n";
}

#if defined(_WIN32)
// Windows programs cannot make symbolic links under wine, but wine runs unix
// programs too: through them a test makes and removes one.
std::string UnixPath(const std::string &path)
{
    using UnixName = char *(CDECL *)(LPCWSTR);
    auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    char *name = unixName ? unixName(fs::path(path).wstring().c_str()) : nullptr;
    std::string out = name ? name : "";
    if (name)
        HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool IsLink(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Runs a unix command under wine and waits until done() holds.
template <class Done> bool RunUnix(std::string commandLine, Done done)
{
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 1000 && !done(); ++i) // a unix child is not waited for through its handle
        Sleep(10);
    return done();
}
#endif

// Makes link a symbolic link to the folder target; false where no test can.
bool MakeFolderLink(const std::string &link, const std::string &target)
{
    std::error_code ec;
#if defined(_WIN32)
    std::string unixLink = UnixPath(link), unixTarget = UnixPath(target);
    if (!unixLink.empty() && !unixTarget.empty())
        return RunUnix("Z:\\bin\\ln -s \"" + unixTarget + "\" \"" + unixLink + "\"", [&] { return IsLink(link); });
    fs::create_directory_symlink(target, link, ec);
    return !ec && IsLink(link);
#else
    fs::create_directory_symlink(target, link, ec);
    return !ec;
#endif
}

// Removes a link that the tool may have left, without following it.
void RemoveLinkItself(const std::string &link)
{
#if defined(_WIN32)
    std::string unixLink = UnixPath(link);
    if (IsLink(link) && !unixLink.empty())
        RunUnix("Z:\\bin\\rm -f \"" + unixLink + "\"", [&] { return !IsLink(link); });
#else
    std::error_code ec;
    if (fs::is_symlink(link, ec))
        fs::remove(link, ec);
#endif
}

bool LinkExists(const std::string &path)
{
#if defined(_WIN32)
    return IsLink(path);
#else
    std::error_code ec;
    return fs::is_symlink(path, ec);
#endif
}

// What the tool says and whom it starts when it runs program from folder.
struct Expected {
    std::string text;
    Args started;
};
Expected UninstallerRun(const std::string &folder, const std::string &program, bool bareLog = false)
{
    std::string log = folder + "\\INSTALL.LOG";
    std::string exe = folder + "\\" + program;
    std::string shortExe = ShortForm(exe);
    std::string ran = shortExe.empty() ? exe : shortExe;
    std::string line = Quoted(ran) + " /S " + (bareLog ? log : Quoted(log));
    return {Paths(folder) + Converted(exe) + Launched(line, kFakeExit), {ran, "/S", log}};
}

class Vestigor : public ::testing::Test {
protected:
    void SetUp() override
    {
#if defined(_WIN32)
        root = sandbox.Dir().File("drive");
        fs::create_directories(root);
#else
        // "C:\" is a folder of the test's own.
        SetEnv("NORVAINE_DRIVES", sandbox.Dir().File("drives"));
        root = "C:";
        fs::create_directories(plat::LocalPath("C:\\"));
#endif
        SetEnv("VESTIGOR_FAKE_RECORD", record);
        SetEnv("VESTIGOR_FAKE_EXIT", std::to_string(kFakeExit));
        SetEnv("VESTIGOR_FAKE_LITTER", Scratch());
        fs::remove_all(Scratch()); // under wine the real one, shared under the test lock
    }
    void TearDown() override
    {
        std::error_code ec;
        RemoveLinkItself(Scratch());
        fs::remove_all(Scratch(), ec);
        for (const std::string &path : cleanup)
            fs::remove_all(path, ec);
    }

    static std::string Scratch() { return plat::LocalPath(kScratch); }
    // A path below the test's stand-in for drive C:, written the Windows way.
    std::string Win(const std::string &rel) const { return root + "\\" + rel; }
    static std::string Local(const std::string &win) { return plat::LocalPath(win); }
    static std::string Built(const std::string &name) { return ProgramDir() + plat::kPathSeparator + plat::ProgramFileName(name); }
    static std::string FakeProgram() { return Built("vestigor_fake_uninstaller"); }

    std::string Key(const std::string &name, const std::vector<RegValue> &values)
    {
        std::string path = sandbox.PrivateKey() + "\\" + name;
        WriteKey(path, values);
        return path;
    }
    std::string UninstallKey(const std::string &name, const std::string &value)
    {
        return Key(name, {RegValue::Sz("UninstallString", value)});
    }

    // Files of an old installation in the folder rel: programs are fake
    // uninstallers, anything else is text.
    void Install(const std::string &rel, const Args &names)
    {
        fs::create_directories(Local(Win(rel)));
        for (const std::string &name : names) {
            std::string path = Local(Win(rel + "\\" + name));
            if (Upper(name).find(".EXE") != std::string::npos)
                fs::copy_file(FakeProgram(), path, fs::copy_options::overwrite_existing);
            else
                WriteFile(path, "installed files\r\n");
        }
    }

    struct Result {
        int code;
        std::string out;
    };
    Result Run(const Args &args, const std::string &program = std::string())
    {
        std::string out = sandbox.Dir().File("stdout.txt");
        Result r;
        r.code = RunProgram(program.empty() ? Built("Vestigor") : program, args, out);
        r.out = ReadFile(out);
#if defined(_WIN32)
        for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;)
            r.out.erase(at, 1); // the console runtime ends its lines with "\r\n"
#endif
        return r;
    }

    // Runs the tool and checks what it said, its exit code and whom it started.
    void ExpectRun(const Args &args, const std::string &out, int code, const std::vector<Args> &started,
                   const std::string &program = std::string())
    {
        Result r = Run(args, program);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(Started(), started);
    }

    // The argument lists the fake uninstallers were started with, in order.
    std::vector<Args> Started() const
    {
        std::vector<Args> runs(1);
        std::istringstream in(ReadFile(record));
        for (std::string line; std::getline(in, line);) {
            if (line == "--")
                runs.emplace_back();
            else
                runs.back().push_back(line);
        }
        runs.pop_back();
        return runs;
    }

    RegistrySandbox sandbox{false};
    std::string root;
    std::string record = sandbox.Dir().File("started.txt");
    std::vector<std::string> cleanup;
};

} // namespace

TEST_F(Vestigor, WithoutArgumentsItOnlyEmptiesTheScratchFolder)
{
    const std::string scratch = Scratch();
    const char sep = plat::kPathSeparator;
    fs::create_directories(scratch + sep + "sub" + sep + "deeper");
    const struct {
        std::string file;
        bool readOnly;
    } files[] = {
        {scratch + sep + "top.txt", false},
        {scratch + sep + ".hidden", false},
        {scratch + sep + "sub" + sep + "locked.txt", true},
        {scratch + sep + "sub" + sep + "deeper" + sep + ".locked", true},
    };
    for (const auto &f : files) {
        WriteFile(f.file, "left behind");
        if (f.readOnly)
            fs::permissions(f.file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
    }
    for (int i = 0; i < 2; ++i) { // the second time there is no folder, which is no error
        Result r = Run({});
        EXPECT_EQ(r.out, "Not enough arguments passed in.");
        EXPECT_EQ(r.code, 0);
        EXPECT_FALSE(FileExists(scratch));
    }
}

#if !defined(_WIN32)
TEST_F(Vestigor, LinksInTheScratchFolderAreRemovedNotFollowed)
{
    const std::string outside = sandbox.Dir().File("precious");
    fs::create_directories(outside + "/inner");
    WriteFile(outside + "/inner/file.txt", "keep");
    fs::permissions(outside + "/inner/file.txt", fs::perms::owner_read);
    fs::create_directories(Scratch());
    fs::create_directory_symlink(outside, Scratch() + "/folder-link");
    fs::create_symlink(outside + "/inner/file.txt", Scratch() + "/file-link");

    EXPECT_EQ(Run({}).code, 0);
    EXPECT_FALSE(FileExists(Scratch()));
    EXPECT_EQ(ReadFile(outside + "/inner/file.txt"), "keep");
    EXPECT_EQ(fs::status(outside + "/inner/file.txt").permissions(), fs::perms::owner_read);
}
#endif

// Anybody may create the scratch folder, and the tool runs with administrator
// rights: when the folder is a link, what it leads to is never touched.
TEST_F(Vestigor, AScratchFolderThatIsALinkIsRemovedNotFollowed)
{
    const char sep = plat::kPathSeparator;
    const std::string outside = sandbox.Dir().File("precious");
    const std::string kept = outside + sep + "inner" + sep + "file.txt";
    fs::create_directories(outside + sep + "inner" + sep + "empty");
    WriteFile(kept, "keep");
    WriteFile(outside + sep + "top.txt", "keep");
    fs::permissions(kept, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const auto readOnly = fs::status(kept).permissions();
    struct Writable { // so that the test's folder can go afterwards (Windows)
        std::string file;
        ~Writable()
        {
            std::error_code ec;
            fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, ec);
        }
    } writable{kept};
    if (!MakeFolderLink(Scratch(), outside))
        GTEST_SKIP() << "no symbolic link can be made here";

    EXPECT_EQ(Run({}).code, 0);
    EXPECT_EQ(ReadFile(kept), "keep");
    EXPECT_EQ(ReadFile(outside + sep + "top.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(outside + sep + "inner" + sep + "empty"));
    EXPECT_EQ(fs::status(kept).permissions(), readOnly);
#if defined(_WIN32)
    // Wine cannot remove a link to a folder without following it: there the link stays.
    if (UnixPath(Scratch()).empty()) {
        EXPECT_FALSE(LinkExists(Scratch()));
    }
#else
    EXPECT_FALSE(LinkExists(Scratch()));
#endif
}

#if !defined(_WIN32)
// "C:\.." is "C:\", as on Windows: no uninstall command leads out of the
// folder that stands for the drive.
TEST_F(Vestigor, DrivePathsNeverClimbAboveTheirDrive)
{
    const std::string outside = sandbox.Dir().File("OUTSIDE"); // beside the drives' folder
    fs::create_directories(outside);
    for (const char *name : {"UNWISE.EXE", "INSTALL.LOG"})
        fs::copy_file(FakeProgram(), outside + "/" + name);
    const std::string value = "C:\\..\\..\\OUTSIDE\\UNWISE.EXE C:\\..\\..\\OUTSIDE\\INSTALL.LOG";
    const std::string key = UninstallKey("Climbing", value);
    const std::string folder = "C:\\..\\..\\OUTSIDE";
    ExpectRun({key}, FoundKey(key) + Found(value) + Paths(folder) + Status(-1, -1, -1), 0, {});

    // The same folder below the drive's root is the one meant.
    Install("OUTSIDE", {"UNWISE.EXE", "INSTALL.LOG"});
    Expected run = UninstallerRun(folder, "UNWISE.EXE");
    ExpectRun({key}, FoundKey(key) + Found(value) + run.text, 1, {run.started});
}
#endif

TEST_F(Vestigor, TheFilesBesideTheUninstallerChooseWhatRuns)
{
    const struct {
        const char *folder;
        Args files;
        const char *runs; // or the status line
        int unwise, real, log;
    } cases[] = {
        {"OLD1", {"UNWISE.EXE", "INSTALL.LOG"}, "UNWISE.EXE", 0, 0, 0},
        {"OLD2", {"REALUNWISE.EXE", "INSTALL.LOG"}, "REALUNWISE.EXE", 0, 0, 0},
        {"OLD3", {"UNWISE.EXE", "REALUNWISE.EXE", "INSTALL.LOG"}, "REALUNWISE.EXE", 0, 0, 0},
        {"OLD4", {"UNWISE.EXE", "REALUNWISE.EXE"}, nullptr, 0, 0, -1},
    };
    Args keys;
    std::string expected;
    std::vector<Args> started;
    for (const auto &c : cases) {
        Install(c.folder, c.files);
        // The old installer wrote the command in lower case.
        std::string value = Win(c.folder) + "\\unwise.exe " + Win(c.folder) + "\\install.log";
        keys.push_back(UninstallKey(c.folder, value));
        expected += FoundKey(keys.back()) + Found(value);
        std::string folder = Upper(Win(c.folder));
        if (c.runs) {
            Expected run = UninstallerRun(folder, c.runs);
            expected += run.text;
            started.push_back(run.started);
        } else {
            expected += Paths(folder) + Status(c.unwise, c.real, c.log);
        }
    }
    ExpectRun(keys, expected, 1, started);
    // What each run left in the scratch folder went with it.
    EXPECT_FALSE(FileExists(Scratch()));
}

TEST_F(Vestigor, WithoutAStartedUninstallerTheExitCodeTellsWhetherOneWasLaunched)
{
    Install("ONLYEXE", {"UNWISE.EXE"});
    Install("ONLYLOG", {"INSTALL.LOG"});
    Install("BROKEN", {"INSTALL.LOG"});
    WriteFile(Local(Win("BROKEN\\UNWISE.EXE")), "not a program\n");
    fs::permissions(Local(Win("BROKEN\\UNWISE.EXE")), fs::perms::owner_exec, fs::perm_options::add);
    const std::string onlyExe = UninstallKey("OnlyExe", Win("ONLYEXE\\UNWISE.EXE"));
    const std::string onlyLog = UninstallKey("OnlyLog", Win("ONLYLOG\\UNWISE.EXE"));
    const std::string broken = UninstallKey("Broken", Win("BROKEN\\UNWISE.EXE"));

    ExpectRun({onlyExe, onlyLog},
              FoundKey(onlyExe) + Found(Win("ONLYEXE\\UNWISE.EXE")) + Paths(Upper(Win("ONLYEXE"))) +
                  Status(0, -1, -1) + FoundKey(onlyLog) + Found(Win("ONLYLOG\\UNWISE.EXE")) +
                  Paths(Upper(Win("ONLYLOG"))) + Status(-1, -1, 0),
              0, {});

    // A launch that starts nothing says why, and launched nothing.
    std::string exe = Upper(Win("BROKEN\\UNWISE.EXE"));
    std::string ran = ShortForm(exe).empty() ? exe : ShortForm(exe);
    ExpectRun({broken, onlyExe},
              FoundKey(broken) + Found(Win("BROKEN\\UNWISE.EXE")) + Paths(Upper(Win("BROKEN"))) + Converted(exe) +
                  LaunchFailed(Quoted(ran) + " /S " + Quoted(Upper(Win("BROKEN\\INSTALL.LOG"))), 193) +
                  FoundKey(onlyExe) + Found(Win("ONLYEXE\\UNWISE.EXE")) + Paths(Upper(Win("ONLYEXE"))) +
                  Status(0, -1, -1),
              0, {});
}

TEST_F(Vestigor, UninstallStringsThatAreNoCommandsAreReportedAndSkipped)
{
    const std::string longFolder = "C:\\" + std::string(505, 'X');
    const std::string text519 = longFolder + "\\UNWISE.EXE";
    const struct {
        const char *name;
        RegValue value;
        std::string expected;
    } cases[] = {
        {"Number", RegValue::Dword("UninstallString", 7), kNotFound},
        {"Binary", {"UninstallString", plat::RegBinary, "C:\\OLD\\UNWISE.EXE"}, kNotFound},
        {"NoBytes", {"UninstallString", plat::RegSz, ""}, kNotFound},
        {"EmptyText", RegValue::Sz("UninstallString", ""), kNotFound},
        {"TooLong", RegValue::Sz("UninstallString", text519 + "X"), kNotFound},
        {"NoRoomForTheEnd", {"UninstallString", plat::RegSz, text519 + "X"}, kNotFound},
        {"Unterminated", {"UninstallString", plat::RegSz, text519},
         Found(text519) + Paths(longFolder) + Status(-1, -1, -1)},
        {"Expandable", {"UninstallString", plat::RegExpandSz, std::string("C:\\NONE\\unwise.exe", 19)},
         Found("C:\\NONE\\unwise.exe") + Paths("C:\\NONE") + Status(-1, -1, -1)},
        {"NoFolder", RegValue::Sz("UninstallString", "UNWISE.EXE /A"),
         Found("UNWISE.EXE /A") + "INSTALL.LOG\nUNWISE.EXE\n" + Status(-1, -1, -1)},
    };
    Args keys;
    std::string expected;
    for (const auto &c : cases) {
        keys.push_back(Key(c.name, {c.value}));
        expected += FoundKey(keys.back()) + c.expected;
        if (keys.size() == 4 || &c == &cases[std::size(cases) - 1]) {
            Result r = Run(keys);
            EXPECT_EQ(r.out, expected);
            EXPECT_EQ(r.code, 0);
            keys.clear();
            expected.clear();
        }
    }
    EXPECT_TRUE(Started().empty());
}

TEST_F(Vestigor, ArgumentsCountUpToTheFirstEmptyOneAndAtMostFour)
{
    const RegValue noCommand = RegValue::Sz("DisplayName", "Plexa drivers");
    const std::string one = Key("One", {noCommand}), two = Key("Two", {noCommand});
    const std::string five = Key("Five", {noCommand});
    // Arguments are cut to 254 characters: the key opened is the cut one.
    const std::string prefix = sandbox.PrivateKey() + "\\";
    const std::string cut = Key(std::string(254 - prefix.size(), 'L'), {noCommand});
    ASSERT_EQ(cut.size(), 254u);
    const std::string found = FoundKey(one) + kNotFound;

    const struct {
        Args args;
        std::string expected;
    } cases[] = {
        {{one, "Software\\NoSuchKey", cut + "-and-more-of-it", five}, found + FoundKey(cut) + kNotFound + FoundKey(five) + kNotFound},
        {{one, "Software\\NoSuchKey", two, cut, five}, found + FoundKey(two) + kNotFound + FoundKey(cut) + kNotFound},
        {{one, "", two}, found},
        {{"", one}, ""},
    };
    for (const auto &c : cases) {
        Result r = Run(c.args);
        EXPECT_EQ(r.out, c.expected);
        EXPECT_EQ(r.code, 0);
    }
}

TEST_F(Vestigor, LogAndUninstallerPathsAreQuotedSoThatTheyArriveWhole)
{
    Install("OLD~1", {"UNWISE.EXE", "INSTALL.LOG"});
    Install("OLD DIR~1", {"UNWISE.EXE", "INSTALL.LOG"});
    Install("QUOTED", {"UNWISE.EXE", "INSTALL.LOG"});
    const struct {
        const char *folder;
        std::string value;
    } cases[] = {
        // A short log path goes bare, as the old uninstaller takes it; with a blank it needs quotes.
        {"OLD~1", Win("OLD~1\\UNWISE.EXE ") + Win("OLD~1\\INSTALL.LOG")},
        {"OLD DIR~1", Win("OLD DIR~1\\UNWISE.EXE")},
        // A quoted command names the same folder.
        {"QUOTED", Quoted(Win("QUOTED\\UNWISE.EXE")) + " /A " + Win("QUOTED\\INSTALL.LOG")},
    };
    Args keys;
    std::string expected;
    std::vector<Args> started;
    for (const auto &c : cases) {
        keys.push_back(UninstallKey(c.folder, c.value));
        std::string folder = Upper(Win(c.folder));
        std::string log = folder + "\\INSTALL.LOG";
        bool bare = log.find('~') != std::string::npos && log.find(' ') == std::string::npos;
        Expected run = UninstallerRun(folder, "UNWISE.EXE", bare);
        expected += FoundKey(keys.back()) + Found(c.value) + run.text;
        started.push_back(run.started);
    }
#if !defined(_WIN32)
    EXPECT_NE(expected.find("/S C:\\OLD~1\\INSTALL.LOG\n"), std::string::npos);
    EXPECT_NE(expected.find("/S \"C:\\OLD DIR~1\\INSTALL.LOG\"\n"), std::string::npos);
#endif
    ExpectRun(keys, expected, 1, started);
}

TEST_F(Vestigor, OtherUninstallCommandsRunAsTheyStandAndEndTheRun)
{
    for (const char *folder : {"APP", "MY APP"}) {
        fs::create_directories(Local(Win(folder)));
        fs::copy_file(FakeProgram(), Local(Win(std::string(folder) + "\\Uninst.exe")));
    }
    // Planted where a command split at its first blank would find it.
    fs::copy_file(FakeProgram(), Local(Win(plat::ProgramFileName("MY"))));
    Install("OLD", {"UNWISE.EXE", "INSTALL.LOG"});
    const std::string later = UninstallKey("Later", Win("OLD\\UNWISE.EXE"));
    const std::string app = Win("APP\\Uninst.exe"), myApp = Win("MY APP\\Uninst.exe");
    const std::string missing = Win("MY APP\\Missing.exe");
    const std::string shortApp = ShortForm(app), shortMyApp = ShortForm(myApp);
    ASSERT_FALSE(shortApp.empty());
    ASSERT_FALSE(shortMyApp.empty());

    struct Case {
        std::string value;
        std::string expected;
        Args started; // empty: nothing started, and the exit code is 0
    };
    std::vector<Case> cases = {
        {app + " /X{12345678-ABCD}", Converted(app) + Launched(shortApp + " /X{12345678-ABCD}", kFakeExit),
         {shortApp, "/X{12345678-ABCD}"}},
        {Quoted(myApp) + " /q", Launched(Quoted(myApp) + " /q", kFakeExit), {myApp, "/q"}},
        // A program path that keeps a blank is quoted, so that no "C:\MY" runs instead.
        {myApp + " /q", Converted(myApp) + Launched(QuotedIfBlank(shortMyApp) + " /q", kFakeExit), {shortMyApp, "/q"}},
        {myApp, Converted(myApp) + Launched(Quoted(myApp), kFakeExit), {myApp}},
        // Also when it does not exist: then nothing runs.
        {missing + " /q", Converted(missing) + LaunchFailed(Quoted(missing) + " /q", 2), {}},
        {missing, Converted(missing) + LaunchFailed(Quoted(missing), 2), {}},
        {"NoSuchUninstaller /X", LaunchFailed("NoSuchUninstaller /X", 2), {}},
    };
#if !defined(_WIN32)
    // A program whose dot lies past the part looked at for a short form is quoted all the same.
    const std::string deep = Win("MY APP\\" + std::string(200, 'D') + "\\" + std::string(100, 'E') + "\\Uninst.exe");
    fs::create_directories(fs::path(Local(deep)).parent_path());
    fs::copy_file(FakeProgram(), Local(deep));
    cases.push_back({deep + " /q", Converted(deep.substr(0, 259)) + Launched(Quoted(deep) + " /q", kFakeExit),
                     {deep, "/q"}});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        fs::remove(record);
        std::string key = UninstallKey("Command", c.value);
        ExpectRun({key, later}, FoundKey(key) + Found(c.value) + c.expected, c.started.empty() ? 0 : 1,
                  c.started.empty() ? std::vector<Args>() : std::vector<Args>{c.started});
    }
}

// The folder the tool was started from, as its own file path gives it.
std::string SetupFolder(const TempDir &dir)
{
    std::string setup = dir.File("setup");
    fs::create_directories(setup);
#if !defined(_WIN32)
    setup = fs::canonical(setup).string();
#endif
    return setup;
}

TEST_F(Vestigor, UpdateUnwiseReplacesTheUninstallerOfTheKeysAfterIt)
{
    const std::string setup = SetupFolder(sandbox.Dir());
    const std::string shipped = setup + plat::kPathSeparator + "Unwise.exe";
    fs::copy_file(FakeProgram(), shipped);
    { // the same fake, told apart by what follows the program
        std::ofstream(shipped, std::ios::binary | std::ios::app) << "shipped with the new drivers";
    }
    // Whatever the installer named the tool, it finds what was shipped beside it.
    for (const char *name : {"Vestigor", "Setup Helper"}) {
        SCOPED_TRACE(name);
        const std::string tool = setup + plat::kPathSeparator + plat::ProgramFileName(name);
        fs::copy_file(Built("Vestigor"), tool);
        fs::remove(record);
        Install("OLD1", {"UNWISE.EXE", "INSTALL.LOG"});
        Install("OLD2", {"UNWISE.EXE", "INSTALL.LOG"});
        const std::string v1 = Win("OLD1\\Unwise.exe"), v2 = Win("OLD2\\Unwise.exe");
        const std::string k1 = UninstallKey("Old1", v1), k2 = UninstallKey("Old2", v2);
        const std::string target = Upper(Win("OLD2")) + "\\UNWISE.EXE";

        Expected run1 = UninstallerRun(Upper(Win("OLD1")), "UNWISE.EXE");
        Expected run2 = UninstallerRun(Upper(Win("OLD2")), "UNWISE.EXE");
        ExpectRun({k1, "UPDATE_UNWISE", k2},
                  FoundKey(k1) + Found(v1) + run1.text + FoundKey(k2) + Found(v2) + "UpdateUnwiseExe\n" +
                      "CopyFile SUCCESS " + shipped + ", " + target + ", returned 1\n" + run2.text,
                  1, {run1.started, run2.started}, tool);
        EXPECT_EQ(ReadFile(Local(Win("OLD1\\UNWISE.EXE"))), ReadFile(FakeProgram()));
        EXPECT_EQ(ReadFile(Local(Win("OLD2\\UNWISE.EXE"))), ReadFile(shipped));
    }
}

TEST_F(Vestigor, AFailedReplacementIsReportedAndTheOldUninstallerRunsAnyway)
{
    const std::string setup = SetupFolder(sandbox.Dir());
    const std::string tool = setup + plat::kPathSeparator + plat::ProgramFileName("Vestigor");
    fs::copy_file(Built("Vestigor"), tool);
    Install("OLD", {"UNWISE.EXE", "INSTALL.LOG"});
    const std::string value = Win("OLD\\UNWISE.EXE");
    const std::string key = UninstallKey("Old", value);
    const std::string missing = setup + plat::kPathSeparator + "Unwise.exe";

    Expected run = UninstallerRun(Upper(Win("OLD")), "UNWISE.EXE");
    ExpectRun({"UPDATE_UNWISE", key},
              FoundKey(key) + Found(value) + "UpdateUnwiseExe\n" + "CopyFile FAIL " + missing + ", " + Upper(value) +
                  ", returned 0, GLE 2\n" + run.text,
              1, {run.started}, tool);
}

TEST_F(Vestigor, CopyIniCopiesFromTheWindowsFolderIntoItsTempFolder)
{
    const std::string windir = sandbox.WindowsDir();
    const std::string temp = plat::WindowsTempDirectory();
    const char sep = plat::kPathSeparator;
    fs::create_directories(temp);
    // Under wine these are the real Windows folders: names of this test's own.
    const std::string tag = "vestigor-" + std::to_string(TempDir::ProcessId());
    const std::string a = tag + "-a.ini", b = tag + "-b.ini", c = tag + "-c.ini";
    for (const std::string &name : {a, b, c})
        for (const std::string &folder : {windir, temp})
            cleanup.push_back(folder + sep + name);
    std::string textA, textB;
    for (int i = 0; i < 450; ++i)
        textA += char('A' + i % 26); // more than two reads
    for (int i = 0; i < 400; ++i)
        textB += char('a' + i % 26); // exactly two reads
    WriteFile(windir + sep + a, textA);
    WriteFile(windir + sep + b, textB);
    WriteFile(windir + sep + c, "[c]\r\n");
    fs::create_directories(temp + sep + c); // no file can be created there
    const std::string key = Key("NoCommand", {RegValue::Sz("DisplayName", "Plexa drivers")});

    // Failures are reported without a line end, and the run goes on.
    Result r = Run({"COPY_INI " + a, "COPY_INI " + tag + "-missing.ini", "COPY_INI " + c, key});
    EXPECT_EQ(r.out, "First CreateFile failedSecond CreateFile failed" + FoundKey(key) + kNotFound);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(ReadFile(temp + sep + a), textA);

    // Only the exact, case-sensitive "COPY_INI " asks for a copy.
    fs::remove(temp + sep + a);
    r = Run({"COPY_INI " + b, "copy_ini " + a, "COPY_INI" + a});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(ReadFile(temp + sep + b), textB);
    EXPECT_FALSE(FileExists(temp + sep + a));
}

// A name that leads out of the Windows folder could reach any file of the
// machine, and its copy would land where others may read it.
TEST_F(Vestigor, CopyIniTakesAFileNameOnly)
{
    const std::string windir = sandbox.WindowsDir();
    const std::string temp = plat::WindowsTempDirectory();
    const std::string above = fs::path(windir).parent_path().string();
    const char sep = plat::kPathSeparator;
    fs::create_directories(temp);
    const std::string tag = "vestigor-" + std::to_string(TempDir::ProcessId());
    const std::string secret = tag + "-secret.ini", sub = tag + "-sub";
    for (const std::string &path : {above + sep + secret, windir + sep + secret, windir + sep + sub,
                                    temp + sep + secret, temp + sep + sub})
        cleanup.push_back(path);
    WriteFile(above + sep + secret, "[secret]\r\n");
    fs::create_directories(windir + sep + sub);
    WriteFile(windir + sep + sub + sep + secret, "[secret]\r\n");
    fs::create_directories(temp + sep + sub);

    const std::string names[] = {"..\\" + secret, "../" + secret, sub + "\\" + secret, sub + "/" + secret,
                                 "C:" + secret, "..", ". .", ""};
    for (size_t i = 0; i < std::size(names); i += 4) {
        Args args;
        std::string expected;
        for (size_t k = i; k < i + 4 && k < std::size(names); ++k) {
            args.push_back("COPY_INI " + names[k]);
            expected += "Error: COPY_INI takes a file name only\n" + names[k] + "\n";
        }
        Result r = Run(args);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.code, 0);
    }
    for (const std::string &folder : {windir, temp, temp + sep + sub})
        EXPECT_FALSE(FileExists(folder + sep + secret)) << folder;
}

TEST_F(Vestigor, LongUninstallerPathsAreNeitherCutNorOverrun)
{
    // REALUNWISE.EXE 259 characters long, the most a Windows path holds; the
    // command line is longer than 519 characters where names have no short form.
    const size_t room = 259 - Win("").size() - std::string("\\REALUNWISE.EXE").size();
    Args folders = {"L" + std::string(room - 1, 'X')};
#if !defined(_WIN32)
    // Longer still: no short form fits, and the long one is launched.
    folders.push_back(std::string(150, 'Y') + "\\" + std::string(120, 'Z'));
#endif
    Args keys;
    std::string expected;
    std::vector<Args> started;
    for (const std::string &folder : folders) {
        Install(folder, {"REALUNWISE.EXE", "INSTALL.LOG"});
        std::string value = Win(folder + "\\UNWISE.EXE");
        keys.push_back(UninstallKey(folder.substr(0, 20), value));
        Expected run = UninstallerRun(Upper(Win(folder)), "REALUNWISE.EXE");
        expected += FoundKey(keys.back()) + Found(value) + run.text;
        started.push_back(run.started);
    }
#if !defined(_WIN32)
    EXPECT_NE(expected.find("Launching Process:\n\"" + Win(folders[0]) + "\\REALUNWISE.EXE\" /S \""), std::string::npos);
    EXPECT_GT(started[0][0].size() + started[0][2].size() + 10, 519u);
    EXPECT_NE(expected.find("Convert to short path returned 0 \n"), std::string::npos);
#endif
    ExpectRun(keys, expected, 1, started);
}
