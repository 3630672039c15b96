/*
 * Sets up the ISO 9141 channel as data alone: a traits table and a variant table go to the
 * CISO14230 constructor, which supplies the behaviour. Both callbacks route device frames with the
 * same traits table the channel is built from.
 */
#include "ISO9141.h"

const ChannelTraits kIso9141Traits = [] {
    ChannelTraits t = KLineChannelTraits();
    t.source = "ISO9141";
    t.constructor = "CISO9141()";
    t.destructor = "~CISO9141()";
    t.rxData = "OnISO9141Rx()";
    t.rxEvent = "OnISO9141RxEvent()";
    t.onData = OnISO9141Rx;
    t.onEvent = OnISO9141RxEvent;
    t.periodicKind = ISO9141;
    t.logSetConfig = true;
    t.logDataRate = false;
    return t;
}();

// The initialisers are positional, so they must keep the field order of KLineVariant.
const KLineVariant kIso9141Variant = {
    2,            // protocolByte
    W0,           // fifthWParameter
    ISO9141,      // initProtocolId
    false,        // formatByteRules
    false,        // fastInitValidates
    4129, 4128,   // maxRxTotal, maxRxTotalNoChecksum: at most 4128 bytes of message data
    true,         // filterModeBeforeCallbacks
};

void OnISO9141Rx(qvFrame &frame) { CChannelSkeleton::RouteData(frame, kIso9141Traits); }

void OnISO9141RxEvent(qvFrame &frame) { CChannelSkeleton::RouteEvent(frame, kIso9141Traits); }

CISO9141::CISO9141(uint32_t deviceChannel, uint32_t flags, uint32_t protocolId, uint32_t txCapacity,
                   uint32_t rxCapacity, bool &ok)
    : CISO14230(kIso9141Traits, kIso9141Variant, deviceChannel, flags, protocolId, txCapacity, rxCapacity, ok)
{
}
