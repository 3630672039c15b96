// CDeviceStore: the library's one device (theDeviceStore). Owns the session,
// the device channel objects and every channel object; chooses the device
// channel for a new J2534 channel and creates it through the factory.
//
// Exports run on any application thread at once. The slot table, the in-use
// marks, the open state and the device id sit under one short mutex that no
// call holds across device traffic; an export keeps its channel object alive
// with AcquireChannel, so a concurrent disconnect empties the slot at once and
// the object goes when its last user lets go.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "J2534Base.h"
#include "qvhalcy.h"

const uint32_t DEVICE_STORE_SLOTS = 16;  // slots 1..15 are the ChannelIDs; 0 unused
const uint32_t DEVICE_STORE_HW_CHANNELS = 14;  // device channels 1..14 are served
const uint32_t DEVICE_CHANNEL_BUFFER_MESSAGES = 4096;  // each channel's transmit and receive buffers

// Builds the channel object of a class: (device channel, connect Flags,
// ProtocolID, transmit capacity, receive capacity, success flag).
typedef CJ2534Base *(*ChannelCreator)(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId,
                                      uint32_t txCapacity, uint32_t rxCapacity, bool &ok);

template <class T>
CJ2534Base *CreateChannelOf(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                            uint32_t rxCapacity, bool &ok)
{
    return new (std::nothrow) T(deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok);
}

// For the classes whose constructor takes no connect Flags.
template <class T>
CJ2534Base *CreateChannelWithoutFlags(uint32_t deviceChannel, uint32_t, uint32_t protocolId, uint32_t txCapacity,
                                      uint32_t rxCapacity, bool &ok)
{
    return new (std::nothrow) T(deviceChannel, protocolId, txCapacity, rxCapacity, ok);
}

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
    // pin-switched objects share device channel 0. A device channel has at
    // most one channel object: attach refuses (false) a device channel that
    // another object holds, and the object returns with what it held.
    void DetachChannel(CJ2534Base *channel);
    bool AttachChannel(CJ2534Base *channel, uint32_t deviceChannel);
    bool ReadDeviceVersion(char *buffer20);
    void EnumerateDeviceChannels();
    void ClassifyDeviceChannels();

    CJ2534Base *Channel(uint32_t slot);  // the object of a slot 1..15, or null
    bool IsOpen() const;
    // The device is open but its session has ended (the connection closed
    // or failed): nothing reaches the device until it is closed and opened again.
    bool IsSessionLost() const;
    // The process ends and its other threads are gone already (Windows ends
    // them before the library unloads): the store is left as it is, for
    // nothing waited for would ever come.
    void AbandonAtExit();
    uint32_t DeviceId() const;

    // ---- for the exports
    // DeleteChannel, when the slot still holds this object.
    void DeleteChannelIf(uint32_t slot, const CJ2534Base *channel);
    // The object of a valid ChannelID, kept alive while the caller holds it.
    std::shared_ptr<CJ2534Base> AcquireChannel(uint32_t channelId);
    // The device is open and id is its device id.
    bool IsCurrentDevice(uint32_t deviceId) const;
    // Open and close are one at a time: BeginOpen fails while the device is
    // open or changing; BeginClose while it is not open as deviceId. Until
    // the matching End call the device counts as not open.
    bool BeginOpen();
    void EndOpen();
    bool BeginClose(uint32_t deviceId);
    void EndClose();
    // The channel selector of a connect: from the ProtocolID for the
    // numbered ids, else from bits 24-31 of the Flags.
    static uint32_t ChannelSelector(uint32_t protocolId, uint32_t flags);
    // Marks the device channel in use for a connect unless a channel object
    // is bound to it or it is in use already.
    bool ClaimHwChannel(uint32_t deviceChannel, uint32_t protocolId);
    // Binds a channel object (detached for J1962_PINS) to the device
    // channel, giving up the one it held, unless another object or a
    // connect holds it: false then, and nothing changes.
    bool ClaimHwChannelFor(CJ2534Base *channel, uint32_t deviceChannel);
    // Gives up a claim whose channel was not created.
    void UnclaimHwChannel(uint32_t deviceChannel);
    bool IsHwChannelInUse(uint32_t deviceChannel);

    // The factory: the class that serves count ProtocolIDs from firstId.
    // A later registration replaces an earlier one for the same ids.
    struct ChannelClassLine {
        uint32_t firstId;
        uint32_t count;
        ChannelCreator create;
    };
    void RegisterChannelClass(uint32_t firstId, uint32_t count, ChannelCreator create);

    qvHalcyra *m_pSession;
    std::string m_DeviceChannelNames[15];
    qvChannel m_DeviceChannels[15];  // element n = device channel n (1..14)
    uint8_t m_ChannelTypes[15];
    uint8_t m_ChannelSubtypes[15];
    uint32_t m_ChannelCount;
    int32_t m_ChannelFamily[15];  // family ProtocolID; -1 unclassified, 0 none
    uint8_t m_ChannelKind[15];    // 1: direct bit-rate and USDT commands

private:
    struct Slot {
        std::shared_ptr<CJ2534Base> channel;
        bool detached = false;  // out of service between DetachChannel and AttachChannel
    };
    ChannelCreator FindCreator(uint32_t protocolId) const;
    bool IsCompatible(uint32_t deviceChannel, uint32_t protocolId, int selection) const;
    uint32_t FindChannelOnHwChannelLocked(uint32_t deviceChannel, uint32_t protocolId) const;
    // An object other than channel (or a connect) holds the device channel.
    bool HeldByOtherLocked(uint32_t deviceChannel, const CJ2534Base *channel) const;
    void BindLocked(CJ2534Base *channel, uint32_t deviceChannel);
    void ResetChannelTables();
    std::shared_ptr<CJ2534Base> TakeSlot(uint32_t slot, const CJ2534Base *expected);
    void PutCanFdInMode2(uint32_t deviceChannel);

    mutable std::mutex m_Mutex;
    Slot m_Slots[DEVICE_STORE_SLOTS];
    uint8_t m_InUse[15];
    std::vector<ChannelClassLine> m_ChannelClasses;
    bool m_Open;
    bool m_Changing;  // an open or close is under way
    bool m_FilterModeSet;
    uint32_t m_DeviceIdCounter;
    bool m_Abandoned;
};

extern CDeviceStore theDeviceStore;
