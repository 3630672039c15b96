// K-line channels (ISO 14230 and ISO 9141) through the shared library,
// loaded as an application loads it, against the virtual device's K-line
// bus: timing values the device can hold, and the initialisations with
// the bytes the caller gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t kKLineType = 4;
const uint32_t kWBlockCode = 0x11700010, kRequestCode = 0x1170010E;

PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocolId;
    m.DataSize = static_cast<uint32_t>(data.size());
    m.ExtraDataIndex = m.DataSize;
    if (!data.empty())
        std::memcpy(m.Data, data.data(), data.size());
    return m;
}

class KLineThroughTheLibrary : public ApiTest {
protected:
    KLineThroughTheLibrary() : ApiTest(support::PairOfType(kKLineType)) {}
    uint32_t Connect(uint32_t protocolId, uint32_t flags = 0)
    {
        uint32_t channel = 0;
        EXPECT_EQ(api.Connect(deviceId, protocolId, flags, 10400, &channel), J2534_STATUS_NOERROR);
        return channel;
    }
    int32_t SetConfig(uint32_t channel, uint32_t parameter, uint32_t value)
    {
        SCONFIG p = {parameter, value};
        SCONFIG_LIST list = {1, &p};
        return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
    }
    // The payloads of the device I/O control the channel took, in order.
    std::vector<Bytes> Sent(uint8_t deviceChannel, uint32_t code)
    {
        std::vector<Bytes> out;
        for (const devsim::IOCtlCall &c : device.IOCtlLog(deviceChannel))
            if (c.code == code)
                out.push_back(c.payload);
        return out;
    }
};

} // namespace

// The W block carries W1..W5 (W0) in 0.5 ms units, 16 bits each: a longer
// W is refused before anything is sent; one that fits arrives whole.
TEST_F(KLineThroughTheLibrary, TimingTheDeviceCannotHoldIsRefused)
{
    const struct {
        uint32_t protocolId, fifthW;
    } kinds[] = {{ISO14230, W5}, {ISO9141, W0}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.protocolId);
        const uint32_t channel = Connect(k.protocolId);
        const struct {
            uint32_t parameter, value;
            int32_t result;
        } cases[] = {
            {W1, 40000, J2534_ERR_INVALID_IOCTL_VALUE}, {k.fifthW, 32768, J2534_ERR_INVALID_IOCTL_VALUE},
            {W2, 0xFFFF, J2534_ERR_INVALID_IOCTL_VALUE}, {P3_MAX, 0x10000, J2534_ERR_INVALID_IOCTL_VALUE},
            {W1, 32767, J2534_STATUS_NOERROR}, {P3_MAX, 0xFFFF, J2534_STATUS_NOERROR},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << "parameter " << c.parameter << " value " << c.value);
            const size_t before = device.IOCtlLog(1).size();
            EXPECT_EQ(SetConfig(channel, c.parameter, c.value), c.result);
            if (c.result != J2534_STATUS_NOERROR) {
                EXPECT_EQ(device.IOCtlLog(1).size(), before);
            }
        }
        // W1's upper bound and typical value: 65534 half milliseconds.
        Bytes block = Sent(1, kWBlockCode).back();
        ASSERT_EQ(block.size(), 30u);
        EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 6), (Bytes{0xFE, 0xFF, 0xFE, 0xFF}));
        EXPECT_EQ(api.Disconnect(channel), J2534_STATUS_NOERROR);
    }
}

// FAST_INIT sends the caller's four request bytes (and its checksum when it
// keeps its own); a shorter request is refused and sends nothing.
TEST_F(KLineThroughTheLibrary, FastInitSendsOnlyTheCallersBytes)
{
    const struct {
        uint32_t protocolId, flags;
        Bytes request;
        int32_t result;
        Bytes sent;  // the request I/O control's payload
    } cases[] = {
        {ISO14230, 0, {0x40}, J2534_ERR_INVALID_MSG, {}},
        {ISO9141, 0, {0xC1, 0x33, 0xF1}, J2534_ERR_INVALID_MSG, {}},
        {ISO9141, 0, {}, J2534_ERR_INVALID_MSG, {}},
        {ISO14230, ISO9141_NO_CHECKSUM, {0xC1, 0x33, 0xF1, 0x81}, J2534_ERR_INVALID_MSG, {}},
        {ISO14230, 0, {0xC1, 0x33, 0xF1, 0x81}, J2534_STATUS_NOERROR, {0xC1, 0x33, 0xF1, 0x81, 0x66}},
        {ISO9141, ISO9141_NO_CHECKSUM, {0xC1, 0x33, 0xF1, 0x81, 0x66}, J2534_STATUS_NOERROR,
         {0xC1, 0x33, 0xF1, 0x81, 0x66}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.protocolId << " " << c.request.size() << " bytes");
        const uint32_t channel = Connect(c.protocolId, c.flags);
        const size_t before = Sent(1, kRequestCode).size();
        PASSTHRU_MSG in = Msg(c.protocolId, c.request), out = Msg(0, {});
        EXPECT_EQ(api.Ioctl(channel, FAST_INIT, &in, &out), c.result);
        std::vector<Bytes> sent = Sent(1, kRequestCode);
        if (c.sent.empty()) {
            EXPECT_EQ(sent.size(), before);
        } else {
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back(), c.sent);
        }
        EXPECT_EQ(api.Disconnect(channel), J2534_STATUS_NOERROR);
    }
}

namespace {

// The pair of K-line channels with an ECU of their own on the bus.
devsim::DeviceDescription WithEcu()
{
    devsim::DeviceDescription d = support::PairOfType(kKLineType);
    devsim::BusDescription bus;
    bus.name = d.channels[0].bus;
    bus.ecu.address = 0x10;
    bus.ecu.keyBytes[0] = bus.ecu.keyBytes[1] = 0x94;
    bus.ecu.fastInitResponse = {0x83, 0xF1, 0x10, 0xC1, 0x57, 0x8F};
    d.buses.push_back(bus);
    return d;
}

class KLineEcuThroughTheLibrary : public ApiTest {
protected:
    KLineEcuThroughTheLibrary() : ApiTest(WithEcu()) {}
};

} // namespace

// The ECU of the bus answers the initialisations addressed to it with its
// own key bytes and response; one addressed to nobody gets no answer.
TEST_F(KLineEcuThroughTheLibrary, InitialisationsReachTheEcuOfTheBus)
{
    uint32_t iso9141 = 0, iso14230 = 0;
    ASSERT_EQ(api.Connect(deviceId, ISO9141, 0, 10400, &iso9141), J2534_STATUS_NOERROR);
    ASSERT_EQ(api.Connect(deviceId, ISO14230_CH2, 0, 10400, &iso14230), J2534_STATUS_NOERROR);
    uint8_t address = 0x10, keys[2] = {};
    SBYTE_ARRAY in = {1, &address}, out = {2, keys};
    ASSERT_EQ(api.Ioctl(iso9141, FIVE_BAUD_INIT, &in, &out), J2534_STATUS_NOERROR);
    EXPECT_EQ(out.NumOfBytes, 2u);
    EXPECT_EQ(Bytes(keys, keys + 2), (Bytes{0x94, 0x94}));

    PASSTHRU_MSG request = Msg(ISO14230_CH2, {0xC1, 0x10, 0xF1, 0x81}), response = Msg(0, {});
    ASSERT_EQ(api.Ioctl(iso14230, FAST_INIT, &request, &response), J2534_STATUS_NOERROR);
    EXPECT_EQ(Bytes(response.Data, response.Data + response.DataSize), (Bytes{0x83, 0xF1, 0x10, 0xC1, 0x57, 0x8F}));

    address = 0x33;
    EXPECT_EQ(api.Ioctl(iso9141, FIVE_BAUD_INIT, &in, &out), J2534_ERR_TIMEOUT);
}
