/*
 * Starts a child process and lets the caller wait for it and fetch its exit code. The object keeps
 * the process handle from a successful Start until it is destroyed, so it serves one child only.
 * Closing the handle does not end the child.
 */
#include "platform/process.h"

#include <vector>
#include <windows.h>

namespace plat {

namespace {

HANDLE H(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

} // namespace

ChildProcess::~ChildProcess()
{
    if (m_handle)
        ::CloseHandle(H(m_handle));
}

bool ChildProcess::Start(const std::string &commandLine, uint32_t *error)
{
    uint32_t ignored = 0;
    uint32_t &err = error ? *error : ignored;
    // Set on entry, so a caller's error variable does not keep an old number after success.
    err = ERROR_SUCCESS;
    if (m_handle) {
        err = ERROR_ACCESS_DENIED;
        return false;
    }
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION pi = {};
    std::vector<char> line(commandLine.begin(), commandLine.end()); // CreateProcessA may write to it
    line.push_back('\0');
    // FALSE keeps the child from inheriting this process's handles. With no program name given,
    // Windows takes it from the start of the line, so a path with blanks needs quotes.
    if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                          nullptr, &si, &pi)) {
        err = uint32_t(::GetLastError());
        return false;
    }
    ::CloseHandle(pi.hThread);
    m_handle = reinterpret_cast<intptr_t>(pi.hProcess);
    return true;
}

bool ChildProcess::Wait(uint32_t ms)
{
    return m_handle && ::WaitForSingleObject(H(m_handle), ms == kForever ? INFINITE : DWORD(ms)) == WAIT_OBJECT_0;
}

bool ChildProcess::ExitCode(uint32_t &code)
{
    DWORD c = 0;
    // A running process would yield the placeholder STILL_ACTIVE as its code, so the process must
    // have ended first.
    if (!m_handle || !Wait(0) || !::GetExitCodeProcess(H(m_handle), &c))
        return false;
    code = c;
    return true;
}

} // namespace plat
