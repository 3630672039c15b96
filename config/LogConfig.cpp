/*
 * Edits the bits of m_Logging through check boxes and a pair of append and overwrite buttons.
 * OnInitDialog spreads the bits over the controls and OnOK collects them again, so m_Logging must
 * be set before DoModal and is unchanged after Cancel.
 */
#include "LogConfig.h"

#include "resource.h"

namespace {

// Error, Data and Append together, for instance, give 0x80000005.
const uint32_t kError = 1u << 0;
const uint32_t kTrace = 1u << 1;
const uint32_t kData = 1u << 2;
const uint32_t kAppend = 1u << 31;

} // namespace

const CommandEntry<CLogConfig> CLogConfig::kClicks[2] = {
    {IDC_LOG_APPEND, &CLogConfig::OnAppendLogs},
    {IDC_LOG_OVERWRITE, &CLogConfig::OnOverwriteLogs},
};

CLogConfig::CLogConfig(CDialog *parent) : CDialog(IDD_LOGCONFIG, parent) {}

BOOL CLogConfig::OnInitDialog()
{
    CDialog::OnInitDialog();
    bool append = (m_Logging & kAppend) != 0;
    CheckDlgButton(IDC_LOG_APPEND, append);
    // Overwrite has no bit of its own: it is the absence of kAppend.
    CheckDlgButton(IDC_LOG_OVERWRITE, !append);
    CheckDlgButton(IDC_LOG_ERROR, (m_Logging & kError) != 0);
    CheckDlgButton(IDC_LOG_TRACE, (m_Logging & kTrace) != 0);
    CheckDlgButton(IDC_LOG_DATA, (m_Logging & kData) != 0);
    return TRUE;
}

void CLogConfig::OnOK()
{
    // Bits this dialog does not show are dropped.
    m_Logging = (IsDlgButtonChecked(IDC_LOG_ERROR) ? kError : 0) | (IsDlgButtonChecked(IDC_LOG_TRACE) ? kTrace : 0) |
                (IsDlgButtonChecked(IDC_LOG_DATA) ? kData : 0) | (IsDlgButtonChecked(IDC_LOG_APPEND) ? kAppend : 0);
    CDialog::OnOK();
}

bool CLogConfig::OnCommand(int id, int code)
{
    // The table sees clicks first; other commands, OK and Cancel among them, go to the base class.
    return DispatchClick(this, kClicks, id, code) || CDialog::OnCommand(id, code);
}

void CLogConfig::OnAppendLogs()
{
    CheckDlgButton(IDC_LOG_APPEND, true);
    CheckDlgButton(IDC_LOG_OVERWRITE, false);
}

void CLogConfig::OnOverwriteLogs()
{
    CheckDlgButton(IDC_LOG_OVERWRITE, true);
    CheckDlgButton(IDC_LOG_APPEND, false);
}
