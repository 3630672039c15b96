// A virtual device on a free loopback port and a session to it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devsim/VirtualDevice.h"
#include "qvhalcy.h"

namespace support {

typedef std::vector<unsigned char> Bytes;

struct Status {
    unsigned int code;
    std::string text;
};

inline Status StatusOf(const qvHalcyraLibObject &o)
{
    Status s;
    char text[qvHalcyraLibObject::TEXT_SIZE];
    o.GetLastOpStatus(&s.code, text);
    s.text = text;
    return s;
}

inline Bytes WireOf(const qvFrame &f) { return Bytes(f.Data(), f.Data() + f.Size()); }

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

// A J1850 channel record (type 3; subtype 1 PWM, 2 to 5 VPW) on a bus.
inline devsim::ChannelDescription J1850Channel(const char *name, uint8_t subtype, const char *bus)
{
    devsim::ChannelDescription c;
    c.name = name;
    c.version = "1.0";
    c.type = 3;
    c.subtype = subtype;
    c.headerLengths = 0xE;  // headers of 1 to 3 bytes
    c.dataMax = 4128;
    c.bus = bus;
    return c;
}

// A device of two channels on one bus: the default device's first channel
// of the type, twice.
inline devsim::DeviceDescription PairOfType(uint8_t type)
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    for (const devsim::ChannelDescription &c : d.channels) {
        if (c.type != type)
            continue;
        devsim::ChannelDescription first = c, second = c;
        first.bus = second.bus = "pair";
        first.name += " 1";
        second.name += " 2";
        first.slot = 0;
        second.slot = 1;
        d.channels = {first, second};
        return d;
    }
    return d;
}

// Generous for a device on loopback: only a test about timeouts sets a
// shorter one, and it sets it itself.
const unsigned int kPatientTimeoutMs = 10000;

// Begins a session with the patient timeout: the library's 500 ms are ample
// for a device on loopback, but not on a machine loaded by other work
// (under wine the connect and the registration answer have been seen to
// take longer). The timeout stays for the commands that follow.
inline bool BeginPatiently(qvHalcyra &s, unsigned short port)
{
    s.SetTimeout(kPatientTimeoutMs);
    return s.BeginSession("127.0.0.1", "", "", SD_CLIENT, port);
}

inline qvHalcyraNode Node(unsigned char type, unsigned char id)
{
    qvHalcyraNode n;
    n.SetNodeType(type);
    n.SetNodeId(id);
    return n;
}

class DeviceTest : public ::testing::Test {
protected:
    explicit DeviceTest(const devsim::DeviceDescription &d = devsim::DefaultDevice()) : device(d) {}

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    }
    void TearDown() override
    {
        session.EndSession(true);
        device.Stop();
    }

    // Begins the session as the pass-thru library does, with a timeout a
    // loaded machine cannot outlast (see BeginPatiently).
    void Begin() { ASSERT_TRUE(BeginPatiently(session, device.Port())) << StatusOf(session).text; }
    // The id the device gave the session.
    unsigned char ClientId()
    {
        unsigned char id = 0;
        session.GetId(&id);
        return id;
    }

    devsim::VirtualDevice device;
    qvHalcyra session;
};

} // namespace support
