// A session to the virtual device with channel 2 filled, and helpers to
// script the device's answers and read the commands it received.
#pragma once
#include "DeviceFixture.h"

namespace support {

class ChannelTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
        Fill(&channel, 2);
        device.ClearLog();
    }

    void Fill(qvChannel *c, unsigned int number)
    {
        ASSERT_TRUE(session.GetFirstChannel(c));
        for (unsigned int i = 1; i < number; ++i)
            ASSERT_TRUE(session.GetNextChannel(c));
    }

    // The next command cmd to any node of nodeType is answered with code
    // and data (times of them; 0: every one until cleared).
    void Answer(unsigned char nodeType, unsigned char cmd, uint32_t code = 0, const Bytes &data = Bytes(),
                unsigned times = 1)
    {
        devsim::ScriptedAnswer a;
        a.nodeType = nodeType;
        a.command = cmd;
        a.code = code;
        a.data = data;
        a.times = times;
        device.Script(a);
    }
    void Silence(unsigned char nodeType, unsigned char cmd)
    {
        devsim::ScriptedAnswer a;
        a.nodeType = nodeType;
        a.command = cmd;
        a.silent = true;
        device.Script(a);
    }

    // Command frames the device received since the log was cleared.
    std::vector<devsim::LoggedFrame> Commands()
    {
        std::vector<devsim::LoggedFrame> out;
        for (const devsim::LoggedFrame &f : device.Log())
            if (f.Type() == QV_FRAME_CMD)
                out.push_back(f);
        return out;
    }

    // The one command received since the log was cleared; the log is
    // cleared again.
    devsim::LoggedFrame OnlyCommand()
    {
        std::vector<devsim::LoggedFrame> cmds = Commands();
        EXPECT_EQ(cmds.size(), 1u);
        device.ClearLog();
        return cmds.empty() ? devsim::LoggedFrame() : cmds[0];
    }

    qvChannel channel;
};

} // namespace support
