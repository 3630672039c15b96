// The K-line bus of the virtual device and its ECU: the initialisations
// the ECU answers (with its own key bytes and fast-initialisation
// response) and those it does not.
#include <gtest/gtest.h>

#include "ChannelFixture.h"

using namespace support;

namespace {

const unsigned char kKLine = 1;
const uint8_t kKLineType = 4;
const uint8_t kFast = 0, kFiveBaud = 2;

class KLine : public ChannelTest {
protected:
    explicit KLine(const devsim::DeviceDescription &d = PairOfType(kKLineType)) : ChannelTest(d) {}
    void SetUp() override
    {
        ChannelTest::SetUp();
        ASSERT_EQ(ChannelCommand(session, kKLine, devsim::CMD_EVENT_ENABLE, {0}).code, 0u);
    }
    // Starts an initialisation of the type to the target (a fast one with
    // the request), as the pass-thru library does.
    void Init(uint8_t type, uint8_t target, const Bytes &request = Bytes())
    {
        ASSERT_EQ(ChannelIOCtl(session, kKLine, 0x1170010A, {target}).code, 0u);
        ASSERT_EQ(ChannelIOCtl(session, kKLine, 0x11700104, {0xF1}).code, 0u);
        if (type == kFast) {
            ASSERT_EQ(ChannelIOCtl(session, kKLine, 0x1170010E, request).code, 0u);
        }
        ASSERT_EQ(ChannelIOCtl(session, kKLine, 0x11700008, {type}).code, 0u);
    }
    // The id and data of the next event of the channel.
    std::pair<unsigned char, Bytes> NextEvent()
    {
        qvEventFrame ev;
        unsigned char id = 0;
        Bytes data(64);
        unsigned int n = 0;
        if (!session.RecvFrame(&ev, Node(SD_CARD, kKLine), 0, false))
            return {0, Bytes()};
        ev.GetEventId(&id);
        ev.GetData(data.data(), 64, &n);
        data.resize(n);
        return {id, data};
    }
};

} // namespace

// Only initialisations addressed to the ECU, and only a fast one whose
// request is a sound StartCommunication, get an answer: the others end
// with no event at all.
TEST_F(KLine, TheEcuAnswersWhatIsAddressedToIt)
{
    const Bytes fiveBaud = {kFiveBaud, 0x33, 0xEF, 0x8F, 0, 0, 0, 0, 0, 0};
    const Bytes fast = {kFast, 0x33, 0xEF, 0x8F, 0, 0, 0, 0, 0x83, 0xF1, 0x33, 0xC1, 0xEF, 0x8F, 0xE6, 7, 0};
    const struct {
        const char *what;
        uint8_t type, target;
        Bytes request;
        bool answered;
    } cases[] = {
        {"five-baud to the ECU", kFiveBaud, 0x33, {}, true},
        {"five-baud to another address", kFiveBaud, 0x44, {}, false},
        {"fast to the ECU", kFast, 0x33, {0xC1, 0x33, 0xF1, 0x81, 0x66}, true},
        {"fast to another address", kFast, 0x44, {0xC1, 0x44, 0xF1, 0x81, 0x77}, false},
        {"fast with a wrong checksum", kFast, 0x33, {0xC1, 0x33, 0xF1, 0x81, 0x67}, false},
        {"fast with another service", kFast, 0x33, {0xC1, 0x33, 0xF1, 0x3E, 0x23}, false},
        {"five-baud to the ECU again", kFiveBaud, 0x33, {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Init(c.type, c.target, c.request);
    }
    // The answers arrive in order, and nothing came of the others.
    for (const auto &c : cases) {
        if (!c.answered)
            continue;
        SCOPED_TRACE(c.what);
        std::pair<unsigned char, Bytes> ev = NextEvent();
        EXPECT_EQ(ev.first, c.type == kFast ? 'A' : 'B');
        EXPECT_EQ(ev.second, c.type == kFast ? fast : fiveBaud);
    }
    EXPECT_EQ(device.KLineController(kKLine).inits, 7u);
}

namespace {

const char kDescribedEcu[] =
    "[device]\n"
    "name = K-line test\n"
    "[channel]\n"
    "name = K-line 1\n"
    "type = 4\n"
    "subtype = 1\n"
    "headers = 0\n"
    "datamax = 4128\n"
    "bus = kline\n"
    "[bus]\n"
    "name = kline\n"
    "ecu = 0x10\n"
    "keybytes = 0x94, 0x94\n"
    "fastinit = 0x83, 0xF1, 0x10, 0xC1, 0x57, 0x8F\n";

devsim::DeviceDescription DescribedEcu()
{
    devsim::DeviceDescription d;
    std::string error;
    EXPECT_TRUE(devsim::ParseDeviceDescription(kDescribedEcu, &d, &error)) << error;
    return d;
}

class DescribedKLine : public KLine {
protected:
    DescribedKLine() : KLine(DescribedEcu()) {}
};

} // namespace

TEST(KLineEcuDescription, KeysOfTheBusSection)
{
    devsim::DeviceDescription d = DescribedEcu();
    devsim::KLineEcu ecu = d.Ecu("kline");
    EXPECT_EQ(ecu.address, 0x10);
    EXPECT_EQ(Bytes(ecu.keyBytes, ecu.keyBytes + 2), (Bytes{0x94, 0x94}));
    EXPECT_EQ(ecu.fastInitResponse, (Bytes{0x83, 0xF1, 0x10, 0xC1, 0x57, 0x8F}));
    // A bus without a section has the default ECU.
    EXPECT_EQ(d.Ecu("elsewhere").address, 0x33);
    EXPECT_TRUE(d.Ecu("elsewhere").fastInitResponse.empty());

    const struct {
        const char *line;
        const char *error;
    } bad[] = {
        {"ecu = 0x100", "line 15: bad number for ecu: 0x100"},
        {"keybytes = 0x94", "line 15: keybytes takes 2 bytes"},
        {"keybytes = 0x94, 0x94, 0x94", "line 15: keybytes takes 2 bytes"},
        {"fastinit = 1, 2, 3, 4, 5, 6, 7, 8, 9, 10", "line 15: fastinit takes 1 to 9 bytes"},
        {"fastinit = 0x83, x", "line 15: bad byte for fastinit: x"},
    };
    for (const auto &b : bad) {
        std::string error;
        devsim::DeviceDescription out;
        EXPECT_FALSE(devsim::ParseDeviceDescription(std::string(kDescribedEcu) + b.line + "\n", &out, &error));
        EXPECT_EQ(error, b.error);
    }
}

// The ECU of the description: its address, key bytes and answer.
TEST_F(DescribedKLine, TheEcuIsTheOneDescribed)
{
    Init(kFiveBaud, 0x33);  // the default address: nobody there
    Init(kFiveBaud, 0x10);
    Init(kFast, 0x10, {0xC1, 0x10, 0xF1, 0x81, 0x43});
    std::pair<unsigned char, Bytes> ev = NextEvent();
    EXPECT_EQ(ev.first, 'B');
    EXPECT_EQ(ev.second, (Bytes{kFiveBaud, 0x10, 0x94, 0x94, 0, 0, 0, 0, 0, 0}));
    ev = NextEvent();
    EXPECT_EQ(ev.first, 'A');
    EXPECT_EQ(ev.second,
              (Bytes{kFast, 0x10, 0x94, 0x94, 0, 0, 0, 0, 0x83, 0xF1, 0x10, 0xC1, 0x57, 0x8F, 0x2B, 7, 0}));
}
