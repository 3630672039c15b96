// Command ids, node values and data-header offsets that the device serves
// beyond the server node. Kept in the devsim namespace: the client library
// names the same commands for its own side.
#pragma once
#include <cstdint>

namespace devsim {

// Commands of a card channel (SD_CARD, channel number).
enum : uint8_t {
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
    CMD_CARD_GET_SPEEDS = 0x50
};

// Commands of the scheduler (SD_SCHED, 0); CMD_INIT ends every schedule.
enum : uint8_t {
    CMD_SCHED_TX = 0x70,
    CMD_SCHED_KILL_TX = 0x71,
    CMD_SCHED_MSG_REPLACE = 0x72
};

// The USDT service's registration (SD_USDT, channel number) and the
// bus-load monitor (SD_BLM, channel number).
enum : uint8_t {
    CMD_USDT_REGISTER = 0xB0,
    CMD_BLM_SET_MODE = 0xA0,
    CMD_BLM_GET_STATS = 0xA3
};

// The message responder service (SD_MSGRESP, channel number).
enum : uint8_t {
    CMD_MSGRESP_ADD = 0xB0,
    CMD_MSGRESP_GET = 0xB1,
    CMD_MSGRESP_MODIFY = 0xB2
};

// The program loader (SD_PGM, 0).
enum : uint8_t {
    CMD_PGM_DESC = 0x90,
    CMD_PGM_UPLOAD = 0x91,
    CMD_PGM_DELETE = 0x92,
    CMD_PGM_START = 0x94,
    CMD_PGM_STOP = 0x95,
    CMD_PGM_OPTIONS = 0x97
};

// The J1939 service: switched on at (SD_SERVER, channel) with [0x30], off
// at (SD_J1939, channel) with [0]; address claims at (SD_J1939, channel).
enum : uint8_t {
    CMD_J1939_SERVICE = 0x54,
    CMD_J1939_CLAIM_ADDRESS = 0x55
};

// Filter modes of a channel.
enum : uint8_t {
    FILTER_MODE_PASS_ALL = 3,
    FILTER_MODE_BLOCK_ALL = 4,
    FILTER_MODE_USE_FILTERS = 5
};

// Where a filter block's offset counts.
enum : uint8_t {
    DATA_TYPE_DATA_HEADER = 0,
    DATA_TYPE_HEADER = 1,
    DATA_TYPE_DATA = 2
};

// The event that tells a client its schedule has finished; its data is the
// schedule id.
const uint8_t EVENT_SCHEDULE_END = 4;

// Offsets in the body of a data frame (its 16-byte data header first).
namespace dh {
const unsigned int kHeaderLength = 0;
const unsigned int kHeaderBits = 1;
const unsigned int kDataLength = 2;  // BE16
const unsigned int kExtraLength = 4;
const unsigned int kMode = 5;
const unsigned int kTimestamp = 8;   // BE32
const unsigned int kContext = 12;
const unsigned int kSize = 16;
} // namespace dh

} // namespace devsim
