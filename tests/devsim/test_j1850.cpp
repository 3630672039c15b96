// The J1850 channels of the virtual device: their I/O controls, and the
// CRC (PWM: a response byte and the CRC) that the device adds to every
// frame they send.
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "J1850Bus.h"

using namespace support;

namespace {

// Two PWM channels on one bus, two VPW channels on another.
const unsigned char kPwm1 = 1, kPwm2 = 2, kVpw1 = 3, kVpw2 = 4, kCan = 5;

devsim::DeviceDescription J1850Device()
{
    devsim::DeviceDescription d = devsim::DefaultDevice();
    devsim::ChannelDescription can = d.channels[2];
    d.channels = {J1850Channel("PWM 1", 1, "pwm"), J1850Channel("PWM 2", 1, "pwm"), J1850Channel("VPW 1", 2, "vpw"),
                  J1850Channel("VPW 2", 5, "vpw"), can};
    return d;
}

class J1850 : public ChannelTest {
protected:
    J1850() : ChannelTest(J1850Device()) {}
};

} // namespace

TEST(J1850Crc, IsTheSaeCrc8)
{
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(devsim::J1850Crc(check, sizeof check), 0x4B);
    const uint8_t request[] = {0x68, 0x6A, 0xF1, 0x01, 0x00};  // an OBD request
    EXPECT_EQ(devsim::J1850Crc(request, sizeof request), 0x17);
}

TEST_F(J1850, IOCtlsSetSpeedNodeAddressAndFunctionalAddresses)
{
    const struct {
        unsigned char channel;
        uint32_t code;
        Bytes payload;
        unsigned int answer;
        Bytes data;
    } calls[] = {
        {kPwm1, 0x11300003, {0x00}, 0, {0xF1}},  // the node address comes back
        {kPwm1, 0x11300004, {0x10}, 0, {}},
        {kPwm1, 0x11300003, {0x00}, 0, {0x10}},
        {kPwm1, 0x11300002, {0x03}, 0, {}},
        {kPwm1, 0x11300002, {0x01}, 6, {}},
        {kPwm1, 0x11300005, {0x6A}, 0, {}},
        {kPwm1, 0x11300005, {0x6B}, 0, {}},
        {kPwm1, 0x11300005, {0x6A}, 0, {}},      // already there
        {kPwm1, 0x11300006, {}, 0, {}},
        {kPwm1, 0x11300005, {0x6C}, 0, {}},
        {kPwm1, 0x11300004, {}, 8, {}},
        {kVpw1, 0x11300004, {0x10}, 3, {}},      // PWM codes on a VPW channel
        {kVpw1, 0x11400002, {0x01}, 0, {}},
        {kVpw1, 0x11400002, {0x02}, 6, {}},
        {kVpw2, 0x11400002, {0x01, 0x00}, 8, {}},
        {kPwm2, 0x11400002, {0x01}, 3, {}},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(std::to_string(c.channel) + " " + std::to_string(c.code));
        Reply r = ChannelIOCtl(session, c.channel, c.code, c.payload);
        EXPECT_EQ(r.code, c.answer);
        EXPECT_EQ(r.data, c.data);
    }
    devsim::J1850State pwm = device.J1850(kPwm1);
    EXPECT_EQ(pwm.speed, 3);
    EXPECT_EQ(pwm.nodeAddress, 0x10);
    EXPECT_EQ(pwm.functional, Bytes({0x6C}));
    EXPECT_EQ(device.J1850(kVpw1).speed, 1);
    EXPECT_EQ(device.J1850(kPwm2).nodeAddress, 0xF1);
}

TEST_F(J1850, TransmittedFramesCarryTheDevicesCrc)
{
    Client other(device.Port());
    const struct {
        const char *what;
        unsigned char from, to;
        Bytes header, data, extra;  // as sent by the client
        Bytes busExtra;             // as the bus carries it
    } cases[] = {
        {"PWM", kPwm1, kPwm2, {0x61, 0x6A, 0xF1}, {0x01, 0x00}, {}, {0x00, 0x0A}},
        {"VPW", kVpw1, kVpw2, {0x68}, {0x6A, 0xF1, 0x01, 0x00}, {}, {0x17}},
        {"VPW, extra bytes of the client's own", kVpw2, kVpw1, {0x68}, {0x6A, 0xF1, 0x01, 0x00}, {0x55}, {0x55}},
    };
    // The PWM receiver takes the functional address 0x6A.
    ASSERT_EQ(ChannelIOCtl(other, kPwm2, 0x11300005, {0x6A}).code, 0u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ChannelCommand(session, c.from, devsim::CMD_CARD_TX_LOOP_ON).code, 0u);
        ASSERT_EQ(ChannelCommand(other, c.to, devsim::CMD_CARD_TX_LOOP_OFF).code, 0u);
        qvDataFrame sent = DataFrame(c.header, c.data, c.extra, MODE_TX, uint8_t(8 * c.header.size()));
        ASSERT_TRUE(SendData(session, c.from, sent));
        Bytes onBus = c.header;
        onBus.insert(onBus.end(), c.data.begin(), c.data.end());
        onBus.insert(onBus.end(), c.busExtra.begin(), c.busExtra.end());
        qvDataFrame echo, in;
        ASSERT_TRUE(RecvData(session, c.from, &echo));
        ASSERT_TRUE(RecvData(other, c.to, &in));
        for (const qvDataFrame *f : {&echo, &in}) {
            unsigned char extra = 0;
            f->GetExtraLength(&extra);
            EXPECT_EQ(extra, c.busExtra.size());
            EXPECT_EQ(PayloadOf(*f), onBus);
        }
        EXPECT_EQ(ModeOf(echo), MODE_TX);
        EXPECT_EQ(ModeOf(in), MODE_RX);
        EXPECT_EQ(device.Transmitted(c.from).back().BusPayload(), onBus);
    }
}

// A PWM node takes a frame to a functional address (bit 2 of the first
// header byte clear) only while the address is in its table; frames to a
// node's physical address, and every frame on VPW, pass.
TEST_F(J1850, PwmNodesTakeTheFunctionalAddressesOfTheirTable)
{
    const struct {
        const char *what;
        unsigned char channel;
        Bytes header;
        Bytes table;  // the receiver's functional addresses
        bool received;
    } cases[] = {
        {"functional, not in the table", kPwm2, {0x61, 0x6A, 0xF1}, {}, false},
        {"functional, another in the table", kPwm2, {0x61, 0x6A, 0xF1}, {0x6B}, false},
        {"functional, in the table", kPwm2, {0x61, 0x6A, 0xF1}, {0x6B, 0x6A}, true},
        {"physical", kPwm2, {0x6C, 0x10, 0xF1}, {}, true},
        {"VPW", kVpw2, {0x68, 0x6A, 0xF1}, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.channel == kPwm2) {
            ASSERT_EQ(ChannelIOCtl(session, kPwm2, 0x11300006).code, 0u);
            for (uint8_t address : c.table)
                ASSERT_EQ(ChannelIOCtl(session, kPwm2, 0x11300005, {address}).code, 0u);
        }
        ASSERT_EQ(ChannelCommand(session, c.channel, devsim::CMD_CARD_SET_FILTER_MODE, {3}).code, 0u);
        // The frame, then one to a physical address that always arrives.
        const unsigned char from = c.channel == kPwm2 ? kPwm1 : kVpw1;
        ASSERT_TRUE(SendData(session, from, DataFrame(c.header, {0x01}, {}, MODE_TX, 24)));
        ASSERT_TRUE(SendData(session, from, DataFrame({0x6C, 0x10, 0xF1}, {0x02}, {}, MODE_TX, 24)));
        qvDataFrame in;
        ASSERT_TRUE(RecvData(session, c.channel, &in));
        EXPECT_EQ(PayloadOf(in)[3], c.received ? 0x01 : 0x02);
        if (c.received) {
            ASSERT_TRUE(RecvData(session, c.channel, &in));
        }
    }
}
