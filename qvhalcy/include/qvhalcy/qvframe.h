// The qvFrame family: one host-protocol frame each, held exactly as on the wire
// (8-byte header, body, zero padding to a multiple of 4) in a 7192-byte buffer.
#pragma once
#include <string>

#include "qvhalcy/qvstatus.h"

// Frame types (header byte 6).
enum : unsigned char {
    QV_FRAME_NONE = 0,
    QV_FRAME_CMD = 1,
    QV_FRAME_RESP = 2,
    QV_FRAME_DATA = 3,
    QV_FRAME_EVENT = 4,
    QV_FRAME_MISC = 5,
    QV_FRAME_TEXT = 6
};

// Node types of the protocol.
enum : unsigned char {
    SD_CARD = 0x01,
    SD_SERVER = 0x02,
    SD_CLIENT = 0x03,
    SD_SCHED = 0x10,
    SD_PGM = 0x21,
    SD_USDT = 0x22,
    SD_BLM = 0x23,
    SD_MSGRESP = 0x26,
    SD_J1939 = 0x30
};

// Data-frame modes.
enum : unsigned char {
    MODE_TX = 0x80,
    MODE_RX = 0x40
};

const unsigned int QV_FRAME_HEADER_SIZE = 8;
const unsigned int QV_FRAME_BUFFER_SIZE = 7192;
const unsigned int QV_FRAME_MAX_BODY = QV_FRAME_BUFFER_SIZE - QV_FRAME_HEADER_SIZE; // 7184
const unsigned int QV_CMD_MAX_DATA = QV_FRAME_MAX_BODY - 4;                         // 7180
const unsigned int QV_DATA_HEADER_SIZE = 16;
const unsigned int QV_DATA_MAX_PAYLOAD = QV_FRAME_MAX_BODY - QV_DATA_HEADER_SIZE;   // 7168
const unsigned int QV_MISC_MAX_DATA = 7168;
const unsigned int QV_TEXT_MAX_CHARS = 7167;

// Frame length on the wire for a body of d bytes: header plus d rounded up to 4.
inline unsigned int qvFrameLengthFor(unsigned int d) { return QV_FRAME_HEADER_SIZE + ((d + 3u) & ~3u); }

class QVHALCY_API qvFrame : public qvHalcyraLibObject {
public:
    qvFrame();
    qvFrame(const qvFrame &other);
    ~qvFrame();
    qvFrame &operator=(const qvFrame &other);

    bool operator==(const qvFrame &other) const;
    bool operator!=(const qvFrame &other) const { return !(*this == other); }

    virtual void GetFrameType(unsigned char *type) const;
    void SetFrameType(unsigned char type);

    void GetSrc(unsigned char *v) const;
    void GetSrcChannel(unsigned char *v) const;
    void GetDest(unsigned char *v) const;
    void GetDestChannel(unsigned char *v) const;
    void SetSrc(unsigned char v);
    void SetSrcChannel(unsigned char v);
    void SetDest(unsigned char v);
    void SetDestChannel(unsigned char v);

    // The body length field of the header; does not change the frame length.
    void GetDataLength(unsigned short *v) const;
    void SetDataLength(unsigned short v);

    // The bytes that go on the wire (frame length of them).
    const unsigned char *Data() const { return m_buf; }
    unsigned int Size() const { return m_len; }
    // Takes n raw wire bytes (at most 7192) as the whole frame; for the
    // receiving side of a stream. Status 8 and nothing changed when too long.
    bool SetWire(const unsigned char *bytes, unsigned int n);

protected:
    unsigned char *Buffer() { return m_buf; }
    const unsigned char *Buffer() const { return m_buf; }
    unsigned char *FrameBody() { return m_buf + QV_FRAME_HEADER_SIZE; }
    const unsigned char *FrameBody() const { return m_buf + QV_FRAME_HEADER_SIZE; }
    unsigned int Length() const { return m_len; }
    bool SetLength(unsigned int n);

    // Body bytes that the frame really holds: the header's data length,
    // bounded by the frame length and the buffer.
    unsigned int HeldBodyLength() const;
    // Sets the header's data length to d and the frame length to match,
    // zeroing the padding and any stale bytes the frame no longer covers.
    void SetBodyLength(unsigned int d);
    // Copies up to size bytes of the body from offset off; returns the count.
    unsigned int CopyBodyOut(unsigned int off, unsigned char *dst, unsigned int size) const;

    void CopyFrameFrom(const qvFrame &other);

    friend class qvHalcyra;

private:
    unsigned char *m_buf;
    unsigned int m_len;
};

// The derived kinds add no state: each reads and writes fixed offsets of the
// shared buffer, so a frame can be read through any kind.
#define QV_FRAME_KIND_VALUE_OPS(Kind)                                   \
    explicit Kind(const qvFrame &other) : qvFrame(other) {}             \
    Kind(const Kind &other) : qvFrame(other) {}                         \
    Kind(Kind &&other) : qvFrame(other) {}                              \
    Kind &operator=(const Kind &other)                                  \
    {                                                                   \
        qvFrame::operator=(other);                                      \
        return *this;                                                   \
    }                                                                   \
    Kind &operator=(Kind &&other)                                       \
    {                                                                   \
        qvFrame::operator=(other);                                      \
        return *this;                                                   \
    }                                                                   \
    Kind &operator=(const qvFrame &other)                               \
    {                                                                   \
        qvFrame::operator=(other);                                      \
        return *this;                                                   \
    }                                                                   \
    ~Kind() {}

class QVHALCY_API qvCmdFrame : public qvFrame {
public:
    qvCmdFrame();
    QV_FRAME_KIND_VALUE_OPS(qvCmdFrame)

    void SetCmdID(unsigned char id);
    void GetCmdID(unsigned char *id) const;
    void SetContext(unsigned char ctx);
    void GetContext(unsigned char *ctx) const;
    // Copies n data bytes after the command header. More than 7180 bytes do
    // not fit: status 8, frame unchanged, false.
    bool SetCmdData(const unsigned char *data, unsigned int n);
    // Copies up to size command data bytes; count gets the number copied.
    void GetCmdData(unsigned char *dst, unsigned int size, unsigned int *count) const;

private:
    void UpdateFrameLength(unsigned int n);
};

class QVHALCY_API qvRespFrame : public qvFrame {
public:
    qvRespFrame();
    QV_FRAME_KIND_VALUE_OPS(qvRespFrame)

    void GetCmd(unsigned char *id) const;
    void GetContext(unsigned char *ctx) const;
    void GetReturnCode(unsigned int *code) const;
    // count = min(size, response data held); never more than the frame holds.
    void GetRespData(unsigned char *dst, unsigned int size, unsigned int *count) const;

    // Builders for the answering side (the virtual device).
    void SetCmd(unsigned char id);
    void SetContext(unsigned char ctx);
    void SetReturnCode(unsigned int code);
    bool SetRespData(const unsigned char *data, unsigned int n);
};

class QVHALCY_API qvDataFrame : public qvFrame {
public:
    qvDataFrame();
    QV_FRAME_KIND_VALUE_OPS(qvDataFrame)

    void GetHeaderLength(unsigned char *v) const;
    void GetHeaderBits(unsigned char *v) const;
    void GetExtraLength(unsigned char *v) const;
    void GetMode(unsigned char *v) const;
    void GetPriority(unsigned char *v) const;
    void GetErrorStatus(unsigned char *v) const;
    void GetContext(unsigned char *v) const;
    // Length of the data field (data header bytes 2 and 3).
    void GetDataLength(unsigned short *v) const;
    void GetTimestamp(unsigned int *v) const;

    void SetHeaderBits(unsigned char v);
    void SetMode(unsigned char v);
    void SetPriority(unsigned char v);
    void SetErrorStatus(unsigned char v);
    void SetContext(unsigned char v);
    // Header + data + extra length may not exceed 7168 (status 8 otherwise).
    bool SetHeaderLength(unsigned char v);
    bool SetDataLength(unsigned short v);
    bool SetExtraLength(unsigned char v);
    // For the device side, which stamps the frames it sends.
    void SetTimestamp(unsigned int v);

    // Copies header + data + extra length bytes in.
    void SetPayload(const unsigned char *src);
    // Copies header + data + extra length bytes out (at most what the frame
    // holds); the caller's buffer must take that many (at most 7168).
    void GetPayload(unsigned char *dst) const;
    // Bounded form for frames from the device: copies at most size bytes;
    // count gets the number copied. False (status 8) when the payload did
    // not fit or the frame holds less than its lengths declare.
    bool GetPayload(unsigned char *dst, unsigned int size, unsigned int *count) const;
    // Payload length the data header declares.
    unsigned int PayloadLength() const;

private:
    bool SetLengths(unsigned int hdr, unsigned int data, unsigned int extra);
    void UpdateFrameLength();
};

class QVHALCY_API qvUSDTFrame : public qvDataFrame {
public:
    qvUSDTFrame() {}
    qvUSDTFrame(const qvUSDTFrame &other) : qvDataFrame(other) {}
    qvUSDTFrame(qvUSDTFrame &&other) : qvDataFrame(other) {}
    qvUSDTFrame &operator=(const qvUSDTFrame &other)
    {
        qvFrame::operator=(other);
        return *this;
    }
    qvUSDTFrame &operator=(qvUSDTFrame &&other)
    {
        qvFrame::operator=(other);
        return *this;
    }
    ~qvUSDTFrame() {}
};

class QVHALCY_API qvEventFrame : public qvFrame {
public:
    qvEventFrame();
    QV_FRAME_KIND_VALUE_OPS(qvEventFrame)

    void GetEventId(unsigned char *v) const;
    void GetContext(unsigned char *v) const;
    void GetTimestamp(unsigned int *v) const;
    // count = min(size, event data held).
    void GetData(unsigned char *dst, unsigned int size, unsigned int *count) const;

    // Builders for the device side.
    void SetEventId(unsigned char v);
    void SetContext(unsigned char v);
    void SetTimestamp(unsigned int v);
    bool SetData(const unsigned char *data, unsigned int n);
};

class QVHALCY_API qvMiscFrame : public qvFrame {
public:
    qvMiscFrame();
    QV_FRAME_KIND_VALUE_OPS(qvMiscFrame)

    bool SetData(const unsigned char *src, unsigned int n);
    void GetData(unsigned char *dst, unsigned int size, unsigned int *count) const;
};

class QVHALCY_API qvTextFrame : public qvFrame {
public:
    qvTextFrame();
    QV_FRAME_KIND_VALUE_OPS(qvTextFrame)

    bool SetData(const std::string &text);
    bool SetData(const char *text);
    // strncpy-like: at most size bytes, NUL-filled, unterminated when full.
    void GetData(char *dst, unsigned int size) const;
    // The body text up to its first NUL (or the end of what the frame holds).
    void GetData(std::string *text) const;
};

#undef QV_FRAME_KIND_VALUE_OPS
