// The pin dialog: which device channel carries the CAN bus of each pair of
// J1962 pins.
#pragma once
#include <cstdint>

#include "Dialog.h"

class CPSConfig : public CDialog {
public:
    explicit CPSConfig(CDialog *parent = nullptr);

    // Device channels 1 to 12 for pins 6/14, 3/11, 12/13 and 1/9; 0 when
    // none is chosen.
    uint32_t m_Pins6_14 = 0;
    uint32_t m_Pins3_11 = 0;
    uint32_t m_Pins12_13 = 0;
    uint32_t m_Pins1_9 = 0;

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    struct Row {
        int id;
        uint32_t CPSConfig::*value;
    };
    static const Row kRows[4];
};
