/*
 * Keeps the device's registry entry: OpenDeviceKey finds it among the subkeys of the pass-thru key
 * by its Name and Vendor values, or creates it and fills it with defaults. The open key stays in
 * m_Key, which Restamp, ReadSettings and SaveSettings work on; while it is closed they write
 * nothing and read empty settings. Restamp refreshes the values derived from the installation,
 * while SaveSettings writes what was edited. DeleteDeviceKey needs no object and does its own
 * search with the same IsDeviceKey test.
 */
#include "DeviceEntry.h"

#include <cctype>
#include <cstdio>

#include "platform/profile.h"
#include "platform/system.h"

const char kPassThruKey[] = "Software\\PassThruSupport.04.04";
// Used only to create the entry. An existing one is recognised by its Name and Vendor values, so
// it may sit under another subkey name.
const char kDeviceSubKey[] = "Tessarine - Norvaine";
// IsDeviceKey compares both this and kDeviceName exactly, including case; changing either makes
// entries already registered unrecognisable.
const char kDeviceVendor[] = "Tessarine";
const char kDeviceName[] = "Norvaine";
const char kDefaultIPAddress[] = "192.168.10.100";

namespace {

// Texts read from the entry are bounded like the paths they hold.
const size_t kMaxText = 5000;
const char kAPIVersion[] = "04.04";
const uint32_t kTimeStampResolution = 10;

// The pin texts are the registry value names themselves, shared by the default, read and save
// paths. A changed character would leave the stored pin map behind under the old name.
const char kPins6_14[] = "DWCAN J1962 Pins 6, 14";
const char kPins3_11[] = "DWCAN J1962 Pins 3, 11";
const char kPins12_13[] = "DWCAN J1962 Pins 12, 13";
const char kPins1_9[] = "FTCAN J1962 Pins 1, 9";
const char kTimeStampName[] = "TimeStampResolution (microseconds)";

std::string ConfigApplicationIn(const std::string &folder)
{
    return folder + plat::kPathSeparator + plat::ProgramFileName("NorvaineConfig");
}

// The flags that announce the device's channels, in the order they are written.
void WriteChannelFlags(const plat::RegKey &key)
{
    char name[32];
    // Goes channel by channel: CAN_CH1, ISO15765_CH1, CAN_FD_CH1, then CAN_CH2 and so on, 18
    // values, followed by the six single ones below.
    for (int i = 1; i <= 6; ++i) {
        for (const char *fmt : {"CAN_CH%d", "ISO15765_CH%d", "CAN_FD_CH%d"}) {
            std::snprintf(name, sizeof name, fmt, i);
            key.SetDword(name, 1);
        }
    }
    for (const char *one : {"FT_CAN_CH1", "FT_ISO15765_CH1", "SWCAN_ISO15765_CH1", "SWCAN_CH1", "LIN_CH1", "LIN_CH2"})
        key.SetDword(one, 1);
}

// The device's subkey if sub is it; another maker's subkey, or one we may not
// open, is passed over so that it cannot hide ours.
bool IsDeviceKey(const plat::RegKey &parent, const std::string &sub, plat::RegAccess access, plat::RegKey &out)
{
    plat::RegKey key;
    if (parent.Open(sub, access, key) != plat::RegOk)
        return false;
    std::string value;
    if (key.QueryString("Name", kMaxText, value) != plat::RegOk || value != kDeviceName)
        return false;
    if (key.QueryString("Vendor", kMaxText, value) != plat::RegOk || value != kDeviceVendor)
        return false;
    // out is touched only on a full match, so OpenDeviceKey can tell from found.IsOpen() whether
    // the search succeeded.
    out = std::move(key);
    return true;
}

std::string ReadText(const plat::RegKey &key, const char *name)
{
    std::string value;
    key.QueryString(name, kMaxText, value);
    return value;
}

uint32_t ReadNumber(const plat::RegKey &key, const char *name)
{
    uint32_t value = 0;
    return key.QueryDword(name, value) == plat::RegOk ? value : 0;
}

} // namespace

bool IsWow64() { return plat::IsWow64Process(); }

std::string FunctionLibraryPath()
{
    // A 32-bit process on 64-bit Windows gets the WOW64 directory, where 32-bit libraries live;
    // the plain system directory serves otherwise.
    std::string dir = IsWow64() ? plat::SystemWow64Directory() : plat::SystemDirectory();
    return dir + plat::kPathSeparator + plat::SharedLibraryFileName("norvapi");
}

std::string ReadPresentPath()
{
    std::string ini = plat::WindowsDirectory() + plat::kPathSeparator + "norvapi.INI";
    return plat::ReadProfileString(ini, "DefaultDirectory", "PresentPath", "", 255);
}

// size counts a terminating null as for a C buffer, hence the cut at size - 1; the early return
// keeps size - 1 from wrapping around at 0.
std::string FormatProductVersion(const plat::FileVersion &version, size_t size)
{
    if (size == 0)
        return std::string();
    std::string text = version.hasProductVersion ? version.productVersion : std::string();
    if (text.size() > size - 1)
        text.resize(size - 1);
    if ((!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) || !version.hasFixed)
        return text;

    unsigned major = version.fileVersionMS >> 16, minor = version.fileVersionMS & 0xFFFF;
    unsigned build = version.fileVersionLS >> 16, revision = version.fileVersionLS & 0xFFFF;
    char buf[64];
    if (major && minor && build && revision)
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", major, minor, build, revision);
    else if (major && minor && build)
        std::snprintf(buf, sizeof buf, "%u.%u.%u", major, minor, build);
    else if (major && minor)
        std::snprintf(buf, sizeof buf, "%u.%u", major, minor);
    else
        return text;
    text = buf;
    if (text.size() > size - 1)
        text.resize(size - 1);
    return text;
}

std::string GetFileProductVersion(const std::string &path, size_t size)
{
    plat::FileVersion version;
    plat::GetFileVersion(path, version);
    return FormatProductVersion(version, size);
}

bool CDeviceEntry::OpenDeviceKey()
{
    m_Key.Close();
    plat::RegKey parent;
    plat::RegKey found;
    if (plat::RegKey::OpenLocalMachine(kPassThruKey, plat::RegAccess::All, parent) == plat::RegOk) {
        std::string sub;
        for (uint32_t i = 0; parent.EnumSubKey(i, sub) == plat::RegOk; ++i)
            if (IsDeviceKey(parent, sub, plat::RegAccess::All, found))
                break;
        if (!found.IsOpen() && parent.Create(kDeviceSubKey, found) == plat::RegOk)
            WriteDefaultSettings(found);
    } else if (plat::RegKey::CreateLocalMachine(std::string(kPassThruKey) + '\\' + kDeviceSubKey, found) ==
               plat::RegOk) {
        WriteDefaultSettings(found);
    }
    // When neither finding nor creating worked, found is still closed, so m_Key ends closed and
    // the result is false.
    m_Key = std::move(found);
    return m_Key.IsOpen();
}

void CDeviceEntry::WriteDefaultSettings(const plat::RegKey &key)
{
    std::string library = FunctionLibraryPath();
    // The current directory is only a first value: Restamp replaces it with the installation
    // folder from norvapi.INI.
    key.SetString("ConfigApplication", ConfigApplicationIn(plat::CurrentDirectory()));
    key.SetString("FunctionLibrary", library);
    key.SetString("IPAddress", kDefaultIPAddress);
    key.SetString("Vendor", kDeviceVendor);
    key.SetString("Name", kDeviceName);
    key.SetDword("PortNum", kDefaultPortNum);
    static const struct {
        const char *name;
        uint32_t count;
    } kCounts[] = {{"CAN", 6},      {"ISO15765", 6},  {"CAN_PS", 3},         {"ISO15765_PS", 3},
                   {"SWCAN_ISO15765_PS", 1}, {"SWCAN_PS", 1}, {"J1939_PS", 3}, {"CAN_FD_PS", 4},
                   {"FT_ISO15765_PS", 1},    {"FT_CAN_PS", 1}};
    // These counts are written only here; Restamp leaves them, the address, the port and the pin
    // map as they are.
    for (const auto &c : kCounts)
        key.SetDword(c.name, c.count);
    WriteChannelFlags(key);
    key.SetDword(kTimeStampName, kTimeStampResolution);
    key.SetString("APIVersion", kAPIVersion);
    key.SetString("ProductVersion", GetFileProductVersion(library, kMaxText));
    key.SetDword("Logging", 0);
    key.SetString("LoggingDirectory", ReadPresentPath());
    key.SetDword(kPins6_14, 1);
    key.SetDword(kPins3_11, 2);
    key.SetDword(kPins12_13, 3);
    key.SetDword(kPins1_9, 4);
    // Set here so that both ways of creating the key in OpenDeviceKey mark it; nothing in the
    // class clears it again.
    m_KeyCreated = true;
}

void CDeviceEntry::Restamp(uint32_t logging)
{
    if (!m_Key.IsOpen())
        return;
    std::string present = ReadPresentPath();
    std::string library = FunctionLibraryPath();
    m_Key.SetString("ConfigApplication", ConfigApplicationIn(present));
    m_Key.SetString("Vendor", kDeviceVendor);
    m_Key.SetString("FunctionLibrary", library);
    m_Key.SetString("Name", kDeviceName);
    WriteChannelFlags(m_Key);
    m_Key.SetDword(kTimeStampName, kTimeStampResolution);
    m_Key.SetString("APIVersion", kAPIVersion);
    m_Key.SetString("ProductVersion", GetFileProductVersion(library, kMaxText));
    m_Key.SetDword("Logging", logging);
    m_Key.SetString("LoggingDirectory", present);
}

DeviceSettings CDeviceEntry::ReadSettings() const
{
    DeviceSettings s;
    if (!m_Key.IsOpen())
        return s;
    s.Vendor = ReadText(m_Key, "Vendor");
    s.Name = ReadText(m_Key, "Name");
    s.ConfigApplication = ReadText(m_Key, "ConfigApplication");
    s.FunctionLibrary = ReadText(m_Key, "FunctionLibrary");
    s.APIVersion = ReadText(m_Key, "APIVersion");
    s.TimeStampResolution = ReadNumber(m_Key, kTimeStampName);
    s.ProductVersion = ReadText(m_Key, "ProductVersion");
    s.IPAddress = ReadText(m_Key, "IPAddress");
    s.PortNum = ReadNumber(m_Key, "PortNum");
    s.Logging = ReadNumber(m_Key, "Logging");
    s.Pins6_14 = ReadNumber(m_Key, kPins6_14);
    s.Pins3_11 = ReadNumber(m_Key, kPins3_11);
    s.Pins12_13 = ReadNumber(m_Key, kPins12_13);
    s.Pins1_9 = ReadNumber(m_Key, kPins1_9);
    return s;
}

void CDeviceEntry::SaveSettings(const DeviceSettings &s) const
{
    if (!m_Key.IsOpen())
        return;
    // ProductVersion and TimeStampResolution are filled by ReadSettings but not written back here;
    // Restamp sets them.
    m_Key.SetString("Vendor", s.Vendor);
    m_Key.SetString("Name", s.Name);
    m_Key.SetString("ConfigApplication", s.ConfigApplication);
    m_Key.SetString("FunctionLibrary", s.FunctionLibrary);
    m_Key.SetString("APIVersion", s.APIVersion);
    m_Key.SetString("IPAddress", s.IPAddress);
    m_Key.SetDword("PortNum", s.PortNum);
    m_Key.SetDword("Logging", s.Logging);
    m_Key.SetDword(kPins6_14, s.Pins6_14);
    m_Key.SetDword(kPins3_11, s.Pins3_11);
    m_Key.SetDword(kPins12_13, s.Pins12_13);
    m_Key.SetDword(kPins1_9, s.Pins1_9);
}

bool StampDeviceEntry()
{
    CDeviceEntry entry;
    if (!entry.OpenDeviceKey())
        return false;
    // Logging is read first and handed back, so restamping keeps the administrator's choice; a
    // missing value becomes 0.
    entry.Restamp(entry.ReadSettings().Logging);
    return true;
}

std::string ProtocolsSupportedText()
{
    // The text is fixed, not read from the entry, so a change to the counts or flags written there
    // has to be repeated here.
    std::string text = "CAN:6, ISO15765:6, SWCAN_ISO15765_PS:1, SWCAN_PS:1, ISO15765_PS:3, CAN_PS:3, "
                       "J1939_PS:3, CAN_FD_PS:4, LIN:2, FT_ISO15765_PS:1, FT_CAN_PS:1";
    static const struct {
        const char *format;
        int count;
    } kChannels[] = {{", CAN_CH%d:1", 6},          {", ISO15765_CH%d:1", 6}, {", FT_CAN_CH%d:1", 1},
                     {", FT_ISO15765_CH%d:1", 1}, {", SWCAN_ISO15765_CH%d:1", 1}, {", SWCAN_CH%d:1", 1},
                     {", CAN_FD_CH%d:1", 6},       {", LIN_CH%d:1", 2}};
    char item[40];
    // Adds 24 items grouped by kind, ", CAN_CH1:1" to ", CAN_CH6:1", then ISO15765 and so on, one
    // for each flag of WriteChannelFlags.
    for (const auto &c : kChannels) {
        for (int i = 1; i <= c.count; ++i) {
            std::snprintf(item, sizeof item, c.format, i);
            text += item;
        }
    }
    return text;
}

void DeleteDeviceKey()
{
    plat::RegKey parent;
    if (plat::RegKey::OpenLocalMachine(kPassThruKey, plat::RegAccess::All, parent) != plat::RegOk)
        return;
    std::string sub;
    for (uint32_t i = 0; parent.EnumSubKey(i, sub) == plat::RegOk; ++i) {
        plat::RegKey key;
        if (!IsDeviceKey(parent, sub, plat::RegAccess::All, key))
            continue;
        // Closed before the deletion because Windows keeps a deleted key until its last handle is
        // closed.
        key.Close();
        parent.DeleteSubKey(sub);
        // The parent is deleted only if 100 tries to reopen the subkey all fail; one success ends
        // the function with the parent kept.
        for (int attempt = 0; attempt < 100; ++attempt) {
            plat::RegKey again;
            if (parent.Open(sub, plat::RegAccess::All, again) == plat::RegOk)
                return; // still there
        }
        parent.Close();
        // Refused while other devices are registered below it.
        plat::RegKey::DeleteLocalMachine(kPassThruKey);
        // Only the first match is deleted. Leaving here also avoids enumerating further with a
        // closed parent.
        return;
    }
}
