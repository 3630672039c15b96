// The CAN FD channels: CCAN_FD for CAN_FD_CH1..12 and, in Can_FDPS.h, its
// pin-switched form CCAN_FDPS for CAN_FD_PS. Raw CAN FD frames with a
// nominal and a data-phase bit rate; up to 64 data bytes; the FD format
// and bit-rate switch flags travel as the data frame's error status.
//
// CCanFdChannel holds what both classes share: the rates (by rate record on
// rate-programmed device channels, by a fixed table of timing values on the
// others), FD_CAN_OPTION_11, the FD message sizes and flags, and the
// blocked state: until FD_CAN_DATA_RATE is set, writes and periodic
// messages answer J2534_ERR_PIN_INVALID and received frames are dropped.
#pragma once
#include <atomic>
#include <cstdint>

#include "ChannelSkeleton.h"

// The nominal rates both classes take.
extern const uint32_t kCanFdNominalRates[4];

// The rates, FD_CAN_OPTION_11 and the blocked state of a CAN FD channel:
// the part that the raw CAN FD classes and ISO 15765 over CAN FD share. It
// programs the device channel of the channel it belongs to.
class CCanFdRates {
public:
    static const uint32_t kDataPhaseNotSet = 0xFFFF;

    // fdByte: the byte of 0x11100029 at set-up; dataPhaseFunction: the log
    // name of the data-phase setter.
    CCanFdRates(CChannelSkeleton &channel, uint8_t fdByte, const char *dataPhaseFunction);

    void ProgramTiming();
    // ---- members (J2534 status results)
    int32_t DataRate(uint32_t rate);  // the nominal rate
    int32_t FD_CAN_DataRate(uint32_t rate);
    int32_t SetFdCanOption11(uint32_t value);
    // GET_CONFIG of FD_CAN_DATA_RATE and FD_CAN_OPTION_11; false for any
    // other parameter.
    bool GetConfigParam(uint32_t parameter, uint32_t &value, int32_t &result) const;

    uint32_t DataPhaseRate() const { return m_DataPhaseRate.load(); }
    bool IsBlocked() const { return m_DataPhaseRate.load() == kDataPhaseNotSet; }
    // Logs the refusal of a blocked channel under the function.
    int32_t RefuseBlocked(const char *function) const;
    // True (logged) when a received frame is dropped because the channel is blocked.
    bool DropWhenBlocked(const char *function) const;

    // The error status of a data frame for a message's TxFlags, and the
    // flags a received frame's error status adds.
    static uint8_t TxStatus(uint32_t txFlags);
    static uint32_t RxFlags(uint8_t status);
    // Adds the flags of the frame's error status to a received message (and
    // to the TxFlags of an echo).
    static void AddRxFlags(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg);
    // A data length a CAN FD frame can have.
    static bool IsFdDataLength(uint32_t length);

private:
    // Sets a half of the timing payload from the table; false when the
    // table has no row for the rate.
    bool SetTimingHalf(uint32_t offset, uint32_t rate);
    bool SendTimingPayload();
    bool SendDataPhaseRecord(uint32_t rate);

    CChannelSkeleton &m_Ch;
    const uint8_t m_FdByte;
    const char *const m_DataPhaseFunction;
    std::atomic<uint32_t> m_DataPhaseRate;
    uint32_t m_Option11;
    uint8_t m_Timing[8];  // nominal half, then the data-phase half
};

class CCanFdChannel : public CChannelSkeleton {
public:
    // Device I/O control codes of the CAN FD controller.
    enum : uint32_t { IOCTL_DATA_PHASE_RECORD = 0x11100025, IOCTL_FD_BYTE = 0x11100029 };
    static const uint32_t kDataPhaseNotSet = CCanFdRates::kDataPhaseNotSet;

    int32_t vWriteMsgs(PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout) override;
    int32_t vStartPeriodicMsg(PASSTHRU_MSG *pMsg, uint32_t *pMsgID, uint32_t TimeInterval) override;

    // ---- members (J2534 status results)
    int32_t DataRate(uint32_t rate) { return m_Rates.DataRate(rate); }
    int32_t FD_CAN_DataRate(uint32_t rate) { return m_Rates.FD_CAN_DataRate(rate); }
    int32_t SetFdCanOption11(uint32_t value) { return m_Rates.SetFdCanOption11(value); }

    uint32_t DataPhaseRate() const { return m_Rates.DataPhaseRate(); }
    bool IsBlocked() const { return m_Rates.IsBlocked(); }

protected:
    // fdByte: the byte of 0x11100029 at set-up.
    CCanFdChannel(const ChannelTraits &traits, uint8_t fdByte, uint32_t deviceChannel, uint32_t protocolId,
                  uint32_t txCapacity, uint32_t rxCapacity);

    void ProgramTiming() override { m_Rates.ProgramTiming(); }
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    bool CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg) override;
    uint32_t FilterModeWithoutPassFilters() const override;
    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    void ReceiveData(qvDataFrame &frame) override;
    void ReceiveEvent(qvEventFrame &frame) override;

    static bool IsFdDataLength(uint32_t length) { return CCanFdRates::IsFdDataLength(length); }

private:
    CCanFdRates m_Rates;
};

// The receive callbacks of CCAN_FD.
void OnCAN_FDRx(qvFrame &frame);
void OnCAN_FDRxEvent(qvFrame &frame);

extern const ChannelTraits kCanFdTraits;

class CCAN_FD : public CCanFdChannel {
public:
    CCAN_FD(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
            bool &ok);
    ~CCAN_FD() override;

protected:
    bool AcceptRxMessage(const PASSTHRU_MSG &msg, bool echo, uint32_t dataLength) override;
};
