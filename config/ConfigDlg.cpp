/*
 * Edits the device's registry entry through one modal dialog. Opening it reads the entry into
 * m_Settings, restamps the entry and shows the result; the fields and two child dialogs then
 * change only that copy until OK saves it. Text and port travel through DoDataExchange, whereas
 * logging and pin values are set directly by the click handlers. Button clicks are routed by the
 * kClicks table, and Enter, Escape and the close box join the same OK and Cancel paths.
 */
#include "ConfigDlg.h"

#include "AboutDlg.h"
#include "resource.h"

namespace {

const uint32_t kAllLevels = 7; // Error, Trace and Data; overwrite
const uint32_t kLowestPort = 1, kHighestPort = 65535;

} // namespace

const CommandEntry<CConfigDlg> CConfigDlg::kClicks[5] = {
    {IDC_OK, &CConfigDlg::OnClickedOk},
    {IDC_CANCEL, &CConfigDlg::OnClickedCancel},
    {IDC_LOGGING_ON, &CConfigDlg::OnClickedLoggingOn},
    {IDC_LOG_CONFIG, &CConfigDlg::OnClickedLogConfig},
    {IDC_PIN_CONFIG, &CConfigDlg::OnClickedPinConfig},
};

CConfigDlg::CConfigDlg(bool closeAtOnce)
    : CDialog(IDD_NORVAINECONFIG_DIALOG), m_LogConfig(this), m_PSConfig(this),
      m_hIcon(::LoadIconA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME))), m_CloseAtOnce(closeAtOnce)
{
}

// Runs in both directions: UpdateData(false) fills the controls, while UpdateData(true) reads them
// back and can refuse a field.
void CConfigDlg::DoDataExchange(CDataExchange *dx)
{
    DDX_Control(dx, IDC_CANCEL, m_CancelButton);
    DDX_Text(dx, IDC_VENDOR, m_Settings.Vendor);
    DDX_Text(dx, IDC_NAME, m_Settings.Name);
    DDX_Text(dx, IDC_PROTOCOLS, m_ProtocolsSupported);
    DDX_Text(dx, IDC_CONFIGAPP, m_Settings.ConfigApplication);
    DDX_Text(dx, IDC_FUNCLIB, m_Settings.FunctionLibrary);
    DDX_Text(dx, IDC_APIVERSION, m_Settings.APIVersion);
    DDX_Text(dx, IDC_TIMESTAMP, m_Settings.TimeStampResolution);
    DDX_Text(dx, IDC_PRODUCTVERSION, m_Settings.ProductVersion);
    DDX_Text(dx, IDC_IPADDRESS, m_Settings.IPAddress);
    // The pass-thru library connects to this TCP port: nothing else can work.
    DDX_Number(dx, IDC_PORTNUM, m_Settings.PortNum, kLowestPort, kHighestPort);
}

BOOL CConfigDlg::OnInitDialog()
{
    // Set before any early exit, so that InitInstance does not take a dialog that closed at once
    // for one that never opened and stamp the entry again.
    m_Initialised = true;
    CDialog::OnInitDialog();

    char about[64];
    if (::LoadStringA(::GetModuleHandleA(nullptr), IDS_ABOUTBOX, about, sizeof about) > 0) {
        if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE)) {
            ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            ::AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, about);
        }
    }
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_Settings.Logging = 0;
    m_Entry.OpenDeviceKey();
    ReadSettings();
    ShowLoggingSwitch();
    if (!m_Entry.IsOpen()) {
        ::PostQuitMessage(0);
        return TRUE;
    }
    // A new entry is already written: it cannot be abandoned.
    if (m_Entry.KeyCreated())
        m_CancelButton.EnableWindow(false);

    ReadSettings();
    m_Entry.Restamp(m_Settings.Logging);
    ::SetWindowTextA(m_hWnd, "Norvaine Config Utility");
    m_ProtocolsSupported = ProtocolsSupportedText();
    // Reading again shows the restamped entry, and the UpdateData(false) inside also puts the
    // protocols text on screen.
    ReadSettings();

    // Silent mode ends here, after the restamp, so " /m" still does its work.
    if (m_CloseAtOnce)
        EndDialog(0);
    return TRUE;
}

void CConfigDlg::ReadSettings()
{
    // Replaces the whole copy, so unsaved edits are lost; call it only before editing or after a
    // save.
    m_Settings = m_Entry.ReadSettings();
    UpdateData(false);
}

void CConfigDlg::ShowLoggingSwitch()
{
    bool on = m_Settings.Logging != 0;
    CheckDlgButton(IDC_LOGGING_ON, on);
    ::EnableWindow(GetDlgItem(IDC_LOG_CONFIG), on ? TRUE : FALSE);
}

bool CConfigDlg::OnCommand(int id, int code)
{
    return DispatchClick(this, kClicks, id, code) || CDialog::OnCommand(id, code);
}

// Enter saves like the OK button rather than closing without saving.
void CConfigDlg::OnOK() { OnClickedOk(); }

// Escape and the close box go the way of the Cancel button, and nowhere
// while it is disabled.
void CConfigDlg::OnCancel()
{
    if (m_CancelButton.IsWindowEnabled())
        OnClickedCancel();
}

void CConfigDlg::OnClickedOk()
{
    if (!UpdateData(true))
        return; // refused field: the dialog stays with the focus on it
    // The logging mask is not part of DoDataExchange, so a cleared checkbox is applied by hand
    // before the save.
    if (!IsDlgButtonChecked(IDC_LOGGING_ON))
        m_Settings.Logging = 0;
    m_Entry.SaveSettings(m_Settings);
    UpdateData(false);
    ReadSettings();
    EndDialog(0);
}

void CConfigDlg::OnClickedCancel()
{
    if (::MessageBoxA(m_hWnd, "The current settings will not be used if cancelled.", "Warning", MB_OKCANCEL) !=
        IDOK)
        return;
    m_Entry.CloseKey();
    EndDialog(0);
}

void CConfigDlg::OnClickedLoggingOn()
{
    bool on = IsDlgButtonChecked(IDC_LOGGING_ON);
    // Ticking the box selects all three levels, 7, and discards any earlier choice; unticking
    // gives 0.
    m_Settings.Logging = on ? kAllLevels : 0;
    ::EnableWindow(GetDlgItem(IDC_LOG_CONFIG), on ? TRUE : FALSE);
}

void CConfigDlg::OnClickedLogConfig()
{
    m_LogConfig.m_Logging = m_Settings.Logging;
    if (m_LogConfig.DoModal() == IDOK)
        m_Settings.Logging = m_LogConfig.m_Logging;
}

void CConfigDlg::OnClickedPinConfig()
{
    m_PSConfig.m_Pins6_14 = m_Settings.Pins6_14;
    m_PSConfig.m_Pins3_11 = m_Settings.Pins3_11;
    m_PSConfig.m_Pins12_13 = m_Settings.Pins12_13;
    m_PSConfig.m_Pins1_9 = m_Settings.Pins1_9;
    // Cancel returns before the copy back, so the four pin values are taken over together or not
    // at all; they reach the registry only with OK.
    if (m_PSConfig.DoModal() != IDOK)
        return;
    m_Settings.Pins6_14 = m_PSConfig.m_Pins6_14;
    m_Settings.Pins3_11 = m_PSConfig.m_Pins3_11;
    m_Settings.Pins12_13 = m_PSConfig.m_Pins12_13;
    m_Settings.Pins1_9 = m_PSConfig.m_Pins1_9;
}

bool CConfigDlg::OnSysCommand(UINT id, LPARAM)
{
    // Windows uses the low four bits of a system command internally, so they are masked off before
    // comparing.
    if ((id & 0xFFF0) != IDM_ABOUTBOX)
        return false;
    CAboutDlg about(this);
    about.DoModal();
    return true;
}

bool CConfigDlg::OnPaint()
{
    if (!::IsIconic(m_hWnd))
        return false;
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(m_hWnd, &ps);
    ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT rect;
    ::GetClientRect(m_hWnd, &rect);
    // Centres the icon, rounding an odd gap up: a 37-pixel width and a 32-pixel icon give (37 - 32
    // + 1) / 2 = 3.
    int x = (rect.right - rect.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    int y = (rect.bottom - rect.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(dc, x, y, m_hIcon);
    ::EndPaint(m_hWnd, &ps);
    return true;
}

HICON CConfigDlg::OnQueryDragIcon() { return m_hIcon; }
