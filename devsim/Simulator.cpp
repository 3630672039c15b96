/*
 * Runs the simulated device as a command-line program: RunSimulator reads the arguments, loads or
 * defaults the device description, starts a VirtualDevice and serves until stop is set. With
 * --self-test it plays the client instead, and SelfTest's session against the port just opened
 * decides the exit code. The result is 0 for success, 1 for a device that did not start or a
 * failed self-test, and 2 for bad arguments or a bad description.
 */
#include "devsim/Simulator.h"

#include <cerrno>
#include <cstdlib>

#include "devsim/VirtualDevice.h"
#include "platform/time.h"
#include "qvhalcy.h"

namespace devsim {

namespace {

const char kUsage[] =
    "usage: halcyra-sim [--port N] [--bind ADDRESS] [--config FILE] [--self-test]\n"
    "  --port N        TCP port to serve (default 7000; 0 picks a free one)\n"
    "  --bind ADDRESS  IPv4 address to listen on (default 127.0.0.1)\n"
    "  --config FILE   device description (name, version, serial, channels, buses)\n"
    "  --self-test     serve, open and close one client session against itself, exit\n";

// Opens a session the way the pass-thru library does, reads the
// configuration and the clock, and ends it.
bool SelfTest(uint16_t port, std::ostream &out, std::ostream &err)
{
    qvHalcyra session;
    session.SetTimeout(2000);
    unsigned int code = 0;
    char text[qvHalcyraLibObject::TEXT_SIZE];
    // Prints the session's last status and gives false, so a failing step can report and return in
    // one statement.
    auto failed = [&](const char *what) {
        session.GetLastOpStatus(&code, text);
        err << "self-test: " << what << " failed: " << code << " " << text << "\n";
        return false;
    };
    if (!session.BeginSession("127.0.0.1", "", "", SD_CLIENT, port))
        return failed("BeginSession");
    std::string name;
    session.GetName(&name);
    unsigned int channels = 0;
    qvChannel ch;
    for (bool ok = session.GetFirstChannel(&ch); ok; ok = session.GetNextChannel(&ch))
        ++channels;
    unsigned long long ticks = 0;
    if (!session.GetTime(&ticks))
        return failed("GetTime");
    if (!session.EndSession(true))
        return failed("EndSession");
    out << "self-test: session with \"" << name.c_str() << "\", " << channels << " channels: OK\n";
    return true;
}

} // namespace

int RunSimulator(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                 const std::atomic<bool> &stop, const std::function<void(uint16_t)> &onListening)
{
    unsigned long port = 7000;
    std::string bind = "127.0.0.1";
    std::string config;
    bool selfTest = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // An option that needs a value but stands last fails its test below and ends up as an
        // unknown argument.
        bool hasValue = i + 1 < args.size();
        if (a == "--help" || a == "-h") {
            out << kUsage;
            return 0;
        } else if (a == "--port" && hasValue) {
            const std::string &v = args[++i];
            char *end = nullptr;
            errno = 0;
            port = std::strtoul(v.c_str(), &end, 10);
            // strtoul takes an empty string as 0 and stops quietly at the x of 70x, so both are
            // refused here, as are overflow and numbers above 65535.
            if (v.empty() || *end || errno || port > 65535) {
                err << "halcyra-sim: bad port: " << v << "\n";
                return 2;
            }
        } else if (a == "--bind" && hasValue) {
            bind = args[++i];
        } else if (a == "--config" && hasValue) {
            config = args[++i];
        } else if (a == "--self-test") {
            selfTest = true;
        } else {
            err << "halcyra-sim: unknown argument: " << a << "\n" << kUsage;
            return 2;
        }
    }

    DeviceDescription description = DefaultDevice();
    std::string error;
    if (!config.empty() && !LoadDeviceDescription(config, &description, &error)) {
        err << "halcyra-sim: " << config << ": " << error << "\n";
        return 2;
    }
    VirtualDevice device(description);
    if (!device.Start(static_cast<uint16_t>(port), bind, &error)) {
        err << "halcyra-sim: " << error << "\n";
        return 1;
    }
    // Prints device.Port() and not the requested number, because with port 0 the two differ; endl
    // flushes, so a reader waiting for the line gets it at once.
    out << "halcyra-sim: \"" << description.name << "\" with " << description.channels.size()
        << " channels listening on " << bind << ":" << device.Port() << std::endl;
    if (onListening)
        onListening(device.Port());
    if (selfTest)
        return SelfTest(device.Port(), out, err) ? 0 : 1;
    // stop is polled, so it can take about 100 ms to be noticed.
    while (!stop)
        plat::SleepMs(100);
    device.Stop();
    return 0;
}

} // namespace devsim
