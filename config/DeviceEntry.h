// The device's pass-thru registry entry: finding, creating, stamping and
// deleting it. The command-line modes and the dialogs build on this.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fileinfo.h"
#include "platform/registry.h"

extern const char kPassThruKey[];      // below HKEY_LOCAL_MACHINE
extern const char kDeviceSubKey[];     // the subkey this system creates
extern const char kDeviceVendor[];
extern const char kDeviceName[];
extern const char kDefaultIPAddress[]; // factory setting of the device
const uint32_t kDefaultPortNum = 7000;

// Everything the entry holds that the application shows or edits.
struct DeviceSettings {
    std::string Vendor;
    std::string Name;
    std::string ConfigApplication;
    std::string FunctionLibrary;
    std::string APIVersion;
    std::string ProductVersion;
    std::string IPAddress;
    uint32_t TimeStampResolution = 0;
    uint32_t PortNum = 0;
    uint32_t Logging = 0;
    uint32_t Pins6_14 = 0;
    uint32_t Pins3_11 = 0;
    uint32_t Pins12_13 = 0;
    uint32_t Pins1_9 = 0;
};

class CDeviceEntry {
public:
    // Finds the device's subkey or creates it with the defaults; false when
    // it can be neither found nor created.
    bool OpenDeviceKey();
    // The values of a new entry; marks the key as newly created.
    void WriteDefaultSettings(const plat::RegKey &key);
    // Rewrites the installation-dependent values; logging is what was read
    // from the entry at this start.
    void Restamp(uint32_t logging);
    // Values that are missing or of another type read as empty or 0.
    DeviceSettings ReadSettings() const;
    // What the administrator saves: the shown texts, the address, the port,
    // logging and the pin map, in this order. Failures are not reported.
    void SaveSettings(const DeviceSettings &s) const;

    bool IsOpen() const { return m_Key.IsOpen(); }
    bool KeyCreated() const { return m_KeyCreated; }
    const plat::RegKey &Key() const { return m_Key; }
    void CloseKey() { m_Key.Close(); }

private:
    plat::RegKey m_Key;
    bool m_KeyCreated = false;
};

// What every start without a window does: open or create the entry and
// restamp it. False when the entry can be neither found nor created.
bool StampDeviceEntry();

// The protocols and channels the device announces, as the dialog shows them.
std::string ProtocolsSupportedText();

// Deletes the device's subkey, and the pass-thru key too when no other
// device is registered there.
void DeleteDeviceKey();

// Version text of a file: its string ProductVersion when that begins with a
// digit, else the fixed file version; at most size - 1 characters.
std::string GetFileProductVersion(const std::string &path, size_t size);
std::string FormatProductVersion(const plat::FileVersion &version, size_t size);

bool IsWow64();

// The installation folder the installer left in norvapi.INI.
std::string ReadPresentPath();
// Where the pass-thru library is installed: the 32-bit system directory.
std::string FunctionLibraryPath();
