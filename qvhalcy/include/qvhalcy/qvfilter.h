// qvFilter and qvFilterblock: builders of the filter messages a card channel
// loads with qvChannel::AddFilter. A filter is a header and a list of blocks;
// each block compares one field of a received frame with a pattern.
#pragma once
#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvframe.h"
#include "qvhalcy/qvstatus.h"

// Where a block's byte offset counts.
enum : unsigned char {
    DATA_TYPE_DATA_HEADER = 0,  // the 16-byte data header of a data frame
    DATA_TYPE_HEADER = 1,       // the bus header bytes (the identifier)
    DATA_TYPE_DATA = 2          // the data bytes
};

// Filter modes of a channel (qvChannel::SetFilterMode).
enum : unsigned char {
    FILTER_MODE_PASS_ALL = 3,
    FILTER_MODE_BLOCK_ALL = 4,
    FILTER_MODE_USE_FILTERS = 5
};

const unsigned int QV_FILTER_BUFFER_SIZE = 7192;
const unsigned int QV_FILTER_HEADER_SIZE = 8;
const unsigned int QV_FILTERBLOCK_HEADER_SIZE = 8;
// The whole message travels as the data of one command.
const unsigned int QV_FILTER_MAX_MESSAGE = QV_CMD_MAX_DATA;
const unsigned int QV_FILTER_MAX_BLOCKS = 255;
// Pattern and mask must fit the block's buffer.
const unsigned int QV_FILTERBLOCK_MAX_VALUE = (QV_FILTER_BUFFER_SIZE - QV_FILTERBLOCK_HEADER_SIZE) / 2;

class QVHALCY_API qvFilterblock : public qvHalcyraLibObject {
public:
    qvFilterblock();

    bool SetByteOffset(unsigned short offset);
    bool SetDataType(unsigned char type);
    // Operator 0 is a masked compare; its mask is stored by SetValues.
    bool SetOperator(unsigned char op);
    // n pattern bytes, and n mask bytes when the operator is 0 at this
    // moment. Refused before SetOperator (status 3), for a null pattern or
    // needed mask (6), and for values the block cannot hold (8).
    bool SetValues(unsigned short n, unsigned char *pattern, unsigned char *mask);

private:
    friend class qvFilter;
    friend class qvResponder;

    const unsigned char *Buffer() const { return m_block; }
    unsigned int Length() const { return m_length; }

    unsigned char m_block[QV_FILTER_BUFFER_SIZE];
    unsigned int m_length;
    unsigned char m_operatorSet;
};

class QVHALCY_API qvFilter : public qvHalcyraLibObject {
public:
    qvFilter();

    // Action not 0 sets flags bit 0, 0 clears it.
    bool SetAction(unsigned char action);
    bool SetActive(bool active);
    // 4 sets flags bit 2, 0 clears it; anything else: status 6.
    bool SetLogicalOp(unsigned char op);
    // Appends a copy of the block's current bytes. Refused with status 8,
    // the filter unchanged, when the message would no longer fit one
    // command or the block count one byte.
    bool AddFilterblock(const qvFilterblock &block);

private:
    friend class qvChannel;

    const unsigned char *Buffer() const { return m_message; }
    unsigned int Length() const { return m_length; }
    void GetHandle(unsigned char *handle) const;
    void SetHandle(unsigned char handle) { m_handle = handle; }
    // Flags 3, no blocks, handle 0.
    void InitFilter();

    unsigned char m_message[QV_FILTER_BUFFER_SIZE];
    unsigned int m_length;
    unsigned char m_handle;
};
