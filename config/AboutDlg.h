// The about box, opened from the main dialog's system menu.
#pragma once
#include "Dialog.h"

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(CDialog *parent = nullptr);

protected:
    BOOL OnInitDialog() override;
};
