// j2534-demo, the J2534 client of the demo, run as a process against a
// virtual device on a free port; and demo-entry, the helper that points the
// registry entry at that device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "devsim/VirtualDevice.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Runs the demo client and the entry helper as separate processes and judges them by exit code,
// printed text and side effects: the registry values left behind or the frames the virtual device
// recorded. The fixture gives each test a registry sandbox and a device that is already listening.
// A test writes the entry first, because the client finds its library and port there, and then
// calls Run, which waits for the program and collects its output.
typedef std::vector<uint8_t> Bytes;

const std::string kParent = "Software\\PassThruSupport.04.04";
const std::string kOurs = kParent + "\\Tessarine - Norvaine";

// Both arguments are evaluated on every platform, so NORVAPI_LIBRARY and PROBE_LIBRARY must be
// defined on Windows too, although their values are dropped there and the library is taken from
// the program directory.
std::string Library(const char *posixPath, const char *windowsName)
{
#if defined(_WIN32)
    (void)posixPath;
    return ProgramDir() + "\\" + windowsName;
#else
    (void)windowsName;
    return posixPath;
#endif
}

std::string Norvapi() { return Library(NORVAPI_LIBRARY, "norvapi.dll"); }
// A library that exports none of the fifteen functions.
std::string Probe() { return Library(PROBE_LIBRARY, "probe_library.dll"); }

bool Contains(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

class Demo : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // Port 0 asks for a free port, so tests must take the real one from device.Port(). A
        // failed assertion here keeps the test body from running.
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    }

    std::vector<RegValue> Entry(const std::string &library, uint32_t port) const
    {
        return {RegValue::Sz("Vendor", "Tessarine"),     RegValue::Sz("Name", "Norvaine"),
                RegValue::Sz("FunctionLibrary", library), RegValue::Sz("IPAddress", "127.0.0.1"),
                RegValue::Dword("PortNum", port),         RegValue::Sz("APIVersion", "04.04"),
                RegValue::Dword("Logging", 0)};
    }

    // Runs a program of the build to its end; out gets what it printed.
    int Run(const std::string &program, const std::vector<std::string> &args, std::string &out)
    {
        // The file is named after the program, so a second run of the same program in one test
        // uses the same path; out holds the text the caller can still rely on.
        std::string file = sandbox.Dir().File(program + ".txt");
        int rc = RunProgram(ProgramDir() + plat::kPathSeparator + plat::ProgramFileName(program), args, file);
        out = ReadFile(file);
        // Windows programs end their lines with \r\n.
        out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
        return rc;
    }

    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
};

} // namespace

TEST_F(Demo, ClientEndsWithExitCode1AndSaysWhatFailed)
{
    // The setUp lambdas run inside the loop, not while the table is built, so each can write
    // registry state that only its own case sees.
    const struct {
        const char *what;
        std::function<void()> setUp;
        std::string says;
    } cases[] = {
        {"no pass-thru key", [] {}, "no key HKEY_LOCAL_MACHINE\\Software\\PassThruSupport.04.04"},
        {"only another maker's device, and ours in another case",
         [&] {
             WriteKey(kParent + "\\Acme - Box", {RegValue::Sz("Name", "Box"), RegValue::Sz("Vendor", "Acme"),
                                                 RegValue::Sz("FunctionLibrary", Norvapi())});
             // This entry matches only if case is ignored, so the expected message shows that Name
             // and Vendor are compared exactly.
             WriteKey(kParent + "\\tessarine - norvaine",
                      {RegValue::Sz("Name", "norvaine"), RegValue::Sz("Vendor", "tessarine"),
                       RegValue::Sz("FunctionLibrary", Norvapi())});
         },
         "no device with Name \"Norvaine\" and Vendor \"Tessarine\""},
        {"entry without FunctionLibrary",
         [&] { WriteKey(kOurs, {RegValue::Sz("Name", "Norvaine"), RegValue::Sz("Vendor", "Tessarine")}); },
         "the entry has no FunctionLibrary"},
        {"library file missing", [&] { WriteKey(kOurs, Entry(sandbox.Dir().File("gone.dll"), device.Port())); },
         "cannot load the library: "},
        {"library without the exports", [&] { WriteKey(kOurs, Entry(Probe(), device.Port())); },
         "the library lacks 15 of the 15 exports: PassThruOpen, PassThruClose, PassThruConnect"},
        {"no device at the entry's address",
         [&] {
             // Starting and stopping a second device yields a port that was just in use and now
             // has no listener. If Start fails, the assertion leaves only this lambda; no entry is
             // written and the case then fails on its text.
             devsim::VirtualDevice gone;
             ASSERT_TRUE(gone.Start());
             uint16_t port = gone.Port();
             gone.Stop();
             WriteKey(kOurs, Entry(Norvapi(), port));
         },
         "PassThruOpen(NULL)                                         FAILED 0x08: Device not connected.\n"
         "j2534-demo: FAILED (1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the entry of the previous case would still be found, and the client would
        // fail for the wrong reason.
        DeleteTree(kParent);
        c.setUp();
        std::string out;
        EXPECT_EQ(Run("j2534-demo", {}, out), 1);
        EXPECT_TRUE(Contains(out, c.says)) << out;
        EXPECT_TRUE(Contains(out, "j2534-demo: FAILED (1)")) << out;
    }
}

TEST_F(Demo, ClientSendsCanFramesFromOneChannelToTheOther)
{
    WriteKey(kOurs, Entry(Norvapi(), device.Port()));
    std::string out;
    EXPECT_EQ(Run("j2534-demo", {}, out), 0) << out;
    EXPECT_TRUE(Contains(out, "j2534-demo: OK, CAN frames went from channel 1 to channel 2")) << out;

    // What the sending channel put on the bus: its frames in order, and the
    // repetitions of its schedule.
    std::vector<Bytes> own;
    size_t repetitions = 0;
    for (const auto &f : device.Transmitted(1)) {
        // Schedule 0 marks a frame sent once; others are repetitions, kept apart because their
        // number and position depend on timing.
        if (f.schedule == 0) {
            own.push_back(f.Payload());
        } else {
            EXPECT_EQ(f.Payload(), (Bytes{0x01, 0xA0, 0x11, 0x22, 0x33, 0x44}));
            ++repetitions;
        }
    }
    // A payload is the two identifier bytes followed by the data: 01 7F 42 is identifier 0x17F
    // with the single data byte 42.
    EXPECT_EQ(own, (std::vector<Bytes>{{0x01, 0x20, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                       {0x01, 0x21, 0xDE, 0xAD, 0xBE, 0xEF},
                                       {0x01, 0x7F, 0x42},
                                       {0x01, 0xFF, 0xEE}}));
    // One frame would not prove that the schedule repeats, and an exact count would depend on the
    // machine's speed.
    EXPECT_GE(repetitions, 2u);
    EXPECT_TRUE(device.Transmitted(2).empty());
}

TEST_F(Demo, EntryHelperSetsValuesInTheirTypesOrNothing)
{
    WriteKey(kOurs, Entry("old.so", 7000));
    std::string out;
    // One bad argument: nothing is written.
    const std::vector<std::vector<std::string>> refused = {
        {"IPAddress=10.0.0.1", "PortNum=70000x"},
        {"IPAddress=10.0.0.1", "PortNum=0x100000000"},
        {"IPAddress=10.0.0.1", "PortNum=-1"},
        {"IPAddress=10.0.0.1", "NoSuchValue=1"},
        {"IPAddress=10.0.0.1", "=1"},
        {"IPAddress=10.0.0.1", "PortNum"},
    };
    // The valid IPAddress comes first in each list, so a helper that wrote while still parsing
    // would have changed it before reaching the bad argument. 0x100000000 is one more than a DWORD
    // can hold.
    for (const auto &args : refused) {
        EXPECT_EQ(Run("demo-entry", args, out), 2) << args.back();
        EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "127.0.0.1") << args.back();
    }

    // 0x1B59 is 4096 + 2816 + 80 + 9 = 7001, so hexadecimal is accepted. In the last argument only
    // the first equals sign separates name from value, which leaves a=b.so whole.
    EXPECT_EQ(Run("demo-entry", {"IPAddress=10.0.0.1", "PortNum=0x1B59", "FunctionLibrary=a=b.so"}, out), 0) << out;
    EXPECT_EQ(ReadSz(kOurs, "IPAddress"), "10.0.0.1");
    EXPECT_EQ(ReadDword(kOurs, "PortNum"), 7001);
    EXPECT_EQ(ReadSz(kOurs, "FunctionLibrary"), "a=b.so");

    DeleteTree(kParent);
    // The argument is well formed but the key is gone, which gives exit code 1, distinct from 2
    // for refused arguments.
    EXPECT_EQ(Run("demo-entry", {"PortNum=1"}, out), 1);
    EXPECT_TRUE(Contains(out, "no key")) << out;
}
