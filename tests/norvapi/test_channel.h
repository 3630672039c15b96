// A channel class for the export tests: it does no bus work, answers what
// the test script says, and notes how the exports called it. The factory
// builds it like any channel class once the test has registered it.
#pragma once
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "DeviceStore.h"
#include "J2534Base.h"
#include "platform/sync.h"

struct TestChannelScript {
    bool constructOk = true;
    int32_t readResult = 0;
    int32_t writeResult = 0;
    int32_t periodicResult = 0;
    int32_t filterResult = 0;
    int32_t ioctlResult = 0;
    uint32_t readCount = 1;     // messages a read hands back
    PASSTHRU_MSG readMsg = {};  // ... each a copy of this one
    plat::Event *readGate = nullptr;  // a read waits for it (at most 5 s) when set

    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> disconnects{0};
    std::atomic<bool> reading{false};
    std::mutex lock;  // guards what follows
    std::vector<uint32_t> ioctls;
    std::vector<SCONFIG> setConfigs;
    uint32_t lastInterval = 0;
};

inline TestChannelScript g_channelScript;

class TestChannel : public CJ2534Base {
public:
    TestChannel(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                uint32_t rxCapacity, bool &ok)
        : CJ2534Base(deviceChannel, protocolId, txCapacity, rxCapacity, J2534_MSG_RECORD_SIZE), m_Flags(flags)
    {
        m_DeviceChannel = int(deviceChannel);
        ok = g_channelScript.constructOk;
        ++g_channelScript.constructed;
    }
    ~TestChannel() override { ++g_channelScript.destroyed; }

    int32_t vDisconnect() override
    {
        ++g_channelScript.disconnects;
        return 0;
    }
    int32_t vReadMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t) override
    {
        TestChannelScript &s = g_channelScript;
        if (s.readGate) {
            s.reading = true;
            s.readGate->Wait(5000);
        }
        uint32_t n = s.readCount < *pNumMsgs ? s.readCount : *pNumMsgs;
        for (uint32_t i = 0; i < n; ++i)
            std::memcpy(&pMsg[i], &s.readMsg, sizeof(PASSTHRU_MSG));
        *pNumMsgs = n;
        return s.readResult;
    }
    int32_t vWriteMsgs(PASSTHRU_MSG *, uint32_t *, uint32_t) override { return g_channelScript.writeResult; }
    int32_t vStartPeriodicMsg(PASSTHRU_MSG *, uint32_t *pMsgID, uint32_t TimeInterval) override
    {
        std::lock_guard<std::mutex> l(g_channelScript.lock);
        g_channelScript.lastInterval = TimeInterval;
        *pMsgID = 1;
        return g_channelScript.periodicResult;
    }
    int32_t vStopPeriodicMsg(uint32_t) override { return g_channelScript.periodicResult; }
    int32_t vStartMsgFilter(uint32_t, PASSTHRU_MSG *, PASSTHRU_MSG *, PASSTHRU_MSG *, uint32_t *pFilterID) override
    {
        *pFilterID = 1;
        return g_channelScript.filterResult;
    }
    int32_t vStopMsgFilter(uint32_t) override { return g_channelScript.filterResult; }
    int32_t vIoctl(uint32_t IoctlID, void *pInput, void *) override
    {
        std::lock_guard<std::mutex> l(g_channelScript.lock);
        g_channelScript.ioctls.push_back(IoctlID);
        if (IoctlID == SET_CONFIG && pInput) {
            const SCONFIG_LIST *list = static_cast<const SCONFIG_LIST *>(pInput);
            for (uint32_t i = 0; i < list->NumOfParams; ++i)
                g_channelScript.setConfigs.push_back(list->ConfigPtr[i]);
        }
        return g_channelScript.ioctlResult;
    }

    uint32_t m_Flags;
};

// Lets the factory build TestChannel for every accepted ProtocolID.
inline void RegisterTestChannel(CDeviceStore &store)
{
    store.RegisterChannelClass(J1850VPW, 10, CreateChannelOf<TestChannel>);
    store.RegisterChannelClass(CAN_PS, 14, CreateChannelOf<TestChannel>);  // the pin-switched ids
    store.RegisterChannelClass(CAN_CH1, 0x1000, CreateChannelOf<TestChannel>);  // the numbered ids
    store.RegisterChannelClass(LIN, 1, CreateChannelOf<TestChannel>);
    store.RegisterChannelClass(LIN_CH1, 12, CreateChannelOf<TestChannel>);
}
