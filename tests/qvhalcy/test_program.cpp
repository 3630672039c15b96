// Program files: describing, configuring and uploading a file, deleting it,
// starting and stopping its program, and what the device refuses.
#include "ChannelFixture.h"
#include "platform/byteorder.h"
#include "test_support.h"

using namespace support;

namespace {

// Each test lets MakeFile write a file to a temporary folder and describe it in a qvFile, passes
// that object to the session, then checks the outcome from three sides: the commands logged, the
// files the device holds, and the status left behind.
class Program : public ChannelTest {
protected:
    // A file of n bytes (a running pattern) in the test's folder.
    qvFile MakeFile(const std::string &name, size_t n)
    {
        std::string content(n, '\0');
        // The pattern repeats after 256 bytes, and 4095 is not a multiple of 256. The first block
        // therefore starts with 1 and the second with 250 (4095 * 7 + 1, cut to a byte), so
        // swapped or repeated blocks change the stored content.
        for (size_t i = 0; i < n; ++i)
            content[i] = static_cast<char>(i * 7 + 1);
        testsupport::WriteFile(dir.File(name), content);
        qvFile f;
        f.SetName(name);
        f.SetPath(dir.Path());
        f.SetDescription("test program");
        return f;
    }
    // Filters by command byte and keeps the log's order, so an index into the result can be
    // compared with a block number. The frames are copies and outlive a cleared log.
    std::vector<devsim::LoggedFrame> CommandsOf(unsigned char cmd)
    {
        std::vector<devsim::LoggedFrame> out;
        for (const devsim::LoggedFrame &f : Commands())
            if (f.Command() == cmd)
                out.push_back(f);
        return out;
    }
    const devsim::StoredFile *Stored(const std::string &name)
    {
        // The returned pointer points into this member snapshot. The next call replaces the
        // snapshot and makes earlier pointers invalid; a name the device does not hold gives null.
        stored = device.StoredFiles();
        for (const devsim::StoredFile &f : stored)
            if (f.name == name)
                return &f;
        return nullptr;
    }

    testsupport::TempDir dir;
    std::vector<devsim::StoredFile> stored;
};

TEST_F(Program, UploadGoesInBlocksOf4095)
{
    struct Case {
        size_t size;
        size_t blocks;
        size_t last;
    } cases[] = {{0, 0, 0}, {1, 1, 1}, {4095, 1, 4095}, {8190, 2, 4095}, {8191, 3, 1}};
    // Sizes around the block limit: 8190 is exactly two full blocks with no empty one after them,
    // while 8191 = 2 * 4095 + 1 needs a third block of one byte. An empty file is described and
    // stored without any upload command.
    for (const Case &c : cases) {
        // A name of its own for each size keeps the files apart; with flag 0 a name that is
        // already loaded would be refused.
        std::string name = "p" + std::to_string(c.size) + ".bin";
        qvFile f = MakeFile(name, c.size);
        device.ClearLog();
        ASSERT_TRUE(session.AddFile(&f, 0)) << c.size << " " << StatusOf(session).text;
        std::vector<devsim::LoggedFrame> desc = CommandsOf(CMD_PGM_DESC);
        ASSERT_EQ(desc.size(), 1u);
        Bytes d = desc[0].CommandData();
        ASSERT_EQ(d.size(), 116u);
        // The description starts with the file size in four big-endian bytes; the name follows at
        // offset 4.
        EXPECT_EQ(plat::GetBE32(d.data()), c.size);
        EXPECT_EQ(std::string(d.begin() + 4, d.begin() + 4 + name.size()), name);
        EXPECT_EQ(d[4 + name.size()], 0);
        std::vector<devsim::LoggedFrame> up = CommandsOf(CMD_PGM_UPLOAD);
        ASSERT_EQ(up.size(), c.blocks) << c.size;
        for (size_t i = 0; i < up.size(); ++i) {
            Bytes b = up[i].CommandData();
            EXPECT_EQ(plat::GetBE16(b.data()), i);
            // Three bytes precede the file data, the first two being the block number counted from
            // 0. A full block is thus 4098 bytes of command data.
            EXPECT_EQ(b.size() - 3, i + 1 == up.size() ? c.last : 4095u);
            // One context serves the whole call.
            EXPECT_EQ(up[i].Context(), desc[0].Context());
        }
        const devsim::StoredFile *s = Stored(name);
        ASSERT_NE(s, nullptr) << c.size;
        EXPECT_EQ(std::string(s->data.begin(), s->data.end()), testsupport::ReadFile(dir.File(name)));
        EXPECT_EQ(s->description, "test program");
    }
}

TEST_F(Program, OptionsFollowTypeAndFlags)
{
    struct Case {
        bool executable;
        int flags;
        Bytes options;  // empty: none sent
    } cases[] = {
        {true, 0, {}},
        {false, 0, {0, 0, 0, 0, 1, 1, 11, 0, 2, 1, 22, 0}},
        {true, 2, {0, 0, 0, 0, 1, 1, 12, 0, 2, 1, 21, 0}},
    };
    for (const Case &c : cases) {
        qvFile f = MakeFile("opt.bin", 10);
        f.SetExecutable(c.executable);
        device.ClearLog();
        // Every case loads the same name, so bit 0 is added to let the upload replace the previous
        // one. The case's own flags stay visible beside it: 2 becomes 3.
        ASSERT_TRUE(session.AddFile(&f, c.flags | 1)) << StatusOf(session).text;
        std::vector<devsim::LoggedFrame> opt = CommandsOf(CMD_PGM_OPTIONS);
        if (c.options.empty()) {
            EXPECT_TRUE(opt.empty());
            continue;
        }
        ASSERT_EQ(opt.size(), 1u);
        Bytes o = opt[0].CommandData();
        ASSERT_EQ(o.size(), 12u);
        o[0] = 0;  // the handle the device gave
        EXPECT_EQ(o, c.options);
        // Byte 10 of the options is the type the device files the program under: 22 for the file
        // that is not executable, 21 for flag 2.
        EXPECT_EQ(Stored("opt.bin")->fileType, c.options[10]);
    }
}

TEST_F(Program, LoadedProgramNeedsFlag0)
{
    qvFile f = MakeFile("twice.bin", 100);
    ASSERT_TRUE(session.AddFile(&f, 0));
    EXPECT_FALSE(session.AddFile(&f, 0));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_EQ(StatusOf(session).text, "invalid parameter(s): Program is already loaded. ");
    // The qvFile is left alone and just the file on disk changes. Finding "new" on the device
    // shows that AddFile reads the disk at each call, and that nothing of the longer first upload
    // remains.
    testsupport::WriteFile(dir.File("twice.bin"), "new");
    ASSERT_TRUE(session.AddFile(&f, 1));
    EXPECT_EQ(Stored("twice.bin")->data, (Bytes{'n', 'e', 'w'}));
}

TEST_F(Program, StartStopAndDelete)
{
    qvFile f = MakeFile("run.bin", 20);
    ASSERT_TRUE(session.AddFile(&f, 0));
    device.ClearLog();

    // Never started: the stop names client 0, which the device does not know.
    EXPECT_FALSE(session.StopProgram(&f));
    EXPECT_EQ(OnlyCommand().CommandData(), Bytes{0});
    EXPECT_EQ(StatusOf(f).code, 14u);
    EXPECT_EQ(StatusOf(session).text, "no such job: CMD_PGM_STOP failed: ");

    ASSERT_TRUE(session.StartProgram(&f, "")) << StatusOf(session).text;
    Bytes start = OnlyCommand().CommandData();
    // The name takes 32 bytes and the arguments follow with their NUL, so empty arguments still
    // cost one byte: 32 + 0 + 1.
    ASSERT_EQ(start.size(), 33u);
    EXPECT_EQ(start[32], 0);
    ASSERT_EQ(device.RunningPrograms().size(), 1u);
    unsigned char id = device.RunningPrograms()[0].id;
    EXPECT_NE(id, ClientId());

    // A running program's file stays.
    EXPECT_FALSE(session.DeleteFileA(&f));
    EXPECT_EQ(StatusOf(session).code, 18u);
    // Clears what the refused delete may have logged, so that the stop is the one command left to
    // look at.
    device.ClearLog();
    ASSERT_TRUE(session.StopProgram(&f));
    // The file object now carries the id the device gave at the start, where the stop before it
    // sent 0.
    EXPECT_EQ(OnlyCommand().CommandData(), Bytes{id});
    EXPECT_TRUE(device.RunningPrograms().empty());
    ASSERT_TRUE(session.DeleteFileA(&f));
    EXPECT_EQ(Stored("run.bin"), nullptr);

    // Arguments: at most 119 characters, then the NUL.
    ASSERT_TRUE(session.AddFile(&f, 0));
    device.ClearLog();
    ASSERT_TRUE(session.StartProgram(&f, std::string(150, 'a').c_str()));
    Bytes args = OnlyCommand().CommandData();
    // Of the 150 characters 119 are sent, giving 152 bytes in all.
    ASSERT_EQ(args.size(), 32u + 119u + 1u);
    EXPECT_EQ(device.RunningPrograms()[0].args, std::string(119, 'a'));
}

TEST_F(Program, LongNameIsCutTo32WithoutNul)
{
    std::string name(40, 'n');
    qvFile f = MakeFile(name, 5);
    ASSERT_TRUE(session.AddFile(&f, 0)) << StatusOf(session).text;
    ASSERT_TRUE(session.StartProgram(&f, "x"));
    ASSERT_TRUE(session.StopProgram(&f));
    ASSERT_TRUE(session.DeleteFileA(&f));
    const std::string cut(32, 'n');
    // The log was not cleared, so it still holds the commands of all four calls. Each one that
    // carries the name must cut it alike, or the device could not find the file again.
    for (const devsim::LoggedFrame &c : Commands()) {
        Bytes d = c.CommandData();
        // In the description the name comes after the four size bytes; start and delete begin with
        // it.
        size_t at = c.Command() == CMD_PGM_DESC ? 4 : 0;
        if (c.Command() == CMD_PGM_DESC || c.Command() == CMD_PGM_START || c.Command() == CMD_PGM_DELETE) {
            ASSERT_GE(d.size(), at + 32);
            EXPECT_EQ(std::string(d.begin() + at, d.begin() + at + 32), cut);
            // A command may end with the name field. If more follows, it must not be a 33rd 'n';
            // the start's argument is "x" for that reason.
            if (d.size() > at + 32) {
                EXPECT_NE(d[at + 32], 'n');
            }
        }
    }
}

TEST_F(Program, Refusals)
{
    qvFile missing = MakeFile("gone.bin", 1);
    // The folder exists and only the name points nowhere, so the failure comes from looking up the
    // file, before any command is sent.
    missing.SetName("absent.bin");
    device.ClearLog();
    EXPECT_FALSE(session.AddFile(&missing, 0));
    EXPECT_EQ(StatusOf(session).code, 14u);
    EXPECT_EQ(StatusOf(session).text, "unavailable: Cannot obtain file information. ");
    EXPECT_TRUE(Commands().empty());

    qvFile notExe = MakeFile("data.bin", 3);
    notExe.SetExecutable(false);
    ASSERT_TRUE(session.AddFile(&notExe, 0));
    EXPECT_FALSE(session.StartProgram(&notExe, ""));
    EXPECT_EQ(StatusOf(session).text, "invalid parameter(s): CMD_PGM_START failed: ");

    // A start answered with client id 0 leaves the file without one.
    qvFile exe = MakeFile("zero.bin", 3);
    ASSERT_TRUE(session.AddFile(&exe, 0));
    // The scripted answer reports success, yet the start must fail: 0 is what a stop sends for a
    // file that was never started, so it cannot serve as a program's id.
    Answer(SD_PGM, CMD_PGM_START, 0, Bytes{0});
    EXPECT_FALSE(session.StartProgram(&exe, ""));
    EXPECT_EQ(StatusOf(session).code, 6u);
    EXPECT_EQ(StatusOf(session).text, "invalid parameter(s): Client Id: ");
}

} // namespace
