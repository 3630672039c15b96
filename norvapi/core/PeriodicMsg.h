// CPeriodicMsg: the periodic messages of one channel, up to 10 (ids 1 to 10).
// The device sends them itself: each message becomes one transmit schedule of
// the device that repeats one data frame at the message's interval until it
// is stopped. The object builds that frame for the channel's protocol kind.
#pragma once
#include <cstdint>
#include <mutex>

#include "j2534.h"
#include "qvhalcy.h"

// Results of Start and Stop; the channels map 1 to J2534_ERR_EXCEEDED_LIMIT,
// 3 to J2534_ERR_INVALID_MSG_ID and 4 to J2534_ERR_INVALID_MSG.
enum : uint32_t {
    PERIODIC_OK = 0,
    PERIODIC_NO_FREE_SLOT = 1,
    PERIODIC_DEVICE_FAILED = 2,   // the device did not take or stop the schedule
    PERIODIC_INVALID_ID = 3,
    PERIODIC_INVALID_MSG = 4      // shorter than its header (and extra bytes)
};

class CPeriodicMsg {
public:
    static const uint32_t kMaxMessages = 10;

    // protocolKind selects the frame layout (the class's fixed kind, e.g. 5
    // for classic CAN); headerBits is the identifier width of the buses
    // whose kind does not carry one. error is set to 0; loopback is unused.
    CPeriodicMsg(uint32_t deviceChannel, uint32_t protocolKind, uint32_t headerBits, uint32_t &error,
                 uint8_t loopback);
    // Stops every message still running.
    ~CPeriodicMsg();
    CPeriodicMsg(const CPeriodicMsg &) = delete;
    CPeriodicMsg &operator=(const CPeriodicMsg &) = delete;

    // Starts data (size bytes, left unchanged) every interval ms; *pId gets
    // the id. extra: the bus's extra bytes at the end of the data.
    uint32_t Start(uint32_t protocolId, const uint8_t *data, uint32_t size, uint32_t txFlags, uint32_t extra,
                   uint32_t interval, uint32_t *pId);
    uint32_t Stop(uint32_t id);
    // Stops every message that is raw CAN (any CAN twin), leaving the
    // ISO 15765 ones of the channel running.
    void StopAllCan();
    // Lowest free id, or 0.
    uint32_t FindFreeSlot() const;
    bool IsValidId(uint32_t id) const;

private:
    struct Slot {
        uint32_t protocolId;
        uint8_t data[PASSTHRU_MSG_DATA_SIZE];
        uint32_t size;      // 0: free
        uint32_t interval;  // ms
    };

    // Builds the frame into m_DataFrame (PERIODIC_INVALID_MSG when the
    // message cannot carry it) and starts its schedule for the slot.
    uint32_t SetupPeriodicMsg(const uint8_t *data, uint32_t slot, uint32_t size, uint32_t txFlags, uint32_t extra,
                              uint32_t interval);
    uint32_t BuildFrame(const uint8_t *data, uint32_t size, uint32_t txFlags, uint32_t extra);
    uint32_t FindFreeSlotLocked() const;
    uint32_t StopLocked(uint32_t id);

    uint8_t m_HeaderBits;
    uint32_t m_ProtocolKind;
    Slot m_Slots[kMaxMessages + 1];  // slot 0 is never used
    uint32_t m_DeviceChannel;
    qvDataFrame m_DataFrame;
    qvScheduleEntry m_Entry;
    qvSchedule *m_Schedules[kMaxMessages + 1];
    // Exports of several application threads may reach one channel.
    mutable std::mutex m_Lock;
};
