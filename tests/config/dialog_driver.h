// Drives NorvaineConfig's dialogs from another process, as a user would:
// finds its windows, reads and sets controls, clicks buttons. The program
// runs on a desktop private to the test process, so that the dialogs need
// only an X display for this process (see wine-on-xvfb), whatever the rest
// of the suite runs on.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace dialogdriver {

// Bound of every wait for a window or a process; only a failure waits it out.
const DWORD kWaitMs = 30000;

// Puts the calling thread on the private desktop; its name for child processes.
inline const std::string &PrivateDesktop()
{
    static const std::string name = "NorvaineDialogs-" + std::to_string(GetCurrentProcessId());
    static const bool ready = [] {
        // There is no window manager on the test display: wine should not
        // wait for one each time a window hides.
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                            &key, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE *>("N"), 2);
            RegCloseKey(key);
        }
        HDESK desk = CreateDesktopA(name.c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        return desk && SetThreadDesktop(desk);
    }();
    EXPECT_TRUE(ready) << "no private desktop";
    return name;
}

inline std::string Text(HWND wnd)
{
    char buf[4096] = {};
    SendMessageA(wnd, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf));
    return buf;
}
inline std::string Text(HWND dlg, int id) { return Text(GetDlgItem(dlg, id)); }

inline std::wstring WideText(HWND wnd)
{
    wchar_t buf[1024] = {};
    SendMessageW(wnd, WM_GETTEXT, sizeof buf / sizeof buf[0], reinterpret_cast<LPARAM>(buf));
    return buf;
}

inline void SetText(HWND dlg, int id, const std::string &text)
{
    SendMessageA(GetDlgItem(dlg, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

inline bool Checked(HWND dlg, int id) { return SendMessageA(GetDlgItem(dlg, id), BM_GETCHECK, 0, 0) == BST_CHECKED; }
inline bool Enabled(HWND dlg, int id) { return IsWindowEnabled(GetDlgItem(dlg, id)) != FALSE; }

// A click whose handler opens nothing: returns when the handler is done.
inline void ClickNow(HWND dlg, int id)
{
    HWND button = GetDlgItem(dlg, id);
    ASSERT_NE(button, nullptr) << "no control " << id;
    SendMessageA(button, BM_CLICK, 0, 0);
}

// A click whose handler may open a modal window or end the dialog: returns at once.
inline void Click(HWND dlg, int id)
{
    HWND button = GetDlgItem(dlg, id);
    ASSERT_NE(button, nullptr) << "no control " << id;
    PostMessageA(button, BM_CLICK, 0, 0);
}

// Drop lists: the selected item (-1 for none) and the items.
inline int Selection(HWND dlg, int id) { return int(SendMessageA(GetDlgItem(dlg, id), CB_GETCURSEL, 0, 0)); }
inline void Select(HWND dlg, int id, int item) { SendMessageA(GetDlgItem(dlg, id), CB_SETCURSEL, WPARAM(item), 0); }
inline std::vector<std::string> Items(HWND dlg, int id)
{
    HWND list = GetDlgItem(dlg, id);
    std::vector<std::string> items;
    int n = int(SendMessageA(list, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        // Wide: the narrow form loses characters between processes under wine.
        wchar_t buf[64] = {};
        if (SendMessageW(list, CB_GETLBTEXTLEN, WPARAM(i), 0) < LRESULT(sizeof buf / sizeof buf[0]))
            SendMessageW(list, CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
        items.emplace_back(buf, buf + lstrlenW(buf)); // digits only
    }
    return items;
}

// Texts of the static controls of a window, in their order.
inline std::vector<std::wstring> StaticTexts(HWND dlg)
{
    std::vector<std::wstring> texts;
    for (HWND child = GetWindow(dlg, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        char cls[32] = {};
        GetClassNameA(child, cls, sizeof cls);
        if (lstrcmpiA(cls, "Static") == 0)
            texts.push_back(WideText(child));
    }
    return texts;
}

// The text of a message box.
inline std::string MessageText(HWND box) { return Text(box, 0xFFFF); }

// One run of NorvaineConfig on the private desktop.
class ConfigRun {
public:
    explicit ConfigRun(const std::vector<std::string> &args)
    {
        std::string exe = testsupport::ProgramDir() + "\\NorvaineConfig.exe";
        std::string line = "\"" + exe + "\"";
        for (const std::string &a : args)
            line += " " + a;
        std::string desktop = PrivateDesktop();
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        si.lpDesktop = desktop.data();
        std::vector<char> cmd(line.begin(), line.end());
        cmd.push_back('\0');
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            m_process = pi.hProcess;
            m_pid = pi.dwProcessId;
        }
        EXPECT_NE(m_process, nullptr) << "cannot start " << exe;
    }
    ~ConfigRun()
    {
        if (!m_process)
            return;
        // A test that failed half-way leaves the program waiting for a click.
        if (WaitForSingleObject(m_process, 0) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "NorvaineConfig was still running";
            TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, kWaitMs);
        }
        CloseHandle(m_process);
    }
    ConfigRun(const ConfigRun &) = delete;
    ConfigRun &operator=(const ConfigRun &) = delete;

    // A visible top-level window of the program with this title, or null.
    HWND FindWindowTitled(const std::string &title) const
    {
        struct Search {
            DWORD pid;
            const std::string *title;
            HWND found;
        } s{m_pid, &title, nullptr};
        EnumWindows(
            [](HWND wnd, LPARAM p) -> BOOL {
                auto *s = reinterpret_cast<Search *>(p);
                DWORD pid = 0;
                GetWindowThreadProcessId(wnd, &pid);
                char text[256] = {};
                GetWindowTextA(wnd, text, sizeof text);
                if (pid == s->pid && IsWindowVisible(wnd) && *s->title == text) {
                    s->found = wnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&s));
        return s.found;
    }

    HWND WaitWindow(const std::string &title) const
    {
        for (DWORD start = GetTickCount(); GetTickCount() - start < kWaitMs; Sleep(20)) {
            if (HWND wnd = FindWindowTitled(title))
                return wnd;
            if (!Running())
                break;
        }
        ADD_FAILURE() << "no window \"" << title << "\"";
        return nullptr;
    }

    // The main dialog, once it has opened the entry and shows.
    HWND MainDialog() const { return WaitWindow("Norvaine Config Utility"); }

    static bool WaitGone(HWND wnd)
    {
        for (DWORD start = GetTickCount(); GetTickCount() - start < kWaitMs; Sleep(20))
            if (!IsWindow(wnd) || !IsWindowVisible(wnd))
                return true;
        return false;
    }

    bool Running() const { return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }

    // The exit code, or -1 when the program did not end in time.
    int WaitExit() const
    {
        DWORD code = DWORD(-1);
        if (m_process && WaitForSingleObject(m_process, kWaitMs) == WAIT_OBJECT_0)
            GetExitCodeProcess(m_process, &code);
        return int(code);
    }

private:
    HANDLE m_process = nullptr;
    DWORD m_pid = 0;
};

} // namespace dialogdriver
