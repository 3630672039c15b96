// Device descriptions: the --config text format and the configuration block.
#include <gtest/gtest.h>

#include "devsim/DeviceDescription.h"
#include "platform/byteorder.h"

using namespace devsim;

// One text covers much of the format: both comment signs, optional blanks around the equals sign,
// decimal and hexadecimal numbers, and repeated [channel] sections that add channels in order. The
// first channel names its bus before the [bus] section describes it, so a reference may come ahead
// of the description.
TEST(Description, ParsesDeviceChannelsAndBuses)
{
    const char *text =
        "# a two-channel device\n"
        "[device]\n"
        "name = Bench unit   ; trailing comment\n"
        "version=2.1\n"
        "serial = B-7\n"
        "[channel]\n"
        "name = HS CAN\n"
        "type = 2\n"
        "subtype = 0x20\n"
        "headers = 2, 4\n"
        "datamax = 8\n"
        "bus = body\n"
        "[channel]\n"
        "type = 3\n"
        "subtype = 2\n"
        "slot = 5\n"
        "fifo = 8\n"
        "extramin = 1\n"
        "extramax = 65535\n"
        "[bus]\n"
        "name = body\n"
        "pacing = off\n";
    DeviceDescription d;
    std::string error;
    ASSERT_TRUE(ParseDeviceDescription(text, &d, &error)) << error;
    EXPECT_EQ(d.name, "Bench unit");
    EXPECT_EQ(d.version, "2.1");
    EXPECT_EQ(d.serial, "B-7");
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_EQ(d.channels[0].name, "HS CAN");
    EXPECT_EQ(d.channels[0].subtype, 0x20);
    // The list of lengths becomes a bit mask with bit n standing for n header bytes: "2, 4" gives
    // 0x04 | 0x10 = 0x14.
    EXPECT_EQ(d.channels[0].headerLengths, (1u << 2) | (1u << 4));
    EXPECT_EQ(d.channels[0].bus, "body");
    // This channel has no fifo key and so gets the default; the second one sets its own.
    EXPECT_EQ(d.channels[0].fifo, ChannelDescription::kDefaultFifo);
    EXPECT_EQ(d.channels[1].fifo, 8);
    EXPECT_EQ(d.channels[1].type, 3);
    EXPECT_EQ(d.channels[1].slot, 5);
    EXPECT_EQ(d.channels[1].extraMax, 65535);
    EXPECT_EQ(d.channels[1].bus, "");
    // Pacing is on unless a bus or the device says otherwise; a channel
    // that names no bus is on a bus of its own, "channel n".
    EXPECT_FALSE(d.Paced("body"));
    EXPECT_TRUE(d.Paced("channel 2"));
    // Turns the precedence round: the device switches pacing off and one bus switches it on again,
    // addressed by its automatic name. A name with no section of its own, such as "other", follows
    // the device.
    ASSERT_TRUE(ParseDeviceDescription("[device]\npacing = off\n[channel]\n[bus]\nname = channel 1\npacing = on\n",
                                       &d, &error))
        << error;
    EXPECT_TRUE(d.Paced("channel 1"));
    EXPECT_FALSE(d.Paced("other"));
}

TEST(Description, ErrorsNameTheLine)
{
    // The message is compared whole. A bad key or value is reported at its own line, but a bus
    // that lacks a name, has no channel or is repeated is reported at its [bus] header. Several
    // rows sit just past a limit: 256 for a type, header length 32 for a 32-bit mask, a
    // 21-character name, and 0 and 4097 around the fifo range.
    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"[device]\ncolour = red\n", "line 2: unknown key colour"},
        {"[channel]\ntype = 256\n", "line 2: bad number for type: 256"},
        {"[channel]\ndatamax = -1\n", "line 2: bad number for datamax: -1"},
        {"[channel]\nheaders = 4, 32\n", "line 2: bad header length: 32"},
        {"[device]\nname = 123456789012345678901\n", "line 2: name longer than 20 characters"},
        {"name = x\n", "line 1: key outside a section"},
        {"[colour]\n", "line 1: unknown section [colour]"},
        {"[device]\npacing = maybe\n", "line 2: bad switch for pacing: maybe (on or off)"},
        {"[channel]\nbus = a\n[bus]\npacing = off\n", "line 3: bus without a name"},
        {"[channel]\nbus = a\n[bus]\nname = b\n", "line 3: no channel on bus b"},
        {"[channel]\nbus = a\n[bus]\nname = a\n[bus]\nname = a\n", "line 5: bus a described twice"},
        {"[device]\njust text\n", "line 2: expected key = value"},
        {"[channel]\nfifo = 0\n", "line 2: bad number for fifo: 0 (1 to 4096)"},
        {"[channel]\nfifo = 4097\n", "line 2: bad number for fifo: 4097 (1 to 4096)"},
    };
    for (const auto &c : cases) {
        // Fresh objects for each row, so no message can carry over from the row before.
        DeviceDescription d;
        std::string error;
        EXPECT_FALSE(ParseDeviceDescription(c.text, &d, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    std::string many;
    for (int i = 0; i < 89; ++i)
        many += "[channel]\n";
    DeviceDescription d;
    std::string error;
    EXPECT_FALSE(ParseDeviceDescription(many, &d, &error));
    EXPECT_EQ(error, "line 89: more than 88 channels");
    // For a file that cannot be opened only the failure is checked, not the wording.
    EXPECT_FALSE(LoadDeviceDescription("/no/such/file.cfg", &d, &error));
}

TEST(Description, ConfigurationBlockLayout)
{
    // The numbers set here have different high and low bytes, so a field written in the wrong byte
    // order or at the wrong offset would show.
    DeviceDescription d = DefaultDevice();
    d.channels[1].security = "sec";
    d.channels[1].dataMin = 0x0102;
    d.channels[1].extraMax = 0x0304;
    d.channels[1].extraMin = 0x0506;
    std::vector<uint8_t> b = BuildConfigBlock(d);
    // A 64-byte head is followed by one 80-byte record per channel: 64 + 11 * 80 = 944 bytes.
    ASSERT_EQ(b.size(), 64u + 11u * 80u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[0])), "Norvaine");
    EXPECT_EQ(b[48], 11);
    // Index 1 is the second record, at byte 64 + 80 = 144; the offsets from r below count from
    // there.
    const uint8_t *r = &b[64 + 80];  // channel 2
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r)), "CAN 2");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r + 28)), "sec");
    EXPECT_EQ(plat::GetBE32(r + 44), (1u << 2) | (1u << 4));  // 11-bit and 29-bit identifiers
    EXPECT_EQ(plat::GetBE16(r + 48), 8);
    EXPECT_EQ(plat::GetBE16(r + 50), 0x0102);
    EXPECT_EQ(r[72], 2);
    EXPECT_EQ(r[73], 32);
    EXPECT_EQ(r[74], 2);
    // In this pair the maximum comes before the minimum.
    EXPECT_EQ(plat::GetBE16(r + 76), 0x0304);
    EXPECT_EQ(plat::GetBE16(r + 78), 0x0506);
    // The same field in the last record, at 64 + 800 + 74 = 938: it holds 11 for channel 11 as it
    // held 2 for channel 2.
    EXPECT_EQ(b[64 + 80 * 10 + 74], 11);
}
