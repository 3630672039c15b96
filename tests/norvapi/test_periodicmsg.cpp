// Periodic messages: the schedule each protocol kind sends to the device's
// scheduler, byte for byte, ids and their reuse, device refusals, and the
// application's message left as it was.
#include <cstring>
#include <sstream>
#include <vector>

#include "CoreFixture.h"
#include "J2534Log.h"
#include "PeriodicMsg.h"
#include "platform/byteorder.h"
#include "test_support.h"

using namespace support;

namespace {

// The tests run CPeriodicMsg against a virtual device and check both what it returns and what
// reaches the device's scheduler. Msg() builds the application's message, the fixture's Start()
// hands its parts to the object, Started() picks the schedule commands out of the device's log,
// and Decode() turns their bytes into fields. The device keeps logging throughout a test, so a
// test that counts commands of a later phase clears the log first. A refusal is scripted before
// the call that is to meet it. An object still holding messages when it is destroyed sends the
// stop commands for them.
PASSTHRU_MSG Msg(uint32_t protocolId, const Bytes &data, uint32_t txFlags = 0)
{
    PASSTHRU_MSG m;
    std::memset(&m, 0xA5, sizeof(m));  // bytes beyond the data must stay as they are too
    m.ProtocolID = protocolId;
    m.RxStatus = 0;
    m.TxFlags = txFlags;
    m.Timestamp = 0;
    m.DataSize = static_cast<uint32_t>(data.size());
    m.ExtraDataIndex = m.DataSize;
    if (!data.empty())
        std::memcpy(m.Data, data.data(), data.size());
    return m;
}

// The fields of one schedule of one entry as the scheduler receives it.
struct Sent {
    uint32_t iterations, delay, count, interval;
    uint8_t flags, channel;
    uint8_t headerLength, headerBits, extraLength, mode, errorStatus;
    uint16_t dataLength;
    // Header, data and extra bytes joined in that order, without the padding behind them.
    Bytes payload;
};

// Numbers are big-endian. The fixed part takes 8 + 16 + 16 = 40 bytes; anything shorter gives a
// result of zeros, which then fails the caller's comparisons instead of reading past the end.
Sent Decode(const Bytes &m)
{
    Sent s = {};
    if (m.size() < 8 + 16 + 16)
        return s;
    s.iterations = plat::GetBE32(&m[0]);
    s.flags = m[7];
    s.delay = plat::GetBE32(&m[8]);
    s.count = plat::GetBE32(&m[12]);
    s.interval = plat::GetBE32(&m[16]);
    s.channel = m[22];
    const uint8_t *h = &m[24];
    s.headerLength = h[0];
    s.headerBits = h[1];
    s.dataLength = plat::GetBE16(h + 2);
    s.extraLength = h[4];
    s.mode = h[5];
    s.errorStatus = h[7];
    size_t n = size_t(s.headerLength) + s.dataLength + s.extraLength;
    // With header 2, data 3 and extra 0, the payload is bytes 40 to 44 and the padding is left
    // out. Lengths that run past the message leave the payload empty.
    if (40 + n <= m.size())
        s.payload.assign(m.begin() + 40, m.begin() + 40 + static_cast<long>(n));
    return s;
}

// The default virtual device's channel for each kind.
uint32_t ChannelFor(uint32_t kind)
{
    switch (kind) {
    case SW_CAN_PS: return 5;
    case CAN_FD_PS: return 6;
    case J1850PWM: return 8;
    case ISO14230: return 9;
    case J1708_PS: return 10;
    case LIN: return 11;
    // CAN, ISO 15765 and J1939 share channel 1, so frames of one case can still be listed there
    // when the next begins.
    default: return 1;
    }
}

class Periodic : public CoreDeviceTest {
protected:
    // The schedules the device has been asked to start, oldest first.
    std::vector<Bytes> Started()
    {
        std::vector<Bytes> out;
        // The log also holds other traffic, so frame type, destination and command must match
        // together.
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.Type() == QV_FRAME_CMD && f.DestType() == SD_SCHED && f.Command() == CMD_SCHED_TX)
                out.push_back(f.CommandData());
        return out;
    }
    // Counts the stop commands sent, whatever the device answered to them.
    size_t Stops()
    {
        size_t n = 0;
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.Type() == QV_FRAME_CMD && f.DestType() == SD_SCHED && f.Command() == CMD_SCHED_KILL_TX)
                ++n;
        return n;
    }
    // The protocol id comes from the message, not from the object, so one object can hold messages
    // of several protocols, as the StopAllCan() test needs. extra is the number of bytes at the
    // end of the data that are sent as extra data. Callers that do not care about the id leave it
    // null and a local takes it.
    uint32_t Start(CPeriodicMsg &p, const PASSTHRU_MSG &m, uint32_t extra = 0, uint32_t interval = 100,
                   uint32_t *id = nullptr)
    {
        uint32_t local = 0;
        return p.Start(m.ProtocolID, m.Data, m.DataSize, m.TxFlags, extra, interval, id ? id : &local);
    }
};

} // namespace

TEST_F(Periodic, ElevenBitCanScheduleByteForByte)
{
    // Starts at 1 so that the check below shows the constructor has written a zero.
    uint32_t error = 1;
    CPeriodicMsg p(1, CAN, 11, error, 0);
    EXPECT_EQ(error, 0u);
    // The application always gives a CAN identifier as four bytes. With 11 bits only the last two
    // go into the header, so these 7 bytes become header 2 and data 3.
    PASSTHRU_MSG m = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x02, 0x01, 0x00});
    uint32_t id = 0;
    ASSERT_EQ(Start(p, m, 0, 100, &id), PERIODIC_OK);
    EXPECT_EQ(id, 1u);
    std::vector<Bytes> started = Started();
    ASSERT_EQ(started.size(), 1u);
    // The 40 fixed bytes and the 5 of the payload make 45; three zeros fill them up to 48.
    EXPECT_EQ(started[0], (Bytes{
                              0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // one iteration, not critical
                              0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // no delay, endless
                              0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x01, 0x00,  // every 100 ms on channel 1
                              0x02, 0x0B, 0x00, 0x03, 0x00, 0x80, 0x00, 0x00,  // header 2 of 11 bits, data 3, transmit
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x07, 0xDF, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00,
                          }));
    // The device repeats it on the bus until it is stopped.
    ASSERT_EQ(device.Schedules().size(), 1u);
    // One frame would not prove repetition, so the test waits for two.
    ASSERT_TRUE(device.WaitForTransmitted(1, 2, 5000));
    for (const devsim::TransmittedFrame &t : device.Transmitted(1)) {
        EXPECT_EQ(t.schedule, device.Schedules()[0]);
        EXPECT_EQ(t.Mode(), MODE_TX);
        EXPECT_EQ(t.Payload(), (Bytes{0x07, 0xDF, 0x02, 0x01, 0x00}));
    }
    EXPECT_EQ(p.Stop(id), PERIODIC_OK);
    EXPECT_TRUE(device.Schedules().empty());
    // The id is free again only because the device accepted the stop.
    EXPECT_FALSE(p.IsValidId(id));
}

TEST_F(Periodic, FrameOfEveryProtocolKind)
{
    const uint32_t kFd = CAN_FD_FORMAT, kBrs = CAN_FD_BRS;
    // The kind and headerBits go to the constructor, and data, txFlags and extra to Start(); the
    // rest is what the scheduler must receive. The identifier flag of a message outranks the
    // object's setting: the first row builds for 11 bits and still gets a 29-bit header of 4
    // bytes.
    struct Case {
        const char *what;
        uint32_t kind, headerBits;
        Bytes data;
        // extra takes its bytes from the end of the data: the K-line row has 4 bytes, no header
        // and extra 1, so 3 are data. J1708 priority comes from the flags, 0x30000 >> 16 = 3, and
        // is limited to 8; it is sent as the last extra byte.
        uint32_t txFlags, extra;
        uint8_t headerLength, bits;
        uint16_t dataLength;
        // In the CAN FD rows the rate switch counts only together with the format flag: both give
        // 0x30, the format alone 0x10, and the rate switch alone 0. For LIN, the 0x90 flag wins if
        // both mode flags are set.
        uint8_t extraLength, mode, errorStatus;
        // J1939 rows split the identifier into six header bytes: data page, format, group
        // extension, priority, source and destination. From 0x0D come priority 0x0D >> 2 = 3 and
        // data page 0x0D & 1 = 1. Format 0xEA is below 0xF0, so the next byte is a destination and
        // the extension is 0; 0xFE is a broadcast, which keeps 0xF1 as extension and gets
        // destination 0xFF.
        Bytes payload;
        Bytes busExtra = {};  // what the device adds on the bus
    } cases[] = {
        {"29-bit CAN", CAN, 11, {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03}, CAN_29BIT_ID, 0,
         4, 29, 3, 0, 0x80, 0, {0x18, 0xDA, 0xF1, 0x10, 0x02, 0x10, 0x03}},
        {"ISO 15765 single frame", ISO15765, 11, {0x00, 0x00, 0x07, 0xE0, 0x02, 0x3E, 0x00}, 0, 0,
         2, 11, 3, 0, 0x80, 0, {0x07, 0xE0, 0x02, 0x3E, 0x00}},
        {"J1939 to a destination", J1939_PS, 29, {0x18, 0xEA, 0x00, 0xF9, 0x00, 0xEE, 0x00}, CAN_29BIT_ID, 0,
         6, 29, 3, 0, 0x80, 0, {0x00, 0xEA, 0x00, 0x06, 0xF9, 0x00, 0x00, 0xEE, 0x00}},
        {"J1939 broadcast", J1939_PS, 29, {0x18, 0xFE, 0xF1, 0x00, 0x11}, CAN_29BIT_ID, 0,
         6, 29, 1, 0, 0x80, 0, {0x00, 0xFE, 0xF1, 0x06, 0x00, 0xFF, 0x11}},
        {"J1939 data page, priority 3", J1939_PS, 29, {0x0D, 0xEA, 0x00, 0x01}, CAN_29BIT_ID, 0,
         6, 29, 0, 0, 0x80, 0, {0x01, 0xEA, 0x00, 0x03, 0x01, 0x00}},
        {"J1708 priority 3", J1708_PS, 8, {0x80, 0x01, 0x02}, 0x30000, 0,
         1, 8, 2, 2, 0x80, 0, {0x80, 0x01, 0x02, 0x02, 0x03}},
        {"J1708 with checksum, priority 9 taken as 8", J1708_PS, 8, {0x80, 0x01, 0x02, 0xCC}, 0x90000, 1,
         1, 8, 2, 3, 0x80, 0, {0x80, 0x01, 0x02, 0x03, 0xCC, 0x08}},
        {"LIN mode 0x90", LIN, 8, {0x3C, 0x01, 0x02}, 0x1000000, 0, 1, 8, 2, 0, 0x90, 0, {0x3C, 0x01, 0x02}},
        {"LIN mode 0x98", LIN, 8, {0x3C, 0x01, 0x02}, 0x10000000, 0, 1, 8, 2, 0, 0x98, 0, {0x3C, 0x01, 0x02}},
        {"LIN both bits: 0x90", LIN, 8, {0x3C, 0x01}, 0x11000000, 0, 1, 8, 1, 0, 0x90, 0, {0x3C, 0x01}},
        {"LIN plain", LIN, 8, {0x3C, 0x01, 0x02}, 0, 1, 1, 8, 1, 1, 0x80, 0, {0x3C, 0x01, 0x02}},
        {"single-wire high voltage", SW_CAN_PS, 11, {0x00, 0x00, 0x06, 0x21, 0x01}, SW_CAN_HV_TX, 0,
         2, 11, 1, 0, 0x80, 0x04, {0x06, 0x21, 0x01}},
        {"single-wire normal", SW_CAN_PS, 11, {0x00, 0x00, 0x06, 0x21, 0x01}, 0, 0,
         2, 11, 1, 0, 0x80, 0, {0x06, 0x21, 0x01}},
        {"CAN FD with rate switch", CAN_FD_PS, 11, {0x00, 0x00, 0x07, 0xDF, 0x01}, kFd | kBrs, 0,
         2, 11, 1, 0, 0x80, 0x30, {0x07, 0xDF, 0x01}},
        {"CAN FD", CAN_FD_PS, 11, {0x00, 0x00, 0x07, 0xDF, 0x01}, kFd, 0, 2, 11, 1, 0, 0x80, 0x10, {0x07, 0xDF, 0x01}},
        {"classic frame on CAN FD", CAN_FD_PS, 11, {0x00, 0x00, 0x07, 0xDF, 0x01}, kBrs, 0,
         2, 11, 1, 0, 0x80, 0, {0x07, 0xDF, 0x01}},
        {"J1850 PWM", J1850PWM, 24, {0x61, 0x6A, 0xF1, 0x01, 0x00}, 0, 0,
         3, 24, 2, 0, 0x80, 0, {0x61, 0x6A, 0xF1, 0x01, 0x00}, {0x00, 0x0A}},
        {"K-line without checksum", ISO14230, 0, {0xC1, 0x33, 0xF1, 0x3E}, 0, 1, 0, 0, 3, 1, 0x80, 0,
         {0xC1, 0x33, 0xF1, 0x3E}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's schedule has been stopped by now.
        device.ClearLog();
        // Without this, a frame left by an earlier case on the same channel would satisfy the wait
        // below and be compared as this case's first.
        device.ClearTransmitted(ChannelFor(c.kind));
        uint32_t error = 0;
        // Lives for one round only: its destructor stops the schedule before the next case starts.
        CPeriodicMsg p(ChannelFor(c.kind), c.kind, c.headerBits, error, 0);
        PASSTHRU_MSG m = Msg(c.kind, c.data, c.txFlags);
        // A copy of the whole structure, so the comparison also covers the 0xA5 filler behind the
        // data, which a conversion done in place could disturb.
        const PASSTHRU_MSG before = m;
        ASSERT_EQ(Start(p, m, c.extra, 250), PERIODIC_OK);
        EXPECT_EQ(std::memcmp(&m, &before, sizeof(m)), 0);
        std::vector<Bytes> started = Started();
        ASSERT_EQ(started.size(), 1u);
        Sent s = Decode(started[0]);
        EXPECT_EQ(s.iterations, 1u);
        EXPECT_EQ(s.interval, 250u);
        EXPECT_EQ(s.channel, ChannelFor(c.kind));
        EXPECT_EQ(s.count, 0xFFFFFFFFu);
        EXPECT_EQ(s.headerLength, c.headerLength);
        EXPECT_EQ(s.headerBits, c.bits);
        EXPECT_EQ(s.dataLength, c.dataLength);
        EXPECT_EQ(s.extraLength, c.extraLength);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.errorStatus, c.errorStatus);
        EXPECT_EQ(s.payload, c.payload);
        ASSERT_TRUE(device.WaitForTransmitted(ChannelFor(c.kind), 1, 5000));
        Bytes onBus = c.payload;
        onBus.insert(onBus.end(), c.busExtra.begin(), c.busExtra.end());
        // Rows of a bus whose transmitter adds bytes (the J1850 CRC) name what
        // went on the bus; the others the frame as the scheduler gave it.
        const devsim::TransmittedFrame sent = device.Transmitted(ChannelFor(c.kind))[0];
        // Either view may match: the J1850 row expects the two added bytes 0x00, 0x0A at the end,
        // the others expect the payload unchanged.
        EXPECT_TRUE(sent.BusPayload() == onBus || sent.Payload() == onBus);
    }
}

TEST_F(Periodic, MessagesShorterThanTheirHeaderAreRefused)
{
    // Each message is too short for its header and extra bytes. CAN needs four identifier bytes
    // even for 11 bits and gets 3; ISO 9141 has no header, but 1 byte cannot supply 2 extra ones;
    // J1708 needs one and gets none.
    struct Case {
        uint32_t kind, headerBits;
        Bytes data;
        uint32_t txFlags, extra;
    } cases[] = {
        {CAN, 11, {0x00, 0x00, 0x07}, 0, 0},
        {CAN, 29, {0x18, 0xDA, 0xF1}, CAN_29BIT_ID, 0},
        {J1939_PS, 29, {0x18, 0xEA, 0x00}, CAN_29BIT_ID, 0},
        {J1850PWM, 24, {0x61, 0x6A}, 0, 0},
        {ISO9141, 0, {0x01}, 0, 2},
        {J1708_PS, 8, {}, 0, 0},
    };
    uint32_t error = 0;
    for (const Case &c : cases) {
        CPeriodicMsg p(1, c.kind, c.headerBits, error, 0);
        PASSTHRU_MSG m = Msg(c.kind, c.data, c.txFlags);
        EXPECT_EQ(Start(p, m, c.extra), PERIODIC_INVALID_MSG) << c.kind;
        // Slot 1 is still the first free one, so the refusal took no slot.
        EXPECT_EQ(p.FindFreeSlot(), 1u);
    }
    // Checked once for all cases: the length is tested before anything is sent.
    EXPECT_TRUE(Started().empty());
}

TEST_F(Periodic, TenIdsThenFullAndIdsAreReused)
{
    uint32_t error = 0;
    // Held by pointer so that the test can destroy the object at a chosen moment and count the
    // stops.
    auto p = std::make_unique<CPeriodicMsg>(1, CAN, 11, error, 0);
    PASSTHRU_MSG m = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x01});
    for (uint32_t n = 1; n <= 10; ++n) {
        uint32_t id = 0;
        ASSERT_EQ(Start(*p, m, 0, 100, &id), PERIODIC_OK);
        EXPECT_EQ(id, n);
    }
    // A value no slot has, to show that a failed start leaves the caller's id alone.
    uint32_t id = 99;
    EXPECT_EQ(Start(*p, m, 0, 100, &id), PERIODIC_NO_FREE_SLOT);
    EXPECT_EQ(id, 99u);
    // The eleventh start was turned down on the host and never reached the device.
    EXPECT_EQ(Started().size(), 10u);

    EXPECT_EQ(p->Stop(4), PERIODIC_OK);
    EXPECT_FALSE(p->IsValidId(4));
    EXPECT_EQ(p->Stop(4), PERIODIC_INVALID_ID);
    // 0 and 11 lie just outside the valid ids 1 to 10.
    EXPECT_EQ(p->Stop(0), PERIODIC_INVALID_ID);
    EXPECT_EQ(p->Stop(11), PERIODIC_INVALID_ID);
    ASSERT_EQ(Start(*p, m, 0, 100, &id), PERIODIC_OK);
    // 4 is the only free slot at this point, so it has to be handed out again.
    EXPECT_EQ(id, 4u);

    // A stop the device refuses leaves the message in place for a retry.
    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_SCHED;
    refuse.command = CMD_SCHED_KILL_TX;
    refuse.code = 1;
    // A script answers one matching command and is then used up, so the stops at deletion are not
    // refused.
    device.Script(refuse);
    EXPECT_EQ(p->Stop(7), PERIODIC_DEVICE_FAILED);
    EXPECT_TRUE(p->IsValidId(7));

    // Deleting the object stops every message still running.
    device.ClearLog();
    p.reset();
    // All ten slots are in use: 4 was filled again and 7 survived its refused stop.
    EXPECT_EQ(Stops(), 10u);
}

TEST_F(Periodic, RefusedScheduleLeavesTheSlotFree)
{
    devsim::ScriptedAnswer refuse;
    refuse.nodeType = SD_SCHED;
    refuse.command = CMD_SCHED_TX;
    refuse.code = 15;
    // Matched by node type and command, so it waits for the schedule even though the object is
    // created after it.
    device.Script(refuse);
    uint32_t error = 0;
    CPeriodicMsg p(1, CAN, 11, error, 0);
    PASSTHRU_MSG m = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x01});
    EXPECT_EQ(Start(p, m), PERIODIC_DEVICE_FAILED);
    EXPECT_FALSE(p.IsValidId(1));
    uint32_t id = 0;
    // The refusal is used up, and id 1 shows that the failed start did not keep the slot.
    EXPECT_EQ(Start(p, m, 0, 100, &id), PERIODIC_OK);
    EXPECT_EQ(id, 1u);
}

TEST_F(Periodic, StopAllCanStopsEveryCanTwinOnly)
{
    uint32_t error = 0;
    CPeriodicMsg p(1, CAN, 11, error, 0);
    // The order fixes the ids: ISO15765 gets 1 and FT_ISO15765_PS gets 6; the six others are CAN
    // variants.
    const uint32_t ids[] = {ISO15765, CAN, FT_CAN_PS, CAN_FD_CH1, SW_CAN_CAN_CH12, FT_ISO15765_PS, CAN_CH3, CAN_FD_PS};
    for (uint32_t protocolId : ids)
        ASSERT_EQ(Start(p, Msg(protocolId, {0x00, 0x00, 0x07, 0xDF, 0x01})), PERIODIC_OK);
    device.ClearLog();
    p.StopAllCan();
    // Eight messages less the two ISO 15765 ones. Those are stopped by the destructor, after this
    // count.
    EXPECT_EQ(Stops(), 6u);
    EXPECT_TRUE(p.IsValidId(1));
    EXPECT_TRUE(p.IsValidId(6));
    for (uint32_t id : {2u, 3u, 4u, 5u, 7u, 8u})
        EXPECT_FALSE(p.IsValidId(id)) << id;
}

TEST_F(Periodic, LogLines)
{
    testsupport::TempDir dir;
    const std::string path = dir.File("log.csv");
    ASSERT_NE(J2534LogOpen(path.c_str(), 7, "norvapi"), nullptr);
    {
        // The inner block destroys the object while the log is still open. Its only message has
        // been stopped by then, so the destructor adds no line to the expected list.
        uint32_t error = 0;
        CPeriodicMsg p(1, CAN, 11, error, 0);
        PASSTHRU_MSG m = Msg(CAN, {0x00, 0x00, 0x07, 0xDF, 0x01});
        devsim::ScriptedAnswer refuse;
        refuse.nodeType = SD_SCHED;
        refuse.command = CMD_SCHED_TX;
        refuse.code = 1;
        device.Script(refuse);
        EXPECT_EQ(Start(p, m), PERIODIC_DEVICE_FAILED);
        EXPECT_EQ(Start(p, m), PERIODIC_OK);
        EXPECT_EQ(p.Stop(0), PERIODIC_INVALID_ID);
        // The first script was used up by the failed start; this one is for the stop command.
        refuse.command = CMD_SCHED_KILL_TX;
        device.Script(refuse);
        EXPECT_EQ(p.Stop(1), PERIODIC_DEVICE_FAILED);
        // Works with the same id because the refused stop left the message in place.
        EXPECT_EQ(p.Stop(1), PERIODIC_OK);
    }
    J2534LogClose();

    // Source file, function, level and text of this file's lines.
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0, comma;
        // Only text followed by a separator becomes a field, so whatever stands behind the last
        // one is dropped. A message that itself held ", " would give more than four fields and be
        // passed over below.
        while ((comma = line.find(", ", start)) != std::string::npos) {
            fields.push_back(line.substr(start, comma - start));
            start = comma + 2;
        }
        // Columns are padded with spaces. For a field of spaces only, the search gives npos, and
        // npos + 1 is 0, so the whole field is erased.
        for (std::string &f : fields)
            f.erase(f.find_last_not_of(' ') + 1);
        // Leaves out the header and closing lines and those logged under other source names.
        if (fields.size() == 4 && fields[0] == "J2534Base")
            lines.push_back(fields[1] + "|" + fields[2] + "|" + fields[3]);
    }
    // The two paths differ on failure: Start() logs its End even when the set-up failed, while a
    // Stop() that fails ends with the error line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "CPeriodicMsg::Start()|COMMENT|Start",
                         "SetupPeriodicMsg()|COMMENT|Start",
                         "SetupPeriodicMsg()|ERROR|Failed to start schedule",
                         "CPeriodicMsg::Start()|COMMENT|End",
                         "CPeriodicMsg::Start()|COMMENT|Start",
                         "SetupPeriodicMsg()|COMMENT|Start",
                         "SetupPeriodicMsg()|COMMENT|End",
                         "CPeriodicMsg::Start()|COMMENT|End",
                         "CPeriodicMsg::Stop()|COMMENT|Stop",
                         "CPeriodicMsg::Stop()|ERROR|Invalid periodic message",
                         "CPeriodicMsg::Stop()|COMMENT|Stop",
                         "CPeriodicMsg::Stop()|ERROR|Error Stopping periodic message",
                         "CPeriodicMsg::Stop()|COMMENT|Stop",
                         "CPeriodicMsg::Stop()|COMMENT|End",
                     }));
}
