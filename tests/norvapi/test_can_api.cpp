// Two CAN channels on one bus of the virtual device, through the shared
// library loaded as a J2534 application loads it: its registry entry names
// the device, the exports do the rest.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devsim/VirtualDevice.h"
#include "j2534.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using namespace testsupport;

namespace {

const std::string kEntry = "Software\\PassThruSupport.04.04\\Tessarine - Norvaine";

class Library {
public:
    Library()
    {
#if defined(_WIN32)
        m_handle = LoadLibraryA((ProgramDir() + "\\norvapi.dll").c_str());
#else
        m_handle = dlopen(NORVAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Library()
    {
        if (!m_handle)
            return;
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(m_handle));
#else
        dlclose(m_handle);
#endif
    }
    bool Loaded() const { return m_handle != nullptr; }
    template <class F> F Get(const char *name)
    {
#if defined(_WIN32)
        return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(m_handle), name)));
#else
        return reinterpret_cast<F>(dlsym(m_handle, name));
#endif
    }

private:
    void *m_handle;
};

PASSTHRU_MSG Msg(const std::vector<uint8_t> &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

} // namespace

TEST(CanThroughTheLibrary, TwoChannelsOnOneBusTalk)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    WriteKey(kEntry, {RegValue::Sz("Vendor", "Tessarine"), RegValue::Sz("Name", "Norvaine"),
                      RegValue::Sz("IPAddress", "127.0.0.1"), RegValue::Dword("PortNum", device.Port()),
                      RegValue::Dword("Logging", 7), RegValue::Sz("LoggingDirectory", sandbox.Dir().Path())});

    {
        Library lib;
        ASSERT_TRUE(lib.Loaded());
        auto open = lib.Get<PFN_PassThruOpen>("PassThruOpen");
        auto close = lib.Get<PFN_PassThruClose>("PassThruClose");
        auto connect = lib.Get<PFN_PassThruConnect>("PassThruConnect");
        auto filter = lib.Get<PFN_PassThruStartMsgFilter>("PassThruStartMsgFilter");
        auto write = lib.Get<PFN_PassThruWriteMsgs>("PassThruWriteMsgs");
        auto read = lib.Get<PFN_PassThruReadMsgs>("PassThruReadMsgs");
        auto startPeriodic = lib.Get<PFN_PassThruStartPeriodicMsg>("PassThruStartPeriodicMsg");
        auto stopPeriodic = lib.Get<PFN_PassThruStopPeriodicMsg>("PassThruStopPeriodicMsg");
        ASSERT_TRUE(open && close && connect && filter && write && read && startPeriodic && stopPeriodic);

        uint32_t deviceId = 0, a = 0, b = 0;
        ASSERT_EQ(open(nullptr, &deviceId), J2534_STATUS_NOERROR);
        // Device channels 1 and 2 of the virtual device share a bus.
        ASSERT_EQ(connect(deviceId, CAN, 1u << 24, 500000, &a), J2534_STATUS_NOERROR);
        ASSERT_EQ(connect(deviceId, CAN, 2u << 24, 500000, &b), J2534_STATUS_NOERROR);
        PASSTHRU_MSG mask = Msg({0x00, 0x00, 0x07, 0xFF}), pattern = Msg({0x00, 0x00, 0x07, 0xE8});
        uint32_t filterId = 0;
        ASSERT_EQ(filter(b, PASS_FILTER, &mask, &pattern, nullptr, &filterId), J2534_STATUS_NOERROR);

        PASSTHRU_MSG out[2] = {Msg({0x00, 0x00, 0x07, 0xE8, 0x03, 0x41, 0x0D, 0x32}),
                               Msg({0x00, 0x00, 0x07, 0xE0, 0x02, 0x01, 0x0D})};
        uint32_t n = 2;
        ASSERT_EQ(write(a, out, &n, 1000), J2534_STATUS_NOERROR);
        std::vector<PASSTHRU_MSG> in(2);
        n = 2;
        EXPECT_EQ(read(b, in.data(), &n, 500), J2534_ERR_TIMEOUT);  // only 07E8 passes
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(in[0].ProtocolID, uint32_t(CAN));
        EXPECT_EQ(in[0].RxStatus, 0u);
        EXPECT_EQ(in[0].DataSize, 8u);
        EXPECT_EQ(std::memcmp(in[0].Data, out[0].Data, 8), 0);

        // The device repeats a periodic message of a on the bus.
        uint32_t periodicId = 0;
        ASSERT_EQ(startPeriodic(a, &out[0], &periodicId, 10), J2534_STATUS_NOERROR);
        n = 2;
        ASSERT_EQ(read(b, in.data(), &n, 2000), J2534_STATUS_NOERROR);
        EXPECT_EQ(std::memcmp(in[1].Data, out[0].Data, 8), 0);
        EXPECT_EQ(stopPeriodic(a, periodicId), J2534_STATUS_NOERROR);
        EXPECT_EQ(close(deviceId), J2534_STATUS_NOERROR);
    }
    std::string log = ReadFile(sandbox.Dir().File("J2534Norvaine.csv"));
    EXPECT_NE(log.find("Can                 , CCAN()              , COMMENT, Channel 2 "), std::string::npos);
    EXPECT_NE(log.find("Can                 , WriteThread()       , COMMENT, Write to channel 1 "), std::string::npos);
}
