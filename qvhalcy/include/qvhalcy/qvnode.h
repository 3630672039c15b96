// qvHalcyraNode: a protocol address (node type, node id), and qvChannel: one
// card channel of the device, filled from a record of the device
// configuration.
#pragma once
#include <string>

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvstatus.h"

class qvHalcyra;

class QVHALCY_API qvHalcyraNode : public qvHalcyraLibObject {
public:
    qvHalcyraNode();
    qvHalcyraNode(const qvHalcyraNode &other);
    qvHalcyraNode &operator=(const qvHalcyraNode &other);

    void GetNodeType(unsigned char *type) const;
    void GetNodeId(unsigned char *id) const;
    void SetNodeType(unsigned char type);
    void SetNodeId(unsigned char id);

    // A plain node has none of these: status 3, false, nothing sent.
    virtual bool EnableLoopback(bool on);
    virtual bool SetFilterMode(unsigned char mode);
    virtual bool ReportAllEvents(bool on);

protected:
    // Non-owning: the session whose connection carries this node's commands.
    qvHalcyra *m_session;
    unsigned char m_type;
    unsigned char m_id;
};

// One channel record of the device configuration, decoded.
struct qvChannelInfo {
    unsigned short dataMaxLen = 0;
    unsigned short dataMinLen = 0;
    unsigned short extraMaxLen = 0;
    unsigned short extraMinLen = 0;
    unsigned int validHeaderLengths = 0;  // bit n: a bus header of n bytes is valid
    std::string name;                     // 20 characters, NUL padding included
    std::string serial;                   // 20
    std::string version;                  // 8
    std::string security;                 // 16
    unsigned char type = 0;
    unsigned char subtype = 0;
    unsigned char channel = 0;            // the channel's node id
    unsigned char slot = 0;
};

class QVHALCY_API qvChannel : public qvHalcyraNode {
public:
    qvChannel();
    qvChannel(const qvChannel &) = delete;
    qvChannel &operator=(const qvChannel &) = delete;

    // Record texts: the char forms copy like strncpy (at most len bytes,
    // NUL-filled, unterminated when the text fills them); the string forms
    // give every character of the field.
    bool GetName(char *buf, unsigned int len);
    bool GetName(std::string *s);
    bool GetSerial(char *buf, unsigned int len);
    bool GetSerial(std::string *s);
    bool GetVersion(char *buf, unsigned int len);
    bool GetVersion(std::string *s);
    bool GetSecurity(char *buf, unsigned int len);
    bool GetSecurity(std::string *s);

    bool GetType(unsigned char *v) const;
    bool GetSubtype(unsigned char *v) const;
    bool GetSlot(unsigned char *v) const;
    bool GetDataMaxLen(unsigned short *v) const;
    bool GetDataMinLen(unsigned short *v) const;
    bool GetExtraMaxLen(unsigned short *v) const;
    bool GetExtraMinLen(unsigned short *v) const;

    bool GetFirstValidHeaderLength(unsigned int *n) const;
    bool GetNextValidHeaderLength(unsigned int *n) const;

private:
    friend class qvHalcyra;

    // Takes the record and the session that carries the channel's commands.
    void SetChannelInfo(const qvChannelInfo &info, qvHalcyra *session);
    // The session, or status 4 when the channel has none.
    bool GetHalcyra(qvHalcyra **session) const;

    bool Filled() const;
    bool CopyText(const std::string &field, char *buf, unsigned int len) const;
    bool CopyText(const std::string &field, std::string *s) const;
    template <class T> bool GetValue(T value, T *out) const;

    unsigned short m_dataMaxLen;
    unsigned short m_dataMinLen;
    unsigned short m_extraMaxLen;
    unsigned short m_extraMinLen;
    unsigned int m_validHeaderLengths;
    mutable unsigned int m_headerCursor;
    std::string m_name;
    std::string m_serial;
    std::string m_version;
    std::string m_security;
    unsigned char m_chanType;
    unsigned char m_subtype;
    unsigned char m_slot;
};
