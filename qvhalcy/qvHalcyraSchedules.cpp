// qvHalcyra: transmit schedules of the device's scheduler, and the list of
// the schedules this session started.
#include <new>
#include <vector>

#include "SessionCore.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvhalcyra.h"

namespace {

// Replacement record: schedule id, entry, byte argument, 16-bit argument.
const unsigned int kReplaceHead = 8;

} // namespace

// Draws a fresh context for each command and requires the answer to match it, so a late answer to
// an earlier scheduler command is not taken for this one.
bool qvHalcyra::SchedulerCommand(unsigned char cmd, const unsigned char *data, unsigned int n, qvRespFrame *resp,
                                 const char *failureText)
{
    return NodeCommand(SD_SCHED, cmd, NextContext(), data, n, 2, 0, m_core->timeout, resp, failureText, true);
}

// Sends the schedule's message, stores the id from the answer in the schedule object and enters it
// in the session's list, which ScheduleActive later consults.
bool qvHalcyra::StartSchedule(qvSchedule *schedule, void (*callback)(void))
{
    const char *failure = "CMD_SCHED_TX failed: ";
    if (!schedule) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (schedule->Length() > QV_SCHEDULE_MAX_MESSAGE) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, failure);
        return false;
    }
    Core &c = *m_core;
    // Every path from here must reach ScheduleStarted, so there is no return in between and a
    // failed allocation is caught and turned into ok = false.
    c.ScheduleStarting();
    bool ok = false;
    try {
        qvRespFrame resp;
        ok = SchedulerCommand(CMD_SCHED_TX, schedule->Buffer(), schedule->Length(), &resp, failure);
        if (ok) {
            unsigned char id[4];
            unsigned int got = 0;
            resp.GetRespData(id, sizeof id, &got);
            if (got < sizeof id) {
                // Without its id the schedule could never be stopped.
                SetLastOpStatus(QV_ERR_INVALID_MESSAGE, failure);
                ok = false;
            } else {
                // The id arrives in big-endian order: bytes 0, 0, 1, 2 give 258. It is set before
                // the schedule is listed, because the list is searched by id.
                schedule->SetId(plat::GetBE32(id));
                schedule->SetCallback(callback);
            }
        }
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, failure);
        ok = false;
    }
    // Null closes the bracket after a failed start without listing anything, and the status set
    // earlier then stands.
    if (!c.ScheduleStarted(ok ? schedule : nullptr) && ok) {
        SetLastOpStatus(QV_ERR_MEMORY, failure);
        return false;
    }
    if (!ok)
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::StopSchedule(qvSchedule *schedule)
{
    if (!schedule) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char id[4];
    plat::PutBE32(id, schedule->GetId());
    try {
        qvRespFrame resp;
        if (!SchedulerCommand(CMD_SCHED_KILL_TX, id, sizeof id, &resp, "CMD_SCHED_KILL_TX failed: "))
            return false;
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, "CMD_SCHED_KILL_TX failed: ");
        return false;
    }
    // Leaves the list only once the device has confirmed, so after a failed stop ScheduleActive
    // still reports the schedule.
    m_core->RemoveSchedule(schedule->GetId());
    SetLastOpStatus(QV_OK);
    return true;
}

// One CMD_INIT to the scheduler ends all its schedules. The session's list is emptied only after
// that succeeds, and the schedule objects keep their old ids.
bool qvHalcyra::KillSchedules()
{
    try {
        qvRespFrame resp;
        if (!SchedulerCommand(CMD_INIT, nullptr, 0, &resp, "CMD_INIT of SD_SCHED failed: "))
            return false;
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, "CMD_INIT of SD_SCHED failed: ");
        return false;
    }
    m_core->ClearSchedules();
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::ModifyScheduleEntry(qvSchedule *schedule, unsigned char entry, const qvDataFrame &frame,
                                    unsigned char b, unsigned short w)
{
    const char *failure = "CMD_SCHED_MSG_REPLACE failed: ";
    if (!schedule) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // The record is as long as the frame: its header's place holds the
    // schedule id and the arguments.
    unsigned int length = frame.Size();
    if (length > QV_CMD_MAX_DATA) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, failure);
        return false;
    }
    try {
        std::vector<unsigned char> record(length);
        plat::PutBE32(record.data(), schedule->GetId());
        record[4] = entry;
        record[5] = b;
        plat::PutBE16(record.data() + 6, w);
        // Payload goes in at offset 8, behind the id in bytes 0 to 3, the entry in 4, b in 5 and w
        // in 6 and 7. kReplaceHead must equal QV_FRAME_HEADER_SIZE: with a smaller frame header
        // this copy would run past the record. A frame of 8 header and 3 payload bytes makes a
        // record of 11.
        std::copy(frame.Data() + QV_FRAME_HEADER_SIZE, frame.Data() + length, record.begin() + kReplaceHead);
        qvRespFrame resp;
        if (!SchedulerCommand(CMD_SCHED_MSG_REPLACE, record.data(), length, &resp, failure))
            return false;
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

// Looks in the session's own list and sends nothing to the device. False with status QV_OK means
// not listed, while false with an error means a null schedule.
bool qvHalcyra::ScheduleActive(qvSchedule *schedule) const
{
    if (!schedule) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    bool listed = m_core->ScheduleListed(schedule->GetId());
    SetLastOpStatus(QV_OK);
    return listed;
}
