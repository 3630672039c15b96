// The library against a device that misbehaves: answers that never come, a
// device that falls silent, a connection that goes away, and an application
// that ends without closing. Loaded as an application loads it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "export_support.h"
#include "qvhalcy.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::vector<uint8_t> Bytes;

// Milliseconds that f takes.
template <class F> long long Elapsed(F f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

const char kLostText[] = "Device not connected: the connection to the device was lost.";

class SessionThroughTheLibrary : public ::testing::Test {
protected:
    void Load(const std::vector<RegValue> &more = {})
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        std::vector<RegValue> entry = Entry(device.Port(), sandbox.Dir().Path());
        entry.insert(entry.end(), more.begin(), more.end());
        WriteKey(kPassThruEntry, entry);
        ASSERT_TRUE(api.Load());
    }
    void Open()
    {
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
        ASSERT_TRUE(device.WaitForClients(1, 5000));
        client = device.Clients().back();
    }
    void TearDown() override
    {
        device.StallClient(client, false);
        api.Unload();
        device.Stop();
    }
    // CAN channel on device channel n, passing every frame.
    uint32_t ConnectCan(uint32_t n)
    {
        uint32_t id = 0;
        EXPECT_EQ(api.Connect(deviceId, CAN, n << 24, 500000, &id), J2534_STATUS_NOERROR);
        PASSTHRU_MSG all = MessageOf(CAN, {0, 0, 0, 0});
        uint32_t filter = 0;
        EXPECT_EQ(api.StartMsgFilter(id, PASS_FILTER, &all, &all, nullptr, &filter), J2534_STATUS_NOERROR);
        return id;
    }
    // On a loaded machine a set-up command may outlast the library's wait and
    // the rest of its sequence then goes without waiting: one answered request
    // after them shows the device has handled them all, before a test scripts
    // what the next command gets.
    void Settle()
    {
        ASSERT_TRUE(Eventually(
            [&] {
                uint32_t ticks = 0;
                return api.Ioctl(deviceId, GET_DEVICE_TIMESTAMP, nullptr, &ticks) == J2534_STATUS_NOERROR;
            },
            10000));
    }
    // The device goes: the connection closes, and the library notices.
    void DropConnection(uint32_t channel)
    {
        device.DropClient(client);
        SCONFIG rate = {DATA_RATE, 0};
        SCONFIG_LIST list = {1, &rate};
        ASSERT_TRUE(Eventually(
            [&] { return api.Ioctl(channel, GET_CONFIG, &list, nullptr) == J2534_ERR_DEVICE_NOT_CONNECTED; }, 10000));
    }

    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    Api api;
    uint32_t deviceId = 0;
    uint8_t client = 0;
};

} // namespace

// The direct USDT commands of an ISO 15765 channel carry context 0, so all
// registrations look alike: one whose answer never came must not cost the
// ones that follow.
TEST_F(SessionThroughTheLibrary, LostUsdtAnswerCostsOnlyItsOwnFilter)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t channel = 0;
    ASSERT_EQ(api.Connect(deviceId, ISO15765, 1u << 24, 500000, &channel), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = MessageOf(ISO15765, {0xFF, 0xFF, 0xFF, 0xFF}), pattern = MessageOf(ISO15765, {0, 0, 0x07, 0xE8}),
                 fc = MessageOf(ISO15765, {0, 0, 0x07, 0xE0});
    uint32_t filter = 0;
    // The channel's first filter sets its table up with a registration of
    // its own; the lost answer is to be the pair's.
    ASSERT_EQ(api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.StopMsgFilter(channel, filter), J2534_STATUS_NOERROR);
    ASSERT_NO_FATAL_FAILURE(Settle());
    devsim::ScriptedAnswer lost;
    lost.nodeType = SD_USDT;
    lost.command = 0xB7;
    lost.silent = true;
    device.Script(lost);
    filter = 0;
    EXPECT_EQ(api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter), J2534_ERR_FAILED);
    EXPECT_EQ(filter, 0u);  // a pair the device did not take does not exist
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filter),
                  J2534_STATUS_NOERROR)
            << i;
        ASSERT_EQ(api.StopMsgFilter(channel, filter), J2534_STATUS_NOERROR) << i;
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
}

// J1939's address claim goes to the J1939 service and is answered by the
// server: one claim whose answer never came must not cost the ones after it.
TEST_F(SessionThroughTheLibrary, LostJ1939AnswerCostsOnlyItsOwnClaim)
{
    ASSERT_NO_FATAL_FAILURE(Load({RegValue::Dword("DWCAN J1962 Pins 6, 14", 1)}));
    ASSERT_NO_FATAL_FAILURE(Open());
    uint32_t channel = 0;
    ASSERT_EQ(api.Connect(deviceId, J1939_PS, CAN_29BIT_ID, 250000, &channel), J2534_STATUS_NOERROR);
    SCONFIG pins = {J1962_PINS, 0x060E};
    SCONFIG_LIST list = {1, &pins};
    ASSERT_EQ(api.Ioctl(channel, SET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
    ASSERT_NO_FATAL_FAILURE(Settle());
    devsim::ScriptedAnswer lost;
    lost.nodeType = 0x30;  // the J1939 service
    lost.command = 0x55;
    lost.silent = true;
    device.Script(lost);
    uint8_t claim[9] = {0x33, 1, 2, 3, 4, 5, 6, 7, 8}, release[9] = {0x33};
    SBYTE_ARRAY protect = {9, claim}, cancel = {9, release};
    EXPECT_EQ(api.Ioctl(channel, PROTECT_J1939_ADDR, &protect, nullptr), J2534_ERR_FAILED);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(api.Ioctl(channel, PROTECT_J1939_ADDR, &protect, nullptr), J2534_STATUS_NOERROR) << i;
        ASSERT_EQ(api.Ioctl(channel, PROTECT_J1939_ADDR, &cancel, nullptr), J2534_STATUS_NOERROR) << i;
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
}

// A device that stops answering (its connection stays, nothing comes back)
// holds no call for long: once one command of a call goes unanswered, the
// call waits for no other. A call without a Timeout returns within 2 s of
// the device falling silent, one with a Timeout within Timeout + 1 s.
TEST_F(SessionThroughTheLibrary, SilentDeviceHoldsNoCallForLong)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    devsim::ScriptedAnswer mute;
    mute.command = CMD_SERVER_REGISTER;
    mute.silent = true;
    device.Script(mute);
    uint32_t id = 0;
    long long ms = Elapsed([&] { EXPECT_EQ(api.Open(nullptr, &id), J2534_ERR_DEVICE_NOT_CONNECTED); });
    EXPECT_LT(ms, 2000) << "open";
    device.ClearScripts();

    ASSERT_NO_FATAL_FAILURE(Open());
    const uint32_t a = ConnectCan(1), b = ConnectCan(2);
    device.StallClient(client, true);

    PASSTHRU_MSG msg = MessageOf(CAN, {0, 0, 0x07, 0xE0, 1, 2});
    PASSTHRU_MSG mask = MessageOf(CAN, {0, 0, 0x0F, 0xFF}), pattern = MessageOf(CAN, {0, 0, 0x07, 0xE8});
    uint32_t n = 1, out = 0;
    const struct {
        const char *call;
        long long bound;
        std::function<void()> run;
    } steps[] = {
        {"connect", 2000, [&] { api.Connect(deviceId, CAN, 3u << 24, 500000, &out); }},
        {"filter", 2000, [&] { api.StartMsgFilter(a, PASS_FILTER, &mask, &pattern, nullptr, &out); }},
        {"periodic", 2000, [&] { api.StartPeriodicMsg(a, &msg, &out, 100); }},
        {"ioctl", 2000,
         [&] {
             SCONFIG rate = {DATA_RATE, 250000};
             SCONFIG_LIST list = {1, &rate};
             api.Ioctl(a, SET_CONFIG, &list, nullptr);
         }},
        {"write", 1000 + 1000, [&] { n = 1, api.WriteMsgs(a, &msg, &n, 1000); }},
        {"read", 500 + 1000, [&] { n = 1, api.ReadMsgs(b, &msg, &n, 500); }},
        {"disconnect", 2000, [&] { EXPECT_EQ(api.Disconnect(b), J2534_STATUS_NOERROR); }},
        {"close", 2000, [&] { EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR); }},
    };
    for (const auto &step : steps)
        EXPECT_LT(Elapsed(step.run), step.bound) << step.call;
}

// A device that goes away is never reported as a success: every call that
// needs it says so, what was received is still handed out, and the host
// side is released; a new open works once the device is back.
TEST_F(SessionThroughTheLibrary, VanishedDeviceIsReportedNotSucceeded)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Open());
    const uint32_t a = ConnectCan(1), b = ConnectCan(2);
    SCONFIG loopback = {LOOPBACK, 1};
    SCONFIG_LIST config = {1, &loopback};
    ASSERT_EQ(api.Ioctl(a, SET_CONFIG, &config, nullptr), J2534_STATUS_NOERROR);
    PASSTHRU_MSG msg = MessageOf(CAN, {0, 0, 0x07, 0xE0, 1, 2}), in;
    uint32_t n = 1;
    ASSERT_EQ(api.WriteMsgs(a, &msg, &n, 1000), J2534_STATUS_NOERROR);
    // The echo comes after the frame that the other channel receives.
    ASSERT_EQ(api.ReadMsgs(a, &in, &n, 5000), J2534_STATUS_NOERROR);
    ASSERT_NO_FATAL_FAILURE(DropConnection(a));

    n = 1;
    EXPECT_EQ(api.ReadMsgs(b, &in, &n, 1000), J2534_STATUS_NOERROR);  // received before
    EXPECT_EQ(n, 1u);
    n = 1;
    EXPECT_EQ(api.ReadMsgs(b, &in, &n, 1000), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(api.LastError(), kLostText);
    n = 1;
    EXPECT_EQ(api.WriteMsgs(a, &msg, &n, 1000), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n, 0u);
    n = 1;
    EXPECT_EQ(api.WriteMsgs(a, &msg, &n, 0), J2534_ERR_DEVICE_NOT_CONNECTED);
    uint32_t id = 7;
    EXPECT_EQ(api.StartPeriodicMsg(a, &msg, &id, 100), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(id, 0u);
    PASSTHRU_MSG all = MessageOf(CAN, {0, 0, 0, 0});
    EXPECT_EQ(api.StartMsgFilter(a, PASS_FILTER, &all, &all, nullptr, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.StopMsgFilter(a, 1), J2534_ERR_DEVICE_NOT_CONNECTED);
    SCONFIG rate = {DATA_RATE, 250000};
    SCONFIG_LIST list = {1, &rate};
    EXPECT_EQ(api.Ioctl(a, SET_CONFIG, &list, nullptr), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.Connect(deviceId, CAN, 3u << 24, 500000, &id), J2534_ERR_DEVICE_NOT_CONNECTED);
    char fw[20], dll[20], apiVersion[20];
    EXPECT_EQ(api.ReadVersion(deviceId, fw, dll, apiVersion), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(api.LastError(), kLostText);

    // Nothing is left to release on the device.
    EXPECT_EQ(api.Disconnect(a), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_EQ(ConnectCan(1), 1u);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
}

// The connection goes while a channel is set up, whose answers the set-up
// does not look at: the connect fails and leaves no channel behind.
TEST_F(SessionThroughTheLibrary, ConnectionLostDuringSetUpFailsTheConnect)
{
    ASSERT_NO_FATAL_FAILURE(Load());
    ASSERT_NO_FATAL_FAILURE(Open());
    devsim::ScriptedAnswer hang;
    hang.nodeType = SD_CARD;
    hang.command = CMD_CARD_IOCTL;
    hang.silent = true;
    device.Script(hang);
    uint32_t id = 9;
    auto connect = std::async(std::launch::async, [&] { return api.Connect(deviceId, CAN, 1u << 24, 500000, &id); });
    ASSERT_TRUE(device.WaitForCommand(SD_CARD, CMD_CARD_IOCTL, 5000));
    device.DropClient(client);
    EXPECT_EQ(connect.get(), J2534_ERR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(api.LastError(), kLostText);
    EXPECT_EQ(api.Disconnect(1), J2534_ERR_INVALID_CHANNEL_ID);
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
}

// Without a version resource, the library reports its build's version.
TEST_F(SessionThroughTheLibrary, LibraryVersionWithoutAProductVersionSetting)
{
    ASSERT_NO_FATAL_FAILURE(Load({RegValue::Sz("ProductVersion", "")}));
    ASSERT_NO_FATAL_FAILURE(Open());
    char fw[20], dll[20], apiVersion[20];
    ASSERT_EQ(api.ReadVersion(deviceId, fw, dll, apiVersion), J2534_STATUS_NOERROR);
#if defined(_WIN32)
    EXPECT_STREQ(dll, "");  // the installer writes the resource's version there
#else
    EXPECT_STREQ(dll, NORVAPI_BUILD_VERSION);
#endif
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
}

// An application that ends without PassThruClose, by exit() or by returning
// from main, or that unloads the library first: the library ends the
// session as the process goes, without touching what the process has
// already destroyed (run it under the address sanitizer build to see that)
// and without waiting for threads that cannot end, and the device sees the
// connection close.
TEST_F(SessionThroughTheLibrary, ApplicationEndsWithoutClosing)
{
    ASSERT_NO_FATAL_FAILURE(Load());
#if !defined(_WIN32)
    // Freed memory filled and checked, so that a write into it shows sooner.
    SetEnv("MALLOC_PERTURB_", "165");
    SetEnv("MALLOC_CHECK_", "3");
#endif
    const std::string app = ProgramDir() + plat::kPathSeparator + plat::ProgramFileName("norvapi_exit_app");
    uint8_t client = 0;
    for (const char *how : {"exit", "return", "unload"}) {
        SCOPED_TRACE(how);
        const std::string err = sandbox.Dir().File(std::string("exit_app_") + how + ".txt");
        EXPECT_EQ(RunProgram(app, {how}, err), 0) << ReadFile(err);
        EXPECT_EQ(ReadFile(err), "");
        EXPECT_TRUE(device.WaitForDisconnect(++client, 5000));  // clients count from 1
    }
}

