// qvHalcyraNode: a protocol address (node type, node id); qvClient: the
// library's own node; qvChannel: one card channel of the device, filled from
// a record of the device configuration, with its commands; qvChannelSpeed and
// qvEventType: the speed presets and events a channel offers.
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

class qvHalcyra;
class qvFilter;

// Commands of a card channel (SD_CARD, channel number) and of the per-channel
// service nodes it reaches (SD_BLM, SD_USDT).
enum : unsigned char {
    CMD_INIT = 0x01,
    CMD_EVENT_ENABLE = 0x04,
    CMD_EVENT_DISABLE = 0x05,
    CMD_CARD_SET_SPEED = 0x40,
    CMD_CARD_GET_SPEED = 0x41,
    CMD_CARD_TX_LOOP_ON = 0x45,
    CMD_CARD_TX_LOOP_OFF = 0x46,
    CMD_CARD_IOCTL = 0x47,
    CMD_CARD_ADD_FILTER = 0x48,
    CMD_CARD_MODIFY_FILTER = 0x49,
    CMD_CARD_SET_DEFAULT_FILTER = 0x4B,
    CMD_CARD_SET_FILTER_MODE = 0x4D,
    CMD_CARD_GET_EVNAMES = 0x4F,
    CMD_CARD_GET_SPEEDS = 0x50,
    CMD_BLM_SET_MODE = 0xA0,
    CMD_BLM_GET_STATS = 0xA3,
    CMD_USDT_REGISTER = 0xB0
};

// Sizes of the channel's list answers.
const unsigned int QV_EVENT_RECORD_SIZE = 20;   // event id and a 19-byte meaning
const unsigned int QV_EVENT_MEANING_SIZE = 19;
const unsigned int QV_BLM_STATS_SIZE = 36;
// Largest I/O control data: the command carries the 4-byte code and the data.
const unsigned int QV_IOCTL_MAX_DATA = QV_CMD_MAX_DATA - 4;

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

// The node of this library's session (SD_CLIENT).
class QVHALCY_API qvClient : public qvHalcyraNode {
public:
    qvClient();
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

// One speed preset of a channel: its 1-based position in the channel's list
// and the opaque I/O control bytes the device reported for it.
class QVHALCY_API qvChannelSpeed : public qvHalcyraLibObject {
public:
    qvChannelSpeed();
    qvChannelSpeed(const qvChannelSpeed &other);
    qvChannelSpeed &operator=(const qvChannelSpeed &other);
    ~qvChannelSpeed();

    // No data: status 14, false.
    bool GetIOCtlDataSize(unsigned int *size);
    // Copies min(size, data length) bytes; count gets the number copied.
    bool GetIOCtlData(unsigned char *buf, unsigned int size, unsigned int *count);

    // Compare the preset id only.
    bool operator==(const qvChannelSpeed &o) const { return m_id == o.m_id; }
    bool operator!=(const qvChannelSpeed &o) const { return m_id != o.m_id; }
    bool operator<(const qvChannelSpeed &o) const { return m_id < o.m_id; }
    bool operator>(const qvChannelSpeed &o) const { return m_id > o.m_id; }

private:
    friend class qvChannel;

    bool SetIOCtlData(const unsigned char *data, unsigned int n);
    void SetId(unsigned char id) { m_id = id; }
    void GetId(unsigned char *id) const;

    unsigned char m_id;
    std::vector<unsigned char> m_data;
    unsigned int m_length;
    unsigned char m_hasData;
};

// One event a channel can report: its id and what it means.
class QVHALCY_API qvEventType {
public:
    qvEventType();

    unsigned char GetId() const { return m_id; }
    std::string GetMeaning() const { return m_meaning; }
    // strncpy-like: at most len bytes, NUL-filled, unterminated when full.
    void GetMeaning(char *buf, unsigned int len) const;
    void GetMeaning(std::string *meaning) const;

    // Compare the event id only.
    bool operator==(const qvEventType &o) const { return m_id == o.m_id; }
    bool operator!=(const qvEventType &o) const { return m_id != o.m_id; }
    bool operator<(const qvEventType &o) const { return m_id < o.m_id; }
    bool operator>(const qvEventType &o) const { return m_id > o.m_id; }

private:
    friend class qvChannel;

    bool SetId(unsigned char id)
    {
        m_id = id;
        return true;
    }
    // Exactly 19 bytes: the text with its NUL padding.
    void SetMeaning(const unsigned char *meaning);

    unsigned char m_id;
    std::string m_meaning;
};

// A card channel. Every command checks that the channel was filled (a
// channel number and a session) before anything is sent: status 4 otherwise.
// Commands run on the caller's thread and wait at most the session timeout.
class QVHALCY_API qvChannel : public qvHalcyraNode {
public:
    qvChannel();
    qvChannel(const qvChannel &) = delete;
    qvChannel &operator=(const qvChannel &) = delete;

    // ---- commands
    bool Init(unsigned char mode);
    bool EnableLoopback(bool on) override;
    bool SetFilterMode(unsigned char mode) override;
    bool ReportAllEvents(bool on) override;
    bool ReportEventType(qvEventType type, bool on);
    bool GetFirstEventType(qvEventType *type);
    bool GetNextEventType(qvEventType *type);
    bool SetSpeed(const qvChannelSpeed &speed);
    bool GetSpeed(qvChannelSpeed *speed);
    bool GetFirstPresetSpeed(qvChannelSpeed *speed);
    bool GetNextPresetSpeed(qvChannelSpeed *speed);
    bool GetSetSpeedIOCtl(unsigned int *code);
    bool GetGetSpeedIOCtl(unsigned int *code);
    // Bytes of I/O control data per preset; 0 when unknown.
    unsigned int GetSpeedDataSize();
    // Sends code and the len bytes of buf; the answer's data, at most len
    // bytes of it, come back at the start of buf.
    bool IOCtl(unsigned int code, unsigned char *buf, unsigned int len);
    bool EnableUSDT(bool on, unsigned char option1, unsigned char option2);
    bool SetBLMParams(unsigned int first, unsigned int second);
    bool GetBLMStats(unsigned int *s1, unsigned short *s2, unsigned short *s3, unsigned short *s4,
                     unsigned short *s5, unsigned int *s6, unsigned int *s7, unsigned int *s8, unsigned int *s9,
                     unsigned int *s10, unsigned int *s11);

    // ---- device filters
    // Loads the filter; the device's handle is kept in it.
    bool AddFilter(qvFilter *filter);
    // Deletes the filter by its handle (whatever it is, 0 included); the
    // object is emptied on success.
    bool DeleteFilter(qvFilter *filter);
    // Action 1 or 2.
    bool ModifyFilter(qvFilter *filter, unsigned char action);
    bool SetDefaultFilterAction(unsigned char action);

    // ---- record of the device configuration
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
    friend class qvUSDT;

    // Takes the record and the session that carries the channel's commands;
    // the preset and event lists will be read again.
    void SetChannelInfo(const qvChannelInfo &info, qvHalcyra *session);
    // The session, or status 4 when the channel has none.
    bool GetHalcyra(qvHalcyra **session) const;
    bool GetSpeedsInfo();
    bool GetEventsInfo();

    // Status 4 unless the channel has a number / a session.
    bool Filled() const;
    bool HasSession() const;
    // Sends one command to (nodeType, channel number) and takes its answer,
    // whose data (at most size bytes) go to answer; the context counts up
    // when withContext. False with the session's status, or with the
    // answer's return code and failureText.
    bool Exchange(unsigned char nodeType, unsigned char cmd, bool withContext, const unsigned char *data,
                  unsigned int n, const char *failureText, unsigned char *answer = nullptr, unsigned int size = 0,
                  unsigned int *got = nullptr);
    bool Simple(unsigned char cmd, const unsigned char *data, unsigned int n, const char *failureText);
    bool SetEventReporting(unsigned char eventId, bool on);
    bool ModifyFilterCommand(qvFilter *filter, unsigned char action);
    template <class T> bool WalkList(const std::vector<T> &list, bool loaded, bool (qvChannel::*load)(),
                                     unsigned int *cursor, bool first, T *out);
    bool SpeedCode(unsigned int which, unsigned int *code);

    bool CopyText(const std::string &field, char *buf, unsigned int len) const;
    bool CopyText(const std::string &field, std::string *s) const;
    template <class T> bool GetValue(T value, T *out) const;

    static unsigned char NextContext();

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
    unsigned int m_eventCursor;
    std::vector<qvEventType> m_events;
    unsigned char m_eventsLoaded;
    unsigned int m_getSpeedIOCtl;
    unsigned int m_setSpeedIOCtl;
    unsigned char m_presetSize;
    unsigned int m_presetCursor;
    unsigned char m_presetsLoaded;
    unsigned char m_usdtEnabled;
    std::vector<qvChannelSpeed> m_presets;

    // Context counter of every channel's commands in the process.
    static std::atomic<unsigned char> m_UID;
};
