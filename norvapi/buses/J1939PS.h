// CJ1939PS: the J1939 channel, for J1939_PS. A pin-switched channel (its
// CAN device channel follows from SET_CONFIG J1962_PINS) whose messages go
// to and come from the device's J1939 service of that channel, which does
// the transport of messages longer than 8 bytes and the address claims.
// A message's four identifier bytes travel as the service's 6-byte J1939
// header.
#pragma once
#include <atomic>
#include <cstdint>

#include "ChannelSkeleton.h"

extern const ChannelTraits kJ1939PsTraits;

class CJ1939PS : public CChannelSkeleton {
public:
    // Addresses one channel may protect (PROTECT_J1939_ADDR).
    static const uint32_t kProtectSlots = 10;

    CJ1939PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
             bool &ok);
    ~CJ1939PS() override;

    int32_t vIoctl(uint32_t IoctlID, void *pInput, void *pOutput) override;

    // The receive callbacks that J1962_PINS registers.
    static void J1939RxData(qvFrame &frame);
    static void J1939RxEvent(qvFrame &frame);

    // The device's J1939 header of a message's identifier bytes, and back.
    static void HeaderFromId(const uint8_t *id, uint8_t *header);
    static void IdFromHeader(const uint8_t *header, uint8_t *id);

    int32_t Loopback(uint32_t on);
    int32_t ProtectAddress(const SBYTE_ARRAY *pInput, const void *pOutput);

protected:
    int32_t ValidateMsgs(const PASSTHRU_MSG *pMsg, uint32_t *count) override;
    int32_t ValidateWrite(const PASSTHRU_MSG *pMsg, uint32_t count) override;
    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override;
    bool SendTxFrame(const PASSTHRU_MSG &msg, qvDataFrame &frame) override;
    void ReceiveData(qvDataFrame &frame) override;
    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput) override;
    bool IsAcceptedSamplePoint(uint32_t percent) const override;
    bool IsAcceptedJumpWidth(uint32_t percent) const override;
    bool FilterIs29Bit(const PASSTHRU_MSG &pattern) const override;
    void SetUpPinnedDevice() override;
    void CleanupServices() override;

private:
    struct Slot {
        std::atomic<uint8_t> address{0};
        std::atomic<uint8_t> inUse{0};
    };

    void ReceiveEvent(const uint8_t *data, uint32_t timestamp);
    // This channel's protected addresses: the receive callback reads them
    // on the dispatcher thread, one byte at a time.
    bool Protects(uint8_t address) const;
    bool ProtectsAny() const;
    // A command of the class to a node, its answer awaited: true when the
    // node answered it with success.
    bool ServiceCommand(uint8_t cmd, uint8_t nodeType, const uint8_t *data, uint32_t n, uint8_t answerFrom);

    Slot m_Protected[kProtectSlots];
    uint32_t m_ProtectedCount;
};
