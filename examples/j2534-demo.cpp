// j2534-demo: a J2534 client of the Norvaine pass-thru library.
//
// It finds the library as J2534 applications do (the FunctionLibrary of the
// device's pass-thru registry entry), loads it, opens the device at the
// address the entry names, connects two CAN channels at 500 kbit/s, passes a
// range of identifiers on the second, writes frames on the first and reads
// them on the second, runs a periodic message for a moment, and closes
// everything again. It prints a trace of every call and frame and exits with
// 0 only when everything went as expected.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "PassThruApi.h"
#include "PassThruEntry.h"
#include "j2534.h"
#include "platform/library.h"
#include "platform/registry.h"

namespace {

// OpenPassThruEntry looks for this pair, and demo-entry passes the same two strings, so change
// both programs together or they will no longer work on the same registry entry.
const char kDeviceName[] = "Norvaine";
const char kDeviceVendor[] = "Tessarine";
const uint32_t kBaud = 500000;

// The receiving channel passes identifiers 0x100 to 0x1FF.
const uint32_t kFilterMask = 0x700;
// An identifier passes when id & 0x700 equals 0x100: 0x17F gives 0x100 and passes, 0x220 gives
// 0x200 and is dropped. The test frames, the periodic message and the marker must stay within this
// range, or the receiver never sees them.
const uint32_t kFilterPattern = 0x100;

const uint32_t kPeriodicId = 0x1A0;
const uint32_t kPeriodicMs = 100;
// At one repetition per 100 ms this window has room for about five, while RunPeriodic demands only
// two, which leaves slack for a slow start or a busy machine.
const uint32_t kPeriodicWatchMs = 550;
// Must differ from kPeriodicId, because RunPeriodic finds the marker by its identifier alone.
const uint32_t kMarkerId = 0x1FF;

// J2534 texts are at most 80 characters with their terminator.
const size_t kTextSize = 80;

using Clock = std::chrono::steady_clock;

// Adds the newline itself, so formats carry none, and flushes so that the trace up to a call is
// already out if that call hangs or crashes.
void Say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Builds a message in the J2534 layout for CAN: the identifier fills the first four data bytes,
// high byte first, and the payload follows. 0x1A0 becomes 00 00 01 A0, and with four payload bytes
// DataSize is 8. Payload beyond 8 bytes is cut off. With no payload the result is a bare
// identifier, which is what SetPassFilter needs for its mask and pattern.
PASSTHRU_MSG CanMessage(uint32_t id, const std::vector<uint8_t> &data)
{
    PASSTHRU_MSG m;
    // The zeroed TxFlags also mean an 11-bit identifier.
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = CAN;
    m.Data[0] = uint8_t(id >> 24);
    m.Data[1] = uint8_t(id >> 16);
    m.Data[2] = uint8_t(id >> 8);
    m.Data[3] = uint8_t(id);
    size_t n = std::min(data.size(), size_t(8));
    if (n)
        std::memcpy(m.Data + 4, data.data(), n);
    m.DataSize = uint32_t(4 + n);
    return m;
}

// The identifier of a CAN message; 0 for one too short to carry it.
uint32_t IdOf(const PASSTHRU_MSG &m)
{
    if (m.DataSize < 4)
        return 0;
    // The casts come before the shifts because a plain uint8_t is promoted to signed int, where a
    // high byte of 0x80 or more shifted by 24 would not fit.
    return uint32_t(m.Data[0]) << 24 | uint32_t(m.Data[1]) << 16 | uint32_t(m.Data[2]) << 8 | m.Data[3];
}

std::string DataText(const PASSTHRU_MSG &m)
{
    std::string text;
    // DataSize may come from the library, so it is capped to keep the loop inside Data.
    uint32_t size = std::min<uint32_t>(m.DataSize, PASSTHRU_MSG_DATA_SIZE);
    // Room for a separating space, two digits and the terminator.
    char hex[4];
    for (uint32_t i = 4; i < size; ++i) {
        std::snprintf(hex, sizeof hex, "%s%02X", text.empty() ? "" : " ", m.Data[i]);
        text += hex;
    }
    return text.empty() ? "(none)" : text;
}

// Comparing Data covers identifier and payload at once. Timestamp and RxStatus are left out
// because the receiving side sets them. The size limit is tested before memcmp so that an
// oversized DataSize cannot make it read past Data.
bool SameFrame(const PASSTHRU_MSG &a, const PASSTHRU_MSG &b)
{
    return a.DataSize == b.DataSize && a.DataSize <= PASSTHRU_MSG_DATA_SIZE &&
           std::memcmp(a.Data, b.Data, a.DataSize) == 0;
}

// Run takes the steps in a fixed order: find the library, load it, open the device, connect,
// filter, exchange frames, run the periodic message. The steps report through Check or Fail, which
// count into m_failures, and that count alone decides the exit code. The device and channel flags
// record what was really obtained, so Finish can release just that after a step fails halfway.
class Demo {
public:
    int Run();

private:
    bool FindLibrary(std::string &path);
    bool LoadPassThruLibrary(const std::string &path);
    bool OpenDevice();
    bool ConnectChannels();
    bool SetPassFilter();
    bool WriteAndRead();
    bool RunPeriodic();
    void Finish();

    // Prints the result of one call; a failure with the library's text.
    bool Check(const std::string &call, int32_t rc, const std::string &detail = std::string());
    void Fail(const std::string &what);
    // Reads from the channel until want messages are in, or ms have passed.
    bool Read(uint32_t channel, size_t want, uint32_t ms, std::vector<PASSTHRU_MSG> &got);
    void PrintRx(const PASSTHRU_MSG &m, const char *note = "");

    plat::SharedLibrary m_library;
    PassThruApi m_api;
    uint32_t m_device = 0;
    // A separate flag, because the value of m_device does not tell whether the open succeeded. The
    // channel flags below serve the same purpose.
    bool m_open = false;
    uint32_t m_tx = 0, m_rx = 0;
    bool m_txConnected = false, m_rxConnected = false;
    int m_failures = 0;
};

// For failures that have no J2534 status, such as a registry problem or frames that do not match.
// Check handles failed library calls.
void Demo::Fail(const std::string &what)
{
    Say("  ** %s", what.c_str());
    ++m_failures;
}

bool Demo::Check(const std::string &call, int32_t rc, const std::string &detail)
{
    if (rc == J2534_STATUS_NOERROR) {
        Say("%-58s OK%s%s", call.c_str(), detail.empty() ? "" : ", ", detail.c_str());
        return true;
    }
    // The error text is fetched at once, since a later library call may replace it.
    char text[kTextSize] = {};
    if (m_api.GetLastError(text) != J2534_STATUS_NOERROR)
        std::snprintf(text, sizeof text, "(PassThruGetLastError failed)");
    // Guards the print below against a library that fills all 80 bytes without a terminator.
    text[kTextSize - 1] = '\0';
    Say("%-58s FAILED 0x%02X: %s", call.c_str(), unsigned(rc), text);
    ++m_failures;
    return false;
}

void Demo::PrintRx(const PASSTHRU_MSG &m, const char *note)
{
    Say("    rx  t=%10u us  id 0x%03X  data %-23s  RxStatus 0x%08X%s", unsigned(m.Timestamp), unsigned(IdOf(m)),
        DataText(m).c_str(), unsigned(m.RxStatus), note);
}

// want is the total size got should reach, counting what it already holds, so a caller waiting for
// one more frame passes got.size() + 1. Running out of time still returns true, so callers must
// look at got.size() themselves. False means the library reported a real error, which Check has
// already printed and counted.
bool Demo::Read(uint32_t channel, size_t want, uint32_t ms, std::vector<PASSTHRU_MSG> &got)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // The cast drops fractions, so less than a whole millisecond left counts as time up.
        if (left <= 0)
            break;
        // Room for just the missing messages: with one of three in, the buffer holds two, and got
        // never grows past want.
        std::vector<PASSTHRU_MSG> buffer(want - got.size());
        uint32_t n = uint32_t(buffer.size());
        // n goes in as the buffer's capacity and comes back as the number delivered. The wait is
        // cut into slices of at most 100 ms, and the loop works out the remaining time again after
        // each.
        int32_t rc = m_api.ReadMsgs(channel, buffer.data(), &n, uint32_t(std::min<long long>(left, 100)));
        // Messages are kept before the status is looked at, because a read that timed out may
        // still have delivered some. The second bound holds if n comes back larger than the
        // buffer.
        for (uint32_t i = 0; i < n && i < buffer.size(); ++i)
            got.push_back(buffer[i]);
        // An empty buffer or fewer messages than asked for just means: not yet.
        if (rc != J2534_STATUS_NOERROR && rc != J2534_ERR_BUFFER_EMPTY && rc != J2534_ERR_TIMEOUT)
            return Check("PassThruReadMsgs(" + std::to_string(channel) + ")", rc);
    }
    return true;
}

bool Demo::FindLibrary(std::string &path)
{
    plat::RegKey entry;
    std::string subKey, error;
    if (!OpenPassThruEntry(kDeviceName, kDeviceVendor, plat::RegAccess::Read, entry, &subKey, &error)) {
        Fail("registry: " + error);
        return false;
    }
    Say("registry: HKEY_LOCAL_MACHINE\\%s\\%s", kPassThruSupportKey, subKey.c_str());
    if (entry.QueryString("FunctionLibrary", 4096, path) != plat::RegOk || path.empty()) {
        Fail("registry: the entry has no FunctionLibrary");
        return false;
    }
    Say("  FunctionLibrary = %s", path.c_str());
    return true;
}

bool Demo::LoadPassThruLibrary(const std::string &path)
{
    std::string error;
    if (!m_library.Load(path, &error)) {
        Fail("cannot load the library: " + error);
        return false;
    }
    std::vector<std::string> missing;
    // Resolving everything up front lets the later steps call through m_api without testing for
    // single exports.
    if (!m_api.Resolve(m_library, &missing)) {
        std::string names;
        for (const std::string &n : missing)
            names += (names.empty() ? "" : ", ") + n;
        Fail("the library lacks " + std::to_string(missing.size()) + " of the 15 exports: " + names);
        return false;
    }
    Say("library: loaded, all 15 exports resolved");
    return true;
}

bool Demo::OpenDevice()
{
    // NULL: the device at the entry's IPAddress and PortNum.
    int32_t rc = m_api.Open(nullptr, &m_device);
    // The open is a statement of its own because argument evaluation order is unspecified: inside
    // this call, the detail text could be built before m_device is filled in.
    if (!Check("PassThruOpen(NULL)", rc, "DeviceID " + std::to_string(m_device)))
        return false;
    // Set before the version and serial queries. If those fail they count as failures, but the
    // device stays open, the run goes on and Finish still closes it.
    m_open = true;

    char firmware[kTextSize] = {}, dll[kTextSize] = {}, api[kTextSize] = {};
    if (Check("PassThruReadVersion(" + std::to_string(m_device) + ")",
              m_api.ReadVersion(m_device, firmware, dll, api))) {
        firmware[kTextSize - 1] = dll[kTextSize - 1] = api[kTextSize - 1] = '\0';
        Say("  firmware \"%s\", library \"%s\", API \"%s\"", firmware, dll, api);
    }
    char serial[kTextSize] = {};
    if (Check("PassThruReadSerialNum(" + std::to_string(m_device) + ")", m_api.ReadSerialNum(m_device, serial))) {
        serial[kTextSize - 1] = '\0';
        Say("  serial number \"%s\"", serial);
    }
    return true;
}

bool Demo::ConnectChannels()
{
    // Two classic CAN channels of the device; on the virtual device the
    // first two share one bus.
    const std::string args = "(" + std::to_string(m_device) + ", CAN, 0, " + std::to_string(kBaud) + ")";
    int32_t rc = m_api.Connect(m_device, CAN, 0, kBaud, &m_tx);
    if (!Check("PassThruConnect" + args, rc, "ChannelID " + std::to_string(m_tx) + " sends"))
        return false;
    // Set before the second connect, so that Finish disconnects this channel if that one fails.
    m_txConnected = true;
    rc = m_api.Connect(m_device, CAN, 0, kBaud, &m_rx);
    if (!Check("PassThruConnect" + args, rc, "ChannelID " + std::to_string(m_rx) + " receives"))
        return false;
    m_rxConnected = true;
    return true;
}

bool Demo::SetPassFilter()
{
    // Without a PASS filter a CAN channel receives nothing.
    PASSTHRU_MSG mask = CanMessage(kFilterMask, {});
    PASSTHRU_MSG pattern = CanMessage(kFilterPattern, {});
    uint32_t filter = 0;
    char call[96];
    std::snprintf(call, sizeof call, "PassThruStartMsgFilter(%u, PASS, mask 0x%03X, pattern 0x%03X)", unsigned(m_rx),
                  unsigned(kFilterMask), unsigned(kFilterPattern));
    // The flow control message is null because a PASS filter takes none. This has to succeed
    // before WriteAndRead sends anything.
    int32_t rc = m_api.StartMsgFilter(m_rx, PASS_FILTER, &mask, &pattern, nullptr, &filter);
    return Check(call, rc, "FilterID " + std::to_string(filter));
}

bool Demo::WriteAndRead()
{
    std::vector<PASSTHRU_MSG> sent = {
        CanMessage(0x120, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}),
        CanMessage(0x121, {0xDE, 0xAD, 0xBE, 0xEF}),
        CanMessage(0x17F, {0x42}),
    };
    uint32_t n = uint32_t(sent.size());
    int32_t rc = m_api.WriteMsgs(m_tx, sent.data(), &n, 1000);
    bool written = Check("PassThruWriteMsgs(" + std::to_string(m_tx) + ", " + std::to_string(sent.size()) +
                             " msgs, 1000 ms)",
                         rc, std::to_string(n) + " written");
    // Printed before the status is acted on, so a partly successful write still shows which frames
    // went out.
    for (uint32_t i = 0; i < n && i < sent.size(); ++i)
        Say("    tx  id 0x%03X  data %s", unsigned(IdOf(sent[i])), DataText(sent[i]).c_str());
    if (!written)
        return false;

    std::vector<PASSTHRU_MSG> got;
    if (!Read(m_rx, sent.size(), 2000, got))
        return false;
    Say("%-58s %u of %u frames", ("PassThruReadMsgs(" + std::to_string(m_rx) + ")").c_str(), unsigned(got.size()),
        unsigned(sent.size()));
    // The count must match first, since the loop only judges frames that arrived. Frames are then
    // compared by position, so a changed order fails too.
    bool ok = got.size() == sent.size();
    for (size_t i = 0; i < got.size(); ++i) {
        bool same = i < sent.size() && SameFrame(got[i], sent[i]) && got[i].ProtocolID == CAN;
        PrintRx(got[i], same ? "" : "  (not what was sent)");
        ok = ok && same;
    }
    if (!ok)
        Fail("the receiver did not get the frames the sender wrote");
    return ok;
}

bool Demo::RunPeriodic()
{
    PASSTHRU_MSG periodic = CanMessage(kPeriodicId, {0x11, 0x22, 0x33, 0x44});
    uint32_t msgId = 0;
    char call[96];
    std::snprintf(call, sizeof call, "PassThruStartPeriodicMsg(%u, id 0x%03X, %u ms)", unsigned(m_tx),
                  unsigned(kPeriodicId), unsigned(kPeriodicMs));
    int32_t rc = m_api.StartPeriodicMsg(m_tx, &periodic, &msgId, kPeriodicMs);
    if (!Check(call, rc, "MsgID " + std::to_string(msgId)))
        return false;
    Say("  the receiver watches for %u ms", unsigned(kPeriodicWatchMs));

    std::vector<PASSTHRU_MSG> got;
    // 64 frames are far more than the window can bring at this interval, so the read lasts the
    // full time instead of ending early.
    bool ok = Read(m_rx, 64, kPeriodicWatchMs, got);
    // Called even when the read failed, so the message does not go on repeating.
    bool stopped = Check("PassThruStopPeriodicMsg(" + std::to_string(m_tx) + ", " + std::to_string(msgId) + ")",
                         m_api.StopPeriodicMsg(m_tx, msgId));

    // A frame written after the stop marks the end on the bus: repetitions
    // the device sent before it are still on their way, none may follow it.
    PASSTHRU_MSG marker = CanMessage(kMarkerId, {0xEE});
    uint32_t one = 1;
    bool marked = stopped && Check("PassThruWriteMsgs(" + std::to_string(m_tx) + ", marker 0x1FF, 1000 ms)",
                                   m_api.WriteMsgs(m_tx, &marker, &one, 1000));
    // Larger than any index, so without a marker the test i > markerAt below is never true and no
    // repetition counts as late.
    const size_t kNotSeen = size_t(-1);
    size_t markerAt = kNotSeen;
    auto findMarker = [&]() {
        for (size_t i = 0; i < got.size(); ++i)
            if (IdOf(got[i]) == kMarkerId) {
                markerAt = i;
                return true;
            }
        return false;
    };
    if (marked) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(1000);
        // Asking for one frame more at a time returns as soon as something arrives, so the search
        // ends with the marker and not with the full second.
        while (ok && !findMarker() && Clock::now() < end)
            ok = Read(m_rx, got.size() + 1, 100, got);
        // Long enough for two more repetitions of a schedule that still ran.
        if (ok && findMarker())
            ok = Read(m_rx, got.size() + 16, 2 * kPeriodicMs + 50, got);
        // Needed when a read failed: ok is then false, the search above was skipped, and the
        // marker may be among the frames that came in before the error.
        findMarker();
    }

    Say("%-58s %u frames up to the marker and after it", ("PassThruReadMsgs(" + std::to_string(m_rx) + ")").c_str(),
        unsigned(got.size()));
    size_t repetitions = 0, late = 0, others = 0;
    uint32_t previous = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const PASSTHRU_MSG &m = got[i];
        // Only the first marker is accepted; a second one falls through and is counted as
        // unexpected.
        if (IdOf(m) == kMarkerId && i == markerAt) {
            PrintRx(m, "  marker");
            continue;
        }
        if (!SameFrame(m, periodic)) {
            ++others;
            PrintRx(m, "  (unexpected)");
            continue;
        }
        char note[48] = "";
        if (i > markerAt) {
            ++late;
            std::snprintf(note, sizeof note, "  after the stop");
        } else {
            // The first repetition has no predecessor to measure from. The unsigned difference
            // stays right when the microsecond counter wraps: from 0xFFFFFF00 to 0x00000100 is 512
            // us, printed as +0.5 ms.
            if (repetitions)
                std::snprintf(note, sizeof note, "  +%.1f ms", (m.Timestamp - previous) / 1000.0);
            ++repetitions;
            previous = m.Timestamp;
        }
        PrintRx(m, note);
    }
    Say("  %u repetitions before the stop, %u after it", unsigned(repetitions), unsigned(late));
    // Check has already reported and counted these, so no further Fail is added.
    if (!ok || !stopped || !marked)
        return false;
    // Tested first, because without the marker the split into before and after the stop means
    // nothing.
    if (markerAt == kNotSeen)
        Fail("the marker frame written after the stop did not arrive");
    else if (repetitions < 2)
        Fail("the periodic message repeated fewer than 2 times in " + std::to_string(kPeriodicWatchMs) + " ms");
    else if (late || others)
        Fail(late ? "the periodic message went on after its stop" : "frames that nobody sent arrived");
    else
        return true;
    return false;
}

// Releases in reverse order of acquisition, the channels before their device. A failed call is
// counted but does not keep the next one from being tried.
void Demo::Finish()
{
    if (m_rxConnected && Check("PassThruDisconnect(" + std::to_string(m_rx) + ")", m_api.Disconnect(m_rx)))
        m_rxConnected = false;
    if (m_txConnected && Check("PassThruDisconnect(" + std::to_string(m_tx) + ")", m_api.Disconnect(m_tx)))
        m_txConnected = false;
    if (m_open && Check("PassThruClose(" + std::to_string(m_device) + ")", m_api.Close(m_device)))
        m_open = false;
}

int Demo::Run()
{
    Say("j2534-demo: looking for the pass-thru device \"%s\" of \"%s\"", kDeviceName, kDeviceVendor);
    std::string path;
    // The chain stops at the first step that fails. Finish runs whenever the device was opened,
    // whatever happened after that.
    if (FindLibrary(path) && LoadPassThruLibrary(path) && OpenDevice()) {
        if (ConnectChannels() && SetPassFilter() && WriteAndRead())
            RunPeriodic();
        Finish();
    }
    if (m_failures) {
        Say("j2534-demo: FAILED (%d)", m_failures);
        return 1;
    }
    Say("j2534-demo: OK, CAN frames went from channel %u to channel %u", unsigned(m_tx), unsigned(m_rx));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        std::fprintf(stderr, "usage: %s\n"
                             "Finds the Norvaine pass-thru library through the registry, opens the device at the\n"
                             "address its entry names and sends CAN frames from one channel to another.\n",
                     argv[0]);
        // Asking for help is a success; any other argument is a usage error with status 2,
        // distinct from the 1 that Run returns for a failed demo.
        return std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ? 0 : 2;
    }
    Demo demo;
    return demo.Run();
}
