// Two ISO 15765 channels on one bus of the virtual device, through the
// shared library loaded as a J2534 application loads it: a request and a
// response longer than a single frame cross the bus segmented by the
// device's USDT service, each end with its flow-control pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "export_support.h"
#include "qvhalcy/qvframe.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::vector<uint8_t> Bytes;

PASSTHRU_MSG Msg(const Bytes &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = ISO15765;
    m.TxFlags = txFlags;
    m.DataSize = static_cast<uint32_t>(data.size());
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

Bytes Message(const Bytes &id, size_t dataBytes, uint8_t first)
{
    Bytes m = id;
    for (size_t i = 0; i < dataBytes; ++i)
        m.push_back(static_cast<uint8_t>(first + i));
    return m;
}

Bytes DataOf(const PASSTHRU_MSG &m) { return Bytes(m.Data, m.Data + m.DataSize); }

const Bytes kTester = {0x00, 0x00, 0x07, 0xE0}, kEcu = {0x00, 0x00, 0x07, 0xE8};

} // namespace

TEST(Iso15765ThroughTheLibrary, SegmentedRequestAndResponse)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));

    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, tester = 0, ecu = 0;
    ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    // Device channels 1 and 2 of the virtual device share a bus.
    ASSERT_EQ(api.Connect(deviceId, ISO15765, 1u << 24, 500000, &tester), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, ISO15765, 2u << 24, 500000, &ecu), J2534_STATUS_NOERROR);

    const Bytes request = Message(kTester, 20, 0x10), response = Message(kEcu, 300, 0x40);
    PASSTHRU_MSG out = Msg(request);
    uint32_t n = 1;
    EXPECT_EQ(api.WriteMsgs(tester, &out, &n, 1000), J2534_ERR_NO_FLOW_CONTROL);

    PASSTHRU_MSG mask = Msg({0xFF, 0xFF, 0xFF, 0xFF}), pattern = Msg(kEcu), fc = Msg(kTester);
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(tester, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId),
              J2534_STATUS_NOERROR);
    pattern = Msg(kTester);
    fc = Msg(kEcu);
    ASSERT_EQ(api.StartMsgFilter(ecu, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId), J2534_STATUS_NOERROR);
    EXPECT_EQ(api.StartMsgFilter(ecu, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId), J2534_ERR_NOT_UNIQUE);

    // Each way: the sender learns its message went out, the receiver that
    // one begins, then gets it whole.
    const struct {
        const char *what;
        uint32_t from, to;
        Bytes message;
    } legs[] = {
        {"request", tester, ecu, request},
        {"response", ecu, tester, response},
    };
    for (const auto &leg : legs) {
        SCOPED_TRACE(leg.what);
        const Bytes id(leg.message.begin(), leg.message.begin() + 4);
        out = Msg(leg.message);
        n = 1;
        ASSERT_EQ(api.WriteMsgs(leg.from, &out, &n, 5000), J2534_STATUS_NOERROR);
        std::vector<PASSTHRU_MSG> in(2);
        n = 2;
        ASSERT_EQ(api.ReadMsgs(leg.to, in.data(), &n, 5000), J2534_STATUS_NOERROR);
        EXPECT_EQ(in[0].RxStatus, uint32_t(START_OF_MESSAGE));
        EXPECT_EQ(DataOf(in[0]), id);
        EXPECT_EQ(in[1].ProtocolID, uint32_t(ISO15765));
        EXPECT_EQ(in[1].RxStatus, 0u);
        EXPECT_EQ(DataOf(in[1]), leg.message);
        n = 1;
        ASSERT_EQ(api.ReadMsgs(leg.from, in.data(), &n, 5000), J2534_STATUS_NOERROR);
        EXPECT_EQ(in[0].RxStatus, uint32_t(TX_MSG_TYPE | TX_DONE));
        EXPECT_EQ(DataOf(in[0]), id);
    }
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();

    std::vector<std::string> events = LogEvents(sandbox.Dir().File("J2534Norvaine.csv"));
    EXPECT_NE(std::find(events.begin(), events.end(), "ISO15765, WriteThread(), COMMENT, Write to channel 1"),
              events.end());
}

// The device's receiver refuses a first frame announcing more than classic
// framing carries with overflow, and a sender stops at once on a flow
// status ISO 15765-2 reserves: the next message goes out without waiting
// for the flow control the first one would have needed.
TEST(Iso15765ThroughTheLibrary, OverflowAndReservedFlowStatus)
{
    RegistrySandbox sandbox;
    devsim::VirtualDevice device;
    std::string error;
    ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
    device.SetUsdtTimeout(10000);
    WriteKey(kPassThruEntry, Entry(device.Port(), sandbox.Dir().Path()));
    Api api;
    ASSERT_TRUE(api.Load());
    uint32_t deviceId = 0, tester = 0;
    ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, ISO15765, 1u << 24, 500000, &tester), J2534_STATUS_NOERROR);
    PASSTHRU_MSG mask = Msg({0xFF, 0xFF, 0xFF, 0xFF}), pattern = Msg(kEcu), fc = Msg(kTester);
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(tester, FLOW_CONTROL_FILTER, &mask, &pattern, &fc, &filterId),
              J2534_STATUS_NOERROR);
    auto ecuFrame = [](const Bytes &data) {
        qvDataFrame f;
        f.SetHeaderLength(2);
        f.SetHeaderBits(11);
        f.SetDataLength(static_cast<unsigned short>(data.size()));
        f.SetMode(MODE_RX);
        Bytes payload = {0x07, 0xE8};
        payload.insert(payload.end(), data.begin(), data.end());
        f.SetPayload(payload.data());
        return f;
    };

    // 4096 bytes announced in the 32-bit form: overflow, and nothing begins.
    ASSERT_TRUE(device.InjectBusFrame(2, ecuFrame({0x10, 0, 0, 0, 0x10, 0x00, 1, 2})));
    ASSERT_TRUE(device.WaitForTransmitted(1, 1, 5000));
    EXPECT_EQ(device.Transmitted(1)[0].Payload(), Bytes({0x07, 0xE0, 0x32, 0, 0}));
    PASSTHRU_MSG in;
    uint32_t n = 1;
    EXPECT_EQ(api.ReadMsgs(tester, &in, &n, 200), J2534_ERR_BUFFER_EMPTY);

    PASSTHRU_MSG out = Msg(Message(kTester, 20, 0x10));
    n = 1;
    ASSERT_EQ(api.WriteMsgs(tester, &out, &n, 0), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(1, 2, 5000));  // its first frame
    ASSERT_TRUE(device.InjectBusFrame(2, ecuFrame({0x33, 0, 0})));
    out = Msg(Message(kTester, 2, 0x50));
    n = 1;
    ASSERT_EQ(api.WriteMsgs(tester, &out, &n, 0), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(1, 3, 5000)) << "the sender waited out its flow control";
    EXPECT_EQ(device.Transmitted(1)[2].Payload(), Bytes({0x07, 0xE0, 0x02, 0x50, 0x51}));
    EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
    api.Unload();
}
