/*
 * Turns a channel's periodic messages into transmit schedules that the device repeats by itself.
 * Starting one takes the lowest free slot, builds the bus frame from a private copy of the bytes,
 * puts it into a schedule entry, hands the schedule to the open session and records the message
 * once the device has accepted it. A nonzero size marks a slot as in use, and the slot number is
 * the id given to the caller. The frame and the entry are scratch members that successive messages
 * reuse, so building runs under the object's lock; methods ending in Locked expect the caller to
 * hold it.
 */
#include "PeriodicMsg.h"

#include <cstring>
#include <new>

#include "DeviceStore.h"
#include "J2534Base.h"
#include "J2534Log.h"
#include "ProtocolIds.h"

namespace {

const char *const kSource = "J2534Base";

// Kinds whose frames carry the CAN identifier of the message itself.
bool IsCanHeaderKind(uint32_t kind)
{
    switch (kind) {
    case CAN: case ISO15765: case CAN_PS: case ISO15765_PS: case SW_ISO15765_PS: case SW_CAN_PS: case CAN_FD_PS:
        return true;
    default:
        // For these kinds BuildFrame takes the identifier width given to the constructor instead
        // of looking at CAN_29BIT_ID. J1939_PS is not listed because BuildFrame handles it before
        // asking.
        return false;
    }
}

// TxFlags bits of the LIN channel that pick the frame's mode.
const uint32_t kLinModeBit90 = 0x1000000;
// Looked at only when kLinModeBit90 is clear, so a message with both bits set goes out in mode
// 0x90.
const uint32_t kLinModeBit98 = 0x10000000;

} // namespace

CPeriodicMsg::CPeriodicMsg(uint32_t deviceChannel, uint32_t protocolKind, uint32_t headerBits, uint32_t &error,
                           uint8_t /*loopback*/)
    : m_HeaderBits(static_cast<uint8_t>(headerBits)), m_ProtocolKind(protocolKind), m_DeviceChannel(deviceChannel)
{
    // Size 0 makes every slot free, and ProtocolID 0 is no raw CAN id, so StopAllCan passes over
    // slots that were never used.
    std::memset(m_Slots, 0, sizeof(m_Slots));
    for (qvSchedule *&s : m_Schedules)
        s = nullptr;
    error = 0;
}

CPeriodicMsg::~CPeriodicMsg()
{
    std::lock_guard<std::mutex> lk(m_Lock);
    for (uint32_t id = 1; id <= kMaxMessages; ++id) {
        if (m_Slots[id].size != 0)
            StopLocked(id);
    }
    // Schedules whose stop the device never confirmed are given up now.
    for (qvSchedule *&s : m_Schedules) {
        // After a confirmed stop the pointer is already null and the delete does nothing.
        delete s;
        s = nullptr;
    }
}

uint32_t CPeriodicMsg::FindFreeSlot() const
{
    std::lock_guard<std::mutex> lk(m_Lock);
    return FindFreeSlotLocked();
}

// The mutex is not recursive, so Start, which already holds it, must call this variant;
// FindFreeSlot would lock it a second time.
uint32_t CPeriodicMsg::FindFreeSlotLocked() const
{
    for (uint32_t id = 1; id <= kMaxMessages; ++id) {
        if (m_Slots[id].size == 0)
            return id;
    }
    return 0;
}

bool CPeriodicMsg::IsValidId(uint32_t id) const
{
    std::lock_guard<std::mutex> lk(m_Lock);
    return id >= 1 && id <= kMaxMessages && m_Slots[id].size != 0;
}

uint32_t CPeriodicMsg::Start(uint32_t protocolId, const uint8_t *data, uint32_t size, uint32_t txFlags,
                             uint32_t extra, uint32_t interval, uint32_t *pId)
{
    J2534Log(kSource, "CPeriodicMsg::Start()", 2, "Start");
    std::lock_guard<std::mutex> lk(m_Lock);
    uint32_t slot = FindFreeSlotLocked();
    if (slot == 0) {
        J2534Log(kSource, "CPeriodicMsg::Start()", 2, "End");
        return PERIODIC_NO_FREE_SLOT;
    }
    uint32_t result = SetupPeriodicMsg(data, slot, size, txFlags, extra, interval);
    if (result == PERIODIC_OK) {
        Slot &s = m_Slots[slot];
        s.protocolId = protocolId;
        // SetupPeriodicMsg has already rejected null data and sizes above 4128, so the copy fits
        // the slot. Filling the slot only after success leaves it free when the device refuses the
        // schedule.
        std::memcpy(s.data, data, size);
        s.size = size;
        s.interval = interval;
        if (pId)
            *pId = slot;
    }
    J2534Log(kSource, "CPeriodicMsg::Start()", 2, "End");
    return result;
}

// Builds the frame on a copy of the message: the application's message is
// never written, and the bytes that J1939 and J1708 add have room.
uint32_t CPeriodicMsg::BuildFrame(const uint8_t *data, uint32_t size, uint32_t txFlags, uint32_t extra)
{
    if (!data || size > PASSTHRU_MSG_DATA_SIZE)
        return PERIODIC_INVALID_MSG;
    uint8_t payload[PASSTHRU_MSG_DATA_SIZE + 2];
    uint8_t mode = MODE_TX;
    uint8_t errorStatus = 0;
    uint32_t headerBits, headerLength, dataLength, extraLength;

    if (m_ProtocolKind == J1939_PS) {
        // The four identifier bytes become the device's six-byte J1939
        // header: [PDU-format page bits, PF, PS or 0, priority, source, PS or FF].
        if (size < 4)
            return PERIODIC_INVALID_MSG;
        const uint8_t d0 = data[0], d1 = data[1], d2 = data[2], d3 = data[3];
        // The PDU format decides: from PF 0xF0 on, PS is a group extension
        // and the message goes to all; below, PS is the destination.
        const bool global = d1 >= 0xF0;
        // Identifier 18 EA FF F9 becomes 00 EA 00 06 F9 FF: PF EA is below F0, so FF moves to the
        // destination byte. Identifier 18 FE EE 00 becomes 00 FE EE 06 00 FF, with EE kept as the
        // group extension.
        payload[0] = d0 & 3;
        payload[1] = d1;
        payload[2] = global ? d2 : 0;
        payload[3] = (d0 >> 2) & 7;  // bits 26 to 28 of the identifier
        payload[4] = d3;
        payload[5] = global ? 0xFF : d2;
        std::memcpy(payload + 6, data + 4, size - 4);
        headerBits = 29;
        headerLength = 6;
        dataLength = size - 4;
        extraLength = 0;
    } else {
        uint32_t skipped = 0;
        if (IsCanHeaderKind(m_ProtocolKind)) {
            if (txFlags & CAN_29BIT_ID) {
                headerBits = 29;
                headerLength = 4;
            } else {
                // The two high bytes of an 11-bit identifier are not sent.
                headerBits = 11;
                headerLength = 2;
                skipped = 2;
            }
        } else {
            headerBits = m_HeaderBits;
            // Rounds up to whole bytes: 8 bits take one byte, 11 bits take two.
            headerLength = (headerBits + 7) / 8;
        }
        // extra is compared first because size - extra is unsigned and would wrap to a huge value
        // that passes the second test.
        if (extra > size || size - extra < headerLength + skipped)
            return PERIODIC_INVALID_MSG;
        // For an 11-bit CAN message 00 00 07 DF 02 01 0C without extra bytes, 7 - 2 - 2 leaves 3
        // data bytes, and the payload is 07 DF 02 01 0C.
        dataLength = size - headerLength - skipped - extra;
        extraLength = extra;
        std::memcpy(payload, data + skipped, size - skipped);

        if (m_ProtocolKind == J1708_PS) {
            // Two trailer bytes: a marker and the priority; with a checksum
            // byte present it moves behind the marker 3.
            uint32_t priority = (txFlags >> 16) & 0xF;
            if (priority == 0 || priority > 8)
                priority = 8;
            // With priority bits 0 and one extra byte, 80 15 02 69 becomes 80 15 02 03 69 08 and
            // extraLength is 3. Without extra bytes the same message gets 02 08 appended and
            // extraLength is 2.
            payload[size] = 2;
            payload[size + 1] = static_cast<uint8_t>(priority);
            if (extra != 0) {
                payload[size] = payload[size - 1];
                payload[size - 1] = 3;
            }
            extraLength = extra + 2;
        }
    }
    // Tested before the cast to eight bits below, which would otherwise turn 256 into 0.
    if (extraLength > 0xFF)
        return PERIODIC_INVALID_MSG;

    if (m_ProtocolKind == CAN_FD_PS && (txFlags & CAN_FD_FORMAT))
        errorStatus = (txFlags & CAN_FD_BRS) ? 0x30 : 0x10;
    if (m_ProtocolKind == LIN)
        mode = (txFlags & kLinModeBit90) ? 0x90 : (txFlags & kLinModeBit98) ? 0x98 : MODE_TX;
    if (m_ProtocolKind == SW_CAN_PS && (txFlags & SW_CAN_HV_TX))
        errorStatus = 4;

    m_DataFrame = qvDataFrame();
    m_DataFrame.SetMode(mode);
    m_DataFrame.SetHeaderBits(static_cast<uint8_t>(headerBits));
    m_DataFrame.SetErrorStatus(errorStatus);
    if (!m_DataFrame.SetHeaderLength(static_cast<uint8_t>(headerLength)) ||
        !m_DataFrame.SetDataLength(static_cast<uint16_t>(dataLength)) ||
        !m_DataFrame.SetExtraLength(static_cast<uint8_t>(extraLength)))
        return PERIODIC_INVALID_MSG;
    m_DataFrame.SetPayload(payload);
    return PERIODIC_OK;
}

uint32_t CPeriodicMsg::SetupPeriodicMsg(const uint8_t *data, uint32_t slot, uint32_t size, uint32_t txFlags,
                                        uint32_t extra, uint32_t interval)
{
    J2534Log(kSource, "SetupPeriodicMsg()", 2, "Start");
    if (BuildFrame(data, size, txFlags, extra) != PERIODIC_OK) {
        J2534Log(kSource, "SetupPeriodicMsg()", 1, "J2534_ERR_INVALID_MSG");
        return PERIODIC_INVALID_MSG;
    }

    qvHalcyra *session = theDeviceStore.m_pSession;
    bool started = false;
    qvSchedule *schedule = nullptr;
    // The channel number indexes m_DeviceChannels further down, so it is checked before use.
    if (session && m_DeviceChannel < J2534_MAX_DEVICE_CHANNELS) {
        m_Entry = qvScheduleEntry();
        m_Entry.SetCount(0xFFFFFFFFu);  // endless
        m_Entry.SetDelay(0);
        m_Entry.SetInterval(interval);
        schedule = new (std::nothrow) qvSchedule;
        if (schedule && m_Entry.SetMsgFrame(m_DataFrame) &&
            m_Entry.SetChannel(theDeviceStore.m_DeviceChannels[m_DeviceChannel])) {
            schedule->SetCritical(false);
            schedule->SetIterations(1);
            // Any step that fails in this chain leaves started false; the block below then deletes
            // the schedule, which may be null if the allocation failed.
            started = schedule->AddEntry(m_Entry) && session->StartSchedule(schedule, nullptr);
        }
    }
    if (!started) {
        delete schedule;
        m_Schedules[slot] = nullptr;
        J2534Log(kSource, "SetupPeriodicMsg()", 1, "Failed to start schedule");
        return PERIODIC_DEVICE_FAILED;
    }
    m_Schedules[slot] = schedule;
    J2534Log(kSource, "SetupPeriodicMsg()", 2, "End");
    return PERIODIC_OK;
}

uint32_t CPeriodicMsg::Stop(uint32_t id)
{
    std::lock_guard<std::mutex> lk(m_Lock);
    return StopLocked(id);
}

uint32_t CPeriodicMsg::StopLocked(uint32_t id)
{
    J2534Log(kSource, "CPeriodicMsg::Stop()", 2, "Stop");
    if (id < 1 || id > kMaxMessages || m_Slots[id].size == 0) {
        J2534Log(kSource, "CPeriodicMsg::Stop()", 1, "Invalid periodic message");
        return PERIODIC_INVALID_ID;
    }
    qvHalcyra *session = theDeviceStore.m_pSession;
    // On failure the slot and its schedule stay as they are, so the id remains valid and the
    // caller can try the stop again.
    if (!session || !m_Schedules[id] || !session->StopSchedule(m_Schedules[id])) {
        J2534Log(kSource, "CPeriodicMsg::Stop()", 1, "Error Stopping periodic message");
        return PERIODIC_DEVICE_FAILED;
    }
    // Clearing the size frees the id for the next Start. This happens only after the device has
    // confirmed the stop, so a running schedule keeps its object.
    m_Slots[id].size = 0;
    m_Slots[id].interval = 0;
    delete m_Schedules[id];
    m_Schedules[id] = nullptr;
    J2534Log(kSource, "CPeriodicMsg::Stop()", 2, "End");
    return PERIODIC_OK;
}

void CPeriodicMsg::StopAllCan()
{
    std::lock_guard<std::mutex> lk(m_Lock);
    for (uint32_t id = 1; id <= kMaxMessages; ++id) {
        // A freed slot keeps its ProtocolID; stopping it only logs.
        if (IsRawCanProtocol(m_Slots[id].protocolId))
            StopLocked(id);
    }
}
