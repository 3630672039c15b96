// CDeviceStore: the library's one device (theDeviceStore). Owns the session,
// the device channel objects and every channel object; chooses the device
// channel for a new J2534 channel and creates it through the factory.
#pragma once
#include <cstdint>
#include <string>

#include "J2534Base.h"
#include "qvhalcy.h"

const uint32_t DEVICE_STORE_SLOTS = 16;  // slots 1..15 are the ChannelIDs; 0 unused

class CDeviceStore {
public:
    CDeviceStore();
    ~CDeviceStore();
    CDeviceStore(const CDeviceStore &) = delete;
    CDeviceStore &operator=(const CDeviceStore &) = delete;

    bool ConnectDevice(const char *hostName);
    void EndDeviceSession();
    bool CloseAllChannels();
    static bool IsSupportedProtocolId(uint32_t protocolId);
    uint32_t SelectHwChannel(uint32_t protocolId, uint32_t selector);
    uint32_t FindChannelOnHwChannel(uint32_t deviceChannel, uint32_t protocolId);
    bool SetFilterMode(bool blockAll, uint32_t deviceChannel);
    bool CreateChannel(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                       uint32_t rxCapacity, uint32_t *slot);
    void DeleteChannel(uint32_t slot);
    uint32_t FindFreeSlot();
    bool IsValidChannelId(uint32_t channelId);
    CJ2534Base *FindChannelByHwChannel(uint32_t deviceChannel);
    void ReleaseHwChannel(uint32_t deviceChannel);
    // Detach and attach work on the caller's own object: several released
    // pin-switched objects share device channel 0.
    void DetachChannel(CJ2534Base *channel);
    void AttachChannel(CJ2534Base *channel, uint32_t deviceChannel);
    bool ReadDeviceVersion(char *buffer20);
    void EnumerateDeviceChannels();
    void ClassifyDeviceChannels();

    CJ2534Base *Channel(uint32_t slot);  // the object of a slot 1..15, or null
    bool IsOpen() const;
    uint32_t DeviceId() const;

    qvHalcyra *m_pSession;
    std::string m_DeviceChannelNames[15];
    qvChannel m_DeviceChannels[15];  // element n = device channel n (1..14)
    uint8_t m_ChannelTypes[15];
    uint8_t m_ChannelSubtypes[15];
    uint32_t m_ChannelCount;
    int32_t m_ChannelFamily[15];  // family ProtocolID; -1 unclassified, 0 none
    uint8_t m_ChannelKind[15];    // 1: direct bit-rate and USDT commands
};

extern CDeviceStore theDeviceStore;
