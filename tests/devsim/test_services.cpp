// The program loader and the responder service refuse what a client must
// not make them do: names that are not plain file names, blocks out of
// order or beyond the size described, starts of what is not a stored
// program, malformed responders.
#include "ChannelFixture.h"

using namespace support;

namespace {

class Services : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
    }
    Reply Pgm(unsigned char cmd, const Bytes &data) { return Command(session, SD_PGM, 0, cmd, data); }
    // A description of size bytes named name; its answer [loaded, handle].
    Reply Describe(const std::string &name, uint32_t size)
    {
        // Big-endian size at offset 0, name at 4 to 35, zeros for the rest. A shorter name is
        // thereby NUL-terminated; one of 32 characters or more fills the field without a NUL.
        Bytes d(116, 0);
        plat::PutBE32(d.data(), size);
        std::copy(name.begin(), name.begin() + std::min<size_t>(name.size(), 32), d.begin() + 4);
        return Pgm(devsim::CMD_PGM_DESC, d);
    }
    Reply Block(unsigned short number, unsigned char handle, size_t n)
    {
        // Block number in two bytes, handle in the third, then n bytes of 0xAA; n counts the
        // payload only.
        Bytes d(3 + n, 0xAA);
        plat::PutBE16(d.data(), number);
        d[2] = handle;
        return Pgm(devsim::CMD_PGM_UPLOAD, d);
    }
    Reply Start(const std::string &name, const Bytes &args)
    {
        // The name field is zero-filled to 32 bytes so that the arguments start at a fixed offset.
        // They go out exactly as given: a caller that wants a NUL behind them must include it.
        Bytes d(32, 0);
        std::copy(name.begin(), name.end(), d.begin());
        d.insert(d.end(), args.begin(), args.end());
        return Pgm(devsim::CMD_PGM_START, d);
    }
};

TEST_F(Services, ProgramLoaderTakesPlainNamesOnly)
{
    // Size 1 is acceptable, as the last description shows, so only the name can cause these
    // refusals.
    const char *bad[] = {"", ".", "..", "../etc", "a/b", "a\\b", "C:x", "tab\tname"};
    for (const char *name : bad)
        EXPECT_EQ(Describe(name, 1).code, 6u) << name;
    // The shift binds tighter than the or: 16777217, one byte more than 16 MiB.
    EXPECT_EQ(Describe("ok.bin", 16u << 20 | 1).code, 17u);
    EXPECT_EQ(Describe("ok.bin", 1).code, 0u);
    // A description alone stores nothing; a file appears once its last byte has arrived.
    EXPECT_TRUE(device.StoredFiles().empty());
}

TEST_F(Services, UploadBlocksInOrderWithinTheSize)
{
    Reply d = Describe("f.bin", 5000);
    ASSERT_EQ(d.code, 0u);
    ASSERT_EQ(d.data.size(), 2u);
    unsigned char h = d.data[1];
    // The refusals here leave the upload as it was: block 0 is still the one expected after them.
    EXPECT_EQ(Block(1, h, 10).code, 6u);             // block 0 first
    EXPECT_EQ(Block(0, static_cast<unsigned char>(h + 1), 10).code, 6u);  // no such upload
    EXPECT_EQ(Block(0, h, 4096).code, 8u);           // larger than a block
    EXPECT_EQ(Block(0, h, 4095).code, 0u);
    // 4095 + 906 = 5001, one byte too many. The refused block does not use up its number, so block
    // 1 can be sent again with the 905 bytes that complete the file.
    EXPECT_EQ(Block(1, h, 906).code, 8u);            // past the size described
    EXPECT_TRUE(device.StoredFiles().empty());
    EXPECT_EQ(Block(1, h, 905).code, 0u);
    ASSERT_EQ(device.StoredFiles().size(), 1u);
    EXPECT_EQ(device.StoredFiles()[0].data.size(), 5000u);
    EXPECT_EQ(Block(2, h, 1).code, 6u);              // the upload is over
}

TEST_F(Services, OptionsTheLoaderDoesNotHaveAreRefused)
{
    Reply d = Describe("o.bin", 1);
    ASSERT_EQ(d.code, 0u);
    const unsigned char h = d.data[1];
    // [handle, 0, 0, 0] and two options of [number, 1, value, 0]; a refused
    // pair changes neither option.
    EXPECT_EQ(Pgm(devsim::CMD_PGM_OPTIONS, {h, 0, 0, 0, 1, 1, 11, 0, 7, 1, 21, 0}).code, 3u);
    // Option 1 is acceptable here and comes first, but the bad value of option 2 refuses both. The
    // options must therefore be checked as a whole before one is applied.
    EXPECT_EQ(Pgm(devsim::CMD_PGM_OPTIONS, {h, 0, 0, 0, 1, 1, 11, 0, 2, 1, 99, 0}).code, 6u);
    EXPECT_EQ(Block(0, h, 1).code, 0u);
    ASSERT_EQ(device.StoredFiles().size(), 1u);
    // Neither 11 was taken over, and 21 is the file type of an upload without options.
    EXPECT_EQ(device.StoredFiles()[0].option1, 0);
    EXPECT_EQ(device.StoredFiles()[0].fileType, 21);

    d = Describe("p.bin", 1);
    // The accepted pair shows which option is which: number 1 sets option1, number 2 the file
    // type.
    EXPECT_EQ(Pgm(devsim::CMD_PGM_OPTIONS, {d.data[1], 0, 0, 0, 1, 1, 12, 0, 2, 1, 22, 0}).code, 0u);
    EXPECT_EQ(Block(0, d.data[1], 1).code, 0u);
    ASSERT_EQ(device.StoredFiles().size(), 2u);
    EXPECT_EQ(device.StoredFiles()[1].option1, 12);
    EXPECT_EQ(device.StoredFiles()[1].fileType, 22);
}

TEST_F(Services, StartNeedsAStoredExecutableAndTerminatedArguments)
{
    EXPECT_EQ(Start("none.bin", {0}).code, 6u);
    Reply d = Describe("p.bin", 1);
    // One block of one byte completes the upload, so the program is stored before the starts
    // below.
    ASSERT_EQ(Block(0, d.data[1], 1).code, 0u);
    EXPECT_EQ(Start("p.bin", {'a', 'b'}).code, 6u);  // no NUL
    // 300 bytes without a NUL get the code for the missing terminator, not the one for excess
    // length that 256 characters and a NUL get below.
    EXPECT_EQ(Start("p.bin", Bytes(300, 'a')).code, 6u);
    Bytes longArgs(256, 'a');
    longArgs.push_back(0);
    EXPECT_EQ(Start("p.bin", longArgs).code, 8u);
    Reply s = Start("p.bin", {'-', 'v', 0});
    ASSERT_EQ(s.code, 0u);
    ASSERT_EQ(device.RunningPrograms().size(), 1u);
    // The terminator is required in the message but is not part of the arguments kept.
    EXPECT_EQ(device.RunningPrograms()[0].args, "-v");
    EXPECT_EQ(Pgm(devsim::CMD_PGM_STOP, {s.data[0]}).code, 0u);
    // The handle ends with the program, so a second stop finds nothing to stop.
    EXPECT_EQ(Pgm(devsim::CMD_PGM_STOP, {s.data[0]}).code, 16u);
}

TEST_F(Services, ResponderMessagesMustHoldWhatTheyCount)
{
    // Byte 1 counts blocks, byte 2 frames, and byte 3 names the old handle, 0 for none; the header
    // is 8 bytes. A count of 1 with too little behind it is a length error (8), while a complete
    // entry of the wrong kind gives 7. "no channel" and "empty responder" send the same bytes, so
    // the node alone decides between 4 and 0.
    struct Case {
        const char *what;
        unsigned char node;
        Bytes msg;
        unsigned int code;
    } cases[] = {
        {"short header", 2, {2, 0, 0}, 8},
        {"missing block", 2, {2, 1, 0, 0, 0, 0, 0, 0}, 8},
        {"missing frame", 2, {2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
        {"not a data frame", 2, {2, 0, 1, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0, 4, 1, 0, 0, 0, 0, 0}, 7},
        {"unknown old handle", 2, {2, 0, 0, 9, 0, 0, 0, 0}, 6},
        {"no channel", 0, {2, 0, 0, 0, 0, 0, 0, 0}, 4},
        {"empty responder", 2, {2, 0, 0, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Command(session, SD_MSGRESP, c.node, devsim::CMD_MSGRESP_ADD, c.msg).code, c.code) << c.what;
    EXPECT_EQ(Command(session, SD_MSGRESP, 99, devsim::CMD_MSGRESP_GET, {1, 0, 0, 0}).code, 4u);
}

} // namespace
