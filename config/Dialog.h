// A small modal-dialog layer on the Windows API: dialogs from templates in
// the resources, data exchange between members and controls, and a table of
// click handlers per dialog class. ANSI throughout.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

class CDialog;

// One transfer between a dialog's members and its controls. A failed field
// stops the transfer: the fields after it are left alone.
class CDataExchange {
public:
    CDataExchange(CDialog *dlg, bool saveAndValidate) : m_pDlgWnd(dlg), m_bSaveAndValidate(saveAndValidate) {}

    // The control, or null when the dialog has none with this id.
    HWND PrepareCtrl(int id) const;
    // Refuses the field: tells the user, puts the focus on it, stops the transfer.
    void Fail(HWND ctrl, const char *message);
    bool Failed() const { return m_bFailed; }

    CDialog *const m_pDlgWnd;
    const bool m_bSaveAndValidate; // true: controls -> members

private:
    bool m_bFailed = false;
};

// A control of a dialog, bound by DDX_Control.
class CControl {
public:
    HWND m_hWnd = nullptr;
    void EnableWindow(bool enable) const { ::EnableWindow(m_hWnd, enable ? TRUE : FALSE); }
    bool IsWindowEnabled() const { return m_hWnd && ::IsWindowEnabled(m_hWnd); }
};

void DDX_Control(CDataExchange *dx, int id, CControl &control);
void DDX_Text(CDataExchange *dx, int id, std::string &value);
// A whole number; anything else is refused and the member keeps its value.
void DDX_Text(CDataExchange *dx, int id, uint32_t &value);
// A whole number from low to high; anything else is refused and the member
// keeps its value.
void DDX_Number(CDataExchange *dx, int id, uint32_t &value, uint32_t low, uint32_t high);

// A click handler: member function of the dialog class T for a control id.
template <class T> struct CommandEntry {
    int id;
    void (T::*handler)();
};

// Runs the table's handler for a click on id; false when there is none.
template <class T, size_t N> bool DispatchClick(T *dlg, const CommandEntry<T> (&table)[N], int id, int code)
{
    if (code != BN_CLICKED)
        return false;
    for (const CommandEntry<T> &entry : table) {
        if (entry.id == id) {
            (dlg->*entry.handler)();
            return true;
        }
    }
    return false;
}

class CDialog {
public:
    explicit CDialog(int templateId, CDialog *parent = nullptr) : m_templateId(templateId), m_pParent(parent) {}
    virtual ~CDialog() = default;
    CDialog(const CDialog &) = delete;
    CDialog &operator=(const CDialog &) = delete;

    // Runs the dialog until EndDialog; -1 when the window cannot be made.
    INT_PTR DoModal();
    void EndDialog(int result);

    // Members -> controls (false) or controls -> members (true, validated).
    bool UpdateData(bool saveAndValidate = true);

    HWND GetSafeHwnd() const { return m_hWnd; }
    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    bool IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id) == BST_CHECKED; }
    void CheckDlgButton(int id, bool check) const
    {
        ::CheckDlgButton(m_hWnd, id, check ? BST_CHECKED : BST_UNCHECKED);
    }

    // Title of the program's own message boxes.
    static const char *AppName();

protected:
    // Default: the members are shown in the controls; the focus goes where
    // the template says (true).
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange *) {}
    // Default OK: take the controls into the members, then end with IDOK.
    virtual void OnOK();
    virtual void OnCancel();
    // A command (button click, menu, Enter, Escape); true when handled.
    // Default: IDOK -> OnOK, IDCANCEL -> OnCancel.
    virtual bool OnCommand(int id, int code);
    // System menu commands; false takes the default path.
    virtual bool OnSysCommand(UINT, LPARAM) { return false; }
    // Painting; false takes the default path.
    virtual bool OnPaint() { return false; }
    // The icon to drag while minimised; null for the default one.
    virtual HICON OnQueryDragIcon() { return nullptr; }

    HWND m_hWnd = nullptr;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    const int m_templateId;
    CDialog *const m_pParent;
};
