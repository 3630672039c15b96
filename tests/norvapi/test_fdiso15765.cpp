// ISO 15765 over CAN FD through the exports, against a virtual device with
// two rate-programmed CAN FD channels (6 and 12) on one bus: the CAN FD
// registration, the blocked state before FD_CAN_DATA_RATE, the FD transmit
// data length in the flow-control parameters, the FD message sizes, and a
// message longer than one FD frame crossing between the two channels.
#include <gtest/gtest.h>

#include "CanFixture.h"
#include "FD_ISO15765.h"

using namespace cantest;

namespace {

// Device channel numbers, counted from 1; the channel array is indexed with one less.
const uint8_t kFdA = 6, kFdB = 12;
// CAN ids as the four leading bytes of a message, high byte first: 0x7E0 for requests and 0x7E8
// for answers.
const Bytes kTester = {0x00, 0x00, 0x07, 0xE0}, kEcu = {0x00, 0x00, 0x07, 0xE8};

devsim::DeviceDescription TwoFdChannels()
{
    devsim::DeviceDescription d = devsim::CanFdDevice();
    // Channel 12 takes over the subtype of channel 6, which gives the bus a second CAN FD channel.
    d.channels[kFdB - 1].subtype = d.channels[kFdA - 1].subtype;
    return d;
}

// dataBytes does not count the id: Message(kTester, 300) is 304 bytes long.
Bytes Message(const Bytes &id, size_t dataBytes)
{
    Bytes m = id;
    // The bytes run 1, 8, 15 and so on and repeat only after 256, so a lost or swapped frame shows
    // up in a comparison.
    for (size_t i = 0; i < dataBytes; ++i)
        m.push_back(static_cast<uint8_t>(i * 7 + 1));
    return m;
}

class FdIsoTest : public CanTest {
protected:
    FdIsoTest() : CanTest(TwoFdChannels()) {}

    std::vector<std::string> UsdtCommands(uint8_t channel) { return ChannelCommands(channel, SD_USDT); }

    // The mask compares all id bits. The pattern is the id to receive from, and flowControl the id
    // under which this side sends its own flow-control frames. The filter id is dropped, so the
    // filter cannot be stopped singly.
    int32_t FlowControl(uint32_t channel, uint32_t protocolId, const Bytes &pattern, const Bytes &flowControl)
    {
        PASSTHRU_MSG m = Msg(protocolId, {0xFF, 0xFF, 0xFF, 0xFF}), p = Msg(protocolId, pattern),
                     f = Msg(protocolId, flowControl);
        uint32_t id = 0;
        return PassThruStartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, &id);
    }
};

} // namespace

TEST_F(FdIsoTest, RegistersForCanFdAndStaysBlockedUntilTheDataPhaseRate)
{
    // Leaves only the commands of the Connect below in the log, which is then compared whole.
    device.ClearLog();
    const uint32_t channel = Connect(FD_ISO15765_CH6);
    ASSERT_NE(channel, 0u);
    EXPECT_EQ(UsdtCommands(kFdA), std::vector<std::string>({"BB 01 08 0D 00"}));

    const PASSTHRU_MSG single = Msg(FD_ISO15765_CH6, {0, 0, 7, 0xE0, 1, 2});
    EXPECT_EQ(Write(channel, {single}, 100), J2534_ERR_PIN_INVALID);
    // A copy, because the export takes a pointer to a message that is not const.
    PASSTHRU_MSG periodic = single;
    uint32_t periodicId = 0;
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &periodic, &periodicId, 100), J2534_ERR_PIN_INVALID);
    int32_t read = 0;
    Read(channel, 1, 0, &read);
    // Reading gives a different error from the other calls: no flow-control filter has been set.
    EXPECT_EQ(read, J2534_ERR_NO_FLOW_CONTROL);
    SCONFIG dataPhase = {FD_CAN_DATA_RATE, 0};
    SCONFIG_LIST list = {1, &dataPhase};
    // Called directly rather than through GetConfig(), which returns the value and not the result
    // code.
    EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);

    EXPECT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, FD_CAN_DATA_RATE), 2000000u);
    // The very message refused above now goes out. Two data bytes fit into one frame, so no
    // flow-control filter is needed.
    EXPECT_EQ(Write(channel, {single}, 5000), J2534_STATUS_NOERROR);
    EXPECT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 250000}}), J2534_ERR_NOT_SUPPORTED);  // below the nominal rate

    device.ClearLog();
    ASSERT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    EXPECT_EQ(UsdtCommands(kFdA), std::vector<std::string>({"BB 00 00 00 00"}));
}

TEST_F(FdIsoTest, ParametersAndTheTransmitDataLength)
{
    const uint32_t channel = Connect(FD_ISO15765_CH6);
    // Comes first in each test that uses the channel, since until then the other calls are
    // refused.
    ASSERT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
    EXPECT_EQ(GetConfig(channel, FD_ISO15765_TX_DATA_LENGTH), 64u);
    EXPECT_EQ(GetConfig(channel, DATA_RATE), 500000u);
    EXPECT_EQ(GetConfig(channel, BIT_SAMPLE_POINT), 0u);

    // CAN FD frames above 8 bytes exist only in certain lengths, up to 64: 32 and 64 are among
    // them, 10 is not, and 128 is too long. A length of 4 is refused as well.
    const struct {
        uint32_t parameter, value;
        int32_t result;
    } cases[] = {
        {FD_ISO15765_TX_DATA_LENGTH, 64, J2534_STATUS_NOERROR}, {FD_ISO15765_TX_DATA_LENGTH, 10, J2534_ERR_NOT_SUPPORTED},
        {FD_ISO15765_TX_DATA_LENGTH, 4, J2534_ERR_NOT_SUPPORTED}, {FD_ISO15765_TX_DATA_LENGTH, 128, J2534_ERR_NOT_SUPPORTED},
        {BIT_SAMPLE_POINT, 80, J2534_ERR_NOT_SUPPORTED},         {SYNC_JUMP_WIDTH, 15, J2534_ERR_NOT_SUPPORTED},
        {DATA_RATE, 4000000, J2534_ERR_NOT_SUPPORTED},            {FD_CAN_OPTION_11, 2, J2534_ERR_INVALID_IOCTL_VALUE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SetConfig(channel, {{c.parameter, c.value}}), c.result) << std::hex << c.parameter << " " << std::dec
                                                                          << c.value;
    uint8_t option = 1;
    EXPECT_EQ(PassThruIoctl(channel, SET_CAN_OPTION_11, &option, nullptr), J2534_ERR_NOT_SUPPORTED);

    // The setter sends only its own command; the flow-control parameters
    // carry the length from then on.
    device.ClearLog();
    ASSERT_EQ(SetConfig(channel, {{FD_ISO15765_TX_DATA_LENGTH, 32}}), J2534_STATUS_NOERROR);
    // 0x20 is the new length, 32.
    EXPECT_EQ(UsdtCommands(kFdA), std::vector<std::string>({"BC 20"}));
    EXPECT_EQ(GetConfig(channel, FD_ISO15765_TX_DATA_LENGTH), 32u);
    device.ClearLog();
    ASSERT_EQ(SetConfig(channel, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // Changing the loopback registers the channel again: first the command also sent on
    // disconnect, then the new registration, then the flow-control parameters, which now carry
    // 0x20.
    EXPECT_EQ(UsdtCommands(kFdA),
              std::vector<std::string>({"BB 00 00 00 00", "BB 01 19 0D 00", "BF 00 00 01 20 00"}));

    // Message sizes: an FD message may carry 4120 data bytes (one less with
    // an extension byte); a classic one keeps 4095.
    ASSERT_EQ(FlowControl(channel, FD_ISO15765_CH6, kEcu, kTester), J2534_STATUS_NOERROR);
    // The sizes leave out the four id bytes. With ISO15765_ADDR_TYPE the extension byte uses up
    // one of the 4120, so the same length is one too many.
    const struct {
        size_t dataBytes;
        uint32_t txFlags;
        int32_t result;
    } sizes[] = {
        {4120, CAN_FD_FORMAT, J2534_STATUS_NOERROR},
        {4121, CAN_FD_FORMAT, J2534_ERR_INVALID_MSG},
        {4120, CAN_FD_FORMAT | ISO15765_ADDR_TYPE, J2534_ERR_INVALID_MSG},
        {4096, 0, J2534_ERR_INVALID_MSG},
    };
    for (const auto &s : sizes) {
        PASSTHRU_MSG m = Msg(FD_ISO15765_CH6, Message(kTester, s.dataBytes), s.txFlags);
        // With a timeout of 0 the call does not wait for the transfer, so the longest message is
        // accepted although nobody answers it.
        EXPECT_EQ(Write(channel, {m}, 0), s.result) << s.dataBytes << " " << std::hex << s.txFlags;
    }
}

TEST_F(FdIsoTest, MessageLongerThanAnFdFrameCrossesBetweenTwoChannels)
{
    const uint32_t tester = Connect(FD_ISO15765_CH6), ecu = Connect(FD_ISO15765_CH12);
    for (uint32_t channel : {tester, ecu})
        ASSERT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
    // The two filters mirror each other: each side receives from the other's id and answers under
    // its own. Without both, the transfer could not get past its first frame or be taken in.
    ASSERT_EQ(FlowControl(tester, FD_ISO15765_CH6, kEcu, kTester), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(ecu, FD_ISO15765_CH12, kTester, kEcu), J2534_STATUS_NOERROR);

    // 300 bytes need several frames, as one FD frame holds at most 64.
    const Bytes request = Message(kTester, 300);
    ASSERT_EQ(Write(tester, {Msg(FD_ISO15765_CH6, request, CAN_FD_FORMAT | CAN_FD_BRS)}, 5000), J2534_STATUS_NOERROR);
    int32_t result = 0;
    // Two entries for one request: the notice that a message has begun, then the complete message.
    std::vector<PASSTHRU_MSG> in = Read(ecu, 2, 3000, &result);
    ASSERT_EQ(result, J2534_STATUS_NOERROR);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].RxStatus & START_OF_MESSAGE, uint32_t(START_OF_MESSAGE));
    EXPECT_EQ(in[1].ProtocolID, uint32_t(FD_ISO15765_CH12));
    // DataSize counts the id too, so all 304 bytes are compared.
    EXPECT_EQ(Bytes(in[1].Data, in[1].Data + in[1].DataSize), request);
    in = Read(tester, 1, 2000, &result);
    ASSERT_EQ(in.size(), 1u);
    // The sender's own queue holds the notice that its request has gone out.
    EXPECT_EQ(in[0].RxStatus, uint32_t(TX_MSG_TYPE | TX_DONE));
}
