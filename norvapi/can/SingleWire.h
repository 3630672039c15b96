// SingleWire<Base>: what a single-wire CAN bus adds to a CAN channel class.
//
// - Two bus speeds: the normal one (DATA_RATE) and the high one
//   (SW_CAN_HS_DATA_RATE), switched by the IOCTLs SW_CAN_HS and SW_CAN_NS;
//   each switch to the other speed queues an indication for the application.
// - The speed-change detection: while the class's SW_CAN_SPEEDCHANGE_ENABLE
//   is 1, the channel follows the bus messages that request a speed change
//   (received frames and echoes alike). The request state belongs to the
//   channel's device channel, so every one of our channels on the bus
//   follows the change with its own indication. The data callback only
//   decides; the switch itself, with its device commands, runs on the
//   channel's writer thread, in the order the messages came.
// - High-voltage messages: TxFlags SW_CAN_HV_TX and RxStatus SW_CAN_HV_RX,
//   carried by bit 0x04 of the data frame's error status.
// - The resistor switch (SW_CAN_RES_SWITCH), bit 0 of the single-wire mode
//   byte sent to the device.
// - LOOPBACK on the host alone: the device channel echoes every transmitted
//   frame, which the detection needs (the set-up switches the device's
//   loopback on, whatever a channel before left); the loopback byte only
//   decides whether echoes are queued.
//
// Base is the channel class it extends (the channel skeleton, or a class
// built on it). The enable exists once per class: each class hands its own
// SpeedChangeState to the constructor.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "ChannelSkeleton.h"
#include "DeviceStore.h"
#include "J2534Log.h"

// A bus message that asks the nodes of a single-wire bus to change speed.
struct SpeedChangeMessage {
    uint16_t firstId, lastId;  // 11-bit identifiers (Data[2], Data[3])
    int8_t extendedAddressing; // -1: either; 0 or 1: ISO15765_ADDR_TYPE in RxStatus must be that
    uint8_t bytes[4];          // compared from Data[4]
    uint8_t count;
    uint32_t dataSize;         // the least DataSize, or the exact one (exactSize)
    enum Action : uint8_t { ARM, CONFIRM, RETURN } action;
};

struct SpeedChangeTable {
    const SpeedChangeMessage *rows;
    size_t count;
    bool exactSize;
};

// The CAN frames that request a speed change, with their PCI byte: a
// request arms, its confirmation switches to high speed, a return message
// switches back.
inline constexpr SpeedChangeMessage kCanSpeedChangeMessages[] = {
    {0x101, 0x101, -1, {0xFE, 0x02, 0xA5, 0x02}, 4, 8, SpeedChangeMessage::ARM},
    {0x101, 0x101, -1, {0xFE, 0x02, 0xA5, 0x03}, 4, 8, SpeedChangeMessage::CONFIRM},
    {0x101, 0x101, -1, {0xFE, 0x01, 0x20}, 3, 7, SpeedChangeMessage::RETURN},
    {0x241, 0x25F, -1, {0x02, 0xA5, 0x02}, 3, 7, SpeedChangeMessage::ARM},
    {0x241, 0x25F, -1, {0x02, 0xA5, 0x03}, 3, 7, SpeedChangeMessage::CONFIRM},
    {0x241, 0x25F, -1, {0x01, 0x20}, 2, 6, SpeedChangeMessage::RETURN},
};
inline constexpr SpeedChangeTable kCanSpeedChangeTable = {
    kCanSpeedChangeMessages, sizeof(kCanSpeedChangeMessages) / sizeof(kCanSpeedChangeMessages[0]), false};

// The two speeds of a single-wire bus, the rates DATA_RATE accepts.
inline constexpr uint32_t kSingleWireRates[] = {33333, 83333};
inline constexpr size_t kSingleWireRateCount = sizeof(kSingleWireRates) / sizeof(kSingleWireRates[0]);

// The speed-change value a class shares among all its channels.
struct SpeedChangeState {
    std::atomic<uint32_t> enable{0};  // SW_CAN_SPEEDCHANGE_ENABLE
};

template <class Base> class SingleWire : public Base {
public:
    // Device I/O control of the single-wire mode byte.
    static const uint32_t IOCTL_SW_MODE = 0x11220002;
    // The only high-speed rate, and the range every rate must be in.
    static const uint32_t kHighSpeedRate = 83333;
    static const uint32_t kMinRate = 5, kMaxRate = 500000;
    // Bit 0 of the mode byte: the resistor switch.
    static const uint8_t kResistorBit = 0x01;
    // Bit of the data frame's error status that marks a high-voltage message.
    static const uint8_t kHighVoltageStatus = 0x04;

    // SW_CAN_HS_DATA_RATE: stored, sent at the next SW_CAN_HS.
    int32_t HSDataRate(uint32_t rate)
    {
        if (rate < kMinRate || rate > kMaxRate) {
            J2534Log(this->Traits().source, "HSDataRate()", 1, "J2534_ERR_INVALID_IOCTL_VALUE");
            return J2534_ERR_INVALID_IOCTL_VALUE;
        }
        if (rate != kHighSpeedRate) {
            J2534Log(this->Traits().source, "HSDataRate()", 1, "J2534_ERR_NOT_SUPPORTED");
            return J2534_ERR_NOT_SUPPORTED;
        }
        m_HsDataRate = rate;
        return J2534_STATUS_NOERROR;
    }

    // SW_CAN_SPEEDCHANGE_ENABLE, for every channel of the class.
    int32_t SetSpeedChangeEnable(uint32_t value)
    {
        if (value > 1)
            return J2534_ERR_INVALID_IOCTL_VALUE;
        m_ClassWide.enable = value;
        return J2534_STATUS_NOERROR;
    }

    // SW_CAN_RES_SWITCH: 0 and 1 set the resistor at once; 2 lets it follow
    // the speed. The device's answer is not checked.
    int32_t SetSwModeParam(uint32_t value)
    {
        if (value > 2)
            return J2534_ERR_INVALID_IOCTL_VALUE;
        std::lock_guard<std::mutex> lk(m_SpeedLock);
        if (value < 2) {
            m_ModeByte = value ? uint8_t(m_ModeByte | kResistorBit) : uint8_t(m_ModeByte & ~kResistorBit);
            SendModeByte();
        }
        m_ResSwitch = value;
        return J2534_STATUS_NOERROR;
    }

    // SW_CAN_HS (high true) and SW_CAN_NS. The host state switches whatever
    // the device answers; an indication is queued only for a real change.
    int32_t SwitchSpeed(bool high)
    {
        // One switch at a time: the dispatcher's automatic ones and an
        // application's must not interleave their commands.
        std::lock_guard<std::mutex> lk(m_SpeedLock);
        if (m_ResSwitch == 2)
            m_ModeByte = high ? uint8_t(m_ModeByte | kResistorBit) : uint8_t(m_ModeByte & ~kResistorBit);
        SendModeByte();
        if (high)
            this->ProgramRate(m_HsDataRate.load());  // m_DataRate keeps the normal rate
        else
            this->DataRate(this->m_DataRate);
        // The state first: whoever reads the indication finds the channel
        // at its new speed.
        if (m_HighSpeed.exchange(high ? 1 : 0) != uint8_t(high))
            QueueIndication(high ? SW_CAN_HS_RX : SW_CAN_NS_RX);
        return J2534_STATUS_NOERROR;
    }

    // ---- state read by the tests
    uint8_t ModeByte() const
    {
        std::lock_guard<std::mutex> lk(m_SpeedLock);
        return m_ModeByte;
    }
    uint8_t HighSpeedState() const { return m_HighSpeed.load(); }
    uint32_t SpeedChangeRequestState() const { return m_SpeedRequest.load(); }

protected:
    template <class... Args>
    explicit SingleWire(SpeedChangeState &classWide, Args &&...args)
        : Base(std::forward<Args>(args)...), m_ClassWide(classWide)
    {
    }

    // The single-wire part of the set-up: the defaults, no request seen,
    // and the class's enable back to 0. The mode byte goes to the device at
    // the set-up of the device channel (SendModeByte).
    void SetUpSingleWire()
    {
        m_ModeByte = 0;
        m_HsDataRate = kHighSpeedRate;
        m_ResSwitch = 0;
        m_HighSpeed = 0;
        m_SpeedRequest = 0;
        m_ClassWide.enable = 0;
    }

    void SendModeByte() { this->DeviceIoctl(IOCTL_SW_MODE, &m_ModeByte, 1); }

    // The echoes the detection needs: a channel that had the device channel
    // before may have switched its loopback off.
    void EnableDeviceLoopback()
    {
        if (qvChannel *hw = this->DeviceChannel())
            hw->EnableLoopback(true);
    }

    int32_t GetConfigParam(uint32_t parameter, uint32_t &value) override
    {
        switch (parameter) {
        case SW_CAN_HS_DATA_RATE: value = m_HsDataRate.load(); return J2534_STATUS_NOERROR;
        case SW_CAN_SPEEDCHANGE_ENABLE: value = m_ClassWide.enable.load(); return J2534_STATUS_NOERROR;
        case SW_CAN_RES_SWITCH: value = m_ResSwitch.load(); return J2534_STATUS_NOERROR;
        default: return Base::GetConfigParam(parameter, value);
        }
    }

    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override
    {
        // No pins at all is a pair these classes do not serve, not a bad value.
        if (parameter == J1962_PINS && this->PinsPending() && value == 0)
            return J2534_ERR_NOT_SUPPORTED;
        if (this->PinsPending() && (parameter == LOOPBACK || parameter == SW_CAN_HS_DATA_RATE ||
                                    parameter == SW_CAN_SPEEDCHANGE_ENABLE || parameter == SW_CAN_RES_SWITCH))
            return J2534_ERR_PIN_INVALID;
        switch (parameter) {
        case LOOPBACK:
            // Host only: the device goes on echoing for the detection.
            if (value > 1)
                return J2534_ERR_INVALID_IOCTL_VALUE;
            this->SetLoopbackByte(value != 0);
            return J2534_STATUS_NOERROR;
        case SW_CAN_HS_DATA_RATE: return HSDataRate(value);
        case SW_CAN_SPEEDCHANGE_ENABLE: return SetSpeedChangeEnable(value);
        case SW_CAN_RES_SWITCH: return SetSwModeParam(value);
        default: return Base::SetConfigParam(parameter, value);
        }
    }

    int32_t IoctlOther(uint32_t IoctlID, void *pInput, void *pOutput) override
    {
        if (this->PinsPending() && (IoctlID == SW_CAN_HS || IoctlID == SW_CAN_NS))
            return J2534_ERR_PIN_INVALID;
        switch (IoctlID) {
        case SW_CAN_HS: return SwitchSpeed(true);
        case SW_CAN_NS: return SwitchSpeed(false);
        default: return Base::IoctlOther(IoctlID, pInput, pOutput);
        }
    }

    void BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame) override
    {
        Base::BuildTxFrame(msg, headerLength, frame);
        frame.SetErrorStatus((msg.TxFlags & SW_CAN_HV_TX) ? kHighVoltageStatus : 0);
    }

    bool CompleteRxMessage(const qvDataFrame &frame, uint8_t mode, PASSTHRU_MSG &msg) override
    {
        if (!Base::CompleteRxMessage(frame, mode, msg))
            return false;
        // Echoes count as much as received frames, whatever the loopback
        // byte and the filters say.
        if (m_ClassWide.enable.load() == 1)
            DetectSpeedChange(msg, SpeedChangeMessages(frame));
        unsigned char status = 0;
        frame.GetErrorStatus(&status);
        if (status & kHighVoltageStatus) {
            if (mode & MODE_TX)
                msg.TxFlags |= SW_CAN_HV_TX;
            if (mode & MODE_RX)
                msg.RxStatus |= SW_CAN_HV_RX;
        }
        return true;
    }

    // The messages a received frame is compared with.
    virtual SpeedChangeTable SpeedChangeMessages(const qvDataFrame &) const { return kCanSpeedChangeTable; }

private:
    // Only 11-bit identifiers; only the bytes named are compared.
    void DetectSpeedChange(const PASSTHRU_MSG &msg, const SpeedChangeTable &table)
    {
        if ((msg.RxStatus & CAN_29BIT_ID) || msg.DataSize < 4)
            return;
        const uint8_t *d = msg.Data;
        const uint32_t id = (uint32_t(d[2]) << 8) | d[3];
        const int8_t extended = (msg.RxStatus & ISO15765_ADDR_TYPE) ? 1 : 0;
        const SpeedChangeMessage *match = nullptr;
        for (size_t r = 0; r < table.count && !match; ++r) {
            const SpeedChangeMessage &m = table.rows[r];
            if (id < m.firstId || id > m.lastId || (m.extendedAddressing >= 0 && m.extendedAddressing != extended))
                continue;
            if (table.exactSize ? msg.DataSize != m.dataSize : msg.DataSize < m.dataSize)
                continue;
            if (std::memcmp(d + 4, m.bytes, m.count) == 0)
                match = &m;
        }
        if (!match)
            return;
        switch (match->action) {
        case SpeedChangeMessage::ARM: m_SpeedRequest = 1; break;
        case SpeedChangeMessage::CONFIRM:
            if (m_SpeedRequest.exchange(0) == 1)
                SwitchLater(SW_CAN_HS);
            break;
        case SpeedChangeMessage::RETURN:
            m_SpeedRequest = 0;
            SwitchLater(SW_CAN_NS);
            break;
        }
    }

    // The switch waits for device answers: not on the dispatcher thread.
    void SwitchLater(uint32_t ioctlId)
    {
        if (!this->RunOnWriter([this, ioctlId] { this->vIoctl(ioctlId, nullptr, nullptr); }))
            J2534Log(this->Traits().source, this->Traits().rxData, 1, "Speed change not made: no writer thread");
    }

    void QueueIndication(uint32_t rxStatus)
    {
        unsigned int ticks = 0;
        if (theDeviceStore.m_pSession)
            theDeviceStore.m_pSession->GetTimestamp(&ticks);
        PASSTHRU_MSG msg;
        msg.ProtocolID = this->m_ProtocolID;
        msg.RxStatus = rxStatus;
        msg.TxFlags = 0;
        msg.Timestamp = ticks * 10u;
        msg.DataSize = 0;
        msg.ExtraDataIndex = 0;
        if (this->m_pCCircBuffer)
            this->QueueRx(msg);
    }

    SpeedChangeState &m_ClassWide;
    // A request was seen on the device channel, its confirmation not yet.
    std::atomic<uint8_t> m_SpeedRequest{0};
    // The mode byte changes only under the speed lock.
    uint8_t m_ModeByte = 0;
    std::atomic<uint32_t> m_HsDataRate{kHighSpeedRate};
    std::atomic<uint32_t> m_ResSwitch{0};
    std::atomic<uint8_t> m_HighSpeed{0};
    mutable std::mutex m_SpeedLock;
};
