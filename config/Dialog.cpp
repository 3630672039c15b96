/*
 * Connects dialog objects with Win32 dialog windows. DoModal passes the object's address to
 * DialogProc, which stores it with the window and turns later messages into virtual calls. Field
 * transfer runs through UpdateData: it makes one CDataExchange and hands it to DoDataExchange,
 * whose DDX calls copy in the direction of m_bSaveAndValidate until one fails. OnInitDialog uses
 * this to fill the controls and OnOK to read them, closing only if no field was refused.
 */
#include "Dialog.h"

#include <string>
#include <vector>

#include "NumberField.h"

namespace {

// The standard texts of a refused number field.
const char kNotANumber[] = "Please enter a positive integer.";

std::string WindowText(HWND ctrl)
{
    int n = ::GetWindowTextLengthA(ctrl);
    if (n <= 0)
        return std::string();
    std::vector<char> buf(size_t(n) + 1);
    // The length asked for earlier can be larger than the text copied, so the count returned here
    // decides.
    n = ::GetWindowTextA(ctrl, buf.data(), int(buf.size()));
    return std::string(buf.data(), n > 0 ? size_t(n) : 0);
}

} // namespace

const char *CDialog::AppName() { return "NorvaineConfig"; }

HWND CDataExchange::PrepareCtrl(int id) const { return m_pDlgWnd->GetDlgItem(id); }

void CDataExchange::Fail(HWND ctrl, const char *message)
{
    ::MessageBoxA(m_pDlgWnd->GetSafeHwnd(), message, CDialog::AppName(), MB_OK | MB_ICONEXCLAMATION);
    if (ctrl) {
        ::SetFocus(ctrl);
        ::SendMessageA(ctrl, EM_SETSEL, 0, -1);
    }
    m_bFailed = true;
}

void DDX_Control(CDataExchange *dx, int id, CControl &control)
{
    // Binds on the first exchange only; later ones keep the handle.
    if (!dx->Failed() && !control.m_hWnd)
        control.m_hWnd = dx->PrepareCtrl(id);
}

void DDX_Text(CDataExchange *dx, int id, std::string &value)
{
    HWND ctrl = dx->PrepareCtrl(id);
    // After a failure the remaining DDX calls fall out here, so the user sees one message at a
    // time.
    if (dx->Failed() || !ctrl)
        return;
    if (dx->m_bSaveAndValidate)
        value = WindowText(ctrl);
    else
        ::SetWindowTextA(ctrl, value.c_str());
}

void DDX_Number(CDataExchange *dx, int id, uint32_t &value, uint32_t low, uint32_t high)
{
    HWND ctrl = dx->PrepareCtrl(id);
    if (dx->Failed() || !ctrl)
        return;
    if (!dx->m_bSaveAndValidate) {
        ::SetWindowTextA(ctrl, std::to_string(value).c_str());
        return;
    }
    uint32_t n = 0;
    if (!ParseNumberField(WindowText(ctrl), n)) {
        dx->Fail(ctrl, kNotANumber);
        return;
    }
    if (n < low || n > high) {
        std::string message =
            "Please enter an integer between " + std::to_string(low) + " and " + std::to_string(high) + ".";
        dx->Fail(ctrl, message.c_str());
        return;
    }
    value = n;
}

void DDX_Text(CDataExchange *dx, int id, uint32_t &value) { DDX_Number(dx, id, value, 0, UINT32_MAX); }

INT_PTR CDialog::DoModal()
{
    HWND owner = m_pParent ? m_pParent->GetSafeHwnd() : nullptr;
    INT_PTR result = ::DialogBoxParamA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(m_templateId), owner,
                                       DialogProc, reinterpret_cast<LPARAM>(this));
    // The window is gone by now, so the stale handle must not be used again.
    m_hWnd = nullptr;
    return result;
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

bool CDialog::UpdateData(bool saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    // A false result does not undo the fields taken before the refused one.
    return !dx.Failed();
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(false);
    return TRUE;
}

void CDialog::OnOK()
{
    if (UpdateData(true))
        EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

bool CDialog::OnCommand(int id, int)
{
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_INITDIALOG) {
        auto *dlg = reinterpret_cast<CDialog *>(lParam);
        ::SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        dlg->m_hWnd = hwnd;
        // TRUE lets Windows set the focus; an override that sets it itself returns FALSE.
        return dlg->OnInitDialog();
    }
    auto *dlg = reinterpret_cast<CDialog *>(::GetWindowLongPtrA(hwnd, DWLP_USER));
    // Messages sent before WM_INITDIALOG find no object yet and get the default handling.
    if (!dlg)
        return FALSE;
    switch (msg) {
    case WM_COMMAND:
        return dlg->OnCommand(LOWORD(wParam), HIWORD(wParam)) ? TRUE : FALSE;
    case WM_SYSCOMMAND:
        return dlg->OnSysCommand(UINT(wParam), lParam) ? TRUE : FALSE;
    case WM_PAINT:
        return dlg->OnPaint() ? TRUE : FALSE;
    case WM_QUERYDRAGICON:
        // Returned as it is, not through DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(dlg->OnQueryDragIcon());
    default:
        return FALSE;
    }
}
