// The library's settings object: reads the device's registry entry when the
// library loads and opens the log; closes the log when the library unloads.
#pragma once
#include <cstdint>

#include "platform/registry.h"

class CJ2534APIApp {
public:
    CJ2534APIApp();
    ~CJ2534APIApp();
    CJ2534APIApp(const CJ2534APIApp &) = delete;
    CJ2534APIApp &operator=(const CJ2534APIApp &) = delete;

    // The device's subkey, open, or a closed key; also reads Logging.
    plat::RegKey FindRegistryKey();
    // Fills the settings from that subkey; says so in a message box when
    // there is none.
    void LoadRegistryEntries();

    static const int kTextSize = 1024; // texts with their terminator

    char m_FunctionLibrary[kTextSize];
    char m_APIVersion[kTextSize];
    char m_ProductVersion[kTextSize];
    char m_IPAddress[kTextSize];
    uint32_t m_PortNum;
    char m_LoggingDirectory[kTextSize];
    // Pin map: the device channel that carries each J1962 pin pair.
    uint32_t m_Pins6_14;
    uint32_t m_Pins3_11;
    uint32_t m_Pins12_13;
    uint32_t m_Pins1_9;
    // Levels (bits 0 to 2) and append mode (bit 31) of the log.
    uint32_t m_Logging;
};

// The process-wide instance, built at library load.
extern CJ2534APIApp theApp;
