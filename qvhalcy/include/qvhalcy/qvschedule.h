// qvSchedule and qvScheduleEntry: builders of the device scheduler's transmit
// schedules, started and stopped through the session (qvHalcyra).
#pragma once
#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvnode.h"
#include "qvhalcy/qvstatus.h"

// Commands of the scheduler node (SD_SCHED, 0); CMD_INIT ends every schedule.
enum : unsigned char {
    CMD_SCHED_TX = 0x70,
    CMD_SCHED_KILL_TX = 0x71,
    CMD_SCHED_MSG_REPLACE = 0x72
};

// Event id of a finished schedule; its first four data bytes carry the id.
const unsigned char QV_EVENT_SCHEDULE_ENDED = 4;

const unsigned int QV_SCHEDULE_BUFFER_SIZE = 7192;
const unsigned int QV_SCHEDULE_HEADER_SIZE = 8;
const unsigned int QV_SCHEDULE_ENTRY_BUFFER_SIZE = 7200;
const unsigned int QV_SCHEDULE_ENTRY_HEADER_SIZE = 16;
// The whole message travels as the data of one command.
const unsigned int QV_SCHEDULE_MAX_MESSAGE = QV_CMD_MAX_DATA;

// One data frame of a schedule, with its timing and the channel that sends it.
class QVHALCY_API qvScheduleEntry : public qvHalcyraLibObject {
public:
    qvScheduleEntry();

    bool SetDelay(unsigned int delay);
    bool SetCount(unsigned int count);
    bool SetInterval(unsigned int interval);
    // A channel without a number: status 6, entry unchanged.
    bool SetChannel(const qvChannel &channel);
    // Takes the frame's body (data header, payload and padding), replacing
    // any frame set before.
    bool SetMsgFrame(const qvDataFrame &frame);

private:
    friend class qvSchedule;

    const unsigned char *Buffer() const { return m_entry; }
    unsigned int Length() const { return m_length; }

    unsigned char m_entry[QV_SCHEDULE_ENTRY_BUFFER_SIZE];
    unsigned int m_length;
};

class QVHALCY_API qvSchedule : public qvHalcyraLibObject {
public:
    qvSchedule();

    bool SetIterations(unsigned int iterations);
    bool SetCritical(bool critical);
    // Appends the entry's bytes. Refused with status 8, the schedule
    // unchanged, when the message would no longer fit one command.
    bool AddEntry(const qvScheduleEntry &entry);

    // Schedules have no order.
    bool operator<(const qvSchedule &) const { return false; }
    bool operator>(const qvSchedule &) const { return false; }

private:
    friend class qvHalcyra;

    const unsigned char *Buffer() const { return m_message; }
    unsigned int Length() const { return m_length; }
    unsigned int GetId() const { return m_id; }
    void (*GetCallback() const)(void) { return m_callback; }
    void SetId(unsigned int id) { m_id = id; }
    void SetCallback(void (*callback)(void)) { m_callback = callback; }

    unsigned int m_id;
    unsigned char m_message[QV_SCHEDULE_BUFFER_SIZE];
    unsigned int m_length;
    void (*m_callback)(void);
};
