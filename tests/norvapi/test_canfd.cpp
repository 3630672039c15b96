// The CAN FD channels through the exports, against a virtual device whose
// CAN bus carries classic channels 1 and 2, the rate-programmed CAN FD
// channel 6 and the register-programmed CAN FD channel 12: their set-up
// and rates on both kinds, the blocked state before FD_CAN_DATA_RATE, FD
// frames and flags both ways, and the pin-switched form.
#include <gtest/gtest.h>

#include <functional>

#include "CanFixture.h"
#include "Can_FD.h"
#include "Can_FDPS.h"

using namespace cantest;
using support::Eventually;

namespace {

// Device channel numbers, which are not ProtocolIDs: CAN_FD_CH6 leads to the first and CAN_FD_CH12
// to the second.
const uint8_t kFdRate = 6, kFdRegisters = 12;
// Compared as a whole command. Its place is checked too: after 46 and before 4D 05 in each set-up
// below.
const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";

class CanFdTest : public CanTest {
protected:
    CanFdTest() : CanTest(devsim::CanFdDevice()) {}

    // A running channel: both rates set.
    uint32_t Running(uint32_t protocolId, uint32_t flags = 0)
    {
        // The order matters: the connect gives the nominal rate, and the data-phase rate is then
        // checked against it and unblocks the channel. EXPECT is used below because gtest's ASSERT
        // macros can't return from a function that has a result.
        uint32_t channel = Connect(protocolId, flags, 500000);
        EXPECT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
        return channel;
    }
};

// Gives a braced list a type, so that it can stand in a table row or as an argument of EXPECT_EQ.
std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

// The error status carries the FD flags on the bus: 0x10 marks an FD frame and 0x20 the bit-rate
// switch, so 0x30 is both. headerBits is the ID length, 11 or 29.
qvDataFrame FdFrame(const Bytes &header, const Bytes &data, unsigned char headerBits, unsigned char status)
{
    qvDataFrame f = BusFrame(header, data, headerBits);
    f.SetErrorStatus(status);
    return f;
}

} // namespace

TEST_F(CanFdTest, SetUpAndRatesOnEachChannelKind)
{
    // Rates travel low byte first in the rate record: 80 84 1E 00 is 0x001E8480, or 2000000, and
    // 20 A1 07 00 is 0x0007A120, or 500000. The register record instead holds four bytes for the
    // nominal rate followed by four for the data phase, and both halves go out together.
    const struct {
        const char *what;
        uint32_t protocolId;
        uint8_t device;
        std::vector<std::string> setUp;   // through the connect's DATA_RATE 500000
        std::vector<std::string> dataPhase;  // FD_CAN_DATA_RATE 2000000
    } cases[] = {
        {"rate-programmed", CAN_FD_CH6, kFdRate,
         Lines({"4D 04",
                "47 11 10 00 20 80 84 1E 00 00 00 00 00",  // 2000000, sample point 0
                "47 11 10 00 25 FF FF 00 00 00 00 00 00",  // no data phase yet
                "47 11 10 00 24 01", "47 11 10 00 29 01", "47 11 10 00 17 01", "46", kDefaultFilter, "4D 05",
                "47 11 10 00 01", "04 00",
                "47 11 10 00 20 20 A1 07 00 00 00 00 00",  // 500000
                "47 11 10 00 01"}),
         Lines({"47 11 10 00 25 80 84 1E 00 00 00 00 00", "47 11 10 00 01"})},
        {"register-programmed", CAN_FD_CH12, kFdRegisters,
         Lines({"4D 04",
                "47 11 20 00 02 48 00 0F 72 48 00 0F 72",  // both halves 2000000
                "47 11 10 00 17 01", "46", kDefaultFilter, "4D 05", "47 11 10 00 01", "04 00",
                "47 11 20 00 02 00 04 0D 43 48 00 0F 72",  // nominal 500000
                "47 11 10 00 01"}),
         Lines({"47 11 20 00 02 00 04 0D 43 48 00 0F 72", "47 11 10 00 01"})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops what the previous case left, its disconnect included, so that only this connect is
        // compared.
        device.ClearLog();
        uint32_t channel = Connect(c.protocolId);
        ASSERT_NE(channel, 0u);
        EXPECT_EQ(ChannelCommands(c.device), c.setUp);
        EXPECT_EQ(GetConfig(channel, DATA_RATE), 500000u);
        SCONFIG dataPhase = {FD_CAN_DATA_RATE, 0};
        SCONFIG_LIST list = {1, &dataPhase};
        // Before the data-phase rate is set there is no value to report, so reading it is refused
        // just as bus traffic is.
        EXPECT_EQ(PassThruIoctl(channel, GET_CONFIG, &list, nullptr), J2534_ERR_PIN_INVALID);
        device.ClearLog();
        EXPECT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
        // The rate-programmed channel gets a data-phase record alone. The register-programmed one
        // gets both halves again, so the nominal half must come out unchanged.
        EXPECT_EQ(ChannelCommands(c.device), c.dataPhase);
        EXPECT_EQ(GetConfig(channel, FD_CAN_DATA_RATE), 2000000u);
        EXPECT_EQ(PassThruDisconnect(channel), J2534_STATUS_NOERROR);
    }
    // The simulated controllers keep their last programming after the disconnect, which lets both
    // be checked here.
    EXPECT_EQ(device.CanController(kFdRate).dataPhaseRate, 2000000u);
    EXPECT_EQ(device.CanController(kFdRegisters).bitTiming, Bytes({0x00, 0x04, 0x0D, 0x43, 0x48, 0x00, 0x0F, 0x72}));
}

TEST_F(CanFdTest, RateRulesAndOptions)
{
    const uint32_t rate = Connect(CAN_FD_CH6), registers = Connect(CAN_FD_CH12);
    const struct {
        const char *what;
        uint32_t parameter, value;
        // The same step is run on both kinds of channel; the two answers differ just for 4 Mbit/s.
        int32_t onRate, onRegisters;
    } steps[] = {
        {"nominal below 125000", DATA_RATE, 100000, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"nominal above 15 Mbit/s", DATA_RATE, 15000001, J2534_ERR_INVALID_IOCTL_VALUE,
         J2534_ERR_INVALID_IOCTL_VALUE},
        {"nominal not classic", DATA_RATE, 2000000, J2534_ERR_NOT_SUPPORTED, J2534_ERR_NOT_SUPPORTED},
        {"data phase below the nominal rate", FD_CAN_DATA_RATE, 250000, J2534_ERR_NOT_SUPPORTED,
         J2534_ERR_NOT_SUPPORTED},
        {"data phase not a rate of its own", FD_CAN_DATA_RATE, 3000000, J2534_ERR_INVALID_IOCTL_VALUE,
         J2534_ERR_INVALID_IOCTL_VALUE},
        // 4 Mbit/s: the rate record carries it; the timing table has no value for it.
        {"data phase 4 Mbit/s", FD_CAN_DATA_RATE, 4000000, 0, J2534_ERR_NOT_SUPPORTED},
        {"data phase", FD_CAN_DATA_RATE, 500000, 0, 0},
        {"nominal above the data phase", DATA_RATE, 1000000, J2534_ERR_NOT_SUPPORTED, J2534_ERR_NOT_SUPPORTED},
        {"nominal", DATA_RATE, 250000, 0, 0},
        {"sample point", BIT_SAMPLE_POINT, 80, J2534_ERR_NOT_SUPPORTED, J2534_ERR_NOT_SUPPORTED},
        {"option 11 of 2", FD_CAN_OPTION_11, 2, J2534_ERR_INVALID_IOCTL_VALUE, J2534_ERR_INVALID_IOCTL_VALUE},
        {"option 11", FD_CAN_OPTION_11, 3, 0, 0},
    };
    // The steps build on each other and must stay in this order. Both channels start at a nominal
    // 500000, so a data phase of 250000 is too low while 500000, equal to it, is accepted. That in
    // turn makes a nominal 1000000 too high and leaves 250000 allowed. A refused step must change
    // nothing, or the later answers would shift.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(SetConfig(rate, {{s.parameter, s.value}}), s.onRate);
        EXPECT_EQ(SetConfig(registers, {{s.parameter, s.value}}), s.onRegisters);
    }
    // The value set and the value sent differ: 3 reads back as 3, but the controller holds 1.
    EXPECT_EQ(device.CanController(kFdRate).option11, 1u);
    EXPECT_EQ(GetConfig(rate, FD_CAN_OPTION_11), 3u);
    EXPECT_EQ(GetConfig(rate, FD_CAN_DATA_RATE), 500000u);
    // The first four bytes are the nominal 250000. The last four are the data phase of 500000, the
    // same bytes that a nominal 500000 has in the set-up test.
    EXPECT_EQ(device.CanController(kFdRegisters).bitTiming, Bytes({0x00, 0x04, 0x1B, 0xA3, 0x00, 0x04, 0x0D, 0x43}));
    // Timing values of their own only where the rate record carries them.
    EXPECT_EQ(GetConfig(rate, BIT_SAMPLE_POINT), 0u);
    EXPECT_EQ(GetConfig(rate, SYNC_JUMP_WIDTH), 1u);
    SCONFIG sp = {BIT_SAMPLE_POINT, 0};
    SCONFIG_LIST list = {1, &sp};
    EXPECT_EQ(PassThruIoctl(registers, GET_CONFIG, &list, nullptr), J2534_ERR_NOT_SUPPORTED);
    uint8_t one = 1;
    // Option 11 is accepted through SET_CONFIG on this channel, but the ioctl for it is refused.
    EXPECT_EQ(PassThruIoctl(rate, SET_CAN_OPTION_11, &one, nullptr), J2534_ERR_NOT_SUPPORTED);
}

// Until FD_CAN_DATA_RATE the channel neither sends nor takes frames; a read
// still answers.
TEST_F(CanFdTest, BlockedUntilTheDataPhaseRateIsSet)
{
    // The log is needed below as the sign that the frame arrived and was dropped.
    OpenLog();
    const uint32_t channel = Connect(CAN_FD_CH6);
    // Filters may be set while the channel is blocked. This one has a zero mask and passes any
    // 11-bit ID, so the filter can't be the reason for the missing frame.
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN_FD_CH6), J2534_STATUS_NOERROR);
    PASSTHRU_MSG msg = Msg(CAN_FD_CH6, {0x00, 0x00, 0x07, 0xE0, 0x01});
    uint32_t one = 1, id = 0;
    EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &one, 0), J2534_ERR_PIN_INVALID);
    EXPECT_EQ(PassThruStartPeriodicMsg(channel, &msg, &id, 100), J2534_ERR_PIN_INVALID);
    ASSERT_TRUE(device.InjectBusFrame(kFdRate, BusFrame({0x07, 0xE8}, {0x01}, 11)));
    // Waits until the frame has been handled. Without this, an empty read could just mean that the
    // frame was still on its way. 0x13 is J2534_ERR_PIN_INVALID, the answer the blocked write gets
    // too.
    ASSERT_TRUE(Eventually([&] {
        for (const LogLine &l : LogOf("Can_FD"))
            if (l.function == "OnCAN_FDRx()" && l.text == "Returned 0x13")
                return true;
        return false;
    }));
    int32_t result = 0;
    EXPECT_TRUE(Read(channel, 1, 0, &result).empty());
    EXPECT_EQ(result, J2534_ERR_BUFFER_EMPTY);

    ASSERT_EQ(SetConfig(channel, {{FD_CAN_DATA_RATE, 2000000}}), J2534_STATUS_NOERROR);
    // The same message that was refused above now goes out, so nothing but the data-phase rate
    // made the difference.
    EXPECT_EQ(PassThruWriteMsgs(channel, &msg, &one, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.InjectBusFrame(kFdRate, BusFrame({0x07, 0xE8}, {0x02}, 11)));
    EXPECT_EQ(Read(channel, 1, 5000).size(), 1u);
}

// Channel 6 sends, channel 12 and the classic channel 1 listen: FD frames
// carry their flags as the error status and up to 64 data bytes.
TEST_F(CanFdTest, FdFramesAndFlagsBothWays)
{
    OpenLog();
    // CAN_ID_BOTH lets one channel carry the 11-bit and 29-bit messages of the table.
    const uint32_t sender = Running(CAN_FD_CH6, CAN_ID_BOTH), listener = Running(CAN_FD_CH12, CAN_ID_BOTH);
    ASSERT_EQ(SetConfig(sender, {{LOOPBACK, 1}}), J2534_STATUS_NOERROR);
    // One pass-all filter for each ID length. The sender gets no filter, and its loopback echoes
    // are still expected.
    for (uint32_t flags : {0u, uint32_t(CAN_29BIT_ID)})
        ASSERT_EQ(Filter(listener, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, flags, CAN_FD_CH12), 0);

    Bytes sixtyFour(64);
    for (size_t i = 0; i < sixtyFour.size(); ++i)
        sixtyFour[i] = uint8_t(i);
    // Message data starts with four ID bytes, so this one is 4 + 64 = 68 bytes long.
    Bytes longest = {0x00, 0x00, 0x07, 0xE0};
    longest.insert(longest.end(), sixtyFour.begin(), sixtyFour.end());
    // FD frames carry 0 to 8, 12, 16, 20, 24, 32, 48 or 64 data bytes. The 13-byte message leaves
    // 9 after the ID and is refused. The 16-byte one leaves 12, a length FD has, but without
    // CAN_FD_FORMAT the classic limit of 8 applies.
    const struct {
        const char *what;
        PASSTHRU_MSG msg;
        int32_t answer;
        uint8_t status;  // of the frame on the bus
    } writes[] = {
        {"FD with bit-rate switch, 64 bytes", Msg(CAN_FD_CH6, longest, CAN_FD_FORMAT | CAN_FD_BRS), 0, 0x30},
        {"FD, 29-bit, 12 bytes",
         Msg(CAN_FD_CH6, {0x18, 0xDA, 0xF1, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
             CAN_FD_FORMAT | CAN_29BIT_ID),
         0, 0x10},
        {"classic", Msg(CAN_FD_CH6, {0x00, 0x00, 0x07, 0xE1, 0x01}), 0, 0x00},
        {"FD with 9 data bytes", Msg(CAN_FD_CH6, Bytes(13, 0x01), CAN_FD_FORMAT), J2534_ERR_INVALID_MSG, 0},
        {"classic with 12 data bytes", Msg(CAN_FD_CH6, Bytes(16, 0x01)), J2534_ERR_INVALID_MSG, 0},
    };
    // Holds the accepted messages in sending order, to match them with what is read later. The
    // pointers lead into writes, which stays unchanged for the whole test.
    std::vector<const PASSTHRU_MSG *> sent;
    for (const auto &w : writes) {
        SCOPED_TRACE(w.what);
        // Makes frame 0 below the one from this write.
        device.ClearTransmitted(kFdRate);
        EXPECT_EQ(Write(sender, {w.msg}, 5000), w.answer);
        if (w.answer != 0)
            continue;
        sent.push_back(&w.msg);
        ASSERT_TRUE(device.WaitForTransmitted(kFdRate, 1, 5000));
        EXPECT_EQ(device.Transmitted(kFdRate)[0].body[7], w.status);
    }
    std::vector<PASSTHRU_MSG> echoes = Read(sender, 3, 5000), heard = Read(listener, 3, 5000);
    ASSERT_EQ(echoes.size(), 3u);
    ASSERT_EQ(heard.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const uint32_t flags = sent[i]->TxFlags;
        // The flags sit at the same bits in TxFlags and RxStatus, so the listener's status must
        // equal what was sent. The echo adds TX_MSG_TYPE and keeps the original TxFlags.
        EXPECT_EQ(heard[i].RxStatus, flags) << i;
        EXPECT_EQ(DataOf(heard[i]), DataOf(*sent[i])) << i;
        EXPECT_EQ(echoes[i].RxStatus, flags | TX_MSG_TYPE) << i;
        EXPECT_EQ(echoes[i].TxFlags, flags) << i;
    }

    // Frames from the bus: the flags from the error status; lengths no FD
    // frame has are dropped.
    ASSERT_TRUE(device.InjectBusFrame(kFdRegisters, FdFrame({0x18, 0xDA, 0xF1, 0x10}, Bytes(20, 7), 29, 0x30)));
    // The 9-byte frame is put between two good ones: if it got through, it would come second in
    // the read and fail the checks on got[1].
    ASSERT_TRUE(device.InjectBusFrame(kFdRegisters, FdFrame({0x07, 0xE8}, Bytes(9, 7), 11, 0x10)));
    ASSERT_TRUE(device.InjectBusFrame(kFdRegisters, FdFrame({0x07, 0xE8}, Bytes(48, 7), 11, 0x10)));
    std::vector<PASSTHRU_MSG> got = Read(listener, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    // 0x180000 is the FD format with bit-rate switch, from status 0x30, and 0x100 is the 29-bit
    // ID. The size is 4 ID bytes + 20 data bytes = 24.
    EXPECT_EQ(got[0].RxStatus, 0x180100u);
    EXPECT_EQ(got[0].DataSize, 24u);
    EXPECT_EQ(got[1].RxStatus, uint32_t(CAN_FD_FORMAT));
    EXPECT_EQ(got[1].DataSize, 52u);
    std::vector<std::string> drops;
    for (const LogLine &l : LogOf("Can_FD"))
        if (l.level == "ERROR")
            drops.push_back(l.function + " " + l.text);
    // One line for each of the two refused writes, where 0x0A is J2534_ERR_INVALID_MSG, and one
    // for the 9-byte frame. The list is compared whole, so an extra error fails too.
    EXPECT_EQ(drops, Lines({"vWriteMsgs() Returned 0x0A", "vWriteMsgs() Returned 0x0A",
                            "OnCAN_FDRx() Invalid FD CAN data size 9"}));
}

// Without a PASS filter the device passes every frame and the host table
// decides.
TEST_F(CanFdTest, LastPassFilterGoneTheDevicePassesAll)
{
    const uint32_t channel = Running(CAN_FD_CH6);
    uint32_t id = 0;
    ASSERT_EQ(Filter(channel, PASS_FILTER, {0, 0, 0x07, 0xFF}, {0, 0, 0x07, 0xE8}, 0, CAN_FD_CH6, &id), 0);
    // Cleared after the filter is in place, so that what follows comes from stopping it.
    device.ClearLog();
    ASSERT_EQ(PassThruStopMsgFilter(channel, id), J2534_STATUS_NOERROR);
    std::vector<std::string> sent = ChannelCommands(kFdRate);
    ASSERT_FALSE(sent.empty());
    // Just the last command counts, as it decides the state the device is left in. The set-up ends
    // its filter commands with 4D 05 instead.
    EXPECT_EQ(sent.back(), "4D 03");
}

// The pin-switched form: the data-phase rate first, then the pins; the
// pin set-up programs both rates on the channel it binds to.
TEST_F(CanFdTest, PinSwitchedChannelTakesItsRatesBeforeThePins)
{
    // Maps pins 6 and 14 to the register-programmed channel, so the two objects below end up on
    // different kinds of channel.
    theApp.m_Pins6_14 = kFdRegisters;
    const uint32_t first = Connect(CAN_FD_PS, 0, 500000), second = Connect(CAN_FD_PS, 0, 500000);
    device.ClearLog();
    EXPECT_EQ(SetConfig(first, {{J1962_PINS, 0x0109}}), J2534_ERR_PIN_INVALID) << "no data-phase rate yet";
    const struct {
        uint32_t parameter, value;
        int32_t answer;
    } beforePins[] = {
        {DATA_RATE, 250000, J2534_ERR_PIN_INVALID},
        {LOOPBACK, 1, J2534_ERR_PIN_INVALID},
        {FD_CAN_OPTION_11, 3, J2534_ERR_PIN_INVALID},
        {FD_CAN_DATA_RATE, 2000000, 0},
    };
    // Both objects get the same values while unbound. DATA_RATE is refused, so each keeps the
    // 500000 of its connect.
    for (const auto &b : beforePins) {
        EXPECT_EQ(SetConfig(first, {{b.parameter, b.value}}), b.answer) << b.parameter;
        EXPECT_EQ(SetConfig(second, {{b.parameter, b.value}}), b.answer) << b.parameter;
    }
    EXPECT_TRUE(Object<CCAN_FDPS>(first)->PinsPending());
    // The accepted data-phase rate has been stored but not sent: with no pins there is no device
    // channel to program.
    EXPECT_TRUE(ChannelCommands(kFdRate).empty());

    // Pins 1 and 9 have no pin-map value: the first free CAN FD channel.
    ASSERT_EQ(SetConfig(first, {{J1962_PINS, 0x0109}}), J2534_STATUS_NOERROR);
    // Unlike the direct connect, binding sends each rate once, with no placeholder first, and
    // sends 00 where CAN_FD_CH6 sends 01 for 24 and 29.
    EXPECT_EQ(ChannelCommands(kFdRate),
              Lines({"47 11 10 00 20 20 A1 07 00 00 00 00 00",  // 500000 of the connect
                     "47 11 10 00 25 80 84 1E 00 00 00 00 00",  // 2000000
                     "47 11 10 00 24 00", "47 11 10 00 29 00", "47 11 10 00 17 01", "46", kDefaultFilter,
                     "4D 05", "47 11 25 00 11 00", "47 11 10 00 01", "04 00"}));
    ASSERT_EQ(SetConfig(second, {{J1962_PINS, 0x060E}}), J2534_STATUS_NOERROR);
    // Both halves carry their final rates in the first command, so the channel never runs with a
    // provisional nominal rate.
    EXPECT_EQ(ChannelCommands(kFdRegisters).front(), "47 11 20 00 02 00 04 0D 43 48 00 0F 72");
    EXPECT_EQ(GetConfig(second, J1962_PINS), 0x060Eu);
    EXPECT_EQ(GetConfig(first, SYNC_JUMP_WIDTH), 0u);

    // The two talk; received frames of no FD length are dropped unlogged.
    ASSERT_EQ(Filter(second, PASS_FILTER, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, CAN_FD_PS), 0);
    PASSTHRU_MSG msg = Msg(CAN_FD_PS, {0x00, 0x00, 0x07, 0xE0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                           CAN_FD_FORMAT | CAN_FD_BRS);
    ASSERT_EQ(Write(first, {msg}, 5000), J2534_STATUS_NOERROR);
    ASSERT_TRUE(device.WaitForTransmitted(kFdRate, 1, 5000));
    ASSERT_TRUE(device.InjectBusFrame(kFdRegisters, FdFrame({0x07, 0xE8}, Bytes(9, 7), 11, 0x10)));
    // A good frame after the bad one: if the 9-byte frame were kept, it would take this one's
    // place in the read.
    ASSERT_TRUE(device.InjectBusFrame(kFdRegisters, FdFrame({0x07, 0xE9}, Bytes(1, 7), 11, 0)));
    std::vector<PASSTHRU_MSG> got = Read(second, 2, 5000);
    ASSERT_EQ(got.size(), 2u);
    // Here the ID has 11 bits, so the 0x100 of the 29-bit case is absent.
    EXPECT_EQ(got[0].RxStatus, 0x180000u);
    EXPECT_EQ(DataOf(got[0]), DataOf(msg));
    EXPECT_EQ(got[1].DataSize, 5u);
}
