// Two LIN channels on one bus of the virtual device, through the shared
// library loaded as an application loads it: the device puts the protected
// identifier and the checksum on the bus and the receiver checks them;
// the vendor parameters are read back from the device.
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

const uint32_t kSetMode = 0x11008;  // the LIN mode: 1 takes the classic checksum
const uint32_t kGetModeCode = 0x11C00014;
const uint32_t kChecksumErrorStatus = 0x01000000;

PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0, sizeof m);
    m.ProtocolID = protocolId;
    m.DataSize = static_cast<uint32_t>(data.size());
    m.ExtraDataIndex = m.DataSize;  // no checksum of the application's
    std::memcpy(m.Data, data.data(), data.size());
    return m;
}

class LinThroughTheLibrary : public ApiTest {
protected:
    LinThroughTheLibrary() : ApiTest(support::PairOfType(11)) {}
    void SetUp() override
    {
        ApiTest::SetUp();
        ASSERT_EQ(api.Connect(deviceId, LIN, 0, 19200, &a), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Connect(deviceId, LIN_CH2, 0, 19200, &b), J2534_STATUS_NOERROR);
    }
    int32_t Config(uint32_t channel, uint32_t ioctl, uint32_t parameter, uint32_t *value)
    {
        SCONFIG p = {parameter, *value};
        SCONFIG_LIST list = {1, &p};
        int32_t result = api.Ioctl(channel, ioctl, &list, nullptr);
        *value = p.Value;
        return result;
    }

    uint32_t a = 0, b = 0;
};

} // namespace

TEST_F(LinThroughTheLibrary, ReceiverChecksTheChecksumOfItsMode)
{
    PASSTHRU_MSG all = Msg(LIN_CH2, {0x00});
    uint32_t filterId = 0;
    ASSERT_EQ(api.StartMsgFilter(b, PASS_FILTER, &all, &all, nullptr, &filterId), J2534_STATUS_NOERROR);
    const struct {
        const char *what;
        uint32_t receiverMode;
        uint32_t rxStatus;
    } cases[] = {
        {"both enhanced", 0, 0},
        {"the receiver expects the classic checksum", 1, kChecksumErrorStatus},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t mode = c.receiverMode;
        ASSERT_EQ(Config(b, SET_CONFIG, kSetMode, &mode), J2534_STATUS_NOERROR);
        PASSTHRU_MSG out = Msg(LIN, {0x10, 0x01, 0x02, 0x03}), in;
        uint32_t n = 1;
        ASSERT_EQ(api.WriteMsgs(a, &out, &n, 5000), J2534_STATUS_NOERROR);
        n = 1;
        ASSERT_EQ(api.ReadMsgs(b, &in, &n, 5000), J2534_STATUS_NOERROR);
        // The identifier with its parity bits, the data, the enhanced checksum.
        EXPECT_EQ(Bytes(in.Data, in.Data + in.DataSize), (Bytes{0x50, 0x01, 0x02, 0x03, 0xA9}));
        EXPECT_EQ(in.ExtraDataIndex, 4u);
        EXPECT_EQ(in.RxStatus, c.rxStatus);
    }
}

TEST_F(LinThroughTheLibrary, GetConfigAnswersTheDevicesRefusal)
{
    uint32_t mode = 4;
    ASSERT_EQ(Config(b, SET_CONFIG, kSetMode, &mode), J2534_STATUS_NOERROR);
    devsim::IOCtlAnswer refused;
    refused.code = kGetModeCode;
    refused.returnCode = 6;
    device.ScriptIOCtl(refused);
    mode = 0xAA;
    EXPECT_EQ(Config(b, GET_CONFIG, kSetMode, &mode), J2534_ERR_FAILED);
    device.ClearIOCtlScripts();
    EXPECT_EQ(Config(b, GET_CONFIG, kSetMode, &mode), J2534_STATUS_NOERROR);
    EXPECT_EQ(mode, 4u);
}
