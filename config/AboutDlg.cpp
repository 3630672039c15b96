/*
 * Fills the box's text control with a fixed string once the base class has initialised the dialog.
 */
#include "AboutDlg.h"

#include "resource.h"

CAboutDlg::CAboutDlg(CDialog *parent) : CDialog(IDD_ABOUTBOX, parent) {}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    ::SetDlgItemTextA(m_hWnd, IDC_ABOUT_TEXT,
                      "NorvaineConfig.exe\r\nVersion 3.00\r\nCopyright (C) Tessarine. All rights reserved.");
    return TRUE;
}
