// CUsdtDirect: the USDT commands that the ISO 15765 channels build
// themselves for the USDT service of a rate-programmed (kind 1) device
// channel, node (SD_USDT, device channel): the registration with its
// identifier blocks, the flow-control values and the transmit overrides.
//
// The object keeps the bytes of the registration (flags, transmit options,
// service options, 64 identifier blocks) and whether the device holds it.
// Every command waits for its response from the node (matched on the
// command id; the context byte stays 0). Only the registration reads the
// return code; the other commands are done once their wait ends.
//
// API threads of one channel share it: each exchange runs under Lock(), and
// a caller that changes the registration in several steps (unregister,
// change, register) holds Lock() across them. The status of the last failed
// exchange is read with GetLastOpStatus.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "j2534.h"
#include "qvhalcy.h"

// Command ids of the USDT service beyond the short registration.
enum : unsigned char {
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

// The CAN identifier of a message: Data[0..3] big-endian, cut to 11 or 29
// bits by the message's CAN_29BIT_ID; the bits above belong to no identifier.
uint32_t CanIdentifier(const PASSTHRU_MSG &msg);
// The same cut made in the message's Data[0..3].
void MaskIdentifier(PASSTHRU_MSG &msg);
// The 32-bit form of a message's identifier in a registration: its CAN
// identifier, bit 31 for a 29-bit identifier, bit 29 for extended addressing.
uint32_t RegisteredIdentifier(const PASSTHRU_MSG &msg);

class CUsdtDirect : public qvHalcyraLibObject {
public:
    static const unsigned kBlockCount = 64;
    static const unsigned kBlockSize = 20;
    static const unsigned kRegistrationHeader = 4;
    // Transmit option bits (the first option byte of the registration).
    enum : uint8_t { TXOPT_PAD = 0x02, TXOPT_EVENT1 = 0x08, TXOPT_LOOPBACK = 0x11 };
    static const uint8_t kInitialTxOptions = 0x08;
    static const uint8_t kServiceOptions = 0x0D;

    // activateCommand: CMD_USDT_ACTIVATE, or CMD_USDT_ACTIVATE_FD for CAN FD.
    explicit CUsdtDirect(unsigned char activateCommand = CMD_USDT_ACTIVATE);

    // Binds the node to the device channel of the session; no traffic.
    void Bind(qvHalcyra *session, unsigned char deviceChannel);
    // Back to the bytes of a new channel: nothing registered, no blocks.
    void Reset();

    // ---- the registration's bytes (no traffic)
    void SetIdSize(uint8_t mode);        // 0 11-bit, 1 29-bit, 2 both widths
    void SetPad(bool on);
    void EnableLoopback(bool on);
    // Fills (inUse not 0) or empties one block; false for a slot above 63
    // or when an empty block is emptied.
    bool SetIdBlock(unsigned slot, uint32_t inUse, uint32_t flowControlId, uint32_t patternId,
                    uint8_t flowControlExt, uint8_t patternExt, uint32_t txFlags);
    void ClearBlocks();
    // The service node (SD_USDT, device channel) that whole messages go to.
    const qvHalcyraNode &Node() const { return m_Node; }
    std::recursive_mutex &Lock() { return m_Lock; }
    uint8_t Flags() const { return m_Flags; }
    uint8_t TxOptions() const { return m_TxOptions; }
    bool IsRegistered() const { return m_Registered != 0; }
    // The registration data as CMD_USDT_ACTIVATE carries it.
    std::vector<uint8_t> Registration() const;

    // ---- exchanges with the service
    // Register: false when registered already (nothing sent), or when the
    // send, the wait or the return code fails. Withdraw: true when nothing
    // is registered; the registration ends once the send went out.
    bool SetActive(bool on);
    // One-byte value commands (block size, STmin, 0x8060 value, FD length).
    void SendValue(unsigned char command, uint8_t value);
    // STMIN_TX: 0xFFFF lets the device choose, 0..255 overrides it.
    void SendStminTx(uint32_t value);
    void SendFlowControlParams(uint8_t blockSize, uint8_t stmin, uint8_t frameLength, uint8_t param8060);

private:
    // Sends the command and waits for its response; false when the send or
    // the wait failed (the status tells which). The response lands in resp.
    bool Exchange(unsigned char command, const uint8_t *data, size_t length, qvRespFrame &resp);
    bool Send(unsigned char command, const uint8_t *data, size_t length);
    bool Wait(unsigned char command, qvRespFrame &resp);
    void CopySessionStatus();

    struct Block {
        bool used;
        uint8_t bytes[kBlockSize];
    };

    std::recursive_mutex m_Lock;
    unsigned char m_ActivateCommand;
    qvHalcyra *m_Session;
    qvHalcyraNode m_Node;
    uint8_t m_Flags;
    uint8_t m_TxOptions;
    uint8_t m_Registered;
    Block m_Blocks[kBlockCount];
};
