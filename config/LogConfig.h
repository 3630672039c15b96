// The logging dialog: which levels the pass-thru library logs and whether it
// appends to its log.
#pragma once
#include <cstdint>

#include "Dialog.h"

class CLogConfig : public CDialog {
public:
    explicit CLogConfig(CDialog *parent = nullptr);

    // The registry's Logging value: bit 0 Error, 1 Trace, 2 Data, 31 Append.
    uint32_t m_Logging = 0;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    bool OnCommand(int id, int code) override;

private:
    static const CommandEntry<CLogConfig> kClicks[2];

    void OnAppendLogs();
    void OnOverwriteLogs();
};
