// Starting another program from a Windows command line and waiting for it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

// Splits a command line the way Windows programs split theirs: blanks and tabs
// separate arguments, double quotes group them, 2n backslashes before a quote
// give n backslashes and a grouping quote, 2n+1 give n backslashes and a
// literal quote, other backslashes are literal. The program name (first
// element) ends at its closing quote or its first blank and keeps every
// backslash.
std::vector<std::string> SplitCommandLine(const std::string &commandLine);

// One started program. The destructor lets go of it without waiting; the
// program runs on.
class ChildProcess {
public:
    static constexpr uint32_t kForever = 0xFFFFFFFFu;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The command line names the program (Windows: as CreateProcess finds it,
    // window shown normally, no inherited handles, the default error mode;
    // elsewhere: split by SplitCommandLine, the program's path mapped by
    // LocalPath). The environment and current folder are this process's.
    // False when no program was started; *error then tells why, as a Windows
    // error number (2: no such file, 193: not a program, ...).
    bool Start(const std::string &commandLine, uint32_t *error = nullptr);

    // True when the program has ended within ms milliseconds (kForever: no limit).
    bool Wait(uint32_t ms);

    // The exit code of an ended program (posix: a program ended by a signal
    // gives 128 + the signal number). False while it runs or when none started.
    bool ExitCode(uint32_t &code);

private:
    intptr_t m_handle = 0; // Windows: process handle; posix: process id
    bool m_ended = false;
    uint32_t m_code = 0;
};

} // namespace plat
