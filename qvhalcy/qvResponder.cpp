// qvResponder: the responder message, byte by byte.
#include "qvhalcy/qvresponder.h"

#include <cstring>

#include "platform/byteorder.h"

namespace {

// Responder message header.
const unsigned int R_FLAGS = 0, R_BLOCKS = 1, R_FRAMES = 2, R_OLD_HANDLE = 3, R_ACTION = 4, R_VALUE = 6;
const unsigned char FLAG_ACTIVE = 2;

const char kLoaded[] = "Cannot modify - responder already loaded in halcyra.";

} // namespace

// m_header is set to the start of m_message, so header writes land in the message itself. A new
// responder is a bare header: both counts are zero and the active flag is its one nonzero byte.
qvResponder::qvResponder() : m_length(QV_RESPONDER_HEADER_SIZE), m_header(m_message), m_handle(0), m_channelId(0)
{
    std::memset(m_message, 0, sizeof m_message);
    m_header[R_FLAGS] = FLAG_ACTIVE;
    SetLastOpStatus(QV_OK);
}

// A nonzero handle locks the message unless a replacement is being prepared. With handle 5 and old
// handle 0 the Add methods refuse; SetReplacement copies 5 into the old handle, which opens
// editing again, and ClearOldHandle closes it.
bool qvResponder::Loaded() const { return m_handle != 0 && m_header[R_OLD_HANDLE] == 0; }

bool qvResponder::Append(const unsigned char *bytes, unsigned int n, unsigned int countAt)
{
    // Subtracting avoids a sum that could wrap for a huge n; it relies on m_length never exceeding
    // the maximum. Both limits are tested before anything is written, so a refused item leaves the
    // message and its counts as they were.
    if (m_header[countAt] >= QV_RESPONDER_MAX_ITEMS || n > QV_RESPONDER_MAX_MESSAGE - m_length) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    std::memcpy(m_message + m_length, bytes, n);
    m_length += n;
    ++m_header[countAt];
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::AddFilterblock(const qvFilterblock &block)
{
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, kLoaded);
        return false;
    }
    // Append adds at the end only, so this check keeps all filter blocks ahead of the first
    // response frame.
    if (m_header[R_FRAMES] != 0) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, "Cannot add Filter Block after Response Block(s) added.");
        return false;
    }
    return Append(block.Buffer(), block.Length(), R_BLOCKS);
}

bool qvResponder::AddResponseFrame(const qvFrame &frame)
{
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kLoaded);
        return false;
    }
    return Append(frame.Data(), frame.Size(), R_FRAMES);
}

bool qvResponder::SetAction(unsigned char action)
{
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kLoaded);
        return false;
    }
    m_header[R_ACTION] = action;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::SetActionValue(unsigned short value)
{
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kLoaded);
        return false;
    }
    // Big-endian over bytes 6 and 7 of the header: 0x1234 is stored as 0x12, 0x34.
    plat::PutBE16(m_header + R_VALUE, value);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::SetChannel(const qvChannel &channel)
{
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, std::string(kLoaded) + " ");
        return false;
    }
    channel.GetNodeId(&m_channelId);
    if (m_channelId == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::SetChannel(qvChannel *channel)
{
    if (channel)
        return SetChannel(*channel);
    if (Loaded()) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, std::string(kLoaded) + " ");
        return false;
    }
    // A null channel drops the stored id, but only past the Loaded check, and still reports
    // failure.
    m_channelId = 0;
    SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
    return false;
}

bool qvResponder::SetReplacement()
{
    if (!Loaded()) {
        SetLastOpStatus(QV_ERR_LIBRARY, "Cannot replace - responder has not been sent to halcyra.");
        return false;
    }
    m_header[R_OLD_HANDLE] = m_handle;
    m_header[R_BLOCKS] = 0;
    m_header[R_FRAMES] = 0;
    // The clearing needs the old length, so it comes before the reset. Flags, action and value
    // stay, and with the frame count at zero filter blocks can be added again.
    std::memset(m_message + QV_RESPONDER_HEADER_SIZE, 0, m_length - QV_RESPONDER_HEADER_SIZE);
    m_length = QV_RESPONDER_HEADER_SIZE;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::GetHandle(unsigned char *handle) const
{
    if (handle)
        *handle = m_handle;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::SetHandle(unsigned char handle)
{
    m_handle = handle;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::GetOldHandle(unsigned char *handle) const
{
    if (handle)
        *handle = m_header[R_OLD_HANDLE];
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::ClearOldHandle()
{
    m_header[R_OLD_HANDLE] = 0;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvResponder::GetChannelId(unsigned char *id) const
{
    if (id)
        *id = m_channelId;
    SetLastOpStatus(QV_OK);
    return true;
}

void qvResponder::SetActiveFlag(bool on) { m_header[R_FLAGS] = on ? FLAG_ACTIVE : 0; }
