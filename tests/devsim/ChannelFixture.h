// A session to the virtual device and the raw frames that reach its
// channels, filters and scheduler: commands with their answers, data frames
// out and in.
#pragma once
#include <gtest/gtest.h>

#include "DeviceFixture.h"
#include "devsim/Protocol.h"
#include "platform/byteorder.h"

namespace support {

struct Reply {
    unsigned int code = 0xFFFFFFFFu;  // no answer
    Bytes data;
};

// A command to (nodeType, nodeId) and its answer, matched on id and context.
inline Reply Command(qvHalcyra &s, unsigned char nodeType, unsigned char nodeId, unsigned char cmd,
                     const Bytes &data = Bytes())
{
    static unsigned char context = 0;
    context = static_cast<unsigned char>(context % 255 + 1);
    qvCmdFrame f;
    f.SetCmdID(cmd);
    f.SetContext(context);
    f.SetCmdData(data.data(), static_cast<unsigned int>(data.size()));
    Reply r;
    qvHalcyraNode node = Node(nodeType, nodeId);
    if (!s.SendFrame(&f, node))
        return r;
    qvRespFrame resp;
    unsigned char match[2] = {cmd, context};
    if (!s.RecvFrame(&resp, node, match, 2, false))
        return r;
    resp.GetReturnCode(&r.code);
    r.data.resize(QV_FRAME_MAX_BODY);
    unsigned int n = 0;
    resp.GetRespData(r.data.data(), static_cast<unsigned int>(r.data.size()), &n);
    r.data.resize(n);
    return r;
}

inline Reply ChannelCommand(qvHalcyra &s, unsigned char channel, unsigned char cmd, const Bytes &data = Bytes())
{
    return Command(s, SD_CARD, channel, cmd, data);
}

// CMD_CARD_IOCTL: the code, then the payload.
inline Reply ChannelIOCtl(qvHalcyra &s, unsigned char channel, uint32_t code, const Bytes &payload = Bytes())
{
    Bytes d(4);
    plat::PutBE32(d.data(), code);
    d.insert(d.end(), payload.begin(), payload.end());
    return ChannelCommand(s, channel, devsim::CMD_CARD_IOCTL, d);
}

// A data frame: bus header, data and extra bytes.
inline qvDataFrame DataFrame(const Bytes &header, const Bytes &data, const Bytes &extra = Bytes(),
                             unsigned char mode = MODE_TX, unsigned char headerBits = 11)
{
    qvDataFrame f;
    f.SetHeaderLength(static_cast<unsigned char>(header.size()));
    f.SetDataLength(static_cast<unsigned short>(data.size()));
    f.SetExtraLength(static_cast<unsigned char>(extra.size()));
    f.SetHeaderBits(headerBits);
    f.SetMode(mode);
    Bytes payload = header;
    payload.insert(payload.end(), data.begin(), data.end());
    payload.insert(payload.end(), extra.begin(), extra.end());
    f.SetPayload(payload.data());
    return f;
}

inline Bytes PayloadOf(const qvDataFrame &f)
{
    Bytes p(QV_DATA_MAX_PAYLOAD);
    unsigned int n = 0;
    f.GetPayload(p.data(), static_cast<unsigned int>(p.size()), &n);
    p.resize(n);
    return p;
}

inline unsigned char ModeOf(const qvDataFrame &f)
{
    unsigned char m = 0;
    f.GetMode(&m);
    return m;
}

inline bool SendData(qvHalcyra &s, unsigned char channel, qvDataFrame f)
{
    return s.SendFrame(&f, Node(SD_CARD, channel));
}

// The next data frame from the channel, waiting up to the session timeout
// (or not at all).
inline bool RecvData(qvHalcyra &s, unsigned char channel, qvDataFrame *f, bool noWait = false)
{
    return s.RecvFrame(f, Node(SD_CARD, channel), 0, noWait);
}

inline Bytes BE32(uint32_t v)
{
    Bytes b(4);
    plat::PutBE32(b.data(), v);
    return b;
}

// A session of its own, registered with the device.
class Client : public qvHalcyra {
public:
    explicit Client(uint16_t port)
    {
        EXPECT_TRUE(BeginPatiently(*this, port));
    }
    ~Client() { EndSession(true); }
};

class ChannelTest : public DeviceTest {
protected:
    explicit ChannelTest(const devsim::DeviceDescription &d = devsim::DefaultDevice()) : DeviceTest(d) {}

    void SetUp() override
    {
        DeviceTest::SetUp();
        Begin();
        session.SetTimeout(2000);
    }
};

} // namespace support
