// qvUSDT: the USDT service node of a device channel and its registration.
#include "qvhalcy/qvusdt.h"

#include <cstring>
#include <new>

#include "AnswerCode.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvhalcyra.h"

namespace {

// Keeps the settings of a USDT node as packed option bytes, address ids and id blocks, and
// registers or withdraws the node at the device. The setters only change members; SetActive(true)
// packs them through BuildRegistration and sends the result through Register, which waits for the
// matching answer. SetDataLink has to succeed first, as it supplies the session and the channel
// id. Changes made while the node is active reach the device only after SetActive(false) and a new
// SetActive(true).
const unsigned char kRegisterBit = 0x01;
const unsigned char kLoopbackBits = 0x11;
const unsigned char kEvent1Bit = 0x08;      // option byte 1
const unsigned char kFilterModeBits = 0x03;  // option byte 2
const unsigned char kEvent4Bit = 0x04;
const unsigned char kEvent5Bit = 0x08;
const unsigned int kBlockBytes = 16;
const char kFailed[] = "CMD_USDT_REGISTER failed: ";

void SetBit(unsigned char *byte, unsigned char bit, bool on)
{
    *byte = static_cast<unsigned char>(on ? *byte | bit : *byte & ~bit);
}

} // namespace

std::atomic<unsigned char> qvUSDT::m_UID(0);

// fetch_add returns the value before the addition, so the first context is 1; after 255 the
// counter wraps and 0 follows. All nodes share the counter, and being atomic it gives two threads
// registering at once different contexts.
unsigned char qvUSDT::NextContext() { return static_cast<unsigned char>(m_UID.fetch_add(1) + 1); }

// 0x0C is event 1 plus a pad field of 2; 0x0D is events 4 and 5 plus the filter mode bits 01, as
// SetFilterMode(3) sets them.
qvUSDT::qvUSDT() : m_registerFlags(0), m_option1(0x0C), m_option2(0x0D), m_blocks(), m_blockUsed(), m_active(0)
{
    m_type = SD_USDT;
}

qvUSDT::qvUSDT(const qvUSDT &other)
    : qvHalcyraNode(other), m_registerFlags(other.m_registerFlags), m_option1(other.m_option1),
      m_option2(other.m_option2), m_extAddrIds(other.m_extAddrIds), m_active(other.m_active)
{
    std::memcpy(m_blocks, other.m_blocks, sizeof m_blocks);
    std::memcpy(m_blockUsed, other.m_blockUsed, sizeof m_blockUsed);
}

qvUSDT &qvUSDT::operator=(const qvUSDT &other)
{
    if (this != &other) {
        qvHalcyraNode::operator=(other);
        m_registerFlags = other.m_registerFlags;
        m_option1 = other.m_option1;
        m_option2 = other.m_option2;
        m_extAddrIds = other.m_extAddrIds;
        m_active = other.m_active;
        std::memcpy(m_blocks, other.m_blocks, sizeof m_blocks);
        std::memcpy(m_blockUsed, other.m_blockUsed, sizeof m_blockUsed);
    }
    return *this;
}

qvUSDT::~qvUSDT() {}

bool qvUSDT::IsActive() const { return m_active != 0; }

bool qvUSDT::SetDataLink(const qvChannel &channel)
{
    qvHalcyra *session = nullptr;
    if (!channel.GetHalcyra(&session)) {
        // Only the qvHalcyraLibObject part is assigned, so the caller can read the channel's
        // failure from this node.
        qvHalcyraLibObject::operator=(channel);
        return false;
    }
    m_session = session;
    unsigned char id = 0;
    channel.GetNodeId(&id);
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    m_id = id;
    SetLastOpStatus(QV_OK);
    return true;
}

void qvUSDT::SetIdSize(unsigned char n)
{
    // The size sits in bits 1 and 2, and values above 3 lose their higher bits: 2 gives 0x04, 5
    // gives 0x02. Bit 0 is left for BuildRegistration.
    m_registerFlags = static_cast<unsigned char>((m_registerFlags & ~0x06) | ((n & 3) << 1));
}

void qvUSDT::SetPad(unsigned char n) { m_option1 = static_cast<unsigned char>((m_option1 & ~0x06) | ((n & 3) << 1)); }

bool qvUSDT::SetIdBlock(unsigned char index, unsigned int a, unsigned int b, unsigned int c)
{
    // A zero first word empties the slot, and emptying a slot that is already free is an error.
    if (index >= QV_USDT_BLOCK_SLOTS || (a == 0 && !m_blockUsed[index])) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned int *block = m_blocks[index];
    block[0] = a;
    block[1] = a ? b : 0;
    block[2] = a ? c : 0;
    block[3] = 0;
    m_blockUsed[index] = a ? 1 : 0;
    SetLastOpStatus(QV_OK);
    return true;
}

void qvUSDT::SetExtAddrIds(const std::list<unsigned int> &ids)
{
    SetExtAddrIds(std::vector<unsigned int>(ids.begin(), ids.end()));
}

void qvUSDT::SetExtAddrIds(const std::vector<unsigned int> &ids) { m_extAddrIds = ids; }

bool qvUSDT::EnableLoopback(bool on)
{
    SetBit(&m_option1, kLoopbackBits, on);
    return true;
}

bool qvUSDT::SetFilterMode(unsigned char mode)
{
    // From the default 0x0D, mode 4 gives 0x0E and mode 3 turns that back into 0x0D. With both
    // mode bits clear, mode 4 changes nothing and still succeeds.
    if (mode == 3) {
        m_option2 = static_cast<unsigned char>((m_option2 & ~0x02) | 0x01);
    } else if (mode == 4) {
        if (m_option2 & kFilterModeBits)
            m_option2 = static_cast<unsigned char>((m_option2 & ~0x01) | 0x02);
    } else {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvUSDT::ReportAllEvents(bool on)
{
    SetBit(&m_option1, kEvent1Bit, on);
    // Unless bit 0 is set, bit 1 is switched on along with the events: 0x01 becomes 0x0D, 0x00
    // becomes 0x0E. Switching off clears the event bits and keeps the mode bits.
    if (on)
        m_option2 = static_cast<unsigned char>(m_option2 | ((m_option2 & 0x01) ? 0x0C : 0x0E));
    else
        m_option2 &= 0xF3;
    return true;
}

bool qvUSDT::ReportEventA(unsigned char event, bool on)
{
    switch (event) {
    case 1:
        SetBit(&m_option1, kEvent1Bit, on);
        break;
    case 4:
        SetBit(&m_option2, kEvent4Bit, on);
        break;
    case 5:
        SetBit(&m_option2, kEvent5Bit, on);
        break;
    // Event 255 is carried by the mode bits. Switching it off is refused for 01 and clears 10;
    // switching it on sets 10 when both are clear. The remaining cases succeed without a change.
    case 255: {
        unsigned char mode = m_option2 & kFilterModeBits;
        if (on && mode == 0) {
            m_option2 |= 0x02;
        } else if (!on && mode == 0x01) {
            SetLastOpStatus(QV_ERR_UNSUPPORTED);
            return false;
        } else if (!on && mode == 0x02) {
            m_option2 &= static_cast<unsigned char>(~kFilterModeBits);
        }
        break;
    }
    default:
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvUSDT::BuildRegistration(std::vector<unsigned char> *data)
{
    unsigned int blocks = 0;
    for (unsigned char used : m_blockUsed)
        blocks += used;
    size_t k = m_extAddrIds.size();
    // The count travels in one byte and the whole in the device's buffer.
    if (k > 255 || 4 + 4 * k + kBlockBytes * blocks > QV_USDT_REGISTRATION_MAX) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    // Two ids and one block take 4 + 8 + 16 = 28 bytes.
    data->assign(4 + 4 * k + kBlockBytes * blocks, 0);
    unsigned char *p = data->data();
    p[0] = static_cast<unsigned char>(m_registerFlags | kRegisterBit);
    p[1] = m_option1;
    p[2] = m_option2;
    p[3] = static_cast<unsigned char>(k);
    p += 4;
    for (unsigned int id : m_extAddrIds) {
        plat::PutBE32(p, id);
        p += 4;
    }
    // Used slots follow one another without their index, so a gap in the table leaves no trace in
    // the data.
    for (unsigned int slot = 0; slot < QV_USDT_BLOCK_SLOTS; ++slot) {
        if (!m_blockUsed[slot])
            continue;
        for (unsigned int v : m_blocks[slot]) {
            plat::PutBE32(p, v);
            p += 4;
        }
    }
    return true;
}

bool qvUSDT::Register(const std::vector<unsigned char> &data, bool *sent)
{
    *sent = false;
    unsigned char context = NextContext();
    qvCmdFrame f;
    f.SetCmdID(CMD_USDT_REGISTER);
    f.SetContext(context);
    f.SetCmdData(data.data(), static_cast<unsigned int>(data.size()));
    if (!m_session->SendFrame(&f, *this)) {
        qvHalcyraLibObject::operator=(*m_session);
        return false;
    }
    *sent = true;
    qvRespFrame resp;
    // Command and context together tell this answer from that of another registration.
    unsigned char key[2] = {CMD_USDT_REGISTER, context};
    if (!m_session->RecvFrame(&resp, *this, key, 2, false)) {
        qvHalcyraLibObject::operator=(*m_session);
        return false;
    }
    unsigned int code = qvh::AnswerCode(resp);
    if (code != QV_OK) {
        SetLastOpStatus(code, kFailed);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvUSDT::SetActive(bool on)
{
    // A node whose binding failed knows the session but no channel: (SD_USDT,
    // 0) is no service of the device.
    if (!m_session || m_id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    bool sent = false;
    try {
        if (on) {
            if (m_active) {
                SetLastOpStatus(QV_ERR_UNSUPPORTED, "qvUSDT already active");
                return false;
            }
            std::vector<unsigned char> data;
            if (!BuildRegistration(&data) || !Register(data, &sent))
                return false;
            // Reached only after the device answered QV_OK, so a failed registration leaves the
            // node inactive.
            m_active = 1;
            return true;
        }
        if (!m_active) {
            SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
            return false;
        }
        // Four zero bytes leave kRegisterBit clear and announce no ids, which makes this a
        // withdrawal.
        std::vector<unsigned char> data(4, 0);
        bool ok = Register(data, &sent);
        // Once the withdrawal is out, the device may have taken it: the
        // node no longer counts on a registration.
        if (sent)
            m_active = 0;
        return ok;
    } catch (const std::bad_alloc &) {
        // An allocation can fail after the sending and skip the reset above, so the withdrawal
        // case repeats it here.
        if (sent && !on)
            m_active = 0;
        SetLastOpStatus(QV_ERR_MEMORY, kFailed);
        return false;
    }
}
