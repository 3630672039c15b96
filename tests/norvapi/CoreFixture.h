// A virtual device and the device store's session to it, begun as the store
// begins it, with the device channel objects filled.
#pragma once
#include "DeviceFixture.h"
#include "DeviceStore.h"

namespace support {

class CoreDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(device.Start(0, "127.0.0.1", &error)) << error;
        session = theDeviceStore.m_pSession;
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(BeginPatiently(*session, device.Port())) << StatusOf(*session).text;
        ASSERT_TRUE(session->GetFirstChannel(&theDeviceStore.m_DeviceChannels[1]));
        for (uint32_t n = 2; n < 15 && session->GetNextChannel(&theDeviceStore.m_DeviceChannels[n]); ++n) {
        }
        unsigned char id = 0;
        session->GetId(&id);
        client = id;
    }
    void TearDown() override
    {
        session->EndSession(true);
        device.Stop();
    }

    devsim::VirtualDevice device;
    qvHalcyra *session = nullptr;
    uint8_t client = 0;
};

} // namespace support
