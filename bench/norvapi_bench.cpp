// norvapi-bench: the receive and transmit paths of the pass-thru library,
// measured as an application sees them. The library is loaded with dlopen
// and finds the device through a registry entry of the benchmark's own; the
// virtual device runs in a child process, so that the CPU time and the
// memory measured here are the library's (and this program's) alone.
//
// Prints its figures as Markdown tables, side by side with the targets.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeviceProcess.h"
#include "j2534.h"
#include "platform/byteorder.h"
#include "platform/registry.h"

namespace {

// Monotonic and, on Linux, the same for every process: TcpStreamFloor subtracts a time that the
// device process took from one taken here.
typedef std::chrono::steady_clock Clock;

const char kEntry[] = "Software\\PassThruSupport.04.04\\Tessarine - Norvaine";
// Device channels are numbered 1 to 14. The texts of the memory case in main spell out the 14, so
// they change along with this.
const uint32_t kChannels = 14;
// The paced device: two channels on a bus that takes its frames' wire
// time, at 500 kbit/s: 135 bits a frame of 8 data bytes, 3,704 a second.
const uint8_t kPacedWriter = 1, kPacedReader = 2;
const double kPacedBusRate = 500000.0 / 135;
const uint32_t kRxBuffer = 4096;  // messages a channel's receive buffer holds

// Rates tried in turn for the receive throughput, frames per second.
const double kRxRates[] = {8000, 16000, 32000, 50000, 80000, 125000, 200000, 320000, 500000};

struct Options {
    double seconds = 10;       // per receive rate, and for the idle cost
    double overloadSeconds = 20;  // of the overload case
    uint32_t echoes = 10000;   // frames of the echo latency
    uint64_t txMessages = 100000;
    uint64_t pacedMessages = 20000;  // of each transmit case on the paced bus
    double floodSeconds = 10;
    std::set<std::string> only;  // rx, echo, tx, flood, idle, mem, overload; empty: all
    std::vector<double> rates{std::begin(kRxRates), std::end(kRxRates)};
    // ParseOptions lets through 1 and 64 only. main looks for these two by value for the receive
    // series, while the overload case runs whatever is in the set.
    std::set<uint32_t> batches{1, 64};
    bool Wants(const char *part) const { return only.empty() || only.count(part); }
};

// The library's entry points, looked up by name. They may be called from a Load that returned true
// until Unload, which leaves the pointers as they were.
struct Api {
    void *module = nullptr;
    PFN_PassThruOpen Open;
    PFN_PassThruClose Close;
    PFN_PassThruConnect Connect;
    PFN_PassThruDisconnect Disconnect;
    PFN_PassThruReadMsgs ReadMsgs;
    PFN_PassThruWriteMsgs WriteMsgs;
    PFN_PassThruStartMsgFilter StartMsgFilter;
    PFN_PassThruIoctl Ioctl;
    PFN_PassThruGetLastError GetLastError;

    template <class F> bool Get(F &f, const char *name)
    {
        f = reinterpret_cast<F>(dlsym(module, name));
        return f != nullptr;
    }
    void Unload()
    {
        if (module)
            dlclose(module);
        module = nullptr;
    }
    bool Load(const std::string &path)
    {
        // RTLD_NOW resolves the library's functions here, so that a missing one fails the load and
        // no lazy binding falls into a measured call.
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // The handle is tested first: with glibc a null one would make dlsym search the symbols
        // already in the process. The chain stops at the first name not found, so true means that
        // all nine pointers are set.
        return module && Get(Open, "PassThruOpen") && Get(Close, "PassThruClose") &&
               Get(Connect, "PassThruConnect") && Get(Disconnect, "PassThruDisconnect") &&
               Get(ReadMsgs, "PassThruReadMsgs") && Get(WriteMsgs, "PassThruWriteMsgs") &&
               Get(StartMsgFilter, "PassThruStartMsgFilter") && Get(Ioctl, "PassThruIoctl") &&
               Get(GetLastError, "PassThruGetLastError");
    }
    std::string LastError()
    {
        char text[100] = {};
        GetLastError(text);
        return text;
    }
};

Api g_api;

[[noreturn]] void Fail(const std::string &what)
{
    std::fprintf(stderr, "norvapi-bench: %s\n", what.c_str());
    std::exit(2);
}

void Check(int32_t result, const char *call)
{
    if (result != J2534_STATUS_NOERROR)
        Fail(std::string(call) + " returned " + std::to_string(result) + ": " + g_api.LastError());
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Usage {
    double cpu;        // seconds, user + system, every thread of this process
    long switches;     // voluntary and involuntary context switches
};

// RUSAGE_SELF takes in the library's threads as well as this program's and leaves out the device
// processes, which are children. RUSAGE_THREAD gives the calling thread alone, which ReceiveAt
// uses for its reader.
Usage UsageOf(int who)
{
    rusage u{};
    getrusage(who, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_nvcsw + u.ru_nivcsw};
}

Usage SelfUsage() { return UsageOf(RUSAGE_SELF); }

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long StatusKb(const char *key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon test keeps a longer name with the same beginning from matching. atol skips the
    // blanks and stops at the unit: "VmRSS:   10240 kB" gives 10240. A key that is not there gives
    // -1.
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(key), key) == 0 && line[std::strlen(key)] == ':')
            return std::atol(line.c_str() + std::strlen(key) + 1);
    return -1;
}

std::string LoadAverage()
{
    // Each figure is cut to four characters, not rounded: 0.529 shows as 0.52 and 12.34 as 12.3.
    double l[3] = {};
    return getloadavg(l, 3) == 3 ? std::to_string(l[0]).substr(0, 4) + " " + std::to_string(l[1]).substr(0, 4) + " " +
                                       std::to_string(l[2]).substr(0, 4)
                                 : "?";
}

PASSTHRU_MSG CanMsg(uint32_t id, uint32_t sequence)
{
    PASSTHRU_MSG m;
    // Clears the header and the 12 bytes in use, not the whole data array of over 4000 bytes,
    // since the transmit loops build every message with this function. Bytes past DataSize stay
    // undefined. The 12 are the identifier (4), the running number (4) and four zeros.
    std::memset(&m, 0, PASSTHRU_MSG_HEADER_SIZE + 12);
    m.ProtocolID = CAN;
    m.DataSize = 12;
    plat::PutBE32(m.Data, id);
    plat::PutBE32(m.Data + 4, sequence);
    return m;
}

// Connects device channel hw as CAN at 500 kbit/s with a filter that
// passes every frame.
uint32_t ConnectCan(uint32_t device, uint32_t hw)
{
    uint32_t channel = 0;
    // The top byte of the flags selects the device channel: hw 3 gives 0x03000000.
    Check(g_api.Connect(device, CAN, hw << 24, 500000, &channel), "PassThruConnect");
    // An all-zero mask compares no bit, so every identifier matches the zero pattern; DataSize 4
    // limits the comparison to the identifier. Without a pass filter a J2534 channel lets no
    // received frame through.
    PASSTHRU_MSG mask = CanMsg(0, 0), pattern = CanMsg(0, 0);
    mask.DataSize = pattern.DataSize = 4;
    uint32_t filter = 0;
    Check(g_api.StartMsgFilter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filter), "PassThruStartMsgFilter");
    return channel;
}

uint32_t OpenDevice()
{
    uint32_t device = 0;
    Check(g_api.Open(nullptr, &device), "PassThruOpen");
    return device;
}

struct Stats {
    double median = 0, p99 = 0, max = 0;
};

// Takes a copy, as it sorts. The 99th percentile is the value at rank ceil(0.99 x size): of 150
// values the 149th, index 148. The median there is index 75, the upper of the two middle ones. No
// values give all zeros.
Stats StatsOf(std::vector<double> v)
{
    Stats s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, size_t(std::ceil(v.size() * 0.99)) - 1)];
    s.max = v.back();
    return s;
}

// ------------------------------------------------------------ receive

struct RxStep {
    double rate = 0;
    // lost counts the numbers skipped in the sequence, misordered the frames whose number was
    // below the expected one, repeats among them. deviceDropped is the growth of a counter over
    // all of the device's channels.
    uint64_t count = 0, received = 0, lost = 0, misordered = 0, deviceDropped = 0;
    bool overflow = false;
    double achieved = 0;  // frames per second, first to last frame
    double cpuUs = 0;     // CPU time of this process per received frame
    double switches = 0;  // context switches of this process per received frame
    double readerSwitches = 0;  // ... of the reading thread alone
    bool Ok() const { return received == count && !lost && !misordered && !overflow && !deviceDropped; }
};

// Injects frames numbered from 0 and checks the number of each one read, so that loss, repeats and
// reordering show up. Ends at the first of these, or once every frame is accounted for. The
// channel must be connected, with no other injection running on its bus.
RxStep ReceiveAt(bench::DeviceProcess &device, uint32_t channel, uint8_t hw, double rate, double seconds,
                 uint32_t batch)
{
    RxStep s;
    s.rate = rate;
    s.count = uint64_t(rate * seconds);
    // The channel serves one rate after the other; frames left from an earlier step would upset
    // the numbering of this one.
    Check(g_api.Ioctl(channel, CLEAR_RX_BUFFER, nullptr, nullptr), "PassThruIoctl(CLEAR_RX_BUFFER)");
    const uint64_t droppedBefore = device.DroppedFrames();
    std::vector<PASSTHRU_MSG> msgs(batch);
    // Taken before the injection starts, since its first frames may reach the library before
    // StartInjection has returned.
    const Usage before = SelfUsage(), readerBefore = UsageOf(RUSAGE_THREAD);
    uint32_t job = device.StartInjection(hw, rate, s.count);
    if (!job)
        Fail("the device refused the injection");
    // last starts at now, so that the two seconds of silence below also run when not one frame
    // arrives.
    Clock::time_point first, last = Clock::now();
    uint64_t expected = 0;
    while (s.received + s.lost < s.count) {
        uint32_t n = batch;
        int32_t r = g_api.ReadMsgs(channel, msgs.data(), &n, 100);
        // An overflow can come together with messages: it is noted, and the n messages are still
        // checked before the loop ends.
        if (r == J2534_ERR_BUFFER_OVERFLOW)
            s.overflow = true;
        else if (r != J2534_STATUS_NOERROR && r != J2534_ERR_TIMEOUT && r != J2534_ERR_BUFFER_EMPTY)
            Check(r, "PassThruReadMsgs");
        if (n) {
            if (s.received == 0)
                first = Clock::now();
            last = Clock::now();
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t seq = plat::GetBE32(msgs[i].Data + 4);
            if (seq == expected) {
                ++expected;
                ++s.received;
            } else if (seq > expected) {
                // A gap: with 5 expected and 8 read, 5, 6 and 7 count as lost and 9 comes next.
                // Should one of them turn up later in the batch, it counts as misordered.
                s.lost += seq - expected;
                expected = seq + 1;
                ++s.received;
            } else {
                ++s.misordered;
            }
        }
        if (s.lost || s.misordered || s.overflow)
            break;  // this rate failed; no need to see it through
        // lost is still 0 here, as a gap has already left the loop, so the remainder is the whole
        // loss.
        if (n == 0 && Since(last) > 2.0) {
            s.lost = s.count - s.received;  // the rest never came
            break;
        }
    }
    // Read before StopInjection and DroppedFrames, whose round trips to the device process would
    // otherwise add to the cost per frame.
    const Usage after = SelfUsage(), readerAfter = UsageOf(RUSAGE_THREAD);
    device.StopInjection(job);
    s.deviceDropped = device.DroppedFrames() - droppedBefore;
    double span = std::chrono::duration<double>(last - first).count();
    s.achieved = span > 0 ? double(s.received - 1) / span : 0;
    s.cpuUs = s.received ? (after.cpu - before.cpu) * 1e6 / double(s.received) : 0;
    s.switches = s.received ? double(after.switches - before.switches) / double(s.received) : 0;
    s.readerSwitches = s.received ? double(readerAfter.switches - readerBefore.switches) / double(s.received) : 0;
    return s;
}

// Per batch size: every rate tried, up to the first that failed.
std::vector<RxStep> ReceiveSeries(bench::DeviceProcess &device, uint32_t batch, const Options &o)
{
    uint32_t dev = OpenDevice();
    const uint8_t hw = 3;
    // One connection serves the whole series, so the steps differ in their rate alone; closing the
    // device at the end takes the channel with it.
    uint32_t channel = ConnectCan(dev, hw);
    std::vector<RxStep> steps;
    for (double rate : o.rates) {
        steps.push_back(ReceiveAt(device, channel, hw, rate, o.seconds, batch));
        const RxStep &s = steps.back();
        std::fprintf(stderr, "  rx batch %u at %.0f/s: %s (%llu received, %.2f us CPU/frame)\n", batch, rate,
                     s.Ok() ? "ok" : "FAILED", (unsigned long long)s.received, s.cpuUs);
        if (!s.Ok())
            break;
    }
    Check(g_api.Close(dev), "PassThruClose");
    return steps;
}

// Highest rate sustained, and its CPU time per frame.
const RxStep *Best(const std::vector<RxStep> &steps)
{
    const RxStep *best = nullptr;
    // Takes the last step that passed, which is the highest as long as the rates are given in
    // rising order. The pointer goes into steps and is good no longer than that list; it is null
    // when no step passed.
    for (const RxStep &s : steps)
        if (s.Ok())
            best = &s;
    return best;
}

// ------------------------------------------------------------ echo latency

struct Echo {
    Stats library, tcp;
    uint32_t missing = 0;
};

// One 40-byte message at a time, out and back over a single connection, with the same count and
// the same 100 warm-up rounds as EchoLatency, so that the two sets of figures compare.
Stats TcpFloor(uint16_t port, uint32_t rounds)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        Fail("cannot reach the echo server");
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The size of a CAN data frame on the device's wire.
    char buf[40] = {};
    std::vector<double> us;
    for (uint32_t i = 0; i < rounds + 100; ++i) {
        Clock::time_point t = Clock::now();
        if (::send(s, buf, sizeof buf, MSG_NOSIGNAL) != ssize_t(sizeof buf))
            Fail("echo send failed");
        size_t got = 0;
        while (got < sizeof buf) {
            ssize_t n = ::recv(s, buf + got, sizeof buf - got, 0);
            if (n <= 0)
                Fail("echo receive failed");
            got += size_t(n);
        }
        if (i >= 100)  // the first ones warm up
            us.push_back(Since(t) * 1e6);
    }
    ::close(s);
    return StatsOf(us);
}

// Times each frame from its write to the read of its own echo, and sends the next one only after
// that or after giving up. The TCP floor is measured once the device is closed, so that the
// library's traffic does not disturb it.
Echo EchoLatency(bench::DeviceProcess &device, uint32_t rounds)
{
    Echo e;
    uint32_t dev = OpenDevice();
    uint32_t channel = ConnectCan(dev, 1);
    // With LOOPBACK on, a J2534 channel gets its own sent frames back, marked TX_MSG_TYPE; without
    // it the loop below would wait in vain.
    SCONFIG loopback = {LOOPBACK, 1};
    SCONFIG_LIST list = {1, &loopback};
    Check(g_api.Ioctl(channel, SET_CONFIG, &list, nullptr), "PassThruIoctl(SET_CONFIG LOOPBACK)");
    std::vector<double> us;
    PASSTHRU_MSG in;
    for (uint32_t i = 0; i < rounds + 100; ++i) {
        PASSTHRU_MSG out = CanMsg(0x7E0, i);
        Clock::time_point t = Clock::now();
        uint32_t n = 1;
        Check(g_api.WriteMsgs(channel, &out, &n, 0), "PassThruWriteMsgs");
        bool seen = false;
        // The limit is looked at between reads, and a read may itself block for 1000 ms, so a lost
        // echo can hold a round for nearly two seconds.
        while (!seen && Since(t) < 1.0) {
            n = 1;
            g_api.ReadMsgs(channel, &in, &n, 1000);
            // The number must be this round's: an echo of an earlier round that came too late is
            // read and passed over.
            seen = n == 1 && (in.RxStatus & TX_MSG_TYPE) && plat::GetBE32(in.Data + 4) == i;
        }
        // Missing echoes of the warm-up rounds count as well, though the times of those rounds do
        // not.
        if (!seen)
            ++e.missing;
        else if (i >= 100)
            us.push_back(Since(t) * 1e6);
    }
    Check(g_api.Close(dev), "PassThruClose");
    e.library = StatsOf(us);
    e.tcp = TcpFloor(device.EchoPort(), rounds);
    return e;
}

// ------------------------------------------------------------ transmit

struct Transmit {
    uint64_t messages = 0;
    double acceptedPerSecond = 0, onBusPerSecond = 0, cpuUs = 0;
    bool allOnBus = false;
    uint64_t mostAhead = 0;  // accepted and not yet on the bus, at a write's return (paced)
    uint64_t fullAnswers = 0;
};

// total messages to device channel hw in batches of 64 with the timeout;
// on J2534_ERR_BUFFER_FULL the writer waits 200 us and goes on. On a paced
// bus the frames still ahead on the bus are sampled after each write that
// answered 0 (with a timeout) or J2534_ERR_BUFFER_FULL (without one).
Transmit TransmitThroughput(bench::DeviceProcess &device, uint8_t hw, uint64_t total, uint32_t timeout, bool paced)
{
    Transmit t;
    t.messages = total;
    uint32_t dev = OpenDevice();
    uint32_t channel = ConnectCan(dev, hw);
    device.ClearTransmitted(hw);
    std::vector<PASSTHRU_MSG> batch(64);
    const Usage before = SelfUsage();
    Clock::time_point start = Clock::now();
    uint64_t accepted = 0;
    while (accepted < total) {
        // The last batch may be short: 100000 messages, if each write takes all it is offered, are
        // 1562 batches of 64 and one of 32.
        uint32_t n = uint32_t(std::min<uint64_t>(batch.size(), total - accepted));
        // The numbers follow accepted, not the batches: if the first write takes 40 of 64, the
        // next batch starts at number 40, so that none is skipped or sent twice.
        for (uint32_t i = 0; i < n; ++i)
            batch[i] = CanMsg(0x7E0, uint32_t(accepted + i));
        int32_t r = g_api.WriteMsgs(channel, batch.data(), &n, timeout);
        // n comes back as the number taken, also with a full buffer or a timeout, so it is added
        // before the result is looked at.
        accepted += n;
        // The count is fetched from the device process after the write has returned, and the bus
        // moves on meanwhile, so the figure is if anything a little low.
        if (paced && (r == J2534_ERR_BUFFER_FULL || (timeout && r == J2534_STATUS_NOERROR)))
            t.mostAhead = std::max(t.mostAhead, accepted - device.TransmittedCount(hw));
        if (r == J2534_ERR_BUFFER_FULL) {
            ++t.fullAnswers;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        } else if (r != J2534_ERR_TIMEOUT) {
            // A timeout is no failure here: the messages not taken are offered again. An answer
            // other than success, a timeout or a full buffer ends the program.
            Check(r, "PassThruWriteMsgs");
        }
    }
    double acceptSeconds = Since(start);
    // 60 s, and on a paced bus the time of all messages at 3000 a second on top, a little slower
    // than the bus's 3704: 20000 messages add 6666 ms.
    t.allOnBus = device.WaitForTransmitted(hw, total, uint32_t(60000 + (paced ? total * 1000 / 3000 : 0)));
    double busSeconds = Since(start);
    const Usage after = SelfUsage();
    t.acceptedPerSecond = double(total) / acceptSeconds;
    t.onBusPerSecond = t.allOnBus ? double(total) / busSeconds : 0;
    t.cpuUs = (after.cpu - before.cpu) * 1e6 / double(total);
    Check(g_api.Close(dev), "PassThruClose");
    device.ClearTransmitted(hw);
    return t;
}

// A writer twice as fast as the paced bus: a batch of 64 every 64 / (2 x
// the bus's rate) seconds, without a timeout, backing off 1 ms after each
// J2534_ERR_BUFFER_FULL; the other channel of the bus reads every frame.
struct Flood {
    double seconds = 0;
    uint64_t counted = 0, received = 0, misordered = 0, fullAnswers = 0;
    // The first answer other than success or a full buffer. It ends the writing, and main reports
    // it instead of ending the program.
    int32_t failure = J2534_STATUS_NOERROR;
    std::string failureText;
};

// The library must have been loaded for the paced device, where channels 1 and 2 share a bus. This
// thread writes on one and a second thread reads on the other; the atomics carry the stop signal
// and the reader's counts between them.
Flood FloodCase(double seconds)
{
    Flood f;
    f.seconds = seconds;
    uint32_t dev = OpenDevice();
    uint32_t writer = ConnectCan(dev, kPacedWriter), reader = ConnectCan(dev, kPacedReader);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0}, misordered{0};
    std::thread readerThread([&] {
        std::vector<PASSTHRU_MSG> in(256);
        while (!stop) {
            uint32_t n = uint32_t(in.size());
            g_api.ReadMsgs(reader, in.data(), &n, 100);
            for (uint32_t i = 0; i < n; ++i) {
                // The count of frames so far serves as the expected number and is not set anew
                // after a gap: were frame 5 missing, frame 6 would be compared with 5, and the
                // frames after it would count as out of order too.
                if (plat::GetBE32(in[i].Data + 4) != uint32_t(received.load()))
                    ++misordered;
                ++received;
            }
        }
    });
    std::vector<PASSTHRU_MSG> batch(64);
    // 64 frames at twice 3704 a second: one batch every 8.64 ms.
    const auto period = std::chrono::duration<double>(double(batch.size()) / (2 * kPacedBusRate));
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    uint64_t counted = 0;
    while (Since(start) < seconds) {
        uint32_t n = uint32_t(batch.size());
        for (uint32_t i = 0; i < n; ++i)
            batch[i] = CanMsg(0x7E0, uint32_t(counted + i));
        int32_t r = g_api.WriteMsgs(writer, batch.data(), &n, 0);
        counted += n;
        if (r == J2534_ERR_BUFFER_FULL) {
            ++f.fullAnswers;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (r != J2534_STATUS_NOERROR) {
            f.failure = r;
            f.failureText = g_api.LastError();
            break;
        }
        // The schedule moves on by one period whatever the write took. After a delay next may lie
        // in the past; sleep_until then returns at once and the writer catches up.
        next += std::chrono::duration_cast<Clock::duration>(period);
        std::this_thread::sleep_until(next);
    }
    f.counted = counted;
    // What was counted arrives, at the bus's pace.
    const Clock::time_point drain = Clock::now();
    // The limit is the time the bus needs for everything counted and 30 s on top, so that a lost
    // frame cannot hold the program: 37037 frames give about 40 s.
    while (received < counted && Since(drain) < 30 + double(counted) / kPacedBusRate)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The reader looks at stop between reads, each with a timeout of 100 ms. It has to be gone
    // before its channel is closed below, and its counts are final only then.
    stop = true;
    readerThread.join();
    f.received = received;
    f.misordered = misordered;
    Check(g_api.Close(dev), "PassThruClose");
    return f;
}

// ------------------------------------------------------------ overload

const double kOverloadRate = 8000;  // frames per second and channel: a full 1 Mbit/s bus

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// This process's clock minus the device's, in microseconds; the device
// clock counts 10 us ticks, and messages carry its low 32 bits of microseconds.
int64_t DeviceClockOffset(uint32_t dev)
{
    // Keeps the try with the shortest round trip: the device read its clock somewhere between
    // before and after, so their middle is off by half of that at most. Before 1000, after 1200
    // and 50 ticks (500 us) give 1100 - 500 = 600.
    int64_t best = 0, spread = INT64_MAX;
    for (int i = 0; i < 9; ++i) {
        uint32_t ticks = 0;
        int64_t before = NowUs();
        Check(g_api.Ioctl(dev, GET_DEVICE_TIMESTAMP, nullptr, &ticks), "PassThruIoctl(GET_DEVICE_TIMESTAMP)");
        int64_t after = NowUs();
        if (after - before < spread) {
            spread = after - before;
            best = (before + after) / 2 - int64_t(ticks) * 10;
        }
    }
    return best;
}

// Age in milliseconds of a message stamped by the device, now.
double AgeMs(const PASSTHRU_MSG &m, int64_t offset)
{
    // Both sides are cut to 32 bits, so that their difference survives a wrap of the stamp: 0x10
    // minus 0xFFFFFFF0 is 0x20, 32 us or 0.032 ms. Read as signed, an age comes out slightly
    // negative when the offset is a little off, and not as over an hour.
    uint32_t deviceNow = uint32_t(NowUs() - offset);
    return double(int32_t(deviceNow - m.Timestamp)) / 1000.0;
}

struct Overload {
    uint32_t batch = 0;
    // lostReported is the part of lost that a J2534_ERR_BUFFER_OVERFLOW went with; main shows the
    // difference as loss not reported.
    uint64_t sent = 0, received = 0, lost = 0, lostReported = 0, misordered = 0, deviceDropped = 0;
    Stats lagMs;
    std::vector<double> rssMb;  // once a second while it runs
};

// Each one belongs to a single reading thread while the run lasts; OverloadCase adds them up after
// the join, so nothing here is atomic.
struct ChannelReader {
    uint32_t channel = 0;
    uint64_t received = 0, lost = 0, lostReported = 0, misordered = 0;
    // The newest message's age, per read that got any: filled in before the
    // run (lags.size() of them at most), so that the resident size measured
    // is the library's.
    std::vector<double> lags;
    size_t samples = 0;
};

// Reads one channel until every frame is accounted for, or none came for 2 s.
void ReadChannel(ChannelReader &r, uint32_t batch, uint64_t count, int64_t offset)
{
    std::vector<PASSTHRU_MSG> msgs(batch);
    uint64_t expected = 0;
    bool overflowBefore = false;
    Clock::time_point last = Clock::now();
    while (r.received + r.lost < count) {
        uint32_t n = batch;
        int32_t result = g_api.ReadMsgs(r.channel, msgs.data(), &n, 100);
        const bool overflow = result == J2534_ERR_BUFFER_OVERFLOW;
        if (n) {
            if (r.samples < r.lags.size())
                r.lags[r.samples++] = AgeMs(msgs[n - 1], offset);
            last = Clock::now();
        } else if (Since(last) > 2.0) {
            // Not added to lostReported: frames that simply stay away count as loss without a
            // report.
            r.lost += count - r.received - r.lost;  // the rest never came
            break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t seq = plat::GetBE32(msgs[i].Data + 4);
            if (seq < expected) {
                ++r.misordered;
                continue;
            }
            // The read that shows the gap, or the one just before it, tells
            // of the overflow.
            if (seq > expected) {
                // With 5 expected and 8 read, lost grows by 3. Unlike ReceiveAt the reader goes on
                // after a gap, as the case is about whether each loss was reported and not about
                // having none.
                r.lost += seq - expected;
                if (overflow || overflowBefore)
                    r.lostReported += seq - expected;
            }
            expected = seq + 1;
            ++r.received;
        }
        // Kept for one read only: an overflow two reads before a gap no longer accounts for it.
        overflowBefore = overflow;
    }
}

Overload OverloadCase(bench::DeviceProcess &device, uint32_t batch, double seconds)
{
    Overload o;
    o.batch = batch;
    uint32_t dev = OpenDevice();
    // Sized once, before the threads start: they hold references to the elements, which would
    // dangle if the list grew later.
    std::vector<ChannelReader> readers(kChannels);
    for (uint32_t hw = 1; hw <= kChannels; ++hw)
        readers[hw - 1].channel = ConnectCan(dev, hw);
    const int64_t offset = DeviceClockOffset(dev);
    const uint64_t count = uint64_t(kOverloadRate * seconds);
    // For 20 s these are 160000 entries of 8 bytes, 1.28 MB per channel, written before the first
    // resident size is taken.
    for (ChannelReader &r : readers)
        r.lags.assign(size_t(count), 0.0);
    const uint64_t droppedBefore = device.DroppedFrames();
    std::vector<uint32_t> jobs;
    for (uint32_t hw = 1; hw <= kChannels; ++hw)
        jobs.push_back(device.StartInjection(uint8_t(hw), kOverloadRate, count));
    std::vector<std::thread> threads;
    std::atomic<uint32_t> running(kChannels);
    for (ChannelReader &r : readers)
        threads.emplace_back([&, batch, count, offset] {
            ReadChannel(r, batch, count, offset);
            --running;
        });
    o.rssMb.push_back(double(StatusKb("VmRSS")) / 1024);
    // Looks ten times a second whether the readers are done and takes the size after ten such
    // waits, about once a second. The last interval may be shorter.
    while (running) {
        for (int i = 0; i < 10 && running; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        o.rssMb.push_back(double(StatusKb("VmRSS")) / 1024);
    }
    for (std::thread &t : threads)
        t.join();
    for (uint32_t job : jobs)
        device.StopInjection(job);
    o.deviceDropped = device.DroppedFrames() - droppedBefore;
    std::vector<double> lags;
    for (const ChannelReader &r : readers) {
        o.received += r.received;
        o.lost += r.lost;
        o.lostReported += r.lostReported;
        o.misordered += r.misordered;
        lags.insert(lags.end(), r.lags.begin(), r.lags.begin() + std::ptrdiff_t(r.samples));
    }
    o.sent = count * kChannels;
    o.lagMs = StatsOf(lags);
    Check(g_api.Close(dev), "PassThruClose");
    return o;
}

// The same rate over a bare TCP stream: the age of the newest message per
// receive, in milliseconds.
Stats TcpStreamFloor(bench::DeviceProcess &device, double seconds)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(device.StreamPort());
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        Fail("cannot reach the stream server");
    const uint64_t count = uint64_t(kOverloadRate * kChannels * seconds);
    if (!device.StartStream(kOverloadRate * kChannels, count))
        Fail("the stream did not start");
    // Room for 1024 messages. At most 39 bytes are left over after a pass, so the size given to
    // recv stays above zero; with a size of 0 it would return 0, which the loop takes for the end.
    std::vector<char> buf(40 * 1024);
    std::vector<double> lags;
    size_t have = 0;
    uint64_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(s, buf.data() + have, buf.size() - have, 0);
        if (n <= 0)
            break;
        have += size_t(n);
        // With 100 bytes in hand two messages are whole: the newest starts at byte 40, and the
        // last 20 bytes move to the front to wait for the rest of theirs.
        size_t whole = have / 40;
        if (whole) {
            int64_t sentNs = 0;
            std::memcpy(&sentNs, buf.data() + (whole - 1) * 40, sizeof sentNs);
            int64_t nowNs =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            lags.push_back(double(nowNs - sentNs) / 1e6);
            got += whole;
            std::memmove(buf.data(), buf.data() + whole * 40, have - whole * 40);
            have -= whole * 40;
        }
    }
    ::close(s);
    return StatsOf(lags);
}

// ------------------------------------------------------------ idle and memory

struct Idle {
    double percent = 0, switchesPerSecond = 0, devicePercent = 0;
};

Idle IdleCost(bench::DeviceProcess &device, double seconds)
{
    Idle idle;
    uint32_t dev = OpenDevice();
    ConnectCan(dev, 1);
    ConnectCan(dev, 2);
    // Lets the work of connecting die down, so that it does not count as idle cost.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Usage before = SelfUsage();
    const double deviceBefore = device.CpuSeconds();
    Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const Usage after = SelfUsage();
    const double wall = Since(start);
    // Per cent of one core, all threads together: 0.05 s of CPU time in 10 s is 0.5 %.
    idle.percent = (after.cpu - before.cpu) / wall * 100;
    idle.switchesPerSecond = double(after.switches - before.switches) / wall;
    idle.devicePercent = (device.CpuSeconds() - deviceBefore) / wall * 100;
    Check(g_api.Close(dev), "PassThruClose");
    return idle;
}

struct Memory {
    long loadedKb = 0, connectedKb = 0, fullKb = 0, peakKb = 0;
    uint32_t fullChannels = 0;
};

Memory MemoryUse(bench::DeviceProcess &device)
{
    Memory m;
    m.loadedKb = StatusKb("VmRSS");
    uint32_t dev = OpenDevice();
    std::vector<uint32_t> channels;
    for (uint32_t hw = 1; hw <= kChannels; ++hw)
        channels.push_back(ConnectCan(dev, hw));
    m.connectedKb = StatusKb("VmRSS");
    std::vector<uint32_t> jobs;
    // Rate 0 sends as fast as it goes. 4096 + 256 = 4352 frames are more than a buffer holds, so
    // that a buffer filled to the end shows as an overflow at the read below.
    for (uint32_t hw = 1; hw <= kChannels; ++hw)
        jobs.push_back(device.StartInjection(uint8_t(hw), 0, kRxBuffer + 256));
    for (uint32_t job : jobs)
        if (!device.WaitForInjection(job, 60000))
            Fail("injection to fill the buffers did not end");
    // The last frames are on their way through the library.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    m.fullKb = StatusKb("VmRSS");
    // The peak since the process started, earlier cases included.
    m.peakKb = StatusKb("VmHWM");
    PASSTHRU_MSG msg;
    for (uint32_t channel : channels) {
        // One message is enough to learn of the overflow. It is read after the sizes are taken, so
        // that the measurement finds the buffers still filled.
        uint32_t n = 1;
        if (g_api.ReadMsgs(channel, &msg, &n, 0) == J2534_ERR_BUFFER_OVERFLOW)
            ++m.fullChannels;  // it held its 4096 and had to drop older ones
    }
    Check(g_api.Close(dev), "PassThruClose");
    return m;
}

// ------------------------------------------------------------ set-up

devsim::DeviceDescription BenchDevice()
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    devsim::ChannelDescription model = d.channels[0];
    d.channels.clear();
    for (uint32_t i = 1; i <= kChannels; ++i) {
        devsim::ChannelDescription c = model;
        c.name = "CAN " + std::to_string(i);
        c.serial = "NVC" + std::to_string(1000 + i);
        c.slot = uint8_t(i - 1);
        c.bus.clear();  // each on a bus of its own
        d.channels.push_back(c);
    }
    // The library's own speed is measured, not the bus's.
    d.pacing = false;
    return d;
}

// The device of the transmit cases that the bus paces: its first two
// channels share one bus (as on the default device), pacing on.
devsim::DeviceDescription PacedDevice()
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    d.channels.resize(2);
    d.pacing = true;
    return d;
}

// Has to run before each Load, because the library reads the entry as it loads. A later call
// writes the same values again but for the port.
void WriteEntry(uint16_t port, const std::string &dir)
{
    plat::RegKey key;
    if (plat::RegKey::CreateLocalMachine(kEntry, key) != plat::RegOk)
        Fail("cannot write the registry entry");
    auto sz = [&](const char *name, const std::string &v) {
        key.SetValue(name, plat::RegSz, v.c_str(), uint32_t(v.size() + 1));
    };
    auto dword = [&](const char *name, uint32_t v) {
        // A DWORD is stored low byte first, whatever the host's own order: 8080 (0x1F90) becomes
        // 90 1F 00 00.
        uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        key.SetValue(name, plat::RegDword, b, 4);
    };
    sz("Vendor", "Tessarine");
    sz("Name", "Norvaine");
    sz("IPAddress", "127.0.0.1");
    dword("PortNum", port);
    sz("APIVersion", "04.04");
    sz("ProductVersion", "1.0.0.7");
    dword("Logging", 0);  // an application in the workshop runs without the log
    sz("LoggingDirectory", dir);
}

std::vector<std::string> Split(const std::string &list)
{
    std::vector<std::string> items;
    size_t start = 0;
    // start may equal the size, so that what follows the last comma is an item even when empty:
    // "a," gives "a" and "". An empty rate parses as 0, which ParseOptions refuses.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

Options ParseOptions(int argc, char **argv, std::string *library)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Fetches the argument after the option and moves i past it, so that the loop does not
        // take it for an option. Each call uses up one argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail("missing value after " + a);
            return argv[++i];
        };
        if (a == "--seconds")
            o.seconds = std::atof(value().c_str());
        else if (a == "--overload-seconds")
            o.overloadSeconds = std::atof(value().c_str());
        else if (a == "--echoes")
            o.echoes = uint32_t(std::atol(value().c_str()));
        else if (a == "--tx-messages")
            o.txMessages = uint64_t(std::atoll(value().c_str()));
        else if (a == "--paced-messages")
            o.pacedMessages = uint64_t(std::atoll(value().c_str()));
        else if (a == "--flood-seconds")
            o.floodSeconds = std::atof(value().c_str());
        else if (a == "--only") {
            for (const std::string &item : Split(value()))
                o.only.insert(item);
        } else if (a == "--rates") {
            o.rates.clear();
            for (const std::string &item : Split(value()))
                o.rates.push_back(std::atof(item.c_str()));
        } else if (a == "--batch") {
            o.batches = {uint32_t(std::atol(value().c_str()))};
        } else if (a == "--library")
            *library = value();
        else {
            std::fprintf(stderr,
                         "usage: norvapi-bench [--seconds S] [--overload-seconds S] [--echoes N] [--tx-messages N]\n"
                         "                     [--paced-messages N] [--flood-seconds S]\n"
                         "                     [--only rx,echo,tx,flood,idle,mem,overload] [--rates R1,R2,...]\n"
                         "                     [--batch 1|64]\n"
                         "                     [--library PATH]\n");
            std::exit(a == "--help" ? 0 : 2);
        }
    }
    // atof, atol and atoll give 0 for text that is no number, so such input is refused here as
    // well.
    if (o.seconds <= 0 || o.overloadSeconds <= 0 || o.echoes == 0 || o.txMessages == 0 || o.pacedMessages == 0 ||
        o.floodSeconds <= 0 || o.rates.empty() ||
        std::any_of(o.rates.begin(), o.rates.end(), [](double r) { return r <= 0; }) ||
        (!o.batches.count(1) && !o.batches.count(64)))
        Fail("counts and times must be positive");
    return o;
}

const char *Verdict(bool ok) { return ok ? "met" : "**missed**"; }

} // namespace

int main(int argc, char **argv)
{
    std::string library = NORVAPI_LIBRARY;
    Options o = ParseOptions(argc, argv, &library);

    // Before any thread exists in this process.
    bench::DeviceProcess device, pacedDevice;
    std::string error;
    // Both are forked now, even if the parts chosen do not need the paced one: later on the
    // library is loaded and threads may be running.
    if (!device.Start(BenchDevice(), &error) || !pacedDevice.Start(PacedDevice(), &error))
        Fail(error);

    char dirTemplate[] = "/tmp/norvapi-bench-XXXXXX";
    if (!mkdtemp(dirTemplate))
        Fail("cannot make a folder for the registry");
    const std::string dir = dirTemplate;
    // Both are set before WriteEntry and Load, so that the entry is written and looked up in this
    // run's own folder.
    setenv("NORVAINE_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("NORVAINE_WINDIR", dir.c_str(), 1);
    WriteEntry(device.Port(), dir);
    if (!g_api.Load(library))
        Fail("cannot load " + library + ": " + (dlerror() ? dlerror() : "missing export"));

    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    const std::string loadBefore = LoadAverage();
    std::fprintf(stderr, "norvapi-bench: device on port %u, %ld cores, load %s\n", device.Port(),
                 sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str());

    std::vector<RxStep> rx1, rx64;
    long rxPeakKb = 0;
    Echo echo;
    Transmit tx, pacedTx, pacedBlockingTx;
    Flood flood;
    Idle idle;
    Memory mem;
    std::vector<Overload> overloads;
    Stats streamFloor;
    if (o.Wants("rx")) {
        if (o.batches.count(1))
            rx1 = ReceiveSeries(device, 1, o);
        if (o.batches.count(64))
            rx64 = ReceiveSeries(device, 64, o);
        // Read here because this peak does not fall again: later on, the other cases would be part
        // of it.
        rxPeakKb = StatusKb("VmHWM");
    }
    if (o.Wants("echo"))
        echo = EchoLatency(device, o.echoes);
    if (o.Wants("tx"))
        tx = TransmitThroughput(device, 2, o.txMessages, 0, false);
    if (o.Wants("tx") || o.Wants("flood")) {
        // The library reads its entry when it loads: loaded again for the
        // paced device, and then for the other one again.
        auto loadFor = [&](bench::DeviceProcess &d) {
            // Each case has closed its device by now, so no channel is left open in the library
            // when it is unloaded.
            g_api.Unload();
            WriteEntry(d.Port(), dir);
            if (!g_api.Load(library))
                Fail("cannot load " + library + " again");
        };
        loadFor(pacedDevice);
        if (o.Wants("tx")) {
            // Without a timeout mostAhead shows how much is queued ahead of the bus when the
            // buffer is full; with 1000 ms it also shows how much is still under way when a write
            // reports success.
            pacedTx = TransmitThroughput(pacedDevice, kPacedWriter, o.pacedMessages, 0, true);
            pacedBlockingTx = TransmitThroughput(pacedDevice, kPacedWriter, o.pacedMessages, 1000, true);
        }
        if (o.Wants("flood"))
            flood = FloodCase(o.floodSeconds);
        loadFor(device);
    }
    if (o.Wants("idle"))
        idle = IdleCost(device, o.seconds);
    if (o.Wants("mem"))
        mem = MemoryUse(device);
    // Last: its fourteen busy channels leave the heap larger, which would
    // show in the resident sizes measured after it.
    if (o.Wants("overload")) {
        for (uint32_t batch : o.batches) {
            overloads.push_back(OverloadCase(device, batch, o.overloadSeconds));
            const Overload &ov = overloads.back();
            std::fprintf(stderr, "  overload, batch %u: %llu of %llu received, lag p99 %.1f ms\n", batch,
                         (unsigned long long)ov.received, (unsigned long long)ov.sent, ov.lagMs.p99);
        }
        streamFloor = TcpStreamFloor(device, o.overloadSeconds);
    }
    const std::string loadAfter = LoadAverage();

    std::printf("Run of %s: %ld cores, load average (1, 5, 15 min) %s at the start, %s at the end.\n\n", date,
                sysconf(_SC_NPROCESSORS_ONLN), loadBefore.c_str(), loadAfter.c_str());
    if (o.Wants("overload")) {
        std::printf("Overload: %u channels, each %.0f frames/s for %.0f s (%.0f /s in all), one reading thread per "
                    "channel (timeout 100 ms); lag = the newest message's age when read\n\n",
                    kChannels, kOverloadRate, o.overloadSeconds, kOverloadRate * kChannels);
        std::printf("| reader | frames | received | lost | lost, overflow reported | lost, not reported | out of order | "
                    "dropped by device | lag median ms | lag p99 ms | lag max ms | resident MB first / min / max / last "
                    "|\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const Overload &ov : overloads) {
            // rssMb holds at least the sample taken before the waiting loop, so the two iterators,
            // front and back are valid.
            auto mm = std::minmax_element(ov.rssMb.begin(), ov.rssMb.end());
            std::printf("| batch %u | %llu | %llu | %llu | %llu | %llu | %llu | %llu | %.2f | %.2f | %.2f | %.1f / %.1f "
                        "/ %.1f / %.1f |\n",
                        ov.batch, (unsigned long long)ov.sent, (unsigned long long)ov.received,
                        (unsigned long long)ov.lost, (unsigned long long)ov.lostReported,
                        (unsigned long long)(ov.lost - ov.lostReported), (unsigned long long)ov.misordered,
                        (unsigned long long)ov.deviceDropped, ov.lagMs.median, ov.lagMs.p99, ov.lagMs.max,
                        ov.rssMb.front(), *mm.first, *mm.second, ov.rssMb.back());
        }
        std::printf("| bare TCP, %.0f msg/s | | | | | | | | %.2f | %.2f | %.2f | |\n\n", kOverloadRate * kChannels,
                    streamFloor.median, streamFloor.p99, streamFloor.max);
        for (const Overload &ov : overloads) {
            std::printf("Resident size once a second, batch %u (MB):", ov.batch);
            for (double mb : ov.rssMb)
                std::printf(" %.1f", mb);
            std::printf("\n");
        }
        std::printf("\n");
    }
    if (o.Wants("rx")) {
        std::printf("Receive throughput, one channel, %.0f s per rate (CPU: this process, per frame received)\n\n",
                    o.seconds);
        std::printf("| batch | rate/s | reached/s | received | lost | out of order | overflow | dropped by device | "
                    "CPU us/frame | switches/frame | reader's | result |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        // The address tells which list is being printed, and so its batch size, which RxStep does
        // not store.
        for (const auto *series : {&rx1, &rx64})
            for (const RxStep &s : *series)
                std::printf("| %u | %.0f | %.0f | %llu | %llu | %llu | %s | %llu | %.2f | %.2f | %.2f | %s |\n",
                            series == &rx1 ? 1u : 64u, s.rate, s.achieved, (unsigned long long)s.received,
                            (unsigned long long)s.lost, (unsigned long long)s.misordered, s.overflow ? "yes" : "no",
                            (unsigned long long)s.deviceDropped, s.cpuUs, s.switches, s.readerSwitches,
                            s.Ok() ? "ok" : "failed");
        std::printf("\nPeak resident size over the receive runs: %.1f MB.\n\n", double(rxPeakKb) / 1024);
    }
    if (o.Wants("echo"))
        std::printf("Echo latency over %u frames (us): library median %.0f, p99 %.0f, max %.0f%s; bare TCP round "
                    "trip median %.0f, p99 %.0f, max %.0f\n\n",
                    o.echoes, echo.library.median, echo.library.p99, echo.library.max,
                    echo.missing ? (", " + std::to_string(echo.missing) + " echoes missing").c_str() : "",
                    echo.tcp.median, echo.tcp.p99, echo.tcp.max);
    if (o.Wants("tx")) {
        std::printf("Transmit: %llu messages in batches of 64; accepted %.0f/s, on the bus %.0f/s%s, CPU %.2f "
                    "us/message\n\n",
                    (unsigned long long)tx.messages, tx.acceptedPerSecond, tx.onBusPerSecond,
                    tx.allOnBus ? "" : " (NOT all reached the bus)", tx.cpuUs);
        for (const Transmit *p : {&pacedTx, &pacedBlockingTx})
            std::printf("Transmit on a paced bus (500 kbit/s, %.0f frames/s), timeout %s: %llu messages in batches "
                        "of 64; accepted %.0f/s, on the bus %.0f/s%s; most accepted ahead of the bus %llu; "
                        "J2534_ERR_BUFFER_FULL %llu times\n\n",
                        kPacedBusRate, p == &pacedTx ? "0" : "1000 ms", (unsigned long long)p->messages,
                        p->acceptedPerSecond, p->onBusPerSecond, p->allOnBus ? "" : " (NOT all reached the bus)",
                        (unsigned long long)p->mostAhead, (unsigned long long)p->fullAnswers);
    }
    if (o.Wants("flood"))
        std::printf("Flood: a writer at twice the paced bus's rate for %.0f s, no timeout, 1 ms back-off after "
                    "J2534_ERR_BUFFER_FULL: %s; %llu frames counted as queued, %llu received by the other "
                    "channel, %llu out of order; J2534_ERR_BUFFER_FULL %llu times\n\n",
                    flood.seconds,
                    flood.failure ? ("write failed with " + std::to_string(flood.failure) + ": " + flood.failureText).c_str()
                                  : "connection kept",
                    (unsigned long long)flood.counted, (unsigned long long)flood.received,
                    (unsigned long long)flood.misordered, (unsigned long long)flood.fullAnswers);
    if (o.Wants("idle"))
        std::printf("Idle, two channels connected, %.0f s: %.3f %% of one core, %.0f context switches/s (device "
                    "process: %.3f %%)\n\n",
                    o.seconds, idle.percent, idle.switchesPerSecond, idle.devicePercent);
    if (o.Wants("mem"))
        std::printf("Memory (resident, kB): library loaded %ld, 14 channels connected %ld, their receive buffers "
                    "full %ld (%u of 14 full), peak %ld\n\n",
                    mem.loadedKb, mem.connectedKb, mem.fullKb, mem.fullChannels, mem.peakKb);

    std::printf("| figure | measured | target | |\n|---|---|---|---|\n");
    for (const Overload &ov : overloads) {
        auto mm = std::minmax_element(ov.rssMb.begin(), ov.rssMb.end());
        std::printf("| overload, batch %u: lag p99 | %.1f ms (TCP %.1f ms) | < 100 ms | %s |\n", ov.batch, ov.lagMs.p99,
                    streamFloor.p99, Verdict(ov.lagMs.p99 < 100));
        // Drops in the device are added to the unreported loss, so the target of 0 is met only if
        // every lost frame came with an overflow and the device dropped none.
        std::printf("| overload, batch %u: lost frames without an overflow | %llu of %llu lost | 0 | %s |\n", ov.batch,
                    (unsigned long long)(ov.lost - ov.lostReported + ov.deviceDropped),
                    (unsigned long long)(ov.lost + ov.deviceDropped),
                    Verdict(ov.lost == ov.lostReported && ov.deviceDropped == 0));
        // Flat means that the spread stays under a tenth of the smallest size plus 2 MB: with a
        // smallest size of 50 MB, under 7 MB.
        std::printf("| overload, batch %u: resident size | %.1f to %.1f MB | flat | %s |\n", ov.batch, *mm.first,
                    *mm.second, Verdict(*mm.second - *mm.first < 0.1 * *mm.first + 2));
    }
    for (const auto *series : {&rx1, &rx64}) {
        if (series->empty())
            continue;
        // Null when even the first rate failed: the text then stays "none" and the verdict is a
        // miss.
        const RxStep *b = Best(*series);
        char text[96] = "none";
        if (b)
            std::snprintf(text, sizeof text, "%.0f /s, %.1f us CPU/frame", b->rate, b->cpuUs);
        std::printf("| receive, batch %u, no loss for %.0f s | %s | >= 50000 /s | %s |\n", series == &rx1 ? 1u : 64u,
                    o.seconds, text, Verdict(b && b->rate >= 50000));
    }
    if (o.Wants("echo")) {
        // The statistics are in microseconds, so 2000 stands for the 2 ms of the target. A missing
        // echo has no time in them, so a single one fails the verdict by itself.
        std::printf("| echo latency median | %.2f ms (TCP %.3f ms) | <= 2 ms | %s |\n", echo.library.median / 1000,
                    echo.tcp.median / 1000, Verdict(!echo.missing && echo.library.median <= 2000));
        std::printf("| echo latency p99 | %.2f ms (TCP %.3f ms) | <= 5 ms | %s |\n", echo.library.p99 / 1000,
                    echo.tcp.p99 / 1000, Verdict(!echo.missing && echo.library.p99 <= 5000));
        std::printf("| echo latency max | %.2f ms (TCP %.3f ms) | | |\n", echo.library.max / 1000, echo.tcp.max / 1000);
        // max keeps the division from meeting a zero; the verdict multiplies instead. A floor of
        // 40 us and a library p99 of 300 us give 7.5 times.
        std::printf("| echo latency p99 against the TCP floor | %.1f times | <= 10 times | %s |\n",
                    echo.library.p99 / std::max(echo.tcp.p99, 1.0),
                    Verdict(!echo.missing && echo.library.p99 <= 10 * echo.tcp.p99));
    }
    if (o.Wants("tx")) {
        std::printf("| transmit | %.0f /s accepted, %.0f /s on the bus | | |\n", tx.acceptedPerSecond,
                    tx.onBusPerSecond);
        // Nine tenths of the bus's rate are enough, 3333 frames a second, as the time measured
        // also covers the round trip that reports the last frame.
        std::printf("| transmit, paced bus, no timeout: on the bus | %.0f /s | about %.0f /s | %s |\n",
                    pacedTx.onBusPerSecond, kPacedBusRate, Verdict(pacedTx.onBusPerSecond > 0.9 * kPacedBusRate));
        std::printf("| transmit, paced bus, no timeout: most ahead of the bus | %llu | host buffer 4096 + FIFO 64 "
                    "+ writer's two windows 256 | %s |\n",
                    (unsigned long long)pacedTx.mostAhead, Verdict(pacedTx.mostAhead <= 4096 + 64 + 256));
        std::printf("| transmit, paced bus, timeout 1000 ms: on the bus | %.0f /s | about %.0f /s | %s |\n",
                    pacedBlockingTx.onBusPerSecond, kPacedBusRate,
                    Verdict(pacedBlockingTx.onBusPerSecond > 0.9 * kPacedBusRate));
        std::printf("| transmit, paced bus, timeout 1000 ms: most ahead of the bus at a 0 | %llu | FIFO 64 | %s |\n",
                    (unsigned long long)pacedBlockingTx.mostAhead, Verdict(pacedBlockingTx.mostAhead <= 64));
    }
    if (o.Wants("flood")) {
        std::printf("| flood: connection kept, every counted frame received in order | %s, %llu of %llu, %llu out of "
                    "order | yes | %s |\n",
                    flood.failure ? "lost" : "kept", (unsigned long long)flood.received,
                    (unsigned long long)flood.counted, (unsigned long long)flood.misordered,
                    Verdict(!flood.failure && flood.received == flood.counted && !flood.misordered));
        // Without a single full answer the writer was not once held back, and the case would say
        // nothing about how the library slows a fast writer.
        std::printf("| flood: J2534_ERR_BUFFER_FULL answers | %llu | some | %s |\n",
                    (unsigned long long)flood.fullAnswers, Verdict(flood.fullAnswers > 0));
    }
    if (o.Wants("idle"))
        std::printf("| idle cost, 2 channels | %.3f %% of a core | < 2 %% | %s |\n", idle.percent,
                    Verdict(idle.percent < 2));
    if (o.Wants("mem"))
        std::printf("| resident size, 14 full channels | %.1f MB | | |\n", double(mem.fullKb) / 1024);

    device.Stop();
    pacedDevice.Stop();
    std::error_code ec;
    // The form with an error_code reports a failure there instead of throwing, so a folder that
    // cannot be removed does not spoil a finished run.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
