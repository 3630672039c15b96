// qvResponder: a message responder for the device's responder service
// (SD_MSGRESP, channel number). The device compares every frame its channel
// receives with the responder's filter blocks and, when they match, sends
// the responder's frames by itself. The session (qvHalcyra) loads, queries,
// switches, replaces and deletes responders.
#pragma once
#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvfilter.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvnode.h"
#include "qvhalcy/qvstatus.h"

// Commands of the responder service.
enum : unsigned char {
    CMD_MSGRESP_ADD = 0xB0,
    CMD_MSGRESP_GET = 0xB1,
    CMD_MSGRESP_MODIFY = 0xB2
};

const unsigned int QV_RESPONDER_BUFFER_SIZE = 7192;
const unsigned int QV_RESPONDER_HEADER_SIZE = 8;
// The whole message travels as the data of one command.
const unsigned int QV_RESPONDER_MAX_MESSAGE = QV_CMD_MAX_DATA;
const unsigned int QV_RESPONDER_MAX_ITEMS = 255;

class QVHALCY_API qvResponder : public qvHalcyraLibObject {
public:
    qvResponder();

    // Filter blocks come first: none may follow a response frame. Refused
    // with status 8, the responder unchanged, when the message would no
    // longer fit one command or the count one byte (also AddResponseFrame).
    bool AddFilterblock(const qvFilterblock &block);
    // Appends the frame's whole wire form.
    bool AddResponseFrame(const qvFrame &frame);
    bool SetAction(unsigned char action);
    bool SetActionValue(unsigned short value);
    // The responder service of the channel; a channel without a number
    // gives status 4.
    bool SetChannel(const qvChannel &channel);
    bool SetChannel(qvChannel *channel);
    // A loaded responder becomes a replacement for itself: its blocks and
    // frames go, to be rebuilt and sent again with AddResponder.
    bool SetReplacement();

private:
    friend class qvHalcyra;

    const unsigned char *Buffer() const { return m_message; }
    unsigned int Length() const { return m_length; }
    bool GetHandle(unsigned char *handle) const;
    bool SetHandle(unsigned char handle);
    bool GetOldHandle(unsigned char *handle) const;
    bool ClearOldHandle();
    bool GetChannelId(unsigned char *id) const;
    bool Loaded() const;
    // Byte 0 of the message: active (2) or not (0).
    void SetActiveFlag(bool on);
    bool Append(const unsigned char *bytes, unsigned int n, unsigned int countAt);

    unsigned char m_message[QV_RESPONDER_BUFFER_SIZE];
    unsigned int m_length;
    unsigned char *m_header;
    unsigned char m_handle;
    unsigned char m_channelId;
};
