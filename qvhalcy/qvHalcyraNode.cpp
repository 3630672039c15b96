// qvHalcyraNode and the record side of qvChannel.
#include "qvhalcy/qvnode.h"

#include "FieldText.h"
#include "qvhalcy/qvframe.h"

// ---------------------------------------------------------------- qvHalcyraNode

qvHalcyraNode::qvHalcyraNode() : m_session(nullptr), m_type(0), m_id(0) {}

qvHalcyraNode::qvHalcyraNode(const qvHalcyraNode &other)
    : qvHalcyraLibObject(other), m_session(other.m_session), m_type(other.m_type), m_id(other.m_id)
{
}

qvHalcyraNode &qvHalcyraNode::operator=(const qvHalcyraNode &other)
{
    if (this != &other) {
        qvHalcyraLibObject::operator=(other);
        m_session = other.m_session;
        m_type = other.m_type;
        m_id = other.m_id;
    }
    return *this;
}

void qvHalcyraNode::GetNodeType(unsigned char *type) const
{
    if (type)
        *type = m_type;
}
void qvHalcyraNode::GetNodeId(unsigned char *id) const
{
    if (id)
        *id = m_id;
}
void qvHalcyraNode::SetNodeType(unsigned char type) { m_type = type; }
void qvHalcyraNode::SetNodeId(unsigned char id) { m_id = id; }

bool qvHalcyraNode::EnableLoopback(bool)
{
    SetLastOpStatus(QV_ERR_UNSUPPORTED);
    return false;
}

bool qvHalcyraNode::SetFilterMode(unsigned char)
{
    SetLastOpStatus(QV_ERR_UNSUPPORTED);
    return false;
}

bool qvHalcyraNode::ReportAllEvents(bool)
{
    SetLastOpStatus(QV_ERR_UNSUPPORTED);
    return false;
}

// ---------------------------------------------------------------- qvChannel

qvChannel::qvChannel()
    : m_dataMaxLen(0), m_dataMinLen(0), m_extraMaxLen(0), m_extraMinLen(0), m_validHeaderLengths(0),
      m_headerCursor(0), m_chanType(0), m_subtype(0), m_slot(0)
{
    m_type = SD_CARD;
    SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
}

void qvChannel::SetChannelInfo(const qvChannelInfo &info, qvHalcyra *session)
{
    m_session = session;
    m_id = info.channel;
    m_dataMaxLen = info.dataMaxLen;
    m_dataMinLen = info.dataMinLen;
    m_extraMaxLen = info.extraMaxLen;
    m_extraMinLen = info.extraMinLen;
    m_validHeaderLengths = info.validHeaderLengths;
    m_name = info.name;
    m_serial = info.serial;
    m_version = info.version;
    m_security = info.security;
    m_chanType = info.type;
    m_subtype = info.subtype;
    m_slot = info.slot;
    m_headerCursor = 0;
}

bool qvChannel::GetHalcyra(qvHalcyra **session) const
{
    if (!m_session || !session) {
        SetLastOpStatus(m_session ? QV_ERR_INVALID_PARAMETER : QV_ERR_INVALID_CHANNEL);
        return false;
    }
    *session = m_session;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::Filled() const
{
    if (m_id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return true;
}

bool qvChannel::CopyText(const std::string &field, char *buf, unsigned int len) const
{
    if (!Filled())
        return false;
    if (!buf && len) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    qvh::CopyFieldText(field, buf, len);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::CopyText(const std::string &field, std::string *s) const
{
    if (!Filled())
        return false;
    if (!s) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *s = field;
    SetLastOpStatus(QV_OK);
    return true;
}

template <class T> bool qvChannel::GetValue(T value, T *out) const
{
    if (!Filled())
        return false;
    if (!out) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *out = value;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::GetName(char *buf, unsigned int len) { return CopyText(m_name, buf, len); }
bool qvChannel::GetName(std::string *s) { return CopyText(m_name, s); }
bool qvChannel::GetSerial(char *buf, unsigned int len) { return CopyText(m_serial, buf, len); }
bool qvChannel::GetSerial(std::string *s) { return CopyText(m_serial, s); }
bool qvChannel::GetVersion(char *buf, unsigned int len) { return CopyText(m_version, buf, len); }
bool qvChannel::GetVersion(std::string *s) { return CopyText(m_version, s); }
bool qvChannel::GetSecurity(char *buf, unsigned int len) { return CopyText(m_security, buf, len); }
bool qvChannel::GetSecurity(std::string *s) { return CopyText(m_security, s); }

bool qvChannel::GetType(unsigned char *v) const { return GetValue(m_chanType, v); }
bool qvChannel::GetSubtype(unsigned char *v) const { return GetValue(m_subtype, v); }
bool qvChannel::GetSlot(unsigned char *v) const { return GetValue(m_slot, v); }
bool qvChannel::GetDataMaxLen(unsigned short *v) const { return GetValue(m_dataMaxLen, v); }
bool qvChannel::GetDataMinLen(unsigned short *v) const { return GetValue(m_dataMinLen, v); }
bool qvChannel::GetExtraMaxLen(unsigned short *v) const { return GetValue(m_extraMaxLen, v); }
bool qvChannel::GetExtraMinLen(unsigned short *v) const { return GetValue(m_extraMinLen, v); }

bool qvChannel::GetFirstValidHeaderLength(unsigned int *n) const
{
    m_headerCursor = 0;
    return GetNextValidHeaderLength(n);
}

bool qvChannel::GetNextValidHeaderLength(unsigned int *n) const
{
    if (!Filled())
        return false;
    if (!n) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    while (m_headerCursor < 32) {
        unsigned int bit = m_headerCursor++;
        if (m_validHeaderLengths & (1u << bit)) {
            *n = bit;
            SetLastOpStatus(QV_OK);
            return true;
        }
    }
    SetLastOpStatus(QV_ERR_UNAVAILABLE);
    return false;
}
