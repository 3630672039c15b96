// Shared test fixtures: per-test folders, files, environment, child
// processes, and a registry sandbox (a file of its own per test on posix,
// the real registry on Windows).
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/system.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool FileExists(const std::string &path) { return fs::exists(fs::path(path)); }

inline void SetEnv(const char *name, const std::string &value)
{
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// A folder of its own for the running test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("norvaine-") + (info ? info->name() : "test") + "-" +
                           std::to_string(ProcessId()) + "-" + std::to_string(counter++);
        m_path = (fs::temp_directory_path() / name).string();
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &Path() const { return m_path; }
    std::string File(const std::string &name) const { return m_path + plat::kPathSeparator + name; }

    static long ProcessId()
    {
#if defined(_WIN32)
        return long(GetCurrentProcessId());
#else
        return long(getpid());
#endif
    }

private:
    std::string m_path;
};

// Folder of the running test program; the programs under test sit beside it.
inline std::string ProgramDir()
{
#if defined(_WIN32)
    char buf[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    return fs::path(std::string(buf, n)).parent_path().string();
#else
    return fs::canonical("/proc/self/exe").parent_path().string();
#endif
}

// Runs a program to its end; its stderr goes to stderrFile. Returns the exit
// code, or -1 when it could not be started or had not ended after a minute
// (it is then killed).
inline int RunProgram(const std::string &exe, const std::vector<std::string> &args, const std::string &stderrFile)
{
#if defined(_WIN32)
    std::string line = "\"" + exe + "\"";
    for (const std::string &a : args)
        line += " " + (a.empty() || a.find(' ') != std::string::npos ? "\"" + a + "\"" : a);
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    // Shared for writing and deleting: a helper process that the program
    // starts (wine's desktop process) may inherit the handle and outlive it.
    HANDLE err = CreateFileA(stderrFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = err;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    std::vector<char> cmd(line.begin(), line.end());
    cmd.push_back('\0');
    BOOL ok = CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(err);
    if (!ok)
        return -1;
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return int(code);
#else
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 2);
            dup2(fd, 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if ((r < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

// Deletes a key below HKEY_LOCAL_MACHINE with everything under it.
inline void DeleteTree(const std::string &path)
{
    plat::RegKey key;
    if (plat::RegKey::OpenLocalMachine(path, plat::RegAccess::All, key) != plat::RegOk)
        return;
    std::vector<std::string> subs;
    std::string name;
    for (uint32_t i = 0; key.EnumSubKey(i, name) == plat::RegOk; ++i)
        subs.push_back(name);
    key.Close();
    for (const std::string &s : subs)
        DeleteTree(path + "\\" + s);
    plat::RegKey::DeleteLocalMachine(path);
}

// One registry and Windows directory per test. Posix: files in a folder of
// the test's own. Windows: the real registry and the real Windows directory;
// a sandbox that owns the pass-thru key clears it and the INI file (its tests
// hold a ctest resource lock), others keep to their private key.
class RegistrySandbox {
public:
    static constexpr const char *kPassThruKey = "Software\\PassThruSupport.04.04";

    explicit RegistrySandbox(bool ownsPassThruKey = true) : m_ownsPassThruKey(ownsPassThruKey)
    {
#if defined(_WIN32)
        m_windir = plat::WindowsDirectory();
#else
        m_windir = m_dir.File("windows");
        fs::create_directories(m_windir);
        SetEnv("NORVAINE_REGISTRY", RegistryFile());
        SetEnv("NORVAINE_WINDIR", m_windir);
#endif
        Clean();
    }
    ~RegistrySandbox() { Clean(); }

    // The posix registry file.
    std::string RegistryFile() const { return m_dir.File("registry.reg"); }
    const std::string &WindowsDir() const { return m_windir; }
    std::string IniFile() const { return m_windir + plat::kPathSeparator + "norvapi.INI"; }
    const TempDir &Dir() const { return m_dir; }
    // A key below HKEY_LOCAL_MACHINE that no other test uses.
    std::string PrivateKey() const { return "Software\\NorvaineTests\\" + fs::path(m_dir.Path()).filename().string(); }

private:
    void Clean()
    {
#if defined(_WIN32)
        DeleteTree(PrivateKey());
        if (m_ownsPassThruKey) {
            DeleteTree(kPassThruKey);
            std::error_code ec;
            fs::remove(IniFile(), ec);
        }
#endif
    }

    bool m_ownsPassThruKey;
    TempDir m_dir;
    std::string m_windir;
};

// Values to put in place before a test.
struct RegValue {
    std::string name;
    uint32_t type;
    std::string data; // raw bytes: a REG_SZ carries its terminator only when given

    static RegValue Sz(const std::string &n, const std::string &text)
    {
        return RegValue{n, plat::RegSz, text + std::string(1, '\0')};
    }
    static RegValue Dword(const std::string &n, uint32_t v)
    {
        char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
        return RegValue{n, plat::RegDword, std::string(b, 4)};
    }
};

inline void WriteKey(const std::string &path, const std::vector<RegValue> &values)
{
    plat::RegKey key;
    ASSERT_EQ(plat::RegKey::CreateLocalMachine(path, key), plat::RegOk) << path;
    for (const RegValue &v : values)
        ASSERT_EQ(key.SetValue(v.name, v.type, v.data.data(), uint32_t(v.data.size())), plat::RegOk) << v.name;
}

inline std::string ReadSz(const std::string &path, const std::string &name)
{
    plat::RegKey key;
    std::string value = "<missing>";
    if (plat::RegKey::OpenLocalMachine(path, plat::RegAccess::Read, key) == plat::RegOk)
        key.QueryString(name, 5000, value);
    return value;
}

inline int64_t ReadDword(const std::string &path, const std::string &name)
{
    plat::RegKey key;
    uint32_t value = 0;
    if (plat::RegKey::OpenLocalMachine(path, plat::RegAccess::Read, key) != plat::RegOk ||
        key.QueryDword(name, value) != plat::RegOk)
        return -1;
    return value;
}

inline std::vector<std::string> SubKeys(const std::string &path)
{
    std::vector<std::string> names;
    plat::RegKey key;
    if (plat::RegKey::OpenLocalMachine(path, plat::RegAccess::Read, key) != plat::RegOk)
        return names;
    std::string name;
    for (uint32_t i = 0; key.EnumSubKey(i, name) == plat::RegOk; ++i)
        names.push_back(name);
    return names;
}

inline bool KeyExists(const std::string &path)
{
    plat::RegKey key;
    return plat::RegKey::OpenLocalMachine(path, plat::RegAccess::Read, key) == plat::RegOk;
}

} // namespace testsupport
