// CJ1850VPW: the SAE J1850 VPW channel, for J1850VPW (1) and
// J1850VPW_CH1..CH12. A message is one header byte and its data; the device
// adds and checks the CRC. The limits on rate and message size depend on
// the card of the device channel, known by its name; a break on the bus
// arrives as an RX_BREAK message and puts the rate back to 1x. Filters are
// kept on the host only: the device passes every frame while one is set.
#pragma once
#include <cstdint>

#include "J1850Channel.h"

void OnJ1850VPWRx(qvFrame &frame);
void OnJ1850VPWRxEvent(qvFrame &frame);

extern const ChannelTraits kJ1850VpwTraits;

class CJ1850VPW : public CJ1850Channel {
public:
    // Device I/O control code of the VPW channels: the speed, 0 = 1x, 1 = 4x.
    enum : uint32_t { IOCTL_VPW_SPEED = 0x11400002 };

    // The cards whose limits are below the others'.
    enum Card { CARD_OTHER, CARD_RM_TQLX, CARD_QV_MWR4470 };

    CJ1850VPW(uint32_t deviceChannel, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok);
    ~CJ1850VPW() override;

    int32_t DataRate(uint32_t rate);
    Card CardType() const { return m_Card; }

protected:
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    Fill FillMessage(const qvDataFrame &frame, const FrameInfo &info, PASSTHRU_MSG &msg,
                     uint32_t &receivedExtraIndex) override;
    bool OnDeviceEvent(uint8_t eventId, const qvEventFrame &frame) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;

private:
    bool IsAcceptedForCard(uint32_t rate) const;

    Card m_Card;
};
