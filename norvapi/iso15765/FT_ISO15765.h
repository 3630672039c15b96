// CFTISO15765: ISO 15765 over fault-tolerant CAN, for FT_ISO15765_CH1..12.
// The ISO 15765 channel at the two rates of a fault-tolerant bus (83333 and
// 125000 bit/s), which also reports the bus's fault state as the
// fault-tolerant CAN channel does: messages and raw frames received while
// the device reports the fault carry RxStatus 0x20000. Its flow-control
// pairs are registered on either kind of device channel, it takes no PASS
// or BLOCK filter, and it resends BS, STmin and STMIN_TX after every change
// of a pair. Raw frames of the mixed format carry FT_CAN_CHn.
#pragma once
#include <cstdint>

#include "ISO15765.h"

// The receive callbacks of the class; the event callback serves the
// pin-switched class too.
void FTISO15765RxData(qvFrame &frame);
void FTISO15765RxEvent(qvFrame &frame);

extern const ChannelTraits kFtIso15765ChannelTraits;
extern const Iso15765Traits kFtIso15765Traits;

// The tables of the two fault-tolerant ISO 15765 classes, which differ by
// their log names, their data callback and the pin-switched behaviour.
ChannelTraits FtIsoChannelTraits(const char *source, const char *constructor, const char *destructor,
                                 const char *rxData, J2534RxCallback onData, bool pinSwitched);
Iso15765Traits FtIsoTraits(const ChannelTraits &channel, const PinSwitching *pinSwitching);

class CFTISO15765 : public CISO15765 {
public:
    CFTISO15765(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                uint32_t rxCapacity, bool &ok);
};
