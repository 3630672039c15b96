// The device store: how device channels are classified and chosen, the
// marks that keep two channels of a family off one device channel, and the
// detach and attach of the pin-switched classes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DeviceStore.h"
#include "J2534APIApp.h"
#include "J2534Log.h"
#include "export_support.h"
#include "j2534.h"
#include "test_channel.h"
#include "test_support.h"

using namespace testsupport;
using namespace exportsupport;

namespace {

// A store whose device channels are these (type, subtype) records, as if
// read from a device.
std::unique_ptr<CDeviceStore> StoreWith(const std::vector<std::pair<int, int>> &channels)
{
    auto store = std::make_unique<CDeviceStore>();
    // The tables count device channels from 1, so record 0 goes to entry 1 and entry 0 stays as
    // the store made it. Callers pass at most 14 records, which is what the tables hold.
    for (size_t i = 0; i < channels.size(); ++i) {
        store->m_ChannelTypes[i + 1] = uint8_t(channels[i].first);
        store->m_ChannelSubtypes[i + 1] = uint8_t(channels[i].second);
    }
    // The count goes in with the records before the classification runs, because the family and
    // kind columns that the tests read are filled from these tables and not by this helper.
    store->m_ChannelCount = uint32_t(channels.size());
    store->ClassifyDeviceChannels();
    return store;
}

// Counted(3) is 0x83, the third device channel of the family, while a bare 3 means device channel
// 3 itself.
uint32_t Counted(uint32_t n) { return 0x80 + n; }
// A connect carries its selector in the top byte of the flags: InFlags(0x82) is 0x82000000. The
// parameter is unsigned, so a selector with its high bit set shifts without signed overflow.
uint32_t InFlags(uint32_t selector) { return selector << 24; }

} // namespace

// Feeds type and subtype pairs through the classification and compares both result columns. Family
// 0 means that the pair belongs to no family, as for 2/4 or 7/1; kind 1 separates subtypes within
// one family, such as 2/32 from 2/1, which are both CAN.
TEST(DeviceStore, ClassifiesDeviceChannels)
{
    const struct {
        int type, subtype;
        int32_t family;
        uint8_t kind;
    } cases[] = {
        {2, 1, CAN, 0},        {2, 24, CAN, 0},       {2, 32, CAN, 1},         {2, 33, CAN, 1},
        {2, 3, SW_CAN_PS, 0},  {2, 22, SW_CAN_PS, 0}, {2, 27, SW_CAN_PS, 1},   {2, 34, SW_CAN_PS, 1},
        {2, 25, CAN_FD_PS, 0}, {2, 26, CAN_FD_PS, 1}, {2, 48, CAN_FD_PS, 1},   {2, 16, FT_CAN_PS, 0},
        {2, 18, FT_CAN_PS, 0}, {2, 28, FT_CAN_PS, 1}, {2, 35, FT_CAN_PS, 1},   {3, 1, J1850PWM, 0},
        {3, 2, J1850VPW, 0},   {3, 5, J1850VPW, 0},   {4, 1, ISO14230, 0},     {11, 3, LIN, 0},
        {14, 1, J1708_PS, 0},  {2, 4, 0, 0},          {2, 0, 0, 0},            {4, 2, 0, 0},
        {14, 2, 0, 0},         {7, 1, 0, 0},
    };
    std::vector<std::pair<int, int>> channels;
    for (const auto &c : cases)
        channels.push_back({c.type, c.subtype});
    // One store takes 14 records, so the 26 cases run as a batch of 14 and a batch of 12. The min
    // keeps the last batch from running past the end of the list.
    for (size_t first = 0; first < channels.size(); first += 14) {
        size_t n = std::min<size_t>(14, channels.size() - first);
        auto store = StoreWith(std::vector<std::pair<int, int>>(channels.begin() + long(first),
                                                                 channels.begin() + long(first + n)));
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE(std::to_string(cases[first + i].type) + "/" + std::to_string(cases[first + i].subtype));
            // Entry i + 1 of this store belongs to case first + i: in the second batch, device
            // channel 1 is case 14.
            EXPECT_EQ(store->m_ChannelFamily[i + 1], cases[first + i].family);
            EXPECT_EQ(store->m_ChannelKind[i + 1], cases[first + i].kind);
        }
    }
}

// Automatic (0), counted (0x80 + n) and direct (n) selection over device
// descriptions; the family columns differ for CAN FD channels.
TEST(DeviceStore, SelectsDeviceChannels)
{
    // Positions matter here, since the expected values are device channel numbers counted from 1.
    // The plain CAN channels are 1, 3, 13 and 14, so the third counted one is 13; the single-wire
    // ones are 5 and 7, and the CAN FD ones 6 and 12. Inserting a record shifts the results of the
    // cases below.
    const std::vector<std::pair<int, int>> mixed = {
        {2, 1},  {3, 1},  {2, 1},  {4, 1},  {2, 3},  {2, 25}, {2, 3},
        {2, 16}, {11, 1}, {14, 1}, {3, 2},  {2, 26}, {2, 1},  {2, 1}};
    // An expected value of 0 means that no device channel fits. Neighbouring ids need not behave
    // alike: J1939_CH1 gets a 2/25 channel at position 1, but J1939_CH6 is refused the 2/25
    // channel at position 6, so each combination has its own row.
    const struct {
        const char *what;
        std::vector<std::pair<int, int>> device;
        uint32_t protocolId;
        uint32_t selector;
        uint32_t expected;
    } cases[] = {
        {"CAN automatic", mixed, CAN, 0, 1},
        {"ISO15765 counted third", mixed, ISO15765, Counted(3), 13},
        {"CAN counted on 2 CAN channels", {{2, 1}, {2, 1}}, CAN, Counted(3), 0},
        {"selector 0x80 counts no channel", mixed, CAN, 0x80, 0},
        {"CAN_CH2 on a J1850 channel", mixed, CAN_CH2, 2, 0},
        {"CAN direct 2 takes it without a family test", mixed, CAN, 2, 2},
        {"CAN direct 14", mixed, CAN, 14, 14},
        {"CAN direct 15 names no device channel", mixed, CAN, 15, 0},
        {"ISO15765 direct 9 is LIN", mixed, ISO15765, 9, 0},
        {"ISO15765 direct 20", mixed, ISO15765, 20, 0},
        {"SW_CAN_CAN_CH2 is the second single-wire channel", mixed, SW_CAN_CAN_CH2, Counted(2), 7},
        {"SW_CAN_CAN_CH3", mixed, SW_CAN_CAN_CH3, Counted(3), 0},
        {"SW_ISO15765_PS automatic", mixed, SW_ISO15765_PS, 0, 5},
        {"J1850PWM automatic", mixed, J1850PWM, 0, 2},
        {"J1850VPW_CH1", mixed, J1850VPW_CH1, Counted(1), 11},
        {"ISO14230_CH1", mixed, ISO14230_CH1, Counted(1), 4},
        {"ISO9141_CH2", mixed, ISO9141_CH2, Counted(2), 0},
        {"FT_CAN_PS automatic", mixed, FT_CAN_PS, 0, 8},
        {"FT_ISO15765_CH1", mixed, FT_ISO15765_CH1, Counted(1), 8},
        {"LIN_CH1", mixed, LIN_CH1, Counted(1), 9},
        {"J1708_PS automatic", mixed, J1708_PS, 0, 10},
        {"SCI_A_ENGINE has no device channel", mixed, SCI_A_ENGINE, 0, 0},
        {"CAN_FD_PS automatic", mixed, CAN_FD_PS, 0, 6},
        {"CAN_FD_CH6 direct", mixed, CAN_FD_CH6, 6, 6},
        {"CAN_FD_CH1 direct on a CAN channel", mixed, CAN_FD_CH1, 1, 0},
        {"FD_ISO15765_CH12 direct", mixed, FD_ISO15765_CH12, 12, 12},
        {"CAN_CH6 direct on CAN FD", mixed, CAN_CH6, 6, 6},
        {"ISO15765_CH12 direct on CAN FD", mixed, ISO15765_CH12, 12, 12},
        {"J1939_CH6 direct on CAN FD", mixed, J1939_CH6, 6, 0},
        {"J1939_CH1 direct on CAN FD", {{2, 25}}, J1939_CH1, 1, 1},
        {"CAN automatic on CAN FD", {{2, 25}}, CAN, 0, 1},
        {"CAN counted on CAN FD", {{2, 25}}, CAN, Counted(1), 0},
        {"FD_ISO15765_CH1 counted on CAN FD", {{2, 26}}, FD_ISO15765_CH1, Counted(1), 1},
        {"FD_ISO15765_CH1 automatic on CAN FD", {{2, 26}}, FD_ISO15765_CH1, 0, 0},
        {"a channel of no family", {{7, 1}}, CAN, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh store, so no in-use mark or table entry of an earlier case can
        // affect the selection.
        auto store = StoreWith(c.device);
        EXPECT_EQ(store->SelectHwChannel(c.protocolId, c.selector), c.expected);
    }
}

// Plain ids take their selector from the top byte of the flags and ignore the lower bits: J1708_PS
// with 0x01000200 gives 1. Numbered ids bring their own and ignore the flags, so CAN_CH1 with 5 in
// the top byte still gives 1. The numbered CAN, ISO15765, J1939 and CAN FD ids select directly,
// the other numbered ids by count, as J1850PWM_CH2 does with 0x82.
TEST(DeviceStore, SelectorsOfTheProtocolIds)
{
    const struct {
        uint32_t protocolId;
        uint32_t flags;
        uint32_t selector;
    } cases[] = {
        {CAN, InFlags(3), 3},         {ISO15765, InFlags(0x82), 0x82}, {J1708_PS, InFlags(1) | 0x200, 1},
        {LIN, 0, 0},                  {CAN_CH1, InFlags(5), 1},        {CAN_CH12, 0, 12},
        {ISO15765_CH3, 0, 3},         {J1939_CH2, 0, 2},               {CAN_FD_CH4, 0, 4},
        {FD_ISO15765_CH12, 0, 12},    {J1850VPW_CH1, 0, 0x81},         {J1850PWM_CH2, 0, 0x82},
        {ISO9141_CH3, 0, 0x83},       {ISO14230_CH12, 0, 0x8C},        {SW_CAN_CAN_CH1, 0, 0x81},
        {SW_CAN_ISO15765_CH2, 0, 0x82}, {FT_CAN_CH3, 0, 0x83},         {FT_ISO15765_CH4, 0, 0x84},
        {LIN_CH12, 0, 0x8C},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocolId);
        EXPECT_TRUE(CDeviceStore::IsSupportedProtocolId(c.protocolId));
        EXPECT_EQ(CDeviceStore::ChannelSelector(c.protocolId, c.flags), c.selector);
    }
    for (uint32_t refused : {0u, 11u, 0x8003u, 0x8006u, 0x8009u, 0x800Eu, 0x8012u, 0x900Cu, 0x907Fu, 0x908Cu,
                             0x9600u, 0x9980u, 0x10100u, 0x10102u, 0x110ECu})
        EXPECT_FALSE(CDeviceStore::IsSupportedProtocolId(refused)) << refused;
}

namespace {

class StoreOnDevice : public ::testing::Test {
protected:
    // The order matters: the port is known only once the virtual device runs, the open needs
    // address and port in theApp, and the log must be open before it to catch what the enumeration
    // writes. The test channel class is registered before any test connects.
    void Start(const devsim::DeviceDescription &d)
    {
        device = std::make_unique<devsim::VirtualDevice>(d);
        std::string error;
        ASSERT_TRUE(device->Start(0, "127.0.0.1", &error)) << error;
        FormatString1024(theApp.m_IPAddress, "%s", "127.0.0.1");
        theApp.m_PortNum = device->Port();
        g_pLogFile = J2534LogOpen(dir.File("J2534Norvaine.csv").c_str(), 7, "");
        RegisterTestChannel(theDeviceStore);
        ASSERT_EQ(PatientOpen(nullptr, &deviceId), J2534_STATUS_NOERROR);
    }
    void TearDown() override
    {
        // Zero means that no open succeeded, so there is nothing to close. The close comes while
        // the log and the virtual device are still up, since both may be used by it.
        if (deviceId)
            PassThruClose(deviceId);
        J2534LogClose();
        // The pointer is global and outlives the fixture, so it must not keep pointing at the
        // closed log when the next test starts.
        g_pLogFile = nullptr;
        if (device)
            device->Stop();
    }

    TempDir dir;
    std::unique_ptr<devsim::VirtualDevice> device;
    uint32_t deviceId = 0;
};

} // namespace

// Device channel n is the n-th record; the tables hold 14 and the log names
// the rest. A close forgets them, the next open reads them again.
TEST_F(StoreOnDevice, MoreThan14ChannelRecords)
{
    std::vector<std::pair<int, int>> channels(16, {2, 1});
    // Index 13 is device channel 14, the last one that fits. Its different type shows that the
    // last table entry is really filled and searched.
    channels[13] = {3, 1};
    Start(DeviceWith(channels));
    EXPECT_EQ(theDeviceStore.m_ChannelCount, 14u);
    EXPECT_EQ(theDeviceStore.m_ChannelFamily[14], int32_t(J1850PWM));
    EXPECT_EQ(theDeviceStore.m_DeviceChannelNames[14], "Ch14");
    EXPECT_EQ(theDeviceStore.SelectHwChannel(J1850PWM, 0), 14u);
    // Channels 1 to 13 are the only CAN channels in the tables, so a fourteenth does not exist. If
    // records 15 and 16 were counted too, this would find one.
    EXPECT_EQ(theDeviceStore.SelectHwChannel(CAN, Counted(14)), 0u);
    std::vector<std::string> events = LogEvents(dir.File("J2534Norvaine.csv"));
    EXPECT_EQ(EventsOf(events, "EnumerateDeviceChannels()"),
              (std::vector<std::string>{
                  "DeviceStore, EnumerateDeviceChannels(), COMMENT, Device channel 15 not served: Ch15 type 2 subtype 1",
                  "DeviceStore, EnumerateDeviceChannels(), COMMENT, Device channel 16 not served: Ch16 type 2 subtype 1"}));

    ASSERT_EQ(PassThruClose(deviceId), J2534_STATUS_NOERROR);
    EXPECT_EQ(theDeviceStore.m_ChannelCount, 0u);
    // A forgotten entry holds -1, which differs from the 0 of a channel that was classified but
    // has no family.
    EXPECT_EQ(theDeviceStore.m_ChannelFamily[1], -1);
    // The new id overwrites the closed one, so TearDown closes the device that is open now.
    ASSERT_EQ(PatientOpen(nullptr, &deviceId), J2534_STATUS_NOERROR);
    EXPECT_EQ(deviceId, 2u);
    EXPECT_EQ(theDeviceStore.m_ChannelCount, 14u);
    uint32_t channel = 0;
    EXPECT_EQ(PassThruConnect(deviceId, CAN, 0, 500000, &channel), J2534_STATUS_NOERROR);
    EXPECT_EQ(channel, 1u);
}

// A CAN FD channel of subtype 26 is put into controller mode 2 at open,
// unless it is there already.
TEST_F(StoreOnDevice, CanFdControllerMode)
{
    // The scripted answer makes device channel 2 report mode 2 when it is asked. Channel 1 has no
    // such script, and so the two subtype 26 channels take different paths.
    devsim::IOCtlAnswer inMode2;
    inMode2.code = 0x11200005;
    inMode2.channel = 2;
    inMode2.data = {2};
    devsim::DeviceDescription d = DeviceWith({{2, 26}, {2, 26}, {2, 25}});
    // Start() is not used here because the answer has to be scripted before the device is started
    // and opened.
    device = std::make_unique<devsim::VirtualDevice>(d);
    device->ScriptIOCtl(inMode2);
    std::string error;
    ASSERT_TRUE(device->Start(0, "127.0.0.1", &error)) << error;
    FormatString1024(theApp.m_IPAddress, "%s", "127.0.0.1");
    theApp.m_PortNum = device->Port();
    ASSERT_EQ(PatientOpen(nullptr, &deviceId), J2534_STATUS_NOERROR);

    // Channel 1 is asked for its mode, then gets mode 2 written, then receives one more call
    // without payload. The sequence is checked as a whole, order included.
    std::vector<devsim::IOCtlCall> first = device->IOCtlLog(1);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0].code, 0x11200005u);
    EXPECT_EQ(first[0].payload, devsim::Bytes{0});
    EXPECT_EQ(first[1].code, 0x11200006u);
    EXPECT_EQ(first[1].payload, devsim::Bytes{2});
    EXPECT_EQ(first[2].code, 0x11100001u);
    EXPECT_TRUE(first[2].payload.empty());
    // Channel 2 already answered 2, so the question is its only call. Channel 3 has subtype 25 and
    // is not even asked.
    std::vector<devsim::IOCtlCall> second = device->IOCtlLog(2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].code, 0x11200005u);
    EXPECT_TRUE(device->IOCtlLog(3).empty());
}

// Deleting a channel clears the mark of the device channel the store bound
// it to; detach and attach move one object, not every released one.
TEST_F(StoreOnDevice, MarksDetachAndAttach)
{
    Start(DeviceWith({{2, 1}, {2, 1}, {2, 3}, {2, 1}, {2, 1}}));
    uint32_t first = 0, second = 0, sw = 0, other = 0;
    ASSERT_EQ(PassThruConnect(deviceId, CAN_PS, 0, 500000, &first), J2534_STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(deviceId, CAN_PS, 0, 500000, &second), J2534_STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(deviceId, SW_CAN_PS, 0, 33333, &sw), J2534_STATUS_NOERROR);
    // The pointers are fetched while the ids are valid; after a detach the id no longer passes
    // IsValidChannelId, and the test needs the object itself to attach it again.
    CJ2534Base *a = theDeviceStore.Channel(first);
    CJ2534Base *b = theDeviceStore.Channel(second);
    ASSERT_TRUE(a && b);
    // An automatic CAN_PS connect binds no device channel, so both objects hold 0. That is why two
    // of them can exist side by side, whereas the SW_CAN_PS connect takes channel 3 at once.
    EXPECT_EQ(a->m_AssignedChannel, 0u);
    EXPECT_EQ(b->m_AssignedChannel, 0u);
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(3));

    // The second object moves to device channel 2 and drives channel 3's bus.
    theDeviceStore.DetachChannel(b);
    EXPECT_FALSE(theDeviceStore.IsValidChannelId(second));
    // Both objects had 0 assigned, and with the second one detached the search for 0 must still
    // find the first.
    EXPECT_EQ(theDeviceStore.FindChannelByHwChannel(0), a);
    ASSERT_EQ(PassThruConnect(deviceId, CAN, 0, 500000, &other), J2534_STATUS_NOERROR);
    EXPECT_EQ(other, 4u) << "the detached object's slot stays reserved";
    // The two numbers are set apart on purpose: m_DeviceChannel is 3, the bus the object drives,
    // while the attach assigns it 2, the mark the store keeps for it.
    b->m_DeviceChannel = 3;
    theDeviceStore.AttachChannel(b, 2);
    EXPECT_TRUE(theDeviceStore.IsValidChannelId(second));
    EXPECT_EQ(b->m_AssignedChannel, 2u);
    EXPECT_EQ(a->m_AssignedChannel, 0u);
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(2));
    // The object was connected as CAN_PS, yet a search for ISO15765 finds it, because both
    // protocols use the same family of device channel.
    EXPECT_EQ(theDeviceStore.FindChannelOnHwChannel(2, ISO15765), second);
    uint32_t refused = 0;
    EXPECT_EQ(PassThruConnect(deviceId, ISO15765, InFlags(2), 500000, &refused), J2534_ERR_CHANNEL_IN_USE);

    EXPECT_EQ(PassThruDisconnect(second), J2534_STATUS_NOERROR);
    // Only the assigned channel 2 becomes free. Clearing by m_DeviceChannel would release 3
    // instead, which the single-wire object still holds.
    EXPECT_FALSE(theDeviceStore.IsHwChannelInUse(2));
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(3)) << "the mark of the channel it drove is not its own";
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(1));  // the CAN channel connected meanwhile
    EXPECT_EQ(theDeviceStore.FindChannelByHwChannel(0), a);
}

// A device channel has one channel object at most: attaching or binding an
// object to one that another object holds is refused, and the object comes
// back to its slot with what it held; its own device channel it keeps.
TEST_F(StoreOnDevice, OneObjectPerDeviceChannel)
{
    Start(DeviceWith({{2, 1}, {2, 1}, {2, 3}}));
    uint32_t ps = 0, holder = 0, sw = 0;
    ASSERT_EQ(PassThruConnect(deviceId, CAN_PS, 0, 500000, &ps), J2534_STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(deviceId, CAN, InFlags(2), 500000, &holder), J2534_STATUS_NOERROR);
    ASSERT_EQ(PassThruConnect(deviceId, SW_CAN_PS, 0, 33333, &sw), J2534_STATUS_NOERROR);
    CJ2534Base *a = theDeviceStore.Channel(ps);
    CJ2534Base *s = theDeviceStore.Channel(sw);
    ASSERT_TRUE(a && s);

    theDeviceStore.DetachChannel(a);
    // Channel 2 belongs to holder, so claim and attach both fail. The failed attach still ends the
    // detached state: the id is valid again and the assigned channel is 0 as before.
    EXPECT_FALSE(theDeviceStore.ClaimHwChannelFor(a, 2));
    EXPECT_FALSE(theDeviceStore.AttachChannel(a, 2));
    EXPECT_TRUE(theDeviceStore.IsValidChannelId(ps)) << "back in its slot";
    EXPECT_EQ(a->m_AssignedChannel, 0u);
    EXPECT_EQ(theDeviceStore.FindChannelOnHwChannel(2, CAN), holder);

    // A detached object still holds its device channel: no connect takes it.
    theDeviceStore.DetachChannel(s);
    uint32_t refused = 0;
    // SW_CAN_CAN_CH1 counts to the first single-wire channel, which is 3, the one the detached
    // object holds.
    EXPECT_EQ(PassThruConnect(deviceId, SW_CAN_CAN_CH1, 0, 33333, &refused), J2534_ERR_CHANNEL_IN_USE);
    // Claiming the channel that the object itself holds succeeds, so an object can be detached and
    // put back in place.
    EXPECT_TRUE(theDeviceStore.ClaimHwChannelFor(s, 3));
    EXPECT_TRUE(theDeviceStore.AttachChannel(s, 3));
    EXPECT_EQ(s->m_AssignedChannel, 3u);

    // Bound to a free device channel, the object gives up the one it held.
    theDeviceStore.DetachChannel(s);
    // Channel 1 is a CAN channel and the object a single-wire one; the claim succeeds because no
    // other object holds the channel.
    EXPECT_TRUE(theDeviceStore.ClaimHwChannelFor(s, 1));
    EXPECT_TRUE(theDeviceStore.AttachChannel(s, 1));
    // The move must leave exactly one mark for the object: a leftover on 3 would block later
    // connects to a channel nobody uses.
    EXPECT_FALSE(theDeviceStore.IsHwChannelInUse(3));
    EXPECT_TRUE(theDeviceStore.IsHwChannelInUse(1));
}
