#include "J1850Channel.h"

CJ1850Channel::CJ1850Channel(const ChannelTraits &traits, uint32_t deviceChannel, uint32_t protocolId,
                             uint32_t txCapacity, uint32_t rxCapacity)
    : CChannelSkeleton(traits, deviceChannel, protocolId, txCapacity, rxCapacity)
{
}

void CJ1850Channel::SetUpCommon(uint32_t headerLength, bool &ok)
{
    ok = true;
    SetUpMembers(0);
    // The periodic messages' frames take the bus header's width from here.
    CANHeaderBits = 8 * headerLength;
    // The loopback byte is 0 whatever the device answers.
    Loopback(0);
    SetLoopbackByte(0);
    if (!TxCircBuffer || !m_pCCircBuffer) {
        ok = false;
        return;
    }
    LoadDefaultFilter();
    if (RegisterCallbacks() != J2534_STATUS_NOERROR) {
        ok = false;
        return;
    }
    CreateTxDoneEvent();
}

void CJ1850Channel::BuildHeaderFrame(const PASSTHRU_MSG &msg, uint32_t headerLength, qvDataFrame &frame)
{
    // ValidateMsgs has seen to it that the message holds the whole header.
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(static_cast<unsigned char>(headerLength));
    frame.SetHeaderBits(static_cast<unsigned char>(8 * headerLength));
    frame.SetDataLength(static_cast<unsigned short>(msg.DataSize - headerLength));
    frame.SetExtraLength(0);
    frame.SetPayload(msg.Data);
}

CJ1850Channel::FrameInfo CJ1850Channel::ReadFrame(const qvDataFrame &frame, PASSTHRU_MSG &msg) const
{
    FrameInfo info = {};
    unsigned int timestamp = 0;
    frame.GetHeaderLength(&info.headerLength);
    frame.GetDataLength(&info.dataLength);
    frame.GetExtraLength(&info.extraLength);
    frame.GetMode(&info.mode);
    frame.GetTimestamp(&timestamp);
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    msg.Timestamp = timestamp * 10u;  // device ticks of 10 us; wraps in 32 bits
    msg.DataSize = 0;
    msg.ExtraDataIndex = 0;
    return info;
}

void CJ1850Channel::QueueFrameMessage(PASSTHRU_MSG &msg, uint8_t mode, uint32_t receivedExtraIndex)
{
    if ((mode & MODE_TX) && LoopbackByte() == 1) {
        msg.RxStatus = TX_MSG_TYPE;
        QueueRx(msg);
        msg.RxStatus = 0;
    }
    if (mode & MODE_RX) {
        msg.ExtraDataIndex = receivedExtraIndex;
        // Without a filter table nothing received is queued.
        if (HostFiltersPass(msg))
            QueueRx(msg);
    }
}
