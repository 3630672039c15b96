/*
 * Loads the driver's settings from the registry while the object is constructed, then opens the
 * API log with them; the destructor closes that log. The driver's key is recognised by its Name
 * and Vendor values, whatever the subkey is called. A setting that cannot be read keeps the zero
 * or empty value it was constructed with.
 */
#include "J2534APIApp.h"

#include <string>

#include "J2534Log.h"
#include "platform/system.h"

namespace {

const char kPassThruKey[] = "Software\\PassThruSupport.04.04";
const char kDeviceName[] = "Norvaine";
const char kDeviceVendor[] = "Tessarine";
const char kLogFileName[] = "J2534Norvaine.csv";
// Longest logging folder the log path takes.
const size_t kMaxLogFolder = 259;

void ReadText(const plat::RegKey &key, const char *name, char *field)
{
    std::string value;
    // The text goes through "%s" so that a percent sign in a registry value is not taken as a
    // format.
    if (key.QueryString(name, CJ2534APIApp::kTextSize, value) == plat::RegOk)
        FormatString1024(field, "%s", value.c_str());
}

void ReadNumber(const plat::RegKey &key, const char *name, uint32_t &field)
{
    uint32_t value = 0;
    if (key.QueryDword(name, value) == plat::RegOk)
        field = value;
}

} // namespace

CJ2534APIApp::CJ2534APIApp()
    : m_FunctionLibrary(), m_APIVersion(), m_ProductVersion(), m_IPAddress(), m_PortNum(0),
      m_LoggingDirectory(), m_Pins6_14(0), m_Pins3_11(0), m_Pins12_13(0), m_Pins1_9(0), m_Logging(0)
{
    // This must run before the path is built, since it supplies the folder, the logging setting
    // and the library name used below.
    LoadRegistryEntries();
    // A longer folder would not fit the log path: no log then.
    std::string folder = m_LoggingDirectory;
    if (folder.size() <= kMaxLogFolder) {
        std::string path = folder + plat::kPathSeparator + kLogFileName;
        g_pLogFile = J2534LogOpen(path.c_str(), m_Logging, m_FunctionLibrary);
    }
}

CJ2534APIApp::~CJ2534APIApp()
{
    if (g_pLogFile) {
        J2534LogClose();
        g_pLogFile = nullptr;
    }
}

plat::RegKey CJ2534APIApp::FindRegistryKey()
{
    plat::RegKey parent;
    // A default key is returned on failure, which the caller detects with IsOpen.
    if (plat::RegKey::OpenLocalMachine(kPassThruKey, plat::RegAccess::Read, parent) != plat::RegOk)
        return plat::RegKey();
    std::string sub;
    for (uint32_t i = 0; parent.EnumSubKey(i, sub) == plat::RegOk; ++i) {
        plat::RegKey key;
        // Another maker's key that we may not open must not hide ours.
        if (parent.Open(sub, plat::RegAccess::Read, key) != plat::RegOk)
            continue;
        std::string value;
        // Both values must match exactly, including case, and the first subkey that passes both
        // tests is used.
        if (key.QueryString("Name", kTextSize, value) != plat::RegOk || value != kDeviceName)
            continue;
        if (key.QueryString("Vendor", kTextSize, value) != plat::RegOk || value != kDeviceVendor)
            continue;
        // The search also sets m_Logging; LoadRegistryEntries does not read it again.
        ReadNumber(key, "Logging", m_Logging);
        return key;
    }
    return plat::RegKey();
}

void CJ2534APIApp::LoadRegistryEntries()
{
    plat::RegKey key = FindRegistryKey();
    if (!key.IsOpen()) {
        plat::MessageBoxOk("Failed to load registry entries.\r\nPlease check the access permission or\r\n"
                           "reinstall Halcyra drivers.",
                           "ERROR:");
        return;
    }
    ReadText(key, "FunctionLibrary", m_FunctionLibrary);
    ReadText(key, "APIVersion", m_APIVersion);
    ReadText(key, "ProductVersion", m_ProductVersion);
    ReadText(key, "IPAddress", m_IPAddress);
    ReadNumber(key, "PortNum", m_PortNum);
    ReadText(key, "LoggingDirectory", m_LoggingDirectory);
    // These value names must match the registry exactly, spaces and commas included; a mismatch
    // raises no error and leaves the field 0.
    ReadNumber(key, "DWCAN J1962 Pins 6, 14", m_Pins6_14);
    ReadNumber(key, "DWCAN J1962 Pins 3, 11", m_Pins3_11);
    ReadNumber(key, "DWCAN J1962 Pins 12, 13", m_Pins12_13);
    ReadNumber(key, "FTCAN J1962 Pins 1, 9", m_Pins1_9);
}
