// CJ1850PWM: the SAE J1850 PWM channel, for J1850PWM (2) and
// J1850PWM_CH1..CH12. A message is the three header bytes (the third is the
// source address, which must be the channel's node address) and up to seven
// data bytes. The class keeps the node address it reads from the device and
// the functional addresses it has loaded into the device, and loads PASS
// filters into device filters; the device adds and checks the CRC.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "J1850Channel.h"

void OnJ1850PWMRx(qvFrame &frame);

extern const ChannelTraits kJ1850PwmTraits;

class CJ1850PWM : public CJ1850Channel {
public:
    // Device I/O control codes of the PWM channels.
    enum : uint32_t {
        IOCTL_PWM_SPEED = 0x11300002,
        IOCTL_PWM_GET_NODE_ADDRESS = 0x11300003,
        IOCTL_PWM_NODE_ADDRESS = 0x11300004,
        IOCTL_PWM_ADD_FUNCTIONAL = 0x11300005,
        IOCTL_PWM_CLEAR_FUNCTIONAL = 0x11300006
    };
    static const uint32_t kFunctionalSlots = 16;

    CJ1850PWM(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok);
    ~CJ1850PWM() override;

    uint8_t NodeAddress() const { return m_NodeAddress.load(); }
    // The functional address in a slot (0: free).
    uint8_t FunctionalAddress(uint32_t slot) const;

protected:
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    Fill FillMessage(const qvDataFrame &frame, const FrameInfo &info, PASSTHRU_MSG &msg,
                     uint32_t &receivedExtraIndex) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput) override;
    void SendRate(uint32_t rate) override;
    bool AddDeviceFilterBlocks(const PASSTHRU_MSG &mask, const PASSTHRU_MSG &pattern, qvFilter &filter) override;

private:
    int32_t NodeAddressParam(uint32_t value);
    int32_t AddFunctional(const SBYTE_ARRAY *pInput);
    int32_t DeleteFunctional(const SBYTE_ARRAY *pInput);
    int32_t ClearFunctional();
    // The node address and every functional address again (table locked).
    void SendAddressesLocked();
    bool DeviceByte(uint32_t code, uint8_t value);

    std::atomic<uint8_t> m_NodeAddress;
    uint32_t m_NetworkLine;
    // Filled from slot 0 without gaps; 0 is a free slot. API threads only.
    uint8_t m_Functional[kFunctionalSlots];
    mutable std::mutex m_FunctionalLock;
};
