// The fixture of the single-wire channel tests: the device of
// fault-tolerant and single-wire channels, and what the tests read back of
// the speed switches.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "CanFixture.h"
#include "ChannelSkeleton.h"

namespace cantest {

// Device commands of a single-wire channel, as ChannelCommands shows them.
inline const char *const kDefaultFilter = "48 03 01 00 00 00 00 00 00 00 05 00 01 00 00 00 00 80 80 00 00";
inline const char *const kRecord33333 = "47 11 10 00 20 35 82 00 00 20 03 00 00";
inline const char *const kRecord83333 = "47 11 10 00 20 85 45 01 00 20 03 00 00";
inline const char *const kModeByte0 = "47 11 22 00 02 00";
inline const char *const kModeByte1 = "47 11 22 00 02 01";
inline const char *const kReinit = "47 11 10 00 01";
inline const char *const kLoopbackOn = "45";

inline std::vector<std::string> Lines(std::initializer_list<const char *> lines)
{
    return std::vector<std::string>(lines.begin(), lines.end());
}

class SingleWireTest : public FtSwCanTest {
protected:
    int32_t Ioctl(uint32_t channel, uint32_t id) { return PassThruIoctl(channel, id, nullptr, nullptr); }

    // Everything the channel queued until the device's event 'D' shows that
    // the frames before it have been through the data callback, and the
    // indications of the speed switches they asked for (those run on the
    // channel's writer thread).
    std::vector<PASSTHRU_MSG> Settle(uint32_t channel, uint8_t deviceChannel)
    {
        std::vector<PASSTHRU_MSG> before = SettleCallbacks(channel, deviceChannel);
        CChannelSkeleton *object = Object<CChannelSkeleton>(channel);
        EXPECT_TRUE(object && object->WaitForWriterJobs(5000));
        for (const PASSTHRU_MSG &m : Read(channel, 100, 0))
            before.push_back(m);
        return before;
    }

    std::vector<PASSTHRU_MSG> SettleCallbacks(uint32_t channel, uint8_t deviceChannel)
    {
        uint8_t on = 1;
        EXPECT_EQ(PassThruIoctl(channel, SET_EVENT_REPORTING, &on, nullptr), J2534_STATUS_NOERROR);
        EXPECT_TRUE(device.InjectEvent(deviceChannel, 'D', {}));
        std::vector<PASSTHRU_MSG> before;
        for (;;) {
            std::vector<PASSTHRU_MSG> got = Read(channel, 1, 5000);
            if (got.empty()) {
                ADD_FAILURE() << "no event 'D'";
                return before;
            }
            if (got[0].RxStatus == 0x01000000u)
                return before;
            before.push_back(got[0]);
        }
    }

    // The ERROR lines of a source file as "function text", without those of
    // vIoctl() and SetConfig(), which only pass an answer on.
    std::vector<std::string> RefusalsOf(const std::string &source)
    {
        std::vector<std::string> refusals;
        for (const LogLine &l : LogOf(source))
            if (l.level == "ERROR" && l.function != "vIoctl()" && l.function != "SetConfig()")
                refusals.push_back(l.function + " " + l.text);
        return refusals;
    }

    static std::vector<uint32_t> StatusOf(const std::vector<PASSTHRU_MSG> &msgs)
    {
        std::vector<uint32_t> s;
        for (const PASSTHRU_MSG &m : msgs)
            s.push_back(m.RxStatus);
        return s;
    }

    // The speed indications among them.
    static std::vector<uint32_t> IndicationsOf(const std::vector<PASSTHRU_MSG> &msgs)
    {
        std::vector<uint32_t> s;
        for (const PASSTHRU_MSG &m : msgs)
            if (m.DataSize == 0 && (m.RxStatus == SW_CAN_HS_RX || m.RxStatus == SW_CAN_NS_RX))
                s.push_back(m.RxStatus);
        return s;
    }
};

} // namespace cantest
