// qvChannelSpeed and qvEventType: the speed presets and the events that a
// channel reads from the device and hands out as independent copies.
#include <cstring>
#include <new>

#include "FieldText.h"
#include "qvhalcy/qvnode.h"

// ---------------------------------------------------------------- qvChannelSpeed

qvChannelSpeed::qvChannelSpeed() : m_id(0), m_length(0), m_hasData(0) {}

// The data is copied, so both objects can change independently. If memory runs out the new object
// keeps the id but holds no data, and its status is QV_ERR_MEMORY.
qvChannelSpeed::qvChannelSpeed(const qvChannelSpeed &other)
    : qvHalcyraLibObject(), m_id(other.m_id), m_length(0), m_hasData(0)
{
    if (!SetIOCtlData(other.m_data.data(), other.m_length))
        return;
    // SetIOCtlData marks the data as present even for zero bytes, so the source's own flag has to
    // be restored for a preset that never had any.
    m_hasData = other.m_hasData;
}

// Failure shows only in the target's status, since the operator returns no result.
// qvChannel::GetSpeed reads that status after assigning.
qvChannelSpeed &qvChannelSpeed::operator=(const qvChannelSpeed &other)
{
    if (this == &other)
        return *this;
    m_id = other.m_id;
    if (!SetIOCtlData(other.m_data.data(), other.m_length))
        return *this;
    m_hasData = other.m_hasData;
    SetLastOpStatus(QV_OK);
    return *this;
}

qvChannelSpeed::~qvChannelSpeed() {}

bool qvChannelSpeed::SetIOCtlData(const unsigned char *data, unsigned int n)
{
    try {
        // The copy is complete before the old data goes, so data may even point into this object's
        // own bytes. On failure the object ends up empty rather than half changed.
        std::vector<unsigned char> copy(data, data + n);
        m_data.swap(copy);
    } catch (const std::bad_alloc &) {
        m_data.clear();
        m_length = 0;
        m_hasData = 0;
        SetLastOpStatus(QV_ERR_MEMORY);
        return false;
    }
    m_length = n;
    m_hasData = 1;
    return true;
}

void qvChannelSpeed::GetId(unsigned char *id) const
{
    if (id)
        *id = m_id;
}

bool qvChannelSpeed::GetIOCtlDataSize(unsigned int *size)
{
    if (!m_hasData) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE);
        return false;
    }
    if (!size) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *size = m_length;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannelSpeed::GetIOCtlData(unsigned char *buf, unsigned int size, unsigned int *count)
{
    if (!m_hasData) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE);
        return false;
    }
    if (!count || (!buf && size)) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // A short buffer receives the leading part and still counts as success. With 8 bytes held and
    // size 5, count becomes 5.
    unsigned int n = size < m_length ? size : m_length;
    if (n)
        std::memcpy(buf, m_data.data(), n);
    *count = n;
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvEventType

qvEventType::qvEventType() : m_id(0), m_meaning("not assigned") {}

void qvEventType::GetMeaning(char *buf, unsigned int len) const
{
    if (buf)
        qvh::CopyFieldText(m_meaning, buf, len);
}

void qvEventType::GetMeaning(std::string *meaning) const
{
    if (meaning)
        *meaning = m_meaning;
}

// Takes exactly QV_EVENT_MEANING_SIZE bytes, so the caller must supply that many. NUL bytes among
// them do not shorten the stored text.
void qvEventType::SetMeaning(const unsigned char *meaning)
{
    m_meaning.assign(reinterpret_cast<const char *>(meaning), QV_EVENT_MEANING_SIZE);
}
