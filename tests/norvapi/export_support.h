// Shared by the export tests: the CSV log's event lines, the registry entry
// the library reads, and the virtual device it talks to.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devsim/VirtualDevice.h"
#include "j2534.h"
#if !defined(NORVAPI_LIBRARY)
#include "DeviceFixture.h"
#include "DeviceStore.h"
#endif
#include "qvhalcy/qvframe.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace exportsupport {

// Polls cond every millisecond for at most ms milliseconds.
inline bool Eventually(const std::function<bool()> &cond, uint32_t ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// "source, function, level, text" of one event line, the padding and the
// milliseconds left out.
inline std::vector<std::string> LogEvents(const std::string &path)
{
    std::vector<std::string> events;
    std::string text = testsupport::ReadFile(path);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Header and closing lines have no columns.
        size_t a = line.find(", "), b = a == std::string::npos ? a : line.find(", ", a + 2);
        size_t c = b == std::string::npos ? b : line.find(", ", b + 2);
        size_t last = line.rfind(", ");
        if (c == std::string::npos || last <= c)
            continue;
        auto trim = [](std::string s) {
            while (!s.empty() && s.back() == ' ')
                s.pop_back();
            return s;
        };
        events.push_back(trim(line.substr(0, a)) + ", " + trim(line.substr(a + 2, b - a - 2)) + ", " +
                         trim(line.substr(b + 2, c - b - 2)) + ", " + trim(line.substr(c + 2, last - c - 2)));
    }
    return events;
}

// The events of one function, in order.
inline std::vector<std::string> EventsOf(const std::vector<std::string> &events, const std::string &function)
{
    std::vector<std::string> of;
    for (const std::string &e : events) {
        size_t a = e.find(", ");
        if (e.compare(a + 2, function.size() + 2, function + ", ") == 0)
            of.push_back(e);
    }
    return of;
}

// A message of the protocol with these data bytes.
inline PASSTHRU_MSG MessageOf(uint32_t protocol, const std::vector<uint8_t> &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocol;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

const char kPassThruEntry[] = "Software\\PassThruSupport.04.04\\Tessarine - Norvaine";

// The library's registry entry: the device on this port, logging into dir.
inline std::vector<testsupport::RegValue> Entry(uint16_t port, const std::string &logDir, uint32_t logging = 7)
{
    using testsupport::RegValue;
    return {RegValue::Sz("Vendor", "Tessarine"),   RegValue::Sz("Name", "Norvaine"),
            RegValue::Sz("IPAddress", "127.0.0.1"), RegValue::Dword("PortNum", port),
            RegValue::Sz("APIVersion", "04.04"),    RegValue::Sz("ProductVersion", "1.0.0.7"),
            RegValue::Dword("Logging", logging),    RegValue::Sz("LoggingDirectory", logDir)};
}

#if defined(NORVAPI_LIBRARY)
// The fifteen functions, looked up by name as applications do (in the test
// programs that load the library).
struct Api {
    bool Load()
    {
#if defined(_WIN32)
        module = LoadLibraryA((testsupport::ProgramDir() + "\\norvapi.dll").c_str());
#else
        module = dlopen(NORVAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
        if (!module)
            return false;
        return Get(Open, "PassThruOpen") && Get(Close, "PassThruClose") && Get(Connect, "PassThruConnect") &&
               Get(Disconnect, "PassThruDisconnect") && Get(ReadMsgs, "PassThruReadMsgs") &&
               Get(WriteMsgs, "PassThruWriteMsgs") && Get(StartPeriodicMsg, "PassThruStartPeriodicMsg") &&
               Get(StopPeriodicMsg, "PassThruStopPeriodicMsg") && Get(StartMsgFilter, "PassThruStartMsgFilter") &&
               Get(StopMsgFilter, "PassThruStopMsgFilter") &&
               Get(SetProgrammingVoltage, "PassThruSetProgrammingVoltage") &&
               Get(ReadVersion, "PassThruReadVersion") && Get(GetLastError, "PassThruGetLastError") &&
               Get(Ioctl, "PassThruIoctl") && Get(ReadSerialNum, "PassThruReadSerialNum");
    }
    void Unload()
    {
        if (!module)
            return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(module));
#else
        dlclose(module);
#endif
        module = nullptr;
    }
    template <class F> bool Get(F &f, const char *name)
    {
#if defined(_WIN32)
        f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name)));
#else
        f = reinterpret_cast<F>(dlsym(module, name));
#endif
        return f != nullptr;
    }
    std::string LastError()
    {
        char text[100];
        std::memset(text, 'x', sizeof text);
        GetLastError(text);
        return text;
    }

    void *module = nullptr;
    PFN_PassThruOpen Open;
    PFN_PassThruClose Close;
    PFN_PassThruConnect Connect;
    PFN_PassThruDisconnect Disconnect;
    PFN_PassThruReadMsgs ReadMsgs;
    PFN_PassThruWriteMsgs WriteMsgs;
    PFN_PassThruStartPeriodicMsg StartPeriodicMsg;
    PFN_PassThruStopPeriodicMsg StopPeriodicMsg;
    PFN_PassThruStartMsgFilter StartMsgFilter;
    PFN_PassThruStopMsgFilter StopMsgFilter;
    PFN_PassThruSetProgrammingVoltage SetProgrammingVoltage;
    PFN_PassThruReadVersion ReadVersion;
    PFN_PassThruGetLastError GetLastError;
    PFN_PassThruIoctl Ioctl;
    PFN_PassThruReadSerialNum ReadSerialNum;
};

// Opens the device for a test that is not about opening it. The library
// gives the device 500 ms to take the session; a machine loaded by other
// work now and then takes longer to run the device's and the library's
// threads, and the open fails as not connected. It is tried again, for
// at most 10 s: the library offers the application no longer wait.
inline int32_t OpenDevice(const Api &api, uint32_t *deviceId)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int32_t r;
    while ((r = api.Open(nullptr, deviceId)) == J2534_ERR_DEVICE_NOT_CONNECTED &&
           std::chrono::steady_clock::now() < end) {
    }
    return r;
}

// A virtual device, the library's registry entry for it (with the values
// of MoreEntryValues), the library loaded and the device opened; closed
// and unloaded at the end.
class ApiTest : public testing::Test {
protected:
    explicit ApiTest(const devsim::DeviceDescription &d = devsim::DefaultDevice()) : device(d) {}
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        std::vector<testsupport::RegValue> entry = Entry(device.Port(), sandbox.Dir().Path());
        for (const testsupport::RegValue &v : MoreEntryValues())
            entry.push_back(v);
        testsupport::WriteKey(kPassThruEntry, entry);
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        if (deviceId) {
            EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
        }
        api.Unload();
    }
    virtual std::vector<testsupport::RegValue> MoreEntryValues() const { return {}; }
    // The library's log, for a test that has closed the device.
    std::vector<std::string> Log() { return LogEvents(sandbox.Dir().File("J2534Norvaine.csv")); }

    testsupport::RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    Api api;
    uint32_t deviceId = 0;
};
#else
// PassThruOpen for a test that is not about it: the store's session begins
// with the patient timeout (a loaded machine may take longer than the
// library's 500 ms to register); the store sets its own once it has begun.
inline int32_t PatientOpen(const char *name, uint32_t *deviceId)
{
    if (theDeviceStore.m_pSession)
        theDeviceStore.m_pSession->SetTimeout(support::kPatientTimeoutMs);
    return PassThruOpen(name, deviceId);
}
#endif

// An 11-bit CAN frame as another node on the bus sends it: the two
// identifier bytes, then the data bytes.
inline qvDataFrame CanFrameFromTheBus(const std::vector<uint8_t> &idAndData)
{
    qvDataFrame f;
    f.SetHeaderLength(2);
    f.SetHeaderBits(11);
    f.SetDataLength(static_cast<unsigned short>(idAndData.size() - 2));
    f.SetExtraLength(0);
    f.SetMode(MODE_RX);
    f.SetPayload(idAndData.data());
    return f;
}

// A device with these channels (type, subtype), every one on a bus of its own.
inline devsim::DeviceDescription DeviceWith(const std::vector<std::pair<int, int>> &channels)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    devsim::ChannelDescription model = d.channels[0];
    d.channels.clear();
    for (const auto &c : channels) {
        devsim::ChannelDescription ch = model;
        ch.name = "Ch" + std::to_string(d.channels.size() + 1);
        ch.type = uint8_t(c.first);
        ch.subtype = uint8_t(c.second);
        ch.bus.clear();
        d.channels.push_back(ch);
    }
    return d;
}

} // namespace exportsupport
