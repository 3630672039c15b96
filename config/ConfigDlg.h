// The main dialog: shows the device's registry entry and saves what the
// administrator changes (address, port, logging, pin map).
#pragma once
#include <string>

#include "DeviceEntry.h"
#include "Dialog.h"
#include "LogConfig.h"
#include "PSConfig.h"

class CConfigDlg : public CDialog {
public:
    // closeAtOnce: end right after the entry is opened and stamped (" /m").
    explicit CConfigDlg(bool closeAtOnce);

    // Whether the dialog got as far as its initialisation.
    bool Initialised() const { return m_Initialised; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange *dx) override;
    bool OnCommand(int id, int code) override;
    // Enter, Escape and the close box.
    void OnOK() override;
    void OnCancel() override;
    bool OnSysCommand(UINT id, LPARAM lParam) override;
    bool OnPaint() override;
    HICON OnQueryDragIcon() override;

private:
    static const CommandEntry<CConfigDlg> kClicks[5];

    // Reads the entry into the members and shows them.
    void ReadSettings();
    void ShowLoggingSwitch();

    void OnClickedOk();
    void OnClickedCancel();
    void OnClickedLoggingOn();
    void OnClickedLogConfig();
    void OnClickedPinConfig();

    CLogConfig m_LogConfig;
    CPSConfig m_PSConfig;
    CControl m_CancelButton;
    DeviceSettings m_Settings; // the shown texts and numbers, Logging, pin map
    std::string m_ProtocolsSupported;
    CDeviceEntry m_Entry; // the open key and whether it was just created
    HICON m_hIcon;
    const bool m_CloseAtOnce;
    bool m_Initialised = false;
};
