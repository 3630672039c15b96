// Vestigor: removes the drivers of the older Plexa product line by running
// their uninstaller. An installer starts it with up to four arguments, taken
// in order:
//   "COPY_INI <file>"   copy <file> from the Windows folder into its Temp folder
//   "UPDATE_UNWISE..."  from here on, replace the old uninstaller before it runs
//   anything else       an uninstall key below HKEY_LOCAL_MACHINE
// Exit code: 1 when an uninstaller or uninstall command was launched, else 0.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/time.h"

namespace {

// Left behind by the old uninstaller; removed at start and after every run.
const char kScratchFolder[] = "C:\\QVTempDelete";

const int kMaxArguments = 4;
const size_t kArgumentChars = 254;
const size_t kPathChars = 259; // the longest path the old tool's buffers held
const uint32_t kValueBytes = 520;
const uint32_t kIniChunk = 200;

std::string Left(const std::string &s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

bool StartsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c + ('a' - 'A')) : c; }

std::string UpperAscii(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - ('a' - 'A'));
    return s;
}

// First occurrence of what in text, ASCII letters compared without case.
size_t FindNoCase(const std::string &text, const std::string &what)
{
    if (what.size() > text.size())
        return std::string::npos;
    for (size_t at = 0; at + what.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < what.size() && LowerAscii(text[at + i]) == LowerAscii(what[i]))
            ++i;
        if (i == what.size())
            return at;
    }
    return std::string::npos;
}

std::string WithoutLeadingQuote(const std::string &s) { return !s.empty() && s[0] == '"' ? s.substr(1) : s; }

// Removes a folder and everything in it. A folder that is a link is removed
// as a link, and links inside are removed, never followed, so the folder
// cannot be used to delete anything outside it: anybody may create the
// scratch folder, and this tool runs with administrator rights.
uint32_t RemoveFolderTree(const std::string &folder)
{
    plat::HeldFolder held;
    if (held.Hold(folder) != plat::FileOk)
        return 0; // nothing to remove
    if (held.IsLink()) {
        held.Release();
        return plat::RemoveLink(folder);
    }
    std::vector<plat::FolderEntry> entries;
    uint32_t listed = plat::ListFolder(folder, entries);
    if (listed != plat::FileOk && entries.empty())
        return 0; // nothing to remove
    for (const plat::FolderEntry &e : entries) {
        std::string path = folder + "\\" + e.name;
        if (e.folder && !e.link) {
            uint32_t rc = RemoveFolderTree(path);
            if (rc != 0)
                return rc;
            continue;
        }
        uint32_t rc = e.link ? plat::RemoveLink(path) : plat::SetNormalAttributes(path);
        if (rc == plat::FileOk && !e.link)
            rc = e.folder ? plat::RemoveFolder(path) : plat::RemoveFile(path);
        if (rc != plat::FileOk)
            return rc;
    }
    if (listed != plat::FileOk)
        return listed;
    held.Release(); // the folder cannot be removed while it is held
    uint32_t rc = plat::SetNormalAttributes(folder);
    return rc != plat::FileOk ? rc : plat::RemoveFolder(folder);
}

// The short form of a path, announced; empty when there is none, or none
// that fits the old tool's path length.
std::string ConvertToShortPath(const std::string &path)
{
    std::string s = plat::ShortPathName(path);
    if (s.size() > kPathChars)
        s.clear();
    std::printf("Convert to short path returned %d %s\n", int(s.size()), s.c_str());
    return s;
}

// A path for a command line: quoted when a blank would split it.
std::string QuotedIfBlank(const std::string &path)
{
    return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// Runs a command line to its end; false when nothing could be started.
bool Launch(const std::string &commandLine)
{
    std::printf("Launching Process:\n%s\n", commandLine.c_str());
    std::fflush(stdout);
    plat::ChildProcess child;
    uint32_t error = 0;
    if (!child.Start(commandLine, &error)) {
        // Nothing ran: there is no exit code to show and nothing left behind.
        std::printf("CreateProcess FAIL %s, GLE %d\n", commandLine.c_str(), int(error));
        std::fflush(stdout);
        return false;
    }
    child.Wait(plat::ChildProcess::kForever);
    plat::SleepMs(10);
    uint32_t code = 0;
    if (!child.ExitCode(code))
        code = 0;
    std::printf("Process exit code %d.\n", int(code));
    std::fflush(stdout);
    // The uninstaller may still be leaving files behind through a copy of itself.
    plat::SleepMs(2000);
    RemoveFolderTree(kScratchFolder);
    return true;
}

// An uninstall command that names no "unwise.exe". Its program ends at the
// first blank after the first dot; it is put in its short form when there is
// one, and quoted when it still holds a blank, so that no program named by
// the part before a blank ("C:\Program.exe") can run instead.
bool RunUninstallCommand(std::string command)
{
    if (!command.empty() && command[0] != '"') {
        std::string copy = Left(command, kPathChars);
        // The program may end past the part its short form is looked for in.
        size_t dot = command.find('.');
        if (dot != std::string::npos) {
            size_t blank = command.find(' ', dot);
            std::string program = command.substr(0, blank);
            std::string shortForm = ConvertToShortPath(copy.substr(0, blank));
            if (blank < copy.size() && !shortForm.empty())
                program = shortForm;
            command = QuotedIfBlank(program) + (blank == std::string::npos ? std::string() : command.substr(blank));
        }
    }
    return Launch(command);
}

bool RunUninstaller(std::string program, const std::string &log)
{
    std::string shortForm = ConvertToShortPath(program);
    if (!shortForm.empty())
        program = shortForm;
    // The old uninstaller takes a short log path bare; one with a blank needs quotes anyway.
    bool bare = log.find('~') != std::string::npos && log.find(' ') == std::string::npos;
    return Launch("\"" + program + "\" /S " + (bare ? log : "\"" + log + "\""));
}

// Copies the "Unwise.exe" shipped beside this tool over the old uninstaller
// that the upper-cased uninstall command names.
void ReplaceUninstaller(const std::string &command)
{
    std::printf("UpdateUnwiseExe\n");
    // Found from the program's own file, whatever the installer named it.
    std::string own = plat::ProgramPath();
    size_t slash = own.find_last_of(plat::kPathSeparator);
    if (slash == std::string::npos)
        return;
    std::string source = own.substr(0, slash + 1) + "Unwise.exe";

    std::string target = Left(WithoutLeadingQuote(command), kPathChars);
    size_t unwise = target.find("UNWISE.EXE");
    if (unwise == std::string::npos)
        return;
    target.resize(unwise + std::strlen("UNWISE.EXE"));

    uint32_t rc = plat::CopyFileOver(source, target);
    if (rc == plat::FileOk)
        std::printf("CopyFile SUCCESS %s, %s, returned %d\n", source.c_str(), target.c_str(), 1);
    else
        std::printf("CopyFile FAIL %s, %s, returned %d, GLE %d\n", source.c_str(), target.c_str(), 0, int(rc));
}

// Only a file of the Windows folder itself may be copied: a folder, a
// drive or ".." in the name would reach any file of the machine.
bool IsPlainFileName(const std::string &name)
{
    return name.find_first_of("\\/:") == std::string::npos && name.find_first_not_of(". ") != std::string::npos;
}

int CopyIniFile(const std::string &name)
{
    if (!IsPlainFileName(name)) {
        std::printf("Error: COPY_INI takes a file name only\n%s\n", name.c_str());
        return 3;
    }
    std::string windows = plat::WindowsDirectory();
    if (windows.empty() || windows.size() > kPathChars)
        return 2;
    std::string target = plat::WindowsTempDirectory() + plat::kPathSeparator + name;
    std::string source = windows + plat::kPathSeparator + name;

    // On failure the files close as they go out of scope.
    plat::File in, out;
    if (!in.OpenRead(source)) {
        std::printf("First CreateFile failed");
        return 1;
    }
    if (!out.CreateAlways(target)) {
        std::printf("Second CreateFile failed");
        if (!in.Close()) {
            std::printf("CloseHandle(hFile) failed");
            return 7;
        }
        return 4;
    }
    char buf[kIniChunk];
    uint32_t got = 0;
    do {
        if (!in.Read(buf, sizeof buf, got)) {
            std::printf("ReadFile failed");
            return 6;
        }
        if (!out.Write(buf, got)) {
            std::printf("WriteFile failed");
            return 5;
        }
    } while (got == sizeof buf);
    if (!in.Close()) {
        std::printf("CloseHandle(hFile) failed");
        return 7;
    }
    if (!out.Close()) {
        std::printf("CloseHandle(hTempFile) failed");
        return 8;
    }
    return 0;
}

// The key's uninstall command: a text value that fits kValueBytes bytes with
// its terminator (as the Windows registry hands out text), cut at its first
// zero; other types and empty texts are no commands.
bool ReadUninstallString(const plat::RegKey &key, std::string &out)
{
    char buf[kValueBytes] = {};
    uint32_t type = plat::RegNone;
    uint32_t size = kValueBytes;
    if (key.QueryValue("UninstallString", &type, buf, &size) != plat::RegOk || size == 0 || size > kValueBytes)
        return false;
    if (type != plat::RegSz && type != plat::RegExpandSz)
        return false;
    size_t length = strnlen(buf, size);
    if (length == kValueBytes)
        return false; // no room for the terminator
    out.assign(buf, length);
    return !out.empty();
}

std::string InFolder(const std::string &folder, const char *name)
{
    return folder.empty() ? std::string(name) : folder + "\\" + name;
}

struct Run {
    int result = 0;
    bool updateUninstaller = false;
};

// Handles one opened uninstall key; true when the run must end now with run.result.
bool HandleKey(const plat::RegKey &key, Run &run)
{
    std::string value;
    if (!ReadUninstallString(key, value)) {
        std::printf("UninstallString registry entry not found\n");
        return false;
    }
    std::printf("UninstallString found\n%s\n", value.c_str());

    if (FindNoCase(value, "unwise.exe") == std::string::npos) {
        if (RunUninstallCommand(value))
            run.result = 1;
        return true;
    }

    std::string command = UpperAscii(value);
    if (run.updateUninstaller)
        ReplaceUninstaller(command);

    // A quoted path names the same folder as a bare one.
    std::string copy = WithoutLeadingQuote(command);
    size_t exe = copy.find(".EXE");
    if (exe == std::string::npos) {
        std::printf("Error: UninstallPath missing .EXE\n%s\n", copy.c_str());
        return true;
    }
    copy.resize(exe);
    size_t slash = copy.rfind('\\');
    std::string folder = slash == std::string::npos ? std::string() : copy.substr(0, slash);

    std::string log = InFolder(folder, "INSTALL.LOG");
    std::printf("%s\n", log.c_str());
    std::string real = InFolder(folder, "REALUNWISE.EXE");
    std::string unwise = InFolder(folder, "UNWISE.EXE");
    std::printf("%s\n", unwise.c_str());
    int logStatus = plat::PathExists(log) ? 0 : -1;
    int realStatus = plat::PathExists(real) ? 0 : -1;
    int unwiseStatus = plat::PathExists(unwise) ? 0 : -1;

    if (realStatus == 0 && logStatus == 0) {
        if (RunUninstaller(real, log))
            run.result = 1;
    } else if (unwiseStatus == 0 && logStatus == 0) {
        if (RunUninstaller(unwise, log))
            run.result = 1;
    } else {
        std::printf("iEXEStatus = %d, iREALUNWISE_EXEStatus = %d, and iLOGStatus = %d (0=success)\n", unwiseStatus,
                    realStatus, logStatus);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    RemoveFolderTree(kScratchFolder);
    if (argc < 2) {
        std::printf("Not enough arguments passed in.");
        return 0;
    }

    Run run;
    for (int i = 1; i < argc && i <= kMaxArguments; ++i) {
        std::string arg = Left(argv[i], kArgumentChars);
        if (arg.empty())
            break;
        if (StartsWith(arg, "COPY_INI ")) {
            CopyIniFile(arg.substr(std::strlen("COPY_INI ")));
        } else if (StartsWith(arg, "UPDATE_UNWISE")) {
            run.updateUninstaller = true;
        } else {
            plat::RegKey key;
            if (plat::RegKey::OpenLocalMachine(arg, plat::RegAccess::Read, key) != plat::RegOk)
                continue;
            std::printf("Found UninstallKey:\n%s\n", arg.c_str());
            if (HandleKey(key, run))
                return run.result;
        }
    }
    return run.result;
}
