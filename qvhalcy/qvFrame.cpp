/*
 * Keeps each message as raw bytes in one buffer of fixed size and reads and writes its fields in
 * place. qvFrame owns the buffer, the header and the length arithmetic, and the derived frames lay
 * out the body. Setters that change the amount of content pass through SetBodyLength, which keeps
 * the declared length, the total length and the padding in step. Methods that copy content out are
 * bounded by HeldBodyLength, because bytes taken in by SetWire may declare more body than they
 * bring. In a data frame the part lengths must be set before the payload.
 */
#include "qvhalcy/qvframe.h"

#include <cstring>

#include "platform/byteorder.h"

using plat::GetBE16;
using plat::GetBE32;
using plat::PutBE16;
using plat::PutBE32;

namespace {

// Header offsets.
const unsigned int H_SRC = 0, H_SRCCH = 1, H_DEST = 2, H_DESTCH = 3, H_LEN = 4, H_TYPE = 6;

// Data header offsets (within the body).
const unsigned int D_HDRLEN = 0, D_HDRBITS = 1, D_DATALEN = 2, D_EXTRALEN = 4, D_MODE = 5,
                   D_PRIO = 6, D_ERR = 7, D_TIME = 8, D_CTX = 12;

} // namespace

// ---------------------------------------------------------------- qvFrame

qvFrame::qvFrame() : m_buf(new unsigned char[QV_FRAME_BUFFER_SIZE]()), m_len(QV_FRAME_HEADER_SIZE) {}

// Allocates a buffer of its own, so no two frames share one and each destructor frees only what
// its frame owns. The status is not taken from the source.
qvFrame::qvFrame(const qvFrame &other)
    : qvHalcyraLibObject(), m_buf(new unsigned char[QV_FRAME_BUFFER_SIZE]()), m_len(QV_FRAME_HEADER_SIZE)
{
    CopyFrameFrom(other);
}

qvFrame::~qvFrame() { delete[] m_buf; }

qvFrame &qvFrame::operator=(const qvFrame &other)
{
    // Copying a frame onto itself would hand memcpy overlapping ranges, which is undefined.
    if (this != &other)
        CopyFrameFrom(other);
    return *this;
}

void qvFrame::CopyFrameFrom(const qvFrame &other)
{
    std::memcpy(m_buf, other.m_buf, other.m_len);
    // Bytes the target held beyond the source's length are cleared, so a
    // later length change can never bring them back onto the wire.
    if (m_len > other.m_len)
        std::memset(m_buf + other.m_len, 0, m_len - other.m_len);
    m_len = other.m_len;
}

// Compares all held bytes, header and padding included. The status plays no part.
bool qvFrame::operator==(const qvFrame &other) const
{
    return m_len == other.m_len && std::memcmp(m_buf, other.m_buf, m_len) == 0;
}

void qvFrame::GetFrameType(unsigned char *type) const
{
    if (type)
        *type = m_buf[H_TYPE];
}
void qvFrame::SetFrameType(unsigned char type) { m_buf[H_TYPE] = type; }

void qvFrame::GetSrc(unsigned char *v) const { if (v) *v = m_buf[H_SRC]; }
void qvFrame::GetSrcChannel(unsigned char *v) const { if (v) *v = m_buf[H_SRCCH]; }
void qvFrame::GetDest(unsigned char *v) const { if (v) *v = m_buf[H_DEST]; }
void qvFrame::GetDestChannel(unsigned char *v) const { if (v) *v = m_buf[H_DESTCH]; }
void qvFrame::SetSrc(unsigned char v) { m_buf[H_SRC] = v; }
void qvFrame::SetSrcChannel(unsigned char v) { m_buf[H_SRCCH] = v; }
void qvFrame::SetDest(unsigned char v) { m_buf[H_DEST] = v; }
void qvFrame::SetDestChannel(unsigned char v) { m_buf[H_DESTCH] = v; }

// This is the length the header declares for the body, which can differ from what the buffer
// really holds.
void qvFrame::GetDataLength(unsigned short *v) const { if (v) *v = GetBE16(m_buf + H_LEN); }
void qvFrame::SetDataLength(unsigned short v) { PutBE16(m_buf + H_LEN, v); }

// Changes only the count of held bytes. The buffer content and the length declared in the header
// stay as they are.
bool qvFrame::SetLength(unsigned int n)
{
    if (n > QV_FRAME_BUFFER_SIZE) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    m_len = n;
    SetLastOpStatus(QV_OK);
    return true;
}

// Takes a complete frame as received, header included, without comparing its declared length with
// n. Zero bytes are accepted, even from a null pointer, and leave an empty frame.
bool qvFrame::SetWire(const unsigned char *bytes, unsigned int n)
{
    if (n > QV_FRAME_BUFFER_SIZE || (n > 0 && !bytes)) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (n)
        std::memcpy(m_buf, bytes, n);
    // Clears what a longer frame held before, so that no old bytes remain behind the new ones.
    if (m_len > n)
        std::memset(m_buf + n, 0, m_len - n);
    m_len = n;
    SetLastOpStatus(QV_OK);
    return true;
}

// Trusts neither length alone and takes the smaller of the two. If the header declares 20 bytes
// but only 12 follow it, the result is 12. A frame shorter than its header has no body at all.
unsigned int qvFrame::HeldBodyLength() const
{
    unsigned int declared = GetBE16(m_buf + H_LEN);
    unsigned int present = m_len > QV_FRAME_HEADER_SIZE ? m_len - QV_FRAME_HEADER_SIZE : 0;
    return declared < present ? declared : present;
}

// Content is written either before or after this call, since the bytes below d are left alone.
// Callers must have checked d, as nothing here limits it to the buffer or to the 16-bit length
// field.
void qvFrame::SetBodyLength(unsigned int d)
{
    unsigned int newLen = qvFrameLengthFor(d);
    // The clearing runs to the longer of the old and new lengths. That covers the padding of the
    // new frame as well as the remains of a longer old body.
    unsigned int end = newLen > m_len ? newLen : m_len;
    unsigned int bodyEnd = QV_FRAME_HEADER_SIZE + d;
    if (end > bodyEnd)
        std::memset(m_buf + bodyEnd, 0, end - bodyEnd);
    PutBE16(m_buf + H_LEN, static_cast<unsigned short>(d));
    m_len = newLen;
}

// Copies from body offset off whatever is held, up to size. With 12 bytes held, off 8 and size 10,
// only 4 are copied. An offset past the end gives 0 instead of wrapping, and so does a null dst.
unsigned int qvFrame::CopyBodyOut(unsigned int off, unsigned char *dst, unsigned int size) const
{
    unsigned int held = HeldBodyLength();
    unsigned int avail = held > off ? held - off : 0;
    unsigned int n = size < avail ? size : avail;
    if (n && dst)
        std::memcpy(dst, FrameBody() + off, n);
    return dst ? n : 0;
}

// ---------------------------------------------------------------- qvCmdFrame

qvCmdFrame::qvCmdFrame()
{
    SetFrameType(QV_FRAME_CMD);
    // Command, context and two further bytes come before the data, so a command without data has a
    // body of 4.
    SetBodyLength(4);
}

void qvCmdFrame::SetCmdID(unsigned char id) { FrameBody()[0] = id; }
void qvCmdFrame::GetCmdID(unsigned char *id) const { if (id) *id = FrameBody()[0]; }
void qvCmdFrame::SetContext(unsigned char ctx) { FrameBody()[1] = ctx; }
void qvCmdFrame::GetContext(unsigned char *ctx) const { if (ctx) *ctx = FrameBody()[1]; }

bool qvCmdFrame::SetCmdData(const unsigned char *data, unsigned int n)
{
    if (n > QV_CMD_MAX_DATA || (n > 0 && !data)) {
        // Too much data and missing data get different codes. In both cases the frame stays
        // unchanged.
        SetLastOpStatus(n > QV_CMD_MAX_DATA ? QV_ERR_INVALID_LENGTH : QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (n)
        std::memcpy(FrameBody() + 4, data, n);
    UpdateFrameLength(n);
    SetLastOpStatus(QV_OK);
    return true;
}

void qvCmdFrame::GetCmdData(unsigned char *dst, unsigned int size, unsigned int *count) const
{
    unsigned int n = CopyBodyOut(4, dst, size);
    if (count)
        *count = n;
}

// n counts the command data alone, and the 4 leading bytes are added here.
void qvCmdFrame::UpdateFrameLength(unsigned int n) { SetBodyLength(4 + n); }

// ---------------------------------------------------------------- qvRespFrame

qvRespFrame::qvRespFrame()
{
    SetFrameType(QV_FRAME_RESP);
    // A response without data is 8 bytes: command and context in bytes 0 and 1, the return code in
    // bytes 4 to 7. Response data starts at byte 8.
    SetBodyLength(8);
}

void qvRespFrame::GetCmd(unsigned char *id) const { if (id) *id = FrameBody()[0]; }
void qvRespFrame::GetContext(unsigned char *ctx) const { if (ctx) *ctx = FrameBody()[1]; }
void qvRespFrame::GetReturnCode(unsigned int *code) const { if (code) *code = GetBE32(FrameBody() + 4); }

// The count is what was really copied, which may be less than size when the answer is short, or 0
// when dst is null.
void qvRespFrame::GetRespData(unsigned char *dst, unsigned int size, unsigned int *count) const
{
    unsigned int n = CopyBodyOut(8, dst, size);
    if (count)
        *count = n;
}

void qvRespFrame::SetCmd(unsigned char id) { FrameBody()[0] = id; }
void qvRespFrame::SetContext(unsigned char ctx) { FrameBody()[1] = ctx; }
void qvRespFrame::SetReturnCode(unsigned int code) { PutBE32(FrameBody() + 4, code); }

bool qvRespFrame::SetRespData(const unsigned char *data, unsigned int n)
{
    // The 8 leading bytes count towards the largest body, so they are taken off the limit for the
    // data.
    if (n > QV_FRAME_MAX_BODY - 8 || (n > 0 && !data)) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (n)
        std::memcpy(FrameBody() + 8, data, n);
    SetBodyLength(8 + n);
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvDataFrame

qvDataFrame::qvDataFrame()
{
    SetFrameType(QV_FRAME_DATA);
    // The data header is part of the body. A new frame therefore has a body of that size, with all
    // three part lengths at 0.
    SetBodyLength(QV_DATA_HEADER_SIZE);
}

void qvDataFrame::GetHeaderLength(unsigned char *v) const { if (v) *v = FrameBody()[D_HDRLEN]; }
void qvDataFrame::GetHeaderBits(unsigned char *v) const { if (v) *v = FrameBody()[D_HDRBITS]; }
void qvDataFrame::GetExtraLength(unsigned char *v) const { if (v) *v = FrameBody()[D_EXTRALEN]; }
void qvDataFrame::GetMode(unsigned char *v) const { if (v) *v = FrameBody()[D_MODE]; }
void qvDataFrame::GetPriority(unsigned char *v) const { if (v) *v = FrameBody()[D_PRIO]; }
void qvDataFrame::GetErrorStatus(unsigned char *v) const { if (v) *v = FrameBody()[D_ERR]; }
void qvDataFrame::GetContext(unsigned char *v) const { if (v) *v = FrameBody()[D_CTX]; }
// Reads the length of the data part from the data header, whereas the qvFrame method of the same
// name reads the length of the whole body.
void qvDataFrame::GetDataLength(unsigned short *v) const { if (v) *v = GetBE16(FrameBody() + D_DATALEN); }
void qvDataFrame::GetTimestamp(unsigned int *v) const { if (v) *v = GetBE32(FrameBody() + D_TIME); }

void qvDataFrame::SetHeaderBits(unsigned char v) { FrameBody()[D_HDRBITS] = v; }
void qvDataFrame::SetMode(unsigned char v) { FrameBody()[D_MODE] = v; }
void qvDataFrame::SetPriority(unsigned char v) { FrameBody()[D_PRIO] = v; }
void qvDataFrame::SetErrorStatus(unsigned char v) { FrameBody()[D_ERR] = v; }
void qvDataFrame::SetContext(unsigned char v) { FrameBody()[D_CTX] = v; }
void qvDataFrame::SetTimestamp(unsigned int v) { PutBE32(FrameBody() + D_TIME, v); }

// The payload is header, data and extra bytes in a row. Lengths 3, 8 and 1 make 12.
unsigned int qvDataFrame::PayloadLength() const
{
    const unsigned char *b = FrameBody();
    return unsigned(b[D_HDRLEN]) + GetBE16(b + D_DATALEN) + unsigned(b[D_EXTRALEN]);
}

// The one place where part lengths are written. The sum is tested first, so a refused change
// leaves the old lengths and the frame size standing.
bool qvDataFrame::SetLengths(unsigned int hdr, unsigned int data, unsigned int extra)
{
    if (hdr + data + extra > QV_DATA_MAX_PAYLOAD) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    unsigned char *b = FrameBody();
    // The setters below pass 8-bit values for header and extra and a 16-bit value for data, so
    // these casts lose nothing.
    b[D_HDRLEN] = static_cast<unsigned char>(hdr);
    PutBE16(b + D_DATALEN, static_cast<unsigned short>(data));
    b[D_EXTRALEN] = static_cast<unsigned char>(extra);
    UpdateFrameLength();
    SetLastOpStatus(QV_OK);
    return true;
}

// Each of the three setters changes one length and passes the other two as they stand, so the sum
// is tested anew every time.
bool qvDataFrame::SetHeaderLength(unsigned char v)
{
    const unsigned char *b = FrameBody();
    return SetLengths(v, GetBE16(b + D_DATALEN), b[D_EXTRALEN]);
}

bool qvDataFrame::SetDataLength(unsigned short v)
{
    const unsigned char *b = FrameBody();
    return SetLengths(b[D_HDRLEN], v, b[D_EXTRALEN]);
}

bool qvDataFrame::SetExtraLength(unsigned char v)
{
    const unsigned char *b = FrameBody();
    return SetLengths(b[D_HDRLEN], GetBE16(b + D_DATALEN), v);
}

void qvDataFrame::UpdateFrameLength() { SetBodyLength(QV_DATA_HEADER_SIZE + PayloadLength()); }

void qvDataFrame::SetPayload(const unsigned char *src)
{
    // The amount comes from the lengths set before, so they must be set first, and src must hold
    // that many bytes.
    unsigned int n = PayloadLength();
    // Lengths that arrived through SetWire have not passed SetLengths and can add up to more than
    // the maximum, so the copy is capped.
    if (n > QV_DATA_MAX_PAYLOAD)
        n = QV_DATA_MAX_PAYLOAD;
    if (src && n)
        std::memcpy(FrameBody() + QV_DATA_HEADER_SIZE, src, n);
}

// Takes no size, so dst needs room for the payload length, up to QV_DATA_MAX_PAYLOAD.
void qvDataFrame::GetPayload(unsigned char *dst) const
{
    unsigned int n = PayloadLength();
    CopyBodyOut(QV_DATA_HEADER_SIZE, dst, n < QV_DATA_MAX_PAYLOAD ? n : QV_DATA_MAX_PAYLOAD);
}

bool qvDataFrame::GetPayload(unsigned char *dst, unsigned int size, unsigned int *count) const
{
    unsigned int declared = PayloadLength();
    unsigned int want = declared < size ? declared : size;
    unsigned int n = CopyBodyOut(QV_DATA_HEADER_SIZE, dst, want);
    if (count)
        *count = n;
    // Bytes may have been copied although the call fails. With 20 declared and size 12, dst
    // receives 12, count is 12 and the result is false. A frame that holds less than it declares
    // fails in the same way.
    if (n != declared) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvEventFrame

qvEventFrame::qvEventFrame()
{
    SetFrameType(QV_FRAME_EVENT);
    // An event without data is 8 bytes: id and context first, the timestamp in bytes 4 to 7. Event
    // data follows from byte 8.
    SetBodyLength(8);
}

void qvEventFrame::GetEventId(unsigned char *v) const { if (v) *v = FrameBody()[0]; }
void qvEventFrame::GetContext(unsigned char *v) const { if (v) *v = FrameBody()[1]; }
void qvEventFrame::GetTimestamp(unsigned int *v) const { if (v) *v = GetBE32(FrameBody() + 4); }

void qvEventFrame::GetData(unsigned char *dst, unsigned int size, unsigned int *count) const
{
    unsigned int n = CopyBodyOut(8, dst, size);
    if (count)
        *count = n;
}

void qvEventFrame::SetEventId(unsigned char v) { FrameBody()[0] = v; }
void qvEventFrame::SetContext(unsigned char v) { FrameBody()[1] = v; }
void qvEventFrame::SetTimestamp(unsigned int v) { PutBE32(FrameBody() + 4, v); }

bool qvEventFrame::SetData(const unsigned char *data, unsigned int n)
{
    if (n > QV_FRAME_MAX_BODY - 8 || (n > 0 && !data)) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (n)
        std::memcpy(FrameBody() + 8, data, n);
    SetBodyLength(8 + n);
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvMiscFrame

qvMiscFrame::qvMiscFrame() { SetFrameType(QV_FRAME_MISC); }

bool qvMiscFrame::SetData(const unsigned char *src, unsigned int n)
{
    if (n > QV_MISC_MAX_DATA || (n > 0 && !src)) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (n)
        std::memcpy(FrameBody(), src, n);
    // The body is the data alone, with no fields ahead of it, so n is the body length and 0 gives
    // an empty body.
    SetBodyLength(n);
    SetLastOpStatus(QV_OK);
    return true;
}

void qvMiscFrame::GetData(unsigned char *dst, unsigned int size, unsigned int *count) const
{
    unsigned int n = CopyBodyOut(0, dst, size);
    if (count)
        *count = n;
}

// ---------------------------------------------------------------- qvTextFrame

qvTextFrame::qvTextFrame() { SetFrameType(QV_FRAME_TEXT); }

bool qvTextFrame::SetData(const std::string &text)
{
    // Characters after an embedded NUL would not survive the round trip,
    // so the text ends at its first NUL like the C form.
    return SetData(text.c_str());
}

bool qvTextFrame::SetData(const char *text)
{
    if (!text)
        text = "";
    // Looking one character past the limit is enough to tell a text of exactly the maximum from a
    // longer one, without scanning further.
    size_t n = strnlen(text, QV_TEXT_MAX_CHARS + 1);
    if (n > QV_TEXT_MAX_CHARS) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    std::memcpy(FrameBody(), text, n);
    FrameBody()[n] = '\0';
    // The closing NUL belongs to the body, so an empty or null text still makes a body of 1 byte.
    SetBodyLength(static_cast<unsigned int>(n) + 1);
    SetLastOpStatus(QV_OK);
    return true;
}

void qvTextFrame::GetData(char *dst, unsigned int size) const
{
    if (!dst)
        return;
    unsigned int held = HeldBodyLength();
    const unsigned char *b = FrameBody();
    unsigned int i = 0;
    // Stops at the NUL or at the end of the held body, whichever comes first, so a received text
    // without a terminator is not read beyond its end.
    for (; i < size && i < held && b[i] != '\0'; ++i)
        dst[i] = static_cast<char>(b[i]);
    // The rest of dst is filled with NULs. A caller that needs a terminated string must pass more
    // room than the text takes, since a text that fills dst leaves no place for one.
    for (; i < size; ++i)
        dst[i] = '\0';
}

void qvTextFrame::GetData(std::string *text) const
{
    if (!text)
        return;
    unsigned int held = HeldBodyLength();
    const unsigned char *b = FrameBody();
    // The search is confined to the held bytes. Without a NUL among them the whole held body is
    // the text, and an empty body gives an empty string.
    const void *nul = std::memchr(b, 0, held);
    unsigned int n = nul ? static_cast<unsigned int>(static_cast<const unsigned char *>(nul) - b) : held;
    text->assign(reinterpret_cast<const char *>(b), n);
}
