// The SAE J2534 pass-thru interface (J2534-1 04.04 with the J2534-2 extensions and
// this device's own ids) as norvapi and its client programs compile against it.
// Usable from C and C++. Every number is 32 bits wide on every platform, so the
// records keep their Windows layout (PASSTHRU_MSG is 4152 bytes) on 64-bit hosts.
#ifndef NORVAPI_J2534_H
#define NORVAPI_J2534_H

#include <stdint.h>

// The exports use __stdcall on 32-bit Windows (undecorated names come from the
// library's .def file) and the platform's default convention elsewhere.
#if defined(_WIN32) && !defined(_WIN64)
#define J2534_API __stdcall
#else
#define J2534_API
#endif

#if !defined(_WIN32) && defined(__GNUC__)
// Keeps the exports in the dynamic symbol table even when the library is built with hidden
// visibility as its default.
#define J2534_EXPORT __attribute__((visibility("default")))
#else
#define J2534_EXPORT
#endif

// ---------------------------------------------------------------------------
// Status codes returned by every export.
enum {
    // The codes run without a gap from 0x00 to 0x1A, which is 27 values; with
    // J2534_ERR_ADDRESS_NOT_CLAIMED they make 28, the number of rows (0 to 27) in the status table
    // of J2534Log.h.
    J2534_STATUS_NOERROR = 0x00,
    J2534_ERR_NOT_SUPPORTED = 0x01,
    J2534_ERR_INVALID_CHANNEL_ID = 0x02,
    J2534_ERR_INVALID_PROTOCOL_ID = 0x03,
    J2534_ERR_NULLPARAMETER = 0x04,
    J2534_ERR_INVALID_IOCTL_VALUE = 0x05,
    J2534_ERR_INVALID_FLAGS = 0x06,
    // The general failure code; applications ask PassThruGetLastError for the text behind it.
    J2534_ERR_FAILED = 0x07,
    J2534_ERR_DEVICE_NOT_CONNECTED = 0x08,
    J2534_ERR_TIMEOUT = 0x09,
    J2534_ERR_INVALID_MSG = 0x0A,
    J2534_ERR_INVALID_TIME_INTERVAL = 0x0B,
    // An eleventh periodic message on one channel leads here, because CPeriodicMsg holds ten.
    J2534_ERR_EXCEEDED_LIMIT = 0x0C,
    // An id that was valid before its periodic message was stopped is refused as well, since the
    // stop frees its slot.
    J2534_ERR_INVALID_MSG_ID = 0x0D,
    J2534_ERR_DEVICE_IN_USE = 0x0E,
    J2534_ERR_INVALID_IOCTL_ID = 0x0F,
    J2534_ERR_BUFFER_EMPTY = 0x10,
    J2534_ERR_BUFFER_FULL = 0x11,
    J2534_ERR_BUFFER_OVERFLOW = 0x12,
    J2534_ERR_PIN_INVALID = 0x13,
    J2534_ERR_CHANNEL_IN_USE = 0x14,
    // For a message whose ProtocolID does not fit the channel it is used on, as opposed to an
    // unknown id given to PassThruConnect.
    J2534_ERR_MSG_PROTOCOL_ID = 0x15,
    J2534_ERR_INVALID_FILTER_ID = 0x16,
    J2534_ERR_NO_FLOW_CONTROL = 0x17,
    J2534_ERR_NOT_UNIQUE = 0x18,
    J2534_ERR_INVALID_BAUDRATE = 0x19,
    J2534_ERR_INVALID_DEVICE_ID = 0x1A,
    // Far outside the consecutive run, so a code cannot be used directly as a row number of the
    // status table.
    J2534_ERR_ADDRESS_NOT_CLAIMED = 0x10000
};

// ---------------------------------------------------------------------------
// ProtocolIDs.
enum {
    J1850VPW = 1,
    J1850PWM = 2,
    ISO9141 = 3,
    ISO14230 = 4,
    CAN = 5,
    // Shares the CAN bus with id 5: CanTwinOf(ISO15765) gives CAN, the id its raw frames carry.
    ISO15765 = 6,
    SCI_A_ENGINE = 7,
    SCI_A_TRANS = 8,
    SCI_B_ENGINE = 9,
    SCI_B_TRANS = 10,

    // Pin-switched ids: the J1962 pins are chosen after the connect (J1962_PINS).
    CAN_PS = 0x8004,
    ISO15765_PS = 0x8005,
    // Here the ISO 15765 id comes before its CAN twin, the reverse of 0x8004 and 0x8005. A twin
    // therefore cannot be found by subtracting 1, and CanTwinOf lists these pairs one by one.
    SW_ISO15765_PS = 0x8007,
    SW_CAN_PS = 0x8008,
    // Periodic messages of this kind get a six-byte header built from the four identifier bytes,
    // so their data starts at byte 4 of the message.
    J1939_PS = 0x800C,
    J1708_PS = 0x800D,
    FT_CAN_PS = 0x800F,
    FT_ISO15765_PS = 0x8010,
    CAN_FD_PS = 0x8011,

    // Numbered channels: twelve ids at the start of each block.
    CAN_CH1                  = 0x9000,
    CAN_CH2                  = 0x9001,
    CAN_CH3                  = 0x9002,
    CAN_CH4                  = 0x9003,
    CAN_CH5                  = 0x9004,
    CAN_CH6                  = 0x9005,
    CAN_CH7                  = 0x9006,
    CAN_CH8                  = 0x9007,
    CAN_CH9                  = 0x9008,
    CAN_CH10                 = 0x9009,
    CAN_CH11                 = 0x900A,
    // The last id of its block: ChannelNumberIn(0x900B, CAN_CH1) is 12, while 0x900C gives 0. The
    // range tests rely on the twelve ids of a block being consecutive.
    CAN_CH12                 = 0x900B,

    J1850VPW_CH1             = 0x9080,
    J1850VPW_CH2             = 0x9081,
    J1850VPW_CH3             = 0x9082,
    J1850VPW_CH4             = 0x9083,
    J1850VPW_CH5             = 0x9084,
    J1850VPW_CH6             = 0x9085,
    J1850VPW_CH7             = 0x9086,
    J1850VPW_CH8             = 0x9087,
    J1850VPW_CH9             = 0x9088,
    J1850VPW_CH10            = 0x9089,
    J1850VPW_CH11            = 0x908A,
    J1850VPW_CH12            = 0x908B,

    J1850PWM_CH1             = 0x9100,
    J1850PWM_CH2             = 0x9101,
    J1850PWM_CH3             = 0x9102,
    J1850PWM_CH4             = 0x9103,
    J1850PWM_CH5             = 0x9104,
    J1850PWM_CH6             = 0x9105,
    J1850PWM_CH7             = 0x9106,
    J1850PWM_CH8             = 0x9107,
    J1850PWM_CH9             = 0x9108,
    J1850PWM_CH10            = 0x9109,
    J1850PWM_CH11            = 0x910A,
    J1850PWM_CH12            = 0x910B,

    ISO9141_CH1              = 0x9180,
    ISO9141_CH2              = 0x9181,
    ISO9141_CH3              = 0x9182,
    ISO9141_CH4              = 0x9183,
    ISO9141_CH5              = 0x9184,
    ISO9141_CH6              = 0x9185,
    ISO9141_CH7              = 0x9186,
    ISO9141_CH8              = 0x9187,
    ISO9141_CH9              = 0x9188,
    ISO9141_CH10             = 0x9189,
    ISO9141_CH11             = 0x918A,
    ISO9141_CH12             = 0x918B,

    ISO14230_CH1             = 0x9200,
    ISO14230_CH2             = 0x9201,
    ISO14230_CH3             = 0x9202,
    ISO14230_CH4             = 0x9203,
    ISO14230_CH5             = 0x9204,
    ISO14230_CH6             = 0x9205,
    ISO14230_CH7             = 0x9206,
    ISO14230_CH8             = 0x9207,
    ISO14230_CH9             = 0x9208,
    ISO14230_CH10            = 0x9209,
    ISO14230_CH11            = 0x920A,
    ISO14230_CH12            = 0x920B,

    // CanTwinOf maps this block to CAN_CH1 by channel number: 0x9282 is channel 3 and becomes
    // 0x9000 + 3 - 1 = 0x9002. Both blocks must keep the same channel order.
    ISO15765_CH1             = 0x9280,
    ISO15765_CH2             = 0x9281,
    ISO15765_CH3             = 0x9282,
    ISO15765_CH4             = 0x9283,
    ISO15765_CH5             = 0x9284,
    ISO15765_CH6             = 0x9285,
    ISO15765_CH7             = 0x9286,
    ISO15765_CH8             = 0x9287,
    ISO15765_CH9             = 0x9288,
    ISO15765_CH10            = 0x9289,
    ISO15765_CH11            = 0x928A,
    ISO15765_CH12            = 0x928B,

    SW_CAN_CAN_CH1           = 0x9300,
    SW_CAN_CAN_CH2           = 0x9301,
    SW_CAN_CAN_CH3           = 0x9302,
    SW_CAN_CAN_CH4           = 0x9303,
    SW_CAN_CAN_CH5           = 0x9304,
    SW_CAN_CAN_CH6           = 0x9305,
    SW_CAN_CAN_CH7           = 0x9306,
    SW_CAN_CAN_CH8           = 0x9307,
    SW_CAN_CAN_CH9           = 0x9308,
    SW_CAN_CAN_CH10          = 0x9309,
    SW_CAN_CAN_CH11          = 0x930A,
    SW_CAN_CAN_CH12          = 0x930B,

    // Twins of the SW_CAN_CAN block by the same rule, so 0x938B (channel 12) belongs to 0x930B.
    SW_CAN_ISO15765_CH1      = 0x9380,
    SW_CAN_ISO15765_CH2      = 0x9381,
    SW_CAN_ISO15765_CH3      = 0x9382,
    SW_CAN_ISO15765_CH4      = 0x9383,
    SW_CAN_ISO15765_CH5      = 0x9384,
    SW_CAN_ISO15765_CH6      = 0x9385,
    SW_CAN_ISO15765_CH7      = 0x9386,
    SW_CAN_ISO15765_CH8      = 0x9387,
    SW_CAN_ISO15765_CH9      = 0x9388,
    SW_CAN_ISO15765_CH10     = 0x9389,
    SW_CAN_ISO15765_CH11     = 0x938A,
    SW_CAN_ISO15765_CH12     = 0x938B,

    // The block starts are not evenly spaced: 0x9400 is left out between the previous block and
    // this one, so a start cannot be computed from a block's position in the list.
    FT_CAN_CH1               = 0x9480,
    FT_CAN_CH2               = 0x9481,
    FT_CAN_CH3               = 0x9482,
    FT_CAN_CH4               = 0x9483,
    FT_CAN_CH5               = 0x9484,
    FT_CAN_CH6               = 0x9485,
    FT_CAN_CH7               = 0x9486,
    FT_CAN_CH8               = 0x9487,
    FT_CAN_CH9               = 0x9488,
    FT_CAN_CH10              = 0x9489,
    FT_CAN_CH11              = 0x948A,
    FT_CAN_CH12              = 0x948B,

    FT_ISO15765_CH1          = 0x9500,
    FT_ISO15765_CH2          = 0x9501,
    FT_ISO15765_CH3          = 0x9502,
    FT_ISO15765_CH4          = 0x9503,
    FT_ISO15765_CH5          = 0x9504,
    FT_ISO15765_CH6          = 0x9505,
    FT_ISO15765_CH7          = 0x9506,
    FT_ISO15765_CH8          = 0x9507,
    FT_ISO15765_CH9          = 0x9508,
    FT_ISO15765_CH10         = 0x9509,
    FT_ISO15765_CH11         = 0x950A,
    FT_ISO15765_CH12         = 0x950B,

    J1939_CH1                = 0x9700,
    J1939_CH2                = 0x9701,
    J1939_CH3                = 0x9702,
    J1939_CH4                = 0x9703,
    J1939_CH5                = 0x9704,
    J1939_CH6                = 0x9705,
    J1939_CH7                = 0x9706,
    J1939_CH8                = 0x9707,
    J1939_CH9                = 0x9708,
    J1939_CH10               = 0x9709,
    J1939_CH11               = 0x970A,
    J1939_CH12               = 0x970B,

    CAN_FD_CH1               = 0x9880,
    CAN_FD_CH2               = 0x9881,
    CAN_FD_CH3               = 0x9882,
    CAN_FD_CH4               = 0x9883,
    CAN_FD_CH5               = 0x9884,
    CAN_FD_CH6               = 0x9885,
    CAN_FD_CH7               = 0x9886,
    CAN_FD_CH8               = 0x9887,
    CAN_FD_CH9               = 0x9888,
    CAN_FD_CH10              = 0x9889,
    CAN_FD_CH11              = 0x988A,
    CAN_FD_CH12              = 0x988B,

    // The raw frames of these ids carry a CAN FD id: 0x9903 is channel 4, and CanTwinOf returns
    // 0x9880 + 4 - 1 = 0x9883.
    FD_ISO15765_CH1          = 0x9900,
    FD_ISO15765_CH2          = 0x9901,
    FD_ISO15765_CH3          = 0x9902,
    FD_ISO15765_CH4          = 0x9903,
    FD_ISO15765_CH5          = 0x9904,
    FD_ISO15765_CH6          = 0x9905,
    FD_ISO15765_CH7          = 0x9906,
    FD_ISO15765_CH8          = 0x9907,
    FD_ISO15765_CH9          = 0x9908,
    FD_ISO15765_CH10         = 0x9909,
    FD_ISO15765_CH11         = 0x990A,
    FD_ISO15765_CH12         = 0x990B,

    // These ids need more than 16 bits. Stored in a 16-bit variable, 0x110E0 would shrink to
    // 0x10E0 and match nothing here.
    LIN_CH1                  = 0x110E0,
    LIN_CH2                  = 0x110E1,
    LIN_CH3                  = 0x110E2,
    LIN_CH4                  = 0x110E3,
    LIN_CH5                  = 0x110E4,
    LIN_CH6                  = 0x110E5,
    LIN_CH7                  = 0x110E6,
    LIN_CH8                  = 0x110E7,
    LIN_CH9                  = 0x110E8,
    LIN_CH10                 = 0x110E9,
    LIN_CH11                 = 0x110EA,
    LIN_CH12                 = 0x110EB,

    // The same number as the IoctlID GET_DEVICE_TIMESTAMP; the two never meet because they are
    // passed as different parameters. CPeriodicMsg chooses a LIN transmit mode for this kind
    // alone.
    LIN = 0x10101
};

// ---------------------------------------------------------------------------
// PassThruConnect flags. Bits 24-31 carry a channel selector for the ids that take one.
enum {
    // One bit with several uses: a connect flag, a TxFlags bit and an RxStatus bit. In a periodic
    // CAN message it makes BuildFrame send all four identifier bytes; without it only the low two
    // are sent.
    CAN_29BIT_ID = 0x100,
    ISO9141_NO_CHECKSUM = 0x200,
    // Lets one channel receive both identifier widths, so the width of each message must be read
    // from its own CAN_29BIT_ID bit.
    CAN_ID_BOTH = 0x800
};

// ---------------------------------------------------------------------------
// RxStatus bits.
enum {
    // Marks a received message as the echo of one the channel itself sent, which is how a reader
    // tells loopback from bus traffic.
    TX_MSG_TYPE = 0x01,
    // Announces a message whose data is still arriving; the complete message follows as a separate
    // one.
    START_OF_MESSAGE = 0x02,
    RX_BREAK = 0x04,
    TX_DONE = 0x08,
    // ISO15765_ADDR_TYPE (0x80) and CAN_29BIT_ID (0x100) as in TxFlags.
    SW_CAN_HV_RX = 0x10000,
    SW_CAN_HS_RX = 0x20000,
    SW_CAN_NS_RX = 0x40000
};

// TxFlags bits (the CAN FD bits and the two ISO 15765 / CAN bits also appear in RxStatus).
enum {
    ISO15765_FRAME_PAD = 0x40,
    // One address byte follows the four identifier bytes in Data, so the payload starts at index 5
    // instead of 4.
    ISO15765_ADDR_TYPE = 0x80,
    // CAN_29BIT_ID = 0x100, shared with the connect flags.
    SW_CAN_HV_TX = 0x400,
    // Counts only together with CAN_FD_FORMAT: BuildFrame sets 0x30 for both bits, 0x10 for
    // CAN_FD_FORMAT alone and 0 for this bit alone. On a J1708_PS channel bits 16 to 19 are the
    // priority instead, so the same 0x80000 reads as priority 8.
    CAN_FD_BRS = 0x80000,
    CAN_FD_FORMAT = 0x100000
};

// ---------------------------------------------------------------------------
// Filter types of PassThruStartMsgFilter.
enum {
    PASS_FILTER = 1,
    BLOCK_FILTER = 2,
    // The one filter type that uses pFlowControlMsg; pass and block filters work with mask and
    // pattern alone.
    FLOW_CONTROL_FILTER = 3
};

// ---------------------------------------------------------------------------
// IoctlIDs. 0x06 is unused; 0x11000 .. 0x1100C are the LIN channel's own controls.
enum {
    // Takes an SCONFIG_LIST as pInput and writes each answer into the Value field of the caller's
    // own entries, so pOutput plays no part.
    GET_CONFIG = 0x01,
    SET_CONFIG = 0x02,
    READ_VBATT = 0x03,
    // Input and output are both SBYTE_ARRAY records, while FAST_INIT exchanges PASSTHRU_MSG
    // records; the void pointers of PassThruIoctl let a mix-up compile.
    FIVE_BAUD_INIT = 0x04,
    FAST_INIT = 0x05,
    CLEAR_TX_BUFFER = 0x07,
    CLEAR_RX_BUFFER = 0x08,
    CLEAR_PERIODIC_MSGS = 0x09,
    CLEAR_MSG_FILTERS = 0x0A,
    CLEAR_FUNCT_MSG_LOOKUP_TABLE = 0x0B,
    ADD_TO_FUNCT_MSG_LOOKUP_TABLE = 0x0C,
    DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE = 0x0D,
    READ_PROG_VOLTAGE = 0x0E,

    // IoctlIDs and configuration parameter ids are separate number spaces: 0x8000 here is also
    // CAN_MIXED_FORMAT, and 0x01 is both GET_CONFIG and DATA_RATE.
    SW_CAN_HS = 0x8000,
    SW_CAN_NS = 0x8001,
    PROTECT_J1939_ADDR = 0x8009,
    GET_DEVICE_INFO = 0x800C,

    SET_BIT_TIMING_REGISTERS = 0x10100,
    GET_DEVICE_TIMESTAMP = 0x10101,
    SET_DEVICE_TIMESTAMP = 0x10102,
    GET_DEVICE_SERIAL = 0x10103,
    SET_CAN_OPTION_02 = 0x10104,
    SET_EVENT_REPORTING = 0x10105,
    SET_CAN_OPTION_06 = 0x10106,
    SET_CAN_OPTION_11 = 0x10107
};

// ---------------------------------------------------------------------------
// Configuration parameter ids of GET_CONFIG and SET_CONFIG.
enum {
    DATA_RATE = 0x01,
    LOOPBACK = 0x03,
    NODE_ADDRESS = 0x04,
    NETWORK_LINE = 0x05,
    P1_MIN = 0x06,
    P1_MAX = 0x07,
    P2_MIN = 0x08,
    P2_MAX = 0x09,
    P3_MIN = 0x0A,
    P3_MAX = 0x0B,
    P4_MIN = 0x0C,
    P4_MAX = 0x0D,
    W1 = 0x0E,
    W2 = 0x0F,
    W3 = 0x10,
    W4 = 0x11,
    W5 = 0x12,
    TIDLE = 0x13,
    TINIL = 0x14,
    TWUP = 0x15,
    PARITY = 0x16,
    BIT_SAMPLE_POINT = 0x17,
    SYNC_JUMP_WIDTH = 0x18,
    // W0 stands apart from W1 to W5: the number before W1 is P4_MAX, so W0 cannot be derived by
    // counting down.
    W0 = 0x19,
    ISO15765_BS = 0x1E,
    ISO15765_STMIN = 0x1F,
    DATA_BITS = 0x20,
    FIVE_BAUD_MOD = 0x21,
    // Concerns sending, where it replaces the block size the receiver asks for; ISO15765_BS is
    // what this side asks for when receiving.
    BS_TX = 0x22,
    STMIN_TX = 0x23,
    ISO15765_WFT_MAX = 0x25,

    CAN_MIXED_FORMAT = 0x8000,
    // Packs two pin numbers into one value, the primary pin in the high byte: pins 6 and 14 are
    // 0x060E.
    J1962_PINS = 0x8001,
    SW_CAN_HS_DATA_RATE = 0x8010,
    SW_CAN_SPEEDCHANGE_ENABLE = 0x8011,
    SW_CAN_RES_SWITCH = 0x8012,

    FD_CAN_DATA_RATE = 0x805C,
    FD_ISO15765_TX_DATA_LENGTH = 0x805D,
    FD_CAN_OPTION_11 = 0x805E,
    ISO15765_PARAM_8060 = 0x8060
};

// Values of CAN_MIXED_FORMAT.
enum {
    CAN_MIXED_FORMAT_OFF = 0,
    CAN_MIXED_FORMAT_ON = 1,
    // Frames can then arrive twice on an ISO 15765 channel, once as raw CAN and once as part of an
    // ISO 15765 message; the ProtocolID tells them apart.
    CAN_MIXED_FORMAT_ALL_FRAMES = 2
};

// GET_DEVICE_INFO parameter ids.
enum {
    SERIAL_NUMBER = 1
};

// ---------------------------------------------------------------------------
// Records.
#define PASSTHRU_MSG_DATA_SIZE 4128

typedef struct {
    uint32_t ProtocolID;
    uint32_t RxStatus;
    uint32_t TxFlags;
    // Wraps after 2^32 microseconds, about 71.6 minutes. Unsigned subtraction of two stamps still
    // gives the right distance across one wrap.
    uint32_t Timestamp;      // microseconds
    // Includes the identifier: a CAN message with eight data bytes has DataSize 12.
    uint32_t DataSize;       // valid bytes in Data
    uint32_t ExtraDataIndex;
    uint8_t Data[PASSTHRU_MSG_DATA_SIZE];
} PASSTHRU_MSG;

// A stored or queued message is its six header fields plus DataSize bytes.
#define PASSTHRU_MSG_HEADER_SIZE 24

typedef struct {
    uint32_t Parameter;
    uint32_t Value;
} SCONFIG;

// Holds a pointer, so unlike PASSTHRU_MSG its size follows the platform: 8 bytes on 32-bit hosts
// and 16, with padding after the count, on 64-bit ones.
typedef struct {
    uint32_t NumOfParams;
    SCONFIG *ConfigPtr;
} SCONFIG_LIST;

typedef struct {
    uint32_t NumOfBytes;
    uint8_t *BytePtr;
} SBYTE_ARRAY;

typedef struct {
    uint32_t Parameter;
    uint32_t Value;
    // Answered for each entry separately, so one unknown parameter need not spoil the rest of the
    // list.
    uint32_t Supported;
} SPARAM;

typedef struct {
    uint32_t NumOfParams;
    SPARAM *ParamPtr;
} SPARAM_LIST;

#ifdef __cplusplus
// Six 32-bit fields and 4128 data bytes give 24 + 4128 = 4152. A new field or other packing stops
// the build here instead of shifting the records of programs already compiled.
static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG must keep its 4152-byte layout");
#else
_Static_assert(sizeof(PASSTHRU_MSG) == 4152, "PASSTHRU_MSG must keep its 4152-byte layout");
#endif

// ---------------------------------------------------------------------------
// The fifteen exports (ordinals 1 to 15 in this order).
#ifdef __cplusplus
extern "C" {
#endif

J2534_EXPORT int32_t J2534_API PassThruOpen(const char *pName, uint32_t *pDeviceID);
J2534_EXPORT int32_t J2534_API PassThruClose(uint32_t DeviceID);
J2534_EXPORT int32_t J2534_API PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags,
                                               uint32_t Baud, uint32_t *pChannelID);
J2534_EXPORT int32_t J2534_API PassThruDisconnect(uint32_t ChannelID);
// pNumMsgs works both ways: on entry it is the number of records pMsg has room for, on return the
// number filled. Callers must set it again before every call.
J2534_EXPORT int32_t J2534_API PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs,
                                                uint32_t Timeout);
J2534_EXPORT int32_t J2534_API PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs,
                                                 uint32_t Timeout);
// The id written to pMsgID counts from 1 within its channel, so two channels can both hand out id
// 1 and a stop needs the channel as well.
J2534_EXPORT int32_t J2534_API PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pMsgID,
                                                        uint32_t TimeInterval);
J2534_EXPORT int32_t J2534_API PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID);
J2534_EXPORT int32_t J2534_API PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType,
                                                      PASSTHRU_MSG *pMaskMsg, PASSTHRU_MSG *pPatternMsg,
                                                      PASSTHRU_MSG *pFlowControlMsg, uint32_t *pFilterID);
J2534_EXPORT int32_t J2534_API PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID);
J2534_EXPORT int32_t J2534_API PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t PinNumber,
                                                             uint32_t Voltage);
J2534_EXPORT int32_t J2534_API PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                                   char *pApiVersion);
J2534_EXPORT int32_t J2534_API PassThruGetLastError(char *pErrorDescription);
// HandleID is a device id or a channel id depending on IoctlID, and IoctlID also decides which
// records the two pointers must refer to.
J2534_EXPORT int32_t J2534_API PassThruIoctl(uint32_t HandleID, uint32_t IoctlID, void *pInput, void *pOutput);
// Not part of SAE J2534: the device's serial number as text.
J2534_EXPORT int32_t J2534_API PassThruReadSerialNum(uint32_t DeviceID, char *pSerialNumber);

// Pointer types for applications that load the library at run time.
typedef int32_t(J2534_API *PFN_PassThruOpen)(const char *, uint32_t *);
typedef int32_t(J2534_API *PFN_PassThruClose)(uint32_t);
// These types must repeat the prototypes above exactly, calling convention included. With
// __stdcall the called function removes the arguments, so a wrong count or convention upsets the
// caller's stack, and the cast from a looked-up address hides the mismatch from the compiler.
typedef int32_t(J2534_API *PFN_PassThruConnect)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t *);
typedef int32_t(J2534_API *PFN_PassThruDisconnect)(uint32_t);
typedef int32_t(J2534_API *PFN_PassThruReadMsgs)(uint32_t, PASSTHRU_MSG *, uint32_t *, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruWriteMsgs)(uint32_t, PASSTHRU_MSG *, uint32_t *, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruStartPeriodicMsg)(uint32_t, PASSTHRU_MSG *, uint32_t *, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruStopPeriodicMsg)(uint32_t, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruStartMsgFilter)(uint32_t, uint32_t, PASSTHRU_MSG *, PASSTHRU_MSG *,
                                                       PASSTHRU_MSG *, uint32_t *);
typedef int32_t(J2534_API *PFN_PassThruStopMsgFilter)(uint32_t, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruSetProgrammingVoltage)(uint32_t, uint32_t, uint32_t);
typedef int32_t(J2534_API *PFN_PassThruReadVersion)(uint32_t, char *, char *, char *);
typedef int32_t(J2534_API *PFN_PassThruGetLastError)(char *);
typedef int32_t(J2534_API *PFN_PassThruIoctl)(uint32_t, uint32_t, void *, void *);
// Other J2534 libraries need not have this export, so a program that loads one at run time must
// expect the lookup to find nothing.
typedef int32_t(J2534_API *PFN_PassThruReadSerialNum)(uint32_t, char *);

#ifdef __cplusplus
}
#endif

#endif // NORVAPI_J2534_H
