// qvSchedule and qvScheduleEntry: the messages of the device's scheduler.
#include "qvhalcy/qvschedule.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

// Schedule message header.
const unsigned int S_ITERATIONS = 0, S_FLAGS = 7;
const unsigned char FLAG_CRITICAL = 1;
// Entry header.
const unsigned int E_DELAY = 0, E_COUNT = 4, E_INTERVAL = 8, E_CHANNEL = 14;

} // namespace

// ---------------------------------------------------------------- qvScheduleEntry

qvScheduleEntry::qvScheduleEntry() : m_length(QV_SCHEDULE_ENTRY_HEADER_SIZE)
{
    // Fields that are never set stay zero, and until SetMsgFrame runs the entry is a header with
    // no message.
    std::memset(m_entry, 0, sizeof m_entry);
}

bool qvScheduleEntry::SetDelay(unsigned int delay)
{
    // Four bytes, most significant first: 1000 becomes 00 00 03 E8.
    plat::PutBE32(m_entry + E_DELAY, delay);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvScheduleEntry::SetCount(unsigned int count)
{
    plat::PutBE32(m_entry + E_COUNT, count);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvScheduleEntry::SetInterval(unsigned int interval)
{
    plat::PutBE32(m_entry + E_INTERVAL, interval);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvScheduleEntry::SetChannel(const qvChannel &channel)
{
    // Reading into a local keeps the channel byte already in the entry when the lookup yields
    // zero.
    unsigned char id = 0;
    channel.GetNodeId(&id);
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Unable to determine channel Id: ");
        return false;
    }
    m_entry[E_CHANNEL] = id;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvScheduleEntry::SetMsgFrame(const qvDataFrame &frame)
{
    // The body of any frame fits: the entry holds its header and 7184 bytes.
    unsigned int n = frame.Size() - QV_FRAME_HEADER_SIZE;
    // The frame's own header is left out. When 100 body bytes are replaced by 40, the last 60 are
    // zeroed; that needs the old m_length and so comes before the update.
    unsigned int length = QV_SCHEDULE_ENTRY_HEADER_SIZE + n;
    std::memcpy(m_entry + QV_SCHEDULE_ENTRY_HEADER_SIZE, frame.Data() + QV_FRAME_HEADER_SIZE, n);
    if (m_length > length)
        std::memset(m_entry + length, 0, m_length - length);
    m_length = length;
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvSchedule

qvSchedule::qvSchedule() : m_id(0), m_length(QV_SCHEDULE_HEADER_SIZE), m_callback(nullptr)
{
    std::memset(m_message, 0, sizeof m_message);
}

bool qvSchedule::SetIterations(unsigned int iterations)
{
    plat::PutBE32(m_message + S_ITERATIONS, iterations);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvSchedule::SetCritical(bool critical)
{
    // Touches one bit, so the rest of the flags byte keeps its value.
    if (critical)
        m_message[S_FLAGS] |= FLAG_CRITICAL;
    else
        m_message[S_FLAGS] &= static_cast<unsigned char>(~FLAG_CRITICAL);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvSchedule::AddEntry(const qvScheduleEntry &entry)
{
    unsigned int n = entry.Length();
    // m_length never exceeds the maximum, so the subtraction cannot wrap, while adding a large n
    // to m_length could.
    if (n > QV_SCHEDULE_MAX_MESSAGE - m_length) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    // The entry's bytes are copied, so changing the entry afterwards does not alter the schedule,
    // and adding it twice stores it twice.
    std::memcpy(m_message + m_length, entry.Buffer(), n);
    m_length += n;
    SetLastOpStatus(QV_OK);
    return true;
}
