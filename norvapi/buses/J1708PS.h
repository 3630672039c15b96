// CJ1708PS: the SAE J1708 channel, for J1708_PS (0x800D). Unlike the other
// pin-switched classes it sets itself up at connect on the device channel
// the store selected (9600 bit/s only). A message is the MID (sent as a
// one-byte bus header) and its data; the priority travels from the TxFlags
// in the frame's extra bytes, and the checksum is the device's unless the
// application keeps its own (ISO9141_NO_CHECKSUM).
#pragma once
#include <cstdint>

#include "ChannelSkeleton.h"

void OnJ1708Rx(qvFrame &frame);

extern const ChannelTraits kJ1708Traits;

class CJ1708PS : public CChannelSkeleton {
public:
    // Device I/O control code of the J1708 family: the bit rate, little-endian.
    static const uint32_t IOCTL_J1708_RATE = 0x11B00012;
    static const uint32_t kMaxMessage = 4095;  // MID and data, without the checksum

    CJ1708PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
             bool &ok);
    ~CJ1708PS() override;

protected:
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    void ReceiveData(qvDataFrame &frame) override;
    void SendRate(uint32_t rate) override;
    uint32_t PeriodicExtraLength(const PASSTHRU_MSG &msg) override;
    bool AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter) override;

private:
    uint32_t m_NoChecksum;  // 1: the messages end with their own checksum byte
};
