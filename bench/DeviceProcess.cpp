/*
 * Forks a process that runs the simulated device and turns each call of the parent into one line
 * of text over a socket pair, answered by one line. Start forks, and the child opens its three
 * loopback ports and reports them before the parent goes on. From then on Ask writes a request and
 * blocks for the reply, while the loop in RunChild reads, acts on the device and answers in strict
 * turn. The parent keeps just the descriptor, the process id and the ports. The calls share one
 * descriptor without a lock, so one thread at a time may ask.
 */
#include "DeviceProcess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "devsim/VirtualDevice.h"
#include "qvhalcy.h"

namespace bench {

namespace {

bool WriteAll(int fd, const std::string &text)
{
    // write may take just a part of the text, so the loop goes on from done. A result of 0 or an
    // error ends it with false; some of the text may have gone out by then.
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// One line from the pipe, without its newline; false at its end.
bool ReadLine(int fd, std::string *line)
{
    line->clear();
    char c;
    for (;;) {
        // One byte at a time: a larger read could take in the start of the next line, and no
        // buffer would keep it for the next call.
        ssize_t n = ::read(fd, &c, 1);
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        line->push_back(c);
    }
}

double CpuOf(int who)
{
    rusage u{};
    getrusage(who, &u);
    // Whole seconds and microseconds are summed apart and then joined: 1 s 700000 us of user time
    // and 0 s 600000 us of system time give 1 + 1.3 = 2.3.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A loopback listener on a free port; -1 on failure.
int Listen(uint16_t *port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 from this initialisation, so bind picks a free one, and getsockname tells
    // which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// Sends back whatever each connection sends, one connection at a time.
void EchoServer(int listener)
{
    for (;;) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            if (::send(c, buf, size_t(n), MSG_NOSIGNAL) != n)
                break;
        }
        ::close(c);
    }
}

// Sends count 40-byte messages at the rate on the connection that the
// listener takes, each with the monotonic clock's nanoseconds in its first
// eight bytes; paced against the clock, so that a late start catches up.
class StreamServer {
public:
    explicit StreamServer(int listener) : m_listener(listener) {}
    void Start(double perSecond, uint64_t count)
    {
        // Blocks the child's request loop until a client connects, so the client connects first
        // and asks for the stream afterwards; its connection then already waits in the listener's
        // backlog.
        int c = ::accept(m_listener, nullptr, nullptr);
        if (c < 0)
            return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c, perSecond, count] {
            auto start = std::chrono::steady_clock::now();
            char msg[40] = {};
            for (uint64_t i = 0; i < count; ++i) {
                // Due times count from the start, not from the last send: at 112000 a second,
                // message 112 is due after 1 ms whatever the earlier ones took.
                auto due = start + std::chrono::nanoseconds(int64_t(double(i) * 1e9 / perSecond));
                while (std::chrono::steady_clock::now() < due)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
                std::memcpy(msg, &ns, sizeof ns);
                if (::send(c, msg, sizeof msg, MSG_NOSIGNAL) != ssize_t(sizeof msg))
                    break;
            }
            ::close(c);
        }).detach();
    }

private:
    int m_listener;
};

qvDataFrame BenchFrame()
{
    // Two identifier bytes (0x07E8, of which 11 bits count) and eight data bytes; the running
    // number of an injection goes over the four zeros.
    const unsigned char payload[10] = {0x07, 0xE8, 0, 0, 0, 0, 0xA5, 0x5A, 0xC3, 0x3C};
    qvDataFrame f;
    f.SetHeaderLength(2);
    f.SetDataLength(8);
    f.SetExtraLength(0);
    f.SetHeaderBits(11);
    f.SetMode(MODE_RX);
    f.SetPayload(payload);
    return f;
}

// The child: serves the device and answers the parent's requests until the
// pipe closes.
int RunChild(int fd, const devsim::DeviceDescription &description)
{
    devsim::VirtualDevice device(description);
    std::string error;
    uint16_t echoPort = 0, streamPort = 0;
    int listener = Listen(&echoPort), streamListener = Listen(&streamPort);
    if (!device.Start(0, "127.0.0.1", &error) || listener < 0 || streamListener < 0) {
        // A first line that does not begin with "ports " makes Start in the parent fail and show
        // this text.
        WriteAll(fd, "error " + error + "\n");
        return 1;
    }
    std::thread(EchoServer, listener).detach();
    StreamServer stream(streamListener);
    WriteAll(fd, "ports " + std::to_string(device.Port()) + " " + std::to_string(echoPort) + " " +
                     std::to_string(streamPort) + "\n");
    const qvDataFrame frame = BenchFrame();
    std::string line;
    while (ReadLine(fd, &line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::ostringstream out;
        if (cmd == "inject") {
            unsigned channel = 0;
            double rate = 0;
            devsim::InjectionPlan plan;
            in >> channel >> rate >> plan.count;
            plan.perSecond = rate;
            plan.sequenceAt = 0;
            out << device.StartInjection(uint8_t(channel), frame, plan);
        } else if (cmd == "injected") {
            uint32_t job = 0;
            in >> job;
            out << device.Injected(job);
        } else if (cmd == "waitinj") {
            uint32_t job = 0, ms = 0;
            in >> job >> ms;
            out << (device.WaitForInjection(job, ms) ? 1 : 0);
        } else if (cmd == "stopinj") {
            uint32_t job = 0;
            in >> job;
            device.StopInjection(job);
            out << 1;
        } else if (cmd == "waittx") {
            unsigned channel = 0;
            uint64_t n = 0;
            uint32_t ms = 0;
            in >> channel >> n >> ms;
            out << (device.WaitForTransmitted(uint8_t(channel), n, ms) ? 1 : 0);
        } else if (cmd == "txcount") {
            unsigned channel = 0;
            in >> channel;
            out << device.TransmittedCount(uint8_t(channel));
        } else if (cmd == "cleartx") {
            unsigned channel = 0;
            in >> channel;
            device.ClearTransmitted(uint8_t(channel));
            out << 1;
        } else if (cmd == "dropped") {
            uint64_t n = 0;
            // The counter is wider than the channel number: a uint8_t would wrap from 255 to 0 and
            // the loop would not end.
            for (unsigned c = 1; c < 256; ++c)
                n += device.DroppedFrames(uint8_t(c));
            out << n;
        } else if (cmd == "stream") {
            double rate = 0;
            uint64_t count = 0;
            in >> rate >> count;
            stream.Start(rate, count);
            out << 1;
        } else if (cmd == "cpu") {
            // The default of six digits would cut 1234.5678 s to 1234.57, too coarse for
            // differences between two readings.
            out.precision(9);
            out << CpuOf(RUSAGE_SELF);
        } else {
            // An unknown request gets a line too, since Ask in the parent blocks until one comes.
            out << "?";
        }
        if (!WriteAll(fd, out.str() + "\n"))
            break;
    }
    device.Stop();
    return 0;
}

} // namespace

bool DeviceProcess::Start(const devsim::DeviceDescription &description, std::string *error)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        *error = "socketpair failed";
        return false;
    }
    // fork copies the calling thread alone. A lock held by another thread at that moment would
    // stay locked in the child for good.
    pid_t pid = fork();
    if (pid < 0) {
        *error = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        // Ends the child with its detached threads, and without running exit handlers or writing
        // out stdio buffers that fork copied from the parent.
        _exit(RunChild(fds[1], description));
    }
    ::close(fds[1]);
    m_fd = fds[0];
    m_pid = pid;
    std::string line;
    // Waits until the child has its ports open. The parent has closed its copy of the child's end,
    // so a child that dies early ends this read instead of leaving it blocked.
    if (!ReadLine(m_fd, &line) || line.compare(0, 6, "ports ") != 0) {
        *error = "device did not start: " + line;
        Stop();
        return false;
    }
    unsigned port = 0, echo = 0, stream = 0;
    std::sscanf(line.c_str() + 6, "%u %u %u", &port, &echo, &stream);
    m_port = uint16_t(port);
    m_echoPort = uint16_t(echo);
    m_streamPort = uint16_t(stream);
    return true;
}

void DeviceProcess::Stop()
{
    if (m_fd >= 0) {
        ::close(m_fd);  // the child ends at the end of its pipe
        m_fd = -1;
    }
    if (m_pid > 0) {
        // The device stops its threads within a few seconds; a child that
        // hangs is not worth waiting for.
        for (int i = 0; i < 100; ++i) {
            // With WNOHANG the answer is 0 while the child still runs; 100 tries 50 ms apart give
            // it five seconds.
            if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            usleep(50000);
        }
        // After SIGKILL the blocking waitpid collects the child, so no zombie stays behind. With
        // m_pid at -1 a second Stop does nothing.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

std::string DeviceProcess::Ask(const std::string &line)
{
    // One request, one answer. A failure gives an empty string, which the callers turn into 0 or
    // false. A request that waits in the child, such as waitinj, holds the caller here for as
    // long.
    std::string answer;
    if (m_fd < 0 || !WriteAll(m_fd, line + "\n") || !ReadLine(m_fd, &answer))
        return std::string();
    return answer;
}

uint32_t DeviceProcess::StartInjection(uint8_t channel, double perSecond, uint64_t count)
{
    std::ostringstream s;
    // With the default six digits a rate of 1234567 would go out as 1.23457e+06.
    s.precision(12);
    // Without the cast the stream would write the uint8_t as a character, not as a number.
    s << "inject " << unsigned(channel) << " " << perSecond << " " << count;
    return uint32_t(std::strtoul(Ask(s.str()).c_str(), nullptr, 10));
}

uint64_t DeviceProcess::Injected(uint32_t job)
{
    return std::strtoull(Ask("injected " + std::to_string(job)).c_str(), nullptr, 10);
}

bool DeviceProcess::WaitForInjection(uint32_t job, uint32_t ms)
{
    return Ask("waitinj " + std::to_string(job) + " " + std::to_string(ms)) == "1";
}

void DeviceProcess::StopInjection(uint32_t job) { Ask("stopinj " + std::to_string(job)); }

bool DeviceProcess::WaitForTransmitted(uint8_t channel, uint64_t n, uint32_t ms)
{
    return Ask("waittx " + std::to_string(channel) + " " + std::to_string(n) + " " + std::to_string(ms)) == "1";
}

void DeviceProcess::ClearTransmitted(uint8_t channel) { Ask("cleartx " + std::to_string(channel)); }

uint64_t DeviceProcess::TransmittedCount(uint8_t channel)
{
    return std::strtoull(Ask("txcount " + std::to_string(channel)).c_str(), nullptr, 10);
}

uint64_t DeviceProcess::DroppedFrames() { return std::strtoull(Ask("dropped").c_str(), nullptr, 10); }

bool DeviceProcess::StartStream(double perSecond, uint64_t count)
{
    std::ostringstream s;
    s.precision(12);
    s << "stream " << perSecond << " " << count;
    return Ask(s.str()) == "1";
}

double DeviceProcess::CpuSeconds() { return std::strtod(Ask("cpu").c_str(), nullptr); }

} // namespace bench
