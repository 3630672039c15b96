// qvHalcyraNode: a protocol address; qvClient: the library's own node.
#include "qvhalcy/qvnode.h"

#include "qvhalcy/qvframe.h"

// ---------------------------------------------------------------- qvHalcyraNode

qvHalcyraNode::qvHalcyraNode() : m_session(nullptr), m_type(0), m_id(0) {}

qvHalcyraNode::qvHalcyraNode(const qvHalcyraNode &other)
    : qvHalcyraLibObject(other), m_session(other.m_session), m_type(other.m_type), m_id(other.m_id)
{
}

// The base assignment carries the status over. The session pointer is copied as it is, so both
// nodes then refer to the same session.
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

// A null pointer is skipped without an error, and the last status stays untouched, as it does in
// GetNodeId.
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

// Like the two methods after it, this ignores its argument, changes nothing in the node but the
// status, and fails every time with QV_ERR_UNSUPPORTED.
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

// ---------------------------------------------------------------- qvClient

qvClient::qvClient()
{
    m_type = SD_CLIENT;
}
