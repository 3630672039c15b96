/*
 * Starts a program from a command line and collects its exit status. Start stores the pid, Wait
 * reaps the child and keeps its code, and ExitCode is a Wait of zero milliseconds. A pid can be
 * reaped only once, so m_ended keeps later calls from asking the system again.
 */
#include "platform/process.h"
#include "platform/fileops.h"
#include "platform/time.h"
#include "winerror.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace plat {

ChildProcess::~ChildProcess()
{
    if (m_handle > 0 && !m_ended)
        ::waitpid(pid_t(m_handle), nullptr, WNOHANG); // reap it if it is already gone
}

bool ChildProcess::Start(const std::string &commandLine, uint32_t *error)
{
    uint32_t ignored = 0;
    uint32_t &err = error ? *error : ignored;
    err = FileOk;
    // The handle stays set after the child has ended, so one object starts one child at most.
    if (m_handle > 0) {
        err = FileAccessDenied;
        return false;
    }
    std::vector<std::string> args = SplitCommandLine(commandLine);
    if (args.empty() || args[0].empty()) {
        err = FileNotFound;
        return false;
    }
    std::string program = LocalPath(args[0]);
    std::vector<char *> argv;
    // These pointers reach into args, which must stay unchanged until the spawn has returned.
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    // glibc's posix_spawn reports a program that cannot be run as an error,
    // as CreateProcess does.
    int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        err = WindowsError(rc);
        return false;
    }
    m_handle = intptr_t(pid);
    m_ended = false;
    return true;
}

bool ChildProcess::Wait(uint32_t ms)
{
    if (m_handle <= 0)
        return false;
    if (m_ended)
        return true;
    const uint32_t start = TickCount();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_t(m_handle), &status, ms == kForever ? 0 : WNOHANG);
        if (r == pid_t(m_handle)) {
            m_ended = true;
            // A child killed by signal 9 reports 137, as a shell would.
            m_code = WIFEXITED(status) ? uint32_t(WEXITSTATUS(status))
                                       : WIFSIGNALED(status) ? 128u + uint32_t(WTERMSIG(status)) : 0u;
            return true;
        }
        if (r < 0 && errno != EINTR)
            return false;
        if (r == 0) {
            uint32_t spent = TicksSince(start);
            if (spent >= ms)
                return false;
            // The last nap is cut to the time left: 12 ms is waited as about 5, 5 and 2.
            SleepMs(ms - spent < 5 ? ms - spent : 5);
        }
    }
}

bool ChildProcess::ExitCode(uint32_t &code)
{
    if (!Wait(0))
        return false;
    code = m_code;
    return true;
}

} // namespace plat
