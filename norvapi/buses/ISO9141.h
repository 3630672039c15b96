// CISO9141: the ISO 9141 (K-line) channel, for ISO9141 (3) and
// ISO9141_CH1..CH12. The ISO 14230 channel with another variant: protocol
// byte 2, the fifth W value is W0, messages of any size 1..4128 without
// format-byte rules, received frames up to 4128 bytes of data, and
// SetConfig's log lines.
#pragma once
#include <cstdint>

#include "ISO14230.h"

void OnISO9141Rx(qvFrame &frame);
void OnISO9141RxEvent(qvFrame &frame);

extern const ChannelTraits kIso9141Traits;
extern const KLineVariant kIso9141Variant;

class CISO9141 : public CISO14230 {
public:
    CISO9141(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity, uint32_t rxCapacity,
             bool &ok);
};
