// ISO 15765 channels of every family through the shared library, as a
// diagnostic application drives them: a tester and an ECU channel on one bus
// of the virtual device, each with its flow-control pair, and a raw CAN
// channel of the same bus watching the frames. Every case runs on each
// family, on rate-programmed device channels (the USDT commands the library
// builds itself) and register-programmed ones (the client library's node).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "export_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

typedef std::vector<uint8_t> Bytes;

const uint8_t kUsdtNode = 0x22;
const uint8_t kUsdtRegister = 0xB0, kUsdtActivate = 0xB7, kUsdtActivateFd = 0xBB;
// An indication, not a message of the bus.
const uint32_t kIndication = TX_MSG_TYPE | START_OF_MESSAGE;

struct Variant {
    const char *name;
    uint8_t subtype;            // of the three device channels, which share one bus
    uint32_t tester, ecu;       // the two ISO 15765 channels (device channels 1 and 2)
    uint32_t twin;              // the tester's CAN twin
    uint32_t watcher;           // the raw channel watching (device channel 3)
    uint32_t baud;
    uint32_t pins;              // J1962_PINS of a pin-switched tester; 0: none
    bool fd;                    // a data-phase rate; FD messages
    uint8_t registration;       // the command a registration goes by
};

const Variant kVariants[] = {
    {"Plain", 32, ISO15765_CH1, ISO15765_CH2, CAN_CH1, CAN_CH3, 500000, 0, false, kUsdtActivate},
    {"PlainOnRegisters", 1, ISO15765_CH1, ISO15765_CH2, CAN_CH1, CAN_CH3, 500000, 0, false, kUsdtRegister},
    {"PinSwitched", 32, ISO15765_PS, ISO15765_CH2, CAN_PS, CAN_CH3, 500000, 0x060E, false, kUsdtActivate},
    {"PinSwitchedOnRegisters", 1, ISO15765_PS, ISO15765_CH2, CAN_PS, CAN_CH3, 500000, 0x060E, false, kUsdtRegister},
    {"Fd", 26, FD_ISO15765_CH1, FD_ISO15765_CH2, CAN_FD_CH1, CAN_FD_CH3, 500000, 0, true, kUsdtActivateFd},
    {"FdOnRegisters", 25, FD_ISO15765_CH1, FD_ISO15765_CH2, CAN_FD_CH1, CAN_FD_CH3, 500000, 0, true, kUsdtRegister},
    {"FaultTolerant", 28, FT_ISO15765_CH1, FT_ISO15765_CH2, FT_CAN_CH1, FT_CAN_CH3, 125000, 0, false, kUsdtActivate},
    {"FaultTolerantOnRegisters", 16, FT_ISO15765_CH1, FT_ISO15765_CH2, FT_CAN_CH1, FT_CAN_CH3, 125000, 0, false,
     kUsdtRegister},
    {"FaultTolerantPinSwitched", 28, FT_ISO15765_PS, FT_ISO15765_CH2, FT_CAN_PS, FT_CAN_CH3, 125000, 0x0109, false,
     kUsdtActivate},
    {"SingleWire", 27, SW_CAN_ISO15765_CH1, SW_CAN_ISO15765_CH2, SW_CAN_CAN_CH1, SW_CAN_CAN_CH3, 33333, 0, false,
     kUsdtActivate},
    {"SingleWireOnRegisters", 3, SW_CAN_ISO15765_CH1, SW_CAN_ISO15765_CH2, SW_CAN_CAN_CH1, SW_CAN_CAN_CH3, 33333, 0,
     false, kUsdtRegister},
    {"SingleWirePinSwitched", 27, SW_ISO15765_PS, SW_CAN_ISO15765_CH2, SW_CAN_PS, SW_CAN_CAN_CH3, 33333, 0x0100,
     false, kUsdtActivate},
};

std::string NameOf(const ::testing::TestParamInfo<Variant> &info) { return info.param.name; }
void PrintTo(const Variant &v, std::ostream *os) { *os << v.name; }

const Bytes kTester = {0x00, 0x00, 0x07, 0xE0}, kEcu = {0x00, 0x00, 0x07, 0xE8};

PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data, uint32_t txFlags = 0)
{
    return MessageOf(protocolId, data, txFlags);
}

Bytes Message(const Bytes &id, size_t dataBytes, uint8_t first = 1)
{
    Bytes m = id;
    for (size_t i = 0; i < dataBytes; ++i)
        m.push_back(static_cast<uint8_t>(first + i * 3));
    return m;
}

Bytes DataOf(const PASSTHRU_MSG &m) { return Bytes(m.Data, m.Data + m.DataSize); }

// Three CAN channels of the subtype on one bus.
devsim::DeviceDescription BusOfThree(uint8_t subtype, bool fd)
{
    devsim::DeviceDescription d = DeviceWith({{2, subtype}, {2, subtype}, {2, subtype}});
    for (devsim::ChannelDescription &c : d.channels) {
        c.bus = "vehicle";
        if (fd)
            c.dataMax = 64;
    }
    return d;
}

class IsoVariant : public ::testing::TestWithParam<Variant> {
protected:
    const Variant &v = GetParam();

    void SetUp() override
    {
        device.reset(new devsim::VirtualDevice(BusOfThree(v.subtype, v.fd)));
        std::string error;
        ASSERT_TRUE(device->Start(0, "127.0.0.1", &error)) << error;
        std::vector<RegValue> entry = Entry(device->Port(), sandbox.Dir().Path());
        // The pin pairs of the pin-switched testers name device channel 1.
        entry.push_back(RegValue::Dword("DWCAN J1962 Pins 6, 14", 1));
        entry.push_back(RegValue::Dword("FTCAN J1962 Pins 1, 9", 1));
        WriteKey(kPassThruEntry, entry);
        ASSERT_TRUE(api.Load());
        ASSERT_EQ(OpenDevice(api, &deviceId), J2534_STATUS_NOERROR);

        ASSERT_EQ(api.Connect(deviceId, v.tester, 0, v.baud, &tester), J2534_STATUS_NOERROR);
        if (v.pins) {
            ASSERT_EQ(Set(tester, J1962_PINS, v.pins), J2534_STATUS_NOERROR);
        }
        ASSERT_EQ(api.Connect(deviceId, v.ecu, 0, v.baud, &ecu), J2534_STATUS_NOERROR);
        ASSERT_EQ(api.Connect(deviceId, v.watcher, 0, v.baud, &watcher), J2534_STATUS_NOERROR);
        for (uint32_t channel : {tester, ecu, watcher}) {
            if (v.fd) {
                ASSERT_EQ(Set(channel, FD_CAN_DATA_RATE, 2000000), J2534_STATUS_NOERROR);
            }
        }
        PASSTHRU_MSG any = Msg(v.watcher, {0, 0, 0, 0});
        uint32_t id = 0;
        ASSERT_EQ(api.StartMsgFilter(watcher, PASS_FILTER, &any, &any, nullptr, &id), J2534_STATUS_NOERROR);
        ASSERT_EQ(FlowControl(tester, v.tester, kEcu, kTester), J2534_STATUS_NOERROR);
        ASSERT_EQ(FlowControl(ecu, v.ecu, kTester, kEcu), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        if (api.module) {
            EXPECT_EQ(api.Close(deviceId), J2534_STATUS_NOERROR);
            api.Unload();
        }
    }

    int32_t Set(uint32_t channel, uint32_t parameter, uint32_t value)
    {
        SCONFIG p = {parameter, value};
        SCONFIG_LIST list = {1, &p};
        return api.Ioctl(channel, SET_CONFIG, &list, nullptr);
    }
    int32_t FlowControl(uint32_t channel, uint32_t protocolId, const Bytes &pattern, const Bytes &flowControl,
                        uint32_t *id = nullptr)
    {
        PASSTHRU_MSG m = Msg(protocolId, {0xFF, 0xFF, 0xFF, 0xFF}), p = Msg(protocolId, pattern),
                     f = Msg(protocolId, flowControl);
        uint32_t filterId = 0;
        int32_t r = api.StartMsgFilter(channel, FLOW_CONTROL_FILTER, &m, &p, &f, id ? id : &filterId);
        return r;
    }
    int32_t Write(uint32_t channel, std::vector<PASSTHRU_MSG> msgs, uint32_t timeout, uint32_t *count = nullptr)
    {
        uint32_t n = static_cast<uint32_t>(msgs.size());
        int32_t r = api.WriteMsgs(channel, msgs.data(), &n, timeout);
        if (count)
            *count = n;
        return r;
    }
    // The next n messages of the bus the channel receives (indications
    // left out), or fewer when they do not come within ms.
    std::vector<PASSTHRU_MSG> Received(uint32_t channel, size_t n, uint32_t ms = 10000)
    {
        std::vector<PASSTHRU_MSG> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        PASSTHRU_MSG m;
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            uint32_t one = 1;
            if (api.ReadMsgs(channel, &m, &one, 100) == J2534_STATUS_NOERROR && one == 1 && !(m.RxStatus & kIndication))
                got.push_back(m);
        }
        return got;
    }
    // A message from one end reaches the other whole.
    void Crosses(uint32_t from, uint32_t protocolId, uint32_t to, const Bytes &message, const Bytes &arrives)
    {
        ASSERT_EQ(Write(from, {Msg(protocolId, message)}, 5000), J2534_STATUS_NOERROR);
        std::vector<PASSTHRU_MSG> in = Received(to, 1);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(DataOf(in[0]), arrives);
    }
    void BothWays()
    {
        {
            SCOPED_TRACE("tester to ECU");
            const Bytes request = Message(kTester, 60);
            Crosses(tester, v.tester, ecu, request, request);
        }
        SCOPED_TRACE("ECU to tester");
        const Bytes response = Message(kEcu, 200, 0x40);
        Crosses(ecu, v.ecu, tester, response, response);
    }

    RegistrySandbox sandbox;
    std::unique_ptr<devsim::VirtualDevice> device;
    Api api;
    uint32_t deviceId = 0, tester = 0, ecu = 0, watcher = 0;
};

// Register-programmed device channels only.
class IsoNodeVariant : public IsoVariant {};

} // namespace

INSTANTIATE_TEST_SUITE_P(Families, IsoVariant, ::testing::ValuesIn(kVariants), NameOf);
INSTANTIATE_TEST_SUITE_P(Families, IsoNodeVariant,
                         ::testing::Values(kVariants[1], kVariants[3], kVariants[5], kVariants[7], kVariants[10]),
                         NameOf);

// Padding switched from message to message, in one call and call by call:
// the ECU gets every message once, and each frame on the bus is padded as
// its own message asked.
TEST_P(IsoVariant, EachMessageGoesOutOnceWithItsOwnPadding)
{
    auto single = [&](uint8_t i) {
        return Msg(v.tester, {0x00, 0x00, 0x07, 0xE0, i, 0x5A}, (i % 2) ? ISO15765_FRAME_PAD : 0);
    };
    std::vector<PASSTHRU_MSG> call;
    for (uint8_t i = 0; i < 40; ++i)
        call.push_back(single(i));
    ASSERT_EQ(Write(tester, call, 0), J2534_STATUS_NOERROR);
    for (uint8_t i = 40; i < 60; ++i)
        ASSERT_EQ(Write(tester, {single(i)}, 0), J2534_STATUS_NOERROR);

    std::vector<PASSTHRU_MSG> messages = Received(ecu, 60), frames = Received(watcher, 60);
    ASSERT_EQ(messages.size(), 60u);
    ASSERT_EQ(frames.size(), 60u);
    for (uint8_t i = 0; i < 60; ++i) {
        SCOPED_TRACE(int(i));
        EXPECT_EQ(DataOf(messages[i]), DataOf(single(i)));
        // Identifier, the single frame's length byte, the two data bytes.
        EXPECT_EQ(Bytes(frames[i].Data, frames[i].Data + 7), Bytes({0x00, 0x00, 0x07, 0xE0, 0x02, i, 0x5A}));
        EXPECT_EQ(frames[i].DataSize, (i % 2) ? 12u : 7u);
    }
    EXPECT_TRUE(Received(ecu, 1, 300).empty()) << "sent twice";
}

// A pair the device refuses does not exist: no FilterID, an error, and the
// pairs registered before keep carrying messages both ways.
TEST_P(IsoVariant, ARefusedPairLeavesTheRegistrationOfBefore)
{
    devsim::ScriptedAnswer withdrawal;
    withdrawal.nodeType = kUsdtNode;
    withdrawal.command = v.registration;
    devsim::ScriptedAnswer refusal = withdrawal;
    refusal.code = 14;
    device->Script(withdrawal);
    device->Script(refusal);
    const Bytes pattern = {0x00, 0x00, 0x07, 0xE9}, flowControl = {0x00, 0x00, 0x07, 0xE1};
    uint32_t id = 77;
    EXPECT_EQ(FlowControl(tester, v.tester, pattern, flowControl, &id), J2534_ERR_FAILED);
    EXPECT_EQ(id, 0u);
    device->ClearScripts();

    BothWays();
    // No entry was left behind: the same pair is taken now.
    EXPECT_EQ(FlowControl(tester, v.tester, pattern, flowControl, &id), J2534_STATUS_NOERROR);
    EXPECT_NE(id, 0u);
    BothWays();
}

// Identifier bits above the channel's 11 are no identifier: the pair
// registers as the 11-bit one it is, and its messages cross.
TEST_P(IsoVariant, PairIdentifiersAreCutToTheChannelsWidth)
{
    ASSERT_EQ(FlowControl(tester, v.tester, {0xE0, 0x00, 0x07, 0xE9}, {0xE0, 0x00, 0x07, 0xE1}), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(ecu, v.ecu, {0x00, 0x00, 0x07, 0xE1}, {0x00, 0x00, 0x07, 0xE9}), J2534_STATUS_NOERROR);
    {
        SCOPED_TRACE("ECU to tester");
        const Bytes response = Message({0x00, 0x00, 0x07, 0xE9}, 100);
        Crosses(ecu, v.ecu, tester, response, response);
    }
    SCOPED_TRACE("tester to ECU");
    const Bytes request = Message({0xE0, 0x00, 0x07, 0xE1}, 30);
    Bytes arrives = request;
    arrives[0] = 0;
    Crosses(tester, v.tester, ecu, request, arrives);
}

// Each message of a call by the rules of its own ProtocolID: a raw CAN frame
// beside a long ISO 15765 message, and a message too short for its
// addressing refused on its own.
TEST_P(IsoVariant, EachMessageIsJudgedByItsOwnRules)
{
    ASSERT_EQ(Set(tester, CAN_MIXED_FORMAT, 1), J2534_STATUS_NOERROR);
    const Bytes raw = {0x00, 0x00, 0x03, 0x21, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Bytes request = Message(kTester, 100);
    ASSERT_EQ(Write(tester, {Msg(v.twin, raw), Msg(v.tester, request)}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> in = Received(ecu, 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(DataOf(in[0]), request);
    in = Received(watcher, 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(DataOf(in[0]), raw);

    const uint32_t fd = v.fd ? CAN_FD_FORMAT : 0;
    const struct {
        const char *what;
        std::vector<PASSTHRU_MSG> call;
    } refused[] = {
        {"a raw frame longer than CAN's", {Msg(v.tester, request), Msg(v.twin, Bytes(13, 0))}},
        {"an extended address without its byte", {Msg(v.tester, kTester, ISO15765_ADDR_TYPE | fd)}},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        uint32_t n = 0;
        EXPECT_EQ(Write(tester, r.call, 0, &n), J2534_ERR_INVALID_MSG);
        EXPECT_EQ(n, 0u);
    }
    EXPECT_TRUE(Received(ecu, 1, 300).empty());
}

// A blocking write returns once the device reports each transfer ended:
// 0 when all went out whole, J2534_ERR_TIMEOUT with the count of those that
// did when one did not (a receiver that never answers the first frame).
TEST_P(IsoVariant, ABlockingWriteWaitsForEachTransfer)
{
    device->SetUsdtTimeout(300);
    const Bytes request = Message(kTester, 200);
    ASSERT_EQ(Write(tester, {Msg(v.tester, request)}, 5000), J2534_STATUS_NOERROR);
    std::vector<PASSTHRU_MSG> in = Received(ecu, 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(DataOf(in[0]), request);

    // Nobody listens on 0x7E2.
    ASSERT_EQ(FlowControl(tester, v.tester, {0x00, 0x00, 0x07, 0xEA}, {0x00, 0x00, 0x07, 0xE2}), J2534_STATUS_NOERROR);
    const PASSTHRU_MSG unheard = Msg(v.tester, Message({0x00, 0x00, 0x07, 0xE2}, 100));
    const PASSTHRU_MSG heard = Msg(v.tester, Message(kTester, 3));
    uint32_t n = 0;
    EXPECT_EQ(Write(tester, {unheard}, 5000, &n), J2534_ERR_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Write(tester, {heard, unheard, heard}, 5000, &n), J2534_ERR_TIMEOUT);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(Received(ecu, 2).size(), 2u);
    // Without a Timeout the call returns once the messages are queued.
    EXPECT_EQ(Write(tester, {unheard}, 0, &n), J2534_STATUS_NOERROR);
    EXPECT_EQ(n, 1u);
    BothWays();

    bool logged = false;
    for (const std::string &e : LogEvents(sandbox.Dir().File("J2534Norvaine.csv")))
        logged = logged || e.find("ERROR, Transfer failed: identifier 0x000007E2") != std::string::npos;
    EXPECT_TRUE(logged);
}

// Transfers that cannot end (requests nobody answers, given up on by the
// blocking writes that sent them) hold back neither a new flow-control
// filter nor a transfer on it, nor a disconnect.
TEST_P(IsoVariant, TransfersThatCannotEndHoldNothingBack)
{
    // The ECU answers on 0x7E1/0x7E9; nobody listens on 0x7E3.
    ASSERT_EQ(FlowControl(ecu, v.ecu, {0x00, 0x00, 0x07, 0xE1}, {0x00, 0x00, 0x07, 0xE9}), J2534_STATUS_NOERROR);
    ASSERT_EQ(FlowControl(tester, v.tester, {0x00, 0x00, 0x07, 0xEB}, {0x00, 0x00, 0x07, 0xE3}), J2534_STATUS_NOERROR);
    const PASSTHRU_MSG unheard = Msg(v.tester, Message({0x00, 0x00, 0x07, 0xE3}, 300));
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(Write(tester, {unheard}, 100), J2534_ERR_TIMEOUT) << "request " << i;

    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
    ASSERT_EQ(FlowControl(tester, v.tester, {0x00, 0x00, 0x07, 0xE9}, {0x00, 0x00, 0x07, 0xE1}), J2534_STATUS_NOERROR);
    EXPECT_LT(elapsed(), 1000) << "the filter waited for the transfers";

    // The new pair is in force at once.
    const Bytes request = Message({0x00, 0x00, 0x07, 0xE1}, 60);
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(Write(tester, {Msg(v.tester, request)}, 5000), J2534_STATUS_NOERROR) << api.LastError();
    EXPECT_LT(elapsed(), 1000) << "the transfer waited behind the others";
    std::vector<PASSTHRU_MSG> in = Received(ecu, 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(DataOf(in[0]), request);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(api.Disconnect(tester), J2534_STATUS_NOERROR);
    EXPECT_LT(elapsed(), 1000) << "the disconnect waited for the transfers";
}

// The extended-address identifiers of the client library's node travel in
// its one registration with the pairs: what would not fit is refused, and
// the registration in force keeps working.
TEST_P(IsoNodeVariant, ExtendedAddressIdentifiersStayWithinOneRegistration)
{
    auto extended = [&](uint32_t id) {
        return Msg(v.tester, {0x00, 0x00, uint8_t(id >> 8), uint8_t(id), 0x10, 0x01, 0x3E}, ISO15765_ADDR_TYPE);
    };
    std::vector<PASSTHRU_MSG> call;
    for (uint32_t id = 0x500; id < 0x5FF; ++id)
        call.push_back(extended(id));
    ASSERT_EQ(call.size(), 255u);
    ASSERT_EQ(Write(tester, call, 20000), J2534_STATUS_NOERROR);
    uint32_t n = 0;
    EXPECT_EQ(Write(tester, {extended(0x5FF)}, 0, &n), J2534_ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Write(tester, {extended(0x500)}, 5000), J2534_STATUS_NOERROR) << "an identifier listed already";

    // 255 identifiers leave room for one pair beside the one in force.
    EXPECT_EQ(FlowControl(tester, v.tester, {0x00, 0x00, 0x07, 0xE9}, {0x00, 0x00, 0x07, 0xE1}), J2534_STATUS_NOERROR);
    uint32_t id = 77;
    EXPECT_EQ(FlowControl(tester, v.tester, {0x00, 0x00, 0x07, 0xEA}, {0x00, 0x00, 0x07, 0xE2}, &id),
              J2534_ERR_EXCEEDED_LIMIT);
    EXPECT_EQ(id, 77u) << "no FilterID handed back";
    BothWays();
}
