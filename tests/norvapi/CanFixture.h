// The pass-thru library's exports against the virtual device, with the
// library's process-wide objects in this test program: an open device,
// helpers to connect channels, build messages, write, read and configure,
// and the device's record of what a channel was sent.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "DeviceStore.h"
#include "J2534APIApp.h"
#include "J2534Log.h"
#include "devsim/Protocol.h"
#include "FtSwDevice.h"
#include "export_support.h"
#include "j2534.h"
#include "test_support.h"

namespace cantest {

using support::Bytes;

// The default device: channels 1 and 2 are rate-programmed CAN channels
// (subtype 32) on one bus, channel 3 a register-programmed one (subtype 1)
// on a bus of its own.
const uint8_t kBusA1 = 1, kBusA2 = 2, kRegisterChannel = 3;

inline PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocolId;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<uint32_t>(data.size());
    if (!data.empty())
        std::memcpy(m.Data, data.data(), data.size());
    return m;
}

inline Bytes DataOf(const PASSTHRU_MSG &m) { return Bytes(m.Data, m.Data + m.DataSize); }

// A frame as another node on the bus sends it, with the extra bytes the
// device delivers behind the data.
inline qvDataFrame BusFrame(const Bytes &header, const Bytes &data, unsigned char headerBits,
                            const Bytes &extra = Bytes())
{
    qvDataFrame f;
    f.SetHeaderLength(static_cast<unsigned char>(header.size()));
    f.SetDataLength(static_cast<unsigned short>(data.size()));
    f.SetExtraLength(static_cast<unsigned char>(extra.size()));
    f.SetHeaderBits(headerBits);
    f.SetMode(MODE_RX);
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    payload.insert(payload.end(), extra.begin(), extra.end());
    f.SetPayload(payload.data());
    return f;
}

// One line of the log, without its time.
struct LogLine {
    std::string source, function, level, text;
};

class CanTest : public ::testing::Test {
protected:
    explicit CanTest(const devsim::DeviceDescription &d = devsim::DefaultDevice()) : device(d) {}

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        std::snprintf(theApp.m_IPAddress, sizeof theApp.m_IPAddress, "127.0.0.1");
        theApp.m_PortNum = device.Port();
        ASSERT_EQ(exportsupport::PatientOpen(nullptr, &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        PassThruClose(deviceId);
        device.Stop();
        J2534LogClose();
        J2534LogSetClock(nullptr);
    }

    uint32_t Connect(uint32_t protocolId, uint32_t flags = 0, uint32_t baud = 500000)
    {
        uint32_t id = 0;
        EXPECT_EQ(PassThruConnect(deviceId, protocolId, flags, baud, &id), J2534_STATUS_NOERROR);
        return id;
    }

    int32_t Write(uint32_t channel, std::vector<PASSTHRU_MSG> msgs, uint32_t timeout, uint32_t *count = nullptr)
    {
        uint32_t n = static_cast<uint32_t>(msgs.size());
        int32_t r = PassThruWriteMsgs(channel, msgs.data(), &n, timeout);
        if (count)
            *count = n;
        return r;
    }

    std::vector<PASSTHRU_MSG> Read(uint32_t channel, uint32_t n, uint32_t timeout, int32_t *result = nullptr)
    {
        std::vector<PASSTHRU_MSG> msgs(n);
        int32_t r = PassThruReadMsgs(channel, msgs.data(), &n, timeout);
        if (result)
            *result = r;
        msgs.resize(n);
        return msgs;
    }

    // n messages, waited for as long as a loaded machine may need, and then
    // a short look that no other follows them.
    std::vector<PASSTHRU_MSG> ReadExactly(uint32_t channel, uint32_t n)
    {
        std::vector<PASSTHRU_MSG> got = Read(channel, n, 5000);
        if (got.size() == n) {
            EXPECT_TRUE(Read(channel, 1, 200).empty()) << "more than " << n << " messages";
        }
        return got;
    }

    int32_t SetConfig(uint32_t channel, std::vector<SCONFIG> params)
    {
        SCONFIG_LIST list = {static_cast<uint32_t>(params.size()), params.data()};
        return PassThruIoctl(channel, SET_CONFIG, &list, nullptr);
    }

    uint32_t GetConfig(uint32_t channel, uint32_t parameter)
    {
        SCONFIG p = {parameter, 0xDEADBEEF};
        SCONFIG_LIST list = {1, &p};
        EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_STATUS_NOERROR);
        return p.Value;
    }

    int32_t Filter(uint32_t channel, uint32_t type, const Bytes &mask, const Bytes &pattern, uint32_t txFlags,
                   uint32_t protocolId, uint32_t *id = nullptr)
    {
        PASSTHRU_MSG m = Msg(protocolId, mask, txFlags), p = Msg(protocolId, pattern, txFlags);
        uint32_t filterId = 0;
        int32_t r = PassThruStartMsgFilter(channel, type, &m, &p, nullptr, &filterId);
        if (id)
            *id = filterId;
        return r;
    }

    // A flow-control pair: the pattern and the flow-control identifier,
    // with a mask of all ones.
    int32_t FlowControl(uint32_t channel, uint32_t protocolId, const Bytes &pattern, const Bytes &flowControl,
                        uint32_t txFlags = 0, uint32_t *id = nullptr)
    {
        PASSTHRU_MSG m = Msg(protocolId, Bytes(pattern.size(), 0xFF), txFlags), p = Msg(protocolId, pattern, txFlags),
                     f = Msg(protocolId, flowControl, txFlags);
        uint32_t filterId = 0;
        int32_t r = PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, &filterId);
        if (id)
            *id = filterId;
        return r;
    }

    // The channel object behind a ChannelID.
    template <class T> T *Object(uint32_t channel)
    {
        return dynamic_cast<T *>(theDeviceStore.AcquireChannel(channel).get());
    }

    // The commands a device channel (or another node of it) received since
    // the log was cleared, one line each: the command, then its data in hex.
    std::vector<std::string> ChannelCommands(uint8_t channel, uint8_t nodeType = SD_CARD)
    {
        std::vector<std::string> lines;
        for (const devsim::LoggedFrame &f : device.Log()) {
            if (f.Type() != QV_FRAME_CMD || f.DestType() != nodeType || f.DestId() != channel)
                continue;
            char text[16];
            std::snprintf(text, sizeof text, "%02X", f.Command());
            std::string line = text;
            for (uint8_t b : f.CommandData()) {
                std::snprintf(text, sizeof text, " %02X", b);
                line += text;
            }
            lines.push_back(line);
        }
        return lines;
    }

    // Opens the log at a file of the test's own, every level on, with a
    // clock that stands still.
    void OpenLog()
    {
        static const J2534LogClock still = {[]() -> uint32_t { return 0; },
                                            []() { return plat::LocalTime{2027, 2, 3, 0, 7, 9, 0}; }};
        J2534LogSetClock(&still);
        logPath = dir.File("J2534Norvaine.csv");
        ASSERT_NE(J2534LogOpen(logPath.c_str(), 7, ""), nullptr);
    }

    // The log's lines of one source file.
    std::vector<LogLine> LogOf(const std::string &source)
    {
        std::vector<LogLine> lines;
        for (const std::string &e : exportsupport::LogEvents(logPath)) {
            size_t a = e.find(", "), b = e.find(", ", a + 2), c = e.find(", ", b + 2);
            if (e.compare(0, a, source) == 0 && a == source.size())
                lines.push_back({source, e.substr(a + 2, b - a - 2), e.substr(b + 2, c - b - 2), e.substr(c + 2)});
        }
        return lines;
    }

    devsim::VirtualDevice device;
    uint32_t deviceId = 0;
    testsupport::TempDir dir;
    std::string logPath;
};

// The CAN fixture on the device of fault-tolerant and single-wire channels.
class FtSwCanTest : public CanTest {
protected:
    FtSwCanTest() : CanTest(FaultTolerantAndSingleWireDevice()) {}
};

} // namespace cantest
