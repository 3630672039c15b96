// qvUSDT: the USDT service node of one device channel (SD_USDT, channel
// number). The service segments and reassembles ISO 15765 messages on the
// device and runs their flow control for the identifiers registered with
// it. The setters only edit the object; SetActive(true) sends the whole
// registration in one command and SetActive(false) withdraws it.
#pragma once
#include <atomic>
#include <list>
#include <vector>

#include "qvhalcy/qvexport.h"
#include "qvhalcy/qvnode.h"

// Identifier blocks a registration can carry.
const unsigned int QV_USDT_BLOCK_SLOTS = 64;
// The registration is built in a buffer of this size: flags, two option
// bytes, the count of extended-address identifiers, the identifiers (4
// bytes each) and the blocks (16 bytes each).
const unsigned int QV_USDT_REGISTRATION_MAX = 1056;

class QVHALCY_API qvUSDT : public qvHalcyraNode {
public:
    qvUSDT();
    qvUSDT(const qvUSDT &other);
    qvUSDT &operator=(const qvUSDT &other);
    // Sends nothing: withdraw the registration with SetActive(false) first.
    ~qvUSDT();

    // Takes the session and the channel number of a filled channel.
    bool SetDataLink(const qvChannel &channel);
    // 0 = 11-bit identifiers, 1 = 29-bit, 2 = both widths.
    void SetIdSize(unsigned char n);
    // Padding value in bits 1-2 of option byte 1.
    void SetPad(unsigned char n);
    // a not 0 stores {a, b, c, 0} in the slot; a 0 empties it.
    bool SetIdBlock(unsigned char index, unsigned int a, unsigned int b, unsigned int c);
    void SetExtAddrIds(const std::list<unsigned int> &ids);
    void SetExtAddrIds(const std::vector<unsigned int> &ids);

    bool EnableLoopback(bool on) override;
    // 3 (pass all) or 4 (block all).
    bool SetFilterMode(unsigned char mode) override;
    bool ReportAllEvents(bool on) override;
    // Events 1, 4, 5 and 255.
    bool ReportEventA(unsigned char event, bool on);

    // Registers (true) or withdraws (false) on the device; a node that is
    // not bound to a channel sends nothing and fails with status 4.
    bool SetActive(bool on);
    // True while a registration of this node is in force.
    bool IsActive() const;

private:
    // The registration data; false (status 8) when they would not fit.
    bool BuildRegistration(std::vector<unsigned char> *data);
    // Sends CMD_USDT_REGISTER with data and takes its answer; false with
    // the status set. sent tells whether the command went out.
    bool Register(const std::vector<unsigned char> &data, bool *sent);
    static unsigned char NextContext();

    unsigned char m_registerFlags;
    unsigned char m_option1;
    unsigned char m_option2;
    unsigned int m_blocks[QV_USDT_BLOCK_SLOTS][4];
    unsigned char m_blockUsed[QV_USDT_BLOCK_SLOTS];
    std::vector<unsigned int> m_extAddrIds;
    unsigned char m_active;

    // Context counter of every qvUSDT of the process.
    static std::atomic<unsigned char> m_UID;
};
