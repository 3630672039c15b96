/*
 * Offers one channel list for each pin pair and maps between list positions and stored channel
 * numbers. Both handlers walk kRows, which ties a control id to its member, so another pair needs
 * a row there and a matching control.
 */
#include "PSConfig.h"

#include <string>

#include "resource.h"

namespace {

const uint32_t kChannels = 12;

} // namespace

const CPSConfig::Row CPSConfig::kRows[4] = {
    {IDC_PINS_6_14, &CPSConfig::m_Pins6_14},
    {IDC_PINS_3_11, &CPSConfig::m_Pins3_11},
    {IDC_PINS_12_13, &CPSConfig::m_Pins12_13},
    {IDC_PINS_1_9, &CPSConfig::m_Pins1_9},
};

CPSConfig::CPSConfig(CDialog *parent) : CDialog(IDD_PSCONFIG, parent) {}

BOOL CPSConfig::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (const Row &row : kRows) {
        HWND list = GetDlgItem(row.id);
        ::SendMessageA(list, CB_RESETCONTENT, 0, 0);
        for (uint32_t channel = 1; channel <= kChannels; ++channel)
            ::SendMessageA(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(std::to_string(channel).c_str()));
        // A value that names no channel shows no selection.
        uint32_t value = this->*row.value;
        // Positions start at 0, channels at 1: channel 3 selects item 2, while 0 gives -1.
        WPARAM item = value >= 1 && value <= kChannels ? WPARAM(value - 1) : WPARAM(-1);
        ::SendMessageA(list, CB_SETCURSEL, item, 0);
    }
    return TRUE;
}

void CPSConfig::OnOK()
{
    for (const Row &row : kRows) {
        LRESULT item = ::SendMessageA(GetDlgItem(row.id), CB_GETCURSEL, 0, 0);
        // CB_GETCURSEL returns -1 without a selection, which is stored as 0.
        this->*row.value = item >= 0 && item < LRESULT(kChannels) ? uint32_t(item + 1) : 0;
    }
    CDialog::OnOK();
}
