// CFDISO15765: ISO 15765 over CAN FD, for FD_ISO15765_CH1..12. The ISO 15765
// channel with the rates, the FD flags and the blocked state of the CAN FD
// channels: the USDT service is registered for CAN FD and segments with the
// FD transmit data length (8..64); raw frames of the mixed format carry the
// ProtocolID CAN_FD_CHn. Until FD_CAN_DATA_RATE is set, writes and periodic
// messages answer J2534_ERR_PIN_INVALID and received frames are dropped.
#pragma once
#include <cstdint>

#include "Can_FD.h"
#include "ISO15765.h"

void FDISO15765RxData(qvFrame &frame);
void FDISO15765RxEvent(qvFrame &frame);

extern const ChannelTraits kFdIso15765ChannelTraits;
extern const Iso15765Traits kFdIso15765Traits;

class CFDISO15765 : public CISO15765 {
public:
    // Largest message with CAN_FD_FORMAT.
    static const uint32_t kMaxFdMessageSize = 4124;
    static const uint8_t kDefaultTxDataLength = 64;

    CFDISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                uint32_t rxCapacity, bool &ok);
    ~CFDISO15765() override;

    int32_t vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) override;
    int32_t vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval) override;

    // ---- members (J2534 status results)
    int32_t FdTxDataLength(uint32_t length);

    uint32_t DataPhaseRate() const { return m_Rates.DataPhaseRate(); }
    bool IsBlocked() const { return m_Rates.IsBlocked(); }
    uint8_t TxDataLength() const { return m_FlowControlFrameLength; }

protected:
    void ProgramTiming() override { m_Rates.ProgramTiming(); }
    void MessageLimits(const PASSTHRU_MSG &msg, uint32_t &min, uint32_t &max) const override;
    void AfterLoopbackChange() override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    bool CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg) override;
    void ReceiveData(qvDataFrame &frame) override;
    void ReceiveEvent(qvEventFrame &frame) override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;

private:
    CCanFdRates m_Rates;
};
