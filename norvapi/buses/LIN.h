// CLIN: the LIN channel, for the vendor ProtocolIDs LIN (0x10101) and
// LIN_CH1..CH12. A message is the identifier byte, the data and, from
// ExtraDataIndex on, the extra bytes; the TxFlags pick the frame's mode.
// The device channel does the LIN timing: the class forwards thirteen
// vendor parameters (kept by the device, read back from it), and turns the
// device's error status and LIN events into RxStatus bits.
#pragma once
#include <cstdint>

#include "ChannelSkeleton.h"

void OnLINRx(qvFrame &frame);
void OnLINRxEvent(qvFrame &frame);

extern const ChannelTraits kLinTraits;

class CLIN : public CChannelSkeleton {
public:
    enum : uint32_t {
        IOCTL_LIN_RATE = 0x11C00002,
        IOCTL_LIN_AUTO_CHECKSUM = 0x11C00023,
        IOCTL_LIN_AUTO_PARITY = 0x11C00025,
        IOCTL_LIN_SETUP_27 = 0x11C00027,
        IOCTL_LIN_WAKEUP_MODE = 0x11C0002A,
        IOCTL_LIN_11000 = 0x11C00013,
        IOCTL_LIN_SEND_BYTES = 0x11C00021,
        IOCTL_LIN_1100B = 0x11800009,
        IOCTL_LIN_1100C = 0x1180000A
    };
    static const uint32_t kMaxMessage = 10;

    CLIN(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
         bool &ok);
    ~CLIN() override;

protected:
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    void ReceiveData(qvDataFrame &frame) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput) override;
    void SendRate(uint32_t rate) override;
    uint32_t PeriodicExtraLength(const PASSTHRU_MSG &msg) override;
    bool AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter) override;
};
