/*
 * Registers a channel with the device's USDT service by building the commands itself and
 * exchanging them over the session. Setters for flags, options and identifier blocks change memory
 * only; SetActive(true) sends them as one record. A change therefore takes effect by
 * unregistering, changing and registering again. Bind must come before any command, and a
 * recursive lock keeps each command together with its response.
 */
#include "UsdtDirect.h"

#include <cstring>

#include "platform/byteorder.h"

// The identifier is the first four data bytes, high byte first, cut to 29 or 11 bits. Without
// CAN_29BIT_ID, FF FF FF E0 gives 0x7E0.
uint32_t CanIdentifier(const PASSTHRU_MSG &msg)
{
    return plat::GetBE32(msg.Data) & ((msg.TxFlags & CAN_29BIT_ID) ? 0x1FFFFFFFu : 0x7FFu);
}

void MaskIdentifier(PASSTHRU_MSG &msg) { plat::PutBE32(msg.Data, CanIdentifier(msg)); }

// The flags sit above the 29 identifier bits, so adding them cannot carry. For example, 0x18DA10F1
// with both flags becomes 0xB8DA10F1.
uint32_t RegisteredIdentifier(const PASSTHRU_MSG &msg)
{
    uint32_t id = CanIdentifier(msg);
    if (msg.TxFlags & CAN_29BIT_ID)
        id += 0x80000000u;
    if (msg.TxFlags & ISO15765_ADDR_TYPE)
        id += 0x20000000u;
    return id;
}

CUsdtDirect::CUsdtDirect(unsigned char activateCommand)
    : m_ActivateCommand(activateCommand), m_Session(nullptr), m_Flags(0), m_TxOptions(kInitialTxOptions),
      m_Registered(0), m_Blocks()
{
    m_Node.SetNodeType(SD_USDT);
    m_Node.SetNodeId(0);
}

void CUsdtDirect::Bind(qvHalcyra *session, unsigned char deviceChannel)
{
    m_Session = session;
    m_Node.SetNodeId(deviceChannel);
}

// Sends nothing to the device. A live registration has to be withdrawn first, because
// SetActive(false) does nothing once m_Registered is 0.
void CUsdtDirect::Reset()
{
    m_Flags = 0;
    m_TxOptions = kInitialTxOptions;
    m_Registered = 0;
    ClearBlocks();
}

// The mode occupies bits 1 and 2 and leaves bit 0 alone: flags 0x01 with mode 2 become 0x05.
void CUsdtDirect::SetIdSize(uint8_t mode) { m_Flags = static_cast<uint8_t>((m_Flags & ~0x06) | ((mode & 3) << 1)); }

void CUsdtDirect::SetPad(bool on)
{
    m_TxOptions = on ? (m_TxOptions | TXOPT_PAD) : (m_TxOptions & ~TXOPT_PAD);
}

void CUsdtDirect::EnableLoopback(bool on)
{
    m_TxOptions = on ? (m_TxOptions | TXOPT_LOOPBACK) : (m_TxOptions & ~TXOPT_LOOPBACK);
}

// Fills a slot, or empties it when inUse is 0. False means a slot out of range or one that was
// already empty.
bool CUsdtDirect::SetIdBlock(unsigned slot, uint32_t inUse, uint32_t flowControlId, uint32_t patternId,
                             uint8_t flowControlExt, uint8_t patternExt, uint32_t txFlags)
{
    if (slot >= kBlockCount)
        return false;
    Block &b = m_Blocks[slot];
    if (inUse == 0) {
        if (!b.used)
            return false;
        b.used = false;
        return true;
    }
    // Clears what an earlier pair left behind; the bytes not written below must go out as zero.
    std::memset(b.bytes, 0, sizeof b.bytes);
    plat::PutBE32(b.bytes, inUse);
    plat::PutBE32(b.bytes + 4, flowControlId);
    plat::PutBE32(b.bytes + 8, patternId);
    b.bytes[16] = flowControlExt;
    b.bytes[17] = patternExt;
    b.bytes[19] = (txFlags & ISO15765_FRAME_PAD) ? 4 : 0;
    b.used = true;
    return true;
}

void CUsdtDirect::ClearBlocks()
{
    for (Block &b : m_Blocks)
        b.used = false;
}

// Used blocks follow the 4-byte head without gaps, so slots 0 and 2 give 4 + 2 * kBlockSize bytes
// and the slot numbers are not sent.
std::vector<uint8_t> CUsdtDirect::Registration() const
{
    std::vector<uint8_t> data = {m_Flags, m_TxOptions, kServiceOptions, 0};
    for (const Block &b : m_Blocks)
        if (b.used)
            data.insert(data.end(), b.bytes, b.bytes + kBlockSize);
    return data;
}

void CUsdtDirect::CopySessionStatus()
{
    unsigned int code = 0;
    char text[TEXT_SIZE] = {};
    m_Session->GetLastOpStatus(&code, text, sizeof text);
    SetLastOpStatus(code, text);
}

bool CUsdtDirect::Send(unsigned char command, const uint8_t *data, size_t length)
{
    // Covers Wait as well, which uses the session unchecked and so may only follow a successful
    // Send.
    if (!m_Session) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    qvCmdFrame cmd;
    cmd.SetCmdID(command);
    if (!cmd.SetCmdData(data, static_cast<unsigned int>(length))) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (!m_Session->SendFrame(&cmd, m_Node)) {
        CopySessionStatus();
        return false;
    }
    return true;
}

bool CUsdtDirect::Wait(unsigned char command, qvRespFrame &resp)
{
    if (!m_Session->RecvFrame(&resp, m_Node, command, false)) {
        CopySessionStatus();
        return false;
    }
    return true;
}

bool CUsdtDirect::Exchange(unsigned char command, const uint8_t *data, size_t length, qvRespFrame &resp)
{
    // Held across both halves so that no other thread's command comes between them; recursive
    // because SetActive and SendStminTx already hold it.
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    return Send(command, data, length) && Wait(command, resp);
}

bool CUsdtDirect::SetActive(bool on)
{
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    qvRespFrame resp;
    if (on) {
        if (m_Registered) {
            SetLastOpStatus(QV_ERR_UNSUPPORTED, "already registered");
            return false;
        }
        // Stays set after a failure; m_Registered, not this bit, records whether the registration
        // is in force.
        m_Flags |= 0x01;
        std::vector<uint8_t> data = Registration();
        if (!Exchange(m_ActivateCommand, data.data(), data.size(), resp))
            return false;
        unsigned int code = 0;
        resp.GetReturnCode(&code);
        // An answer alone is not enough: a return code other than 0 leaves the channel
        // unregistered.
        if (code != 0) {
            SetLastOpStatus(code, "USDT registration refused");
            return false;
        }
        m_Registered = 1;
        SetLastOpStatus(QV_OK);
        return true;
    }
    if (!m_Registered)
        return true;
    // Four zero bytes and no blocks withdraw the registration; m_Flags and the stored blocks
    // remain for the next one.
    const uint8_t none[4] = {0, 0, 0, 0};
    if (!Send(m_ActivateCommand, none, sizeof none))
        return false;  // the device keeps the registration
    // Once the withdrawal went out the registration is gone, answered or not.
    m_Registered = 0;
    // False here still means unregistered, so a following SetActive(true) is accepted.
    if (!Wait(m_ActivateCommand, resp))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// The outcome is not returned; a failed exchange shows only in the last operation status.
void CUsdtDirect::SendValue(unsigned char command, uint8_t value)
{
    qvRespFrame resp;
    Exchange(command, &value, 1, resp);
}

void CUsdtDirect::SendStminTx(uint32_t value)
{
    std::lock_guard<std::recursive_mutex> lk(m_Lock);
    // 0xFFFF switches the override off. Any other value switches it on and then sends its low
    // byte, so 0x0014 goes out as 1 and then 0x14.
    if (value == 0xFFFF) {
        SendValue(CMD_USDT_STMIN_TX_OVERRIDE, 0);
        return;
    }
    SendValue(CMD_USDT_STMIN_TX_OVERRIDE, 1);
    SendValue(CMD_USDT_SET_STMIN_TX, static_cast<uint8_t>(value));
}

void CUsdtDirect::SendFlowControlParams(uint8_t blockSize, uint8_t stmin, uint8_t frameLength, uint8_t param8060)
{
    const uint8_t data[5] = {blockSize, stmin, 0x01, frameLength, param8060};
    qvRespFrame resp;
    Exchange(CMD_USDT_SET_FC_PARAMS, data, sizeof data, resp);
}
