// qvFilter and qvFilterblock: device filter messages, byte by byte.
#include "qvhalcy/qvfilter.h"

#include <algorithm>
#include <cstring>

#include "platform/byteorder.h"

namespace {

// Filter message header.
const unsigned int F_FLAGS = 0, F_COUNT = 1;
// Each flag is a separate bit of the header's first byte, so one can be changed while the others
// stay.
const unsigned char FLAG_ACTION = 1, FLAG_ACTIVE = 2, FLAG_LOGICAL_OP = 4;
// Block header.
const unsigned int B_OFFSET = 0, B_LENGTH = 2, B_TYPE = 4, B_OPERATOR = 5;

// Rounds up to a multiple of 4: 6 becomes 8, and 8 stays 8.
unsigned int RoundUp4(unsigned int n) { return (n + 3u) & ~3u; }

} // namespace

// ---------------------------------------------------------------- qvFilterblock

qvFilterblock::qvFilterblock() : m_length(QV_FILTERBLOCK_HEADER_SIZE), m_operatorSet(0)
{
    std::memset(m_block, 0, sizeof m_block);
}

bool qvFilterblock::SetByteOffset(unsigned short offset)
{
    plat::PutBE16(m_block + B_OFFSET, offset);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFilterblock::SetDataType(unsigned char type)
{
    m_block[B_TYPE] = type;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFilterblock::SetOperator(unsigned char op)
{
    m_block[B_OPERATOR] = op;
    m_operatorSet = 1;
    SetLastOpStatus(QV_OK);
    return true;
}

// The operator has to be set first, because it decides whether a mask is required and copied.
// Operator 0 is the masked compare.
bool qvFilterblock::SetValues(unsigned short n, unsigned char *pattern, unsigned char *mask)
{
    if (!m_operatorSet) {
        SetLastOpStatus(QV_ERR_UNSUPPORTED, "Filter Block operator not set: ");
        return false;
    }
    if (n > QV_FILTERBLOCK_MAX_VALUE) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    // Only a masked compare reads the mask.
    bool masked = m_block[B_OPERATOR] == 0;
    if (n && (!pattern || (masked && !mask))) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // Room for pattern and mask is counted for each operator. With n = 3 the two take 6 bytes,
    // rounded up to 8. The mask starts right behind the pattern at value byte 3, and without a
    // masked compare its place stays zero.
    unsigned int length = QV_FILTERBLOCK_HEADER_SIZE + RoundUp4(2u * n);
    // Bytes of longer values set before must not linger in the padding.
    std::memset(m_block + QV_FILTERBLOCK_HEADER_SIZE, 0,
                std::max(length, m_length) - QV_FILTERBLOCK_HEADER_SIZE);
    plat::PutBE16(m_block + B_LENGTH, n);
    if (n) {
        std::memcpy(m_block + QV_FILTERBLOCK_HEADER_SIZE, pattern, n);
        if (masked)
            std::memcpy(m_block + QV_FILTERBLOCK_HEADER_SIZE + n, mask, n);
    }
    m_length = length;
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- qvFilter

qvFilter::qvFilter() : m_length(0), m_handle(0)
{
    std::memset(m_message, 0, sizeof m_message);
    InitFilter();
}

void qvFilter::InitFilter()
{
    // The constructor arrives here with length 0, so at least the header is cleared. A filter with
    // blocks is cleared over its full length.
    std::memset(m_message, 0, m_length > QV_FILTER_HEADER_SIZE ? m_length : QV_FILTER_HEADER_SIZE);
    m_message[F_FLAGS] = FLAG_ACTION | FLAG_ACTIVE;
    m_length = QV_FILTER_HEADER_SIZE;
    // With handle 0 the filter counts as not on the device, which AddFilter requires.
    m_handle = 0;
}

void qvFilter::GetHandle(unsigned char *handle) const
{
    if (handle)
        *handle = m_handle;
}

bool qvFilter::SetAction(unsigned char action)
{
    if (action)
        m_message[F_FLAGS] |= FLAG_ACTION;
    else
        m_message[F_FLAGS] &= static_cast<unsigned char>(~FLAG_ACTION);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFilter::SetActive(bool active)
{
    if (active)
        m_message[F_FLAGS] |= FLAG_ACTIVE;
    else
        m_message[F_FLAGS] &= static_cast<unsigned char>(~FLAG_ACTIVE);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFilter::SetLogicalOp(unsigned char op)
{
    // The argument is the flag bit itself, so only 4 and 0 are accepted. Any other value leaves
    // the flags as they were.
    if (op == FLAG_LOGICAL_OP)
        m_message[F_FLAGS] |= FLAG_LOGICAL_OP;
    else if (op == 0)
        m_message[F_FLAGS] &= static_cast<unsigned char>(~FLAG_LOGICAL_OP);
    else {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvFilter::AddFilterblock(const qvFilterblock &block)
{
    unsigned int n = block.Length();
    // The length grows only after passing this test and so never exceeds the maximum, which keeps
    // the subtraction from wrapping. A refused block changes nothing in the message.
    if (m_message[F_COUNT] >= QV_FILTER_MAX_BLOCKS || n > QV_FILTER_MAX_MESSAGE - m_length) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    // The block's bytes are copied, so later changes to the block do not reach the filter.
    std::memcpy(m_message + m_length, block.Buffer(), n);
    m_length += n;
    ++m_message[F_COUNT];
    SetLastOpStatus(QV_OK);
    return true;
}
