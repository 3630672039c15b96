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

// The USDT service's own commands (SD_USDT, channel number): timing of the
// flow control it sends and receives, and the registration with 20-byte
// identifier blocks (0xB7; 0xBB for CAN FD framing).
enum : uint8_t {
    CMD_USDT_SET_STMIN = 0xB3,
    CMD_USDT_SET_BS = 0xB5,
    CMD_USDT_ACTIVATE = 0xB7,
    CMD_USDT_SET_STMIN_TX = 0xB8,
    CMD_USDT_STMIN_TX_OVERRIDE = 0xBA,
    CMD_USDT_ACTIVATE_FD = 0xBB,
    CMD_USDT_SET_FD_TX_LENGTH = 0xBC,
    CMD_USDT_SET_PARAM_8060 = 0xBE,
    CMD_USDT_SET_FC_PARAMS = 0xBF
};

// The USDT service's event; data byte 0 is its kind.
const uint8_t EVENT_USDT = 0x40;
enum : uint8_t {
    USDT_TX_DONE = 1,        // a message has been sent whole
    USDT_FIRST_FRAME = 4,    // a segmented message has begun to arrive
    USDT_FAILED = 5          // a transfer failed; data byte 8 says why
};
// Why a transfer failed.
enum : uint8_t {
    USDT_FAIL_NO_FLOW_CONTROL = 1,   // the receiver's flow control did not come in time
    USDT_FAIL_TIMEOUT = 2,           // a consecutive frame did not come in time
    USDT_FAIL_SEQUENCE = 3,          // a consecutive frame out of sequence
    USDT_FAIL_OVERFLOW = 4,          // the receiver refused the length
    USDT_FAIL_NO_PAIR = 5,           // no registered pair for a segmented message
    USDT_FAIL_LENGTH = 6,            // a message too short or too long to send
    USDT_FAIL_INTERRUPTED = 7,       // a new message began before the last one ended
    USDT_FAIL_FLOW_STATUS = 8,       // the receiver's flow control had a reserved flow status
    USDT_FAIL_RESET = 9              // the controller was re-initialised before the message went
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

// The fault-tolerant CAN bus's fault state; its one data byte is 1 in the
// fault state, 0 out of it.
const uint8_t kFaultStateEvent = 'T';

// Error status of a CAN data frame: a CAN FD frame, and one whose data
// phase runs at the data-phase rate (bit-rate switch).
const uint8_t kFdFormatStatus = 0x10, kFdBrsStatus = 0x20;

// Offsets in the body of a data frame (its 16-byte data header first).
namespace dh {
const unsigned int kHeaderLength = 0;
const unsigned int kHeaderBits = 1;
const unsigned int kDataLength = 2;  // BE16
const unsigned int kExtraLength = 4;
const unsigned int kMode = 5;
const unsigned int kErrorStatus = 7;
const unsigned int kTimestamp = 8;   // BE32
const unsigned int kContext = 12;
const unsigned int kSize = 16;
} // namespace dh

} // namespace devsim
