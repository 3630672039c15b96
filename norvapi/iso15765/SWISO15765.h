// CSWISO15765: ISO 15765 over single-wire CAN, for SW_CAN_ISO15765_CH1..12,
// and CSWISO15765PS, its pin-switched form for SW_ISO15765_PS (J1962 pin 1,
// on the device channel of the connect). The ISO 15765 channel at the
// single-wire speeds, with what a single-wire bus adds (SingleWire.h): the
// high-speed mode and its automatic change, which here also watches whole
// messages of the USDT service, high-voltage messages and the resistor
// switch. Loopback is the host's: the device and its USDT service echo
// everything, and the loopback byte only decides what is queued.
#pragma once
#include <cstdint>

#include "ISO15765.h"
#include "SingleWire.h"

void SWISO15765RxData(qvFrame &frame);
void SWISO15765RxEvent(qvFrame &frame);

extern const ChannelTraits kSwIso15765ChannelTraits;
extern const Iso15765Traits kSwIso15765Traits;
extern const ChannelTraits kSwIso15765PsChannelTraits;
extern const Iso15765Traits kSwIso15765PsTraits;

class CSWISO15765 : public SingleWire<CISO15765> {
public:
    CSWISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                uint32_t rxCapacity, bool &ok);

    // The speed-change enable and request state of all CSWISO15765 channels.
    static SpeedChangeState s_SpeedChange;

protected:
    // The pin-switched class: members only, the device waits for J1962_PINS.
    CSWISO15765(const Iso15765Traits &traits, SpeedChangeState &classWide, uint32_t deviceChannel, uint32_t flags,
                uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity, bool &ok);

    // Binds the USDT service with its loopback on and registers the channel.
    // False when a rate-programmed channel's registration is refused; the
    // client library's node is only logged and retried by the next one.
    bool BindAndRegister(const char *fn);
    // What follows the registration: rate, set-up byte, re-initialisation, loopback.
    void ProgramDevice();
    // The single-wire mode byte and the device's events, last of a set-up.
    void StartSingleWire();

    int32_t SetConfigParam(uint32_t parameter, uint32_t value) override;
    SpeedChangeTable SpeedChangeMessages(const qvDataFrame &frame) const override;

private:
    bool SetUpChannel(uint32_t flags);
};

class CSWISO15765PS : public CSWISO15765 {
public:
    CSWISO15765PS(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                  uint32_t rxCapacity, bool &ok);

    static void OnRxData(qvFrame &frame);
    static void OnRxEvent(qvFrame &frame);

    // The speed-change enable and request state of all CSWISO15765PS channels.
    static SpeedChangeState s_SpeedChange;

protected:
    bool SetUpPinnedDeviceChecked() override;
};
