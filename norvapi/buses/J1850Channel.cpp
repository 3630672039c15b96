/*
 * Shares the set-up, framing and receive path of the J1850 bus classes. A derived constructor
 * calls SetUpCommon first, which stores the header length that BuildTxFrame later takes off each
 * message. ReceiveData reads the frame's fixed fields, leaves the bus-specific layout to the
 * derived FillMessage, and then queues the result as an echo, a bus message or both.
 */
#include "J1850Channel.h"

#include "J2534Log.h"

CJ1850Channel::CJ1850Channel(const ChannelTraits &traits, uint32_t deviceChannel, uint32_t protocolId,
                             uint32_t txCapacity, uint32_t rxCapacity)
    : CChannelSkeleton(traits, deviceChannel, protocolId, txCapacity, rxCapacity), m_HeaderLength(0)
{
}

void CJ1850Channel::SetUpCommon(uint32_t headerLength, bool &ok)
{
    ok = true;
    SetUpMembers(0);
    m_HeaderLength = headerLength;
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
    // Registered only now, so that the header length, loopback byte and default filter are in
    // place before frames arrive.
    if (RegisterCallbacks() != J2534_STATUS_NOERROR) {
        ok = false;
        return;
    }
    CreateTxDoneEvent();
}

void CJ1850Channel::BuildTxFrame(const PASSTHRU_MSG &msg, uint32_t, qvDataFrame &frame)
{
    // ValidateMsgs has seen to it that the message holds the whole header.
    frame.SetMode(MODE_TX);
    frame.SetHeaderLength(static_cast<unsigned char>(m_HeaderLength));
    frame.SetHeaderBits(static_cast<unsigned char>(8 * m_HeaderLength));
    // A 10-byte message with a 3-byte header gives 24 header bits and 7 data bytes; the payload
    // keeps both in one run.
    frame.SetDataLength(static_cast<unsigned short>(msg.DataSize - m_HeaderLength));
    frame.SetExtraLength(0);
    frame.SetPayload(msg.Data);
}

void CJ1850Channel::ReceiveData(qvDataFrame &frame)
{
    const char *source = Traits().source, *fn = Traits().rxData;
    J2534Log(source, fn, 2, "Start");
    FrameInfo info = {};
    unsigned int timestamp = 0;
    frame.GetHeaderLength(&info.headerLength);
    frame.GetDataLength(&info.dataLength);
    frame.GetExtraLength(&info.extraLength);
    frame.GetMode(&info.mode);
    frame.GetTimestamp(&timestamp);
    PASSTHRU_MSG msg;
    msg.ProtocolID = m_ProtocolID;
    msg.RxStatus = 0;
    msg.TxFlags = 0;
    msg.Timestamp = timestamp * 10u;  // device ticks of 10 us; wraps in 32 bits
    uint32_t receivedExtraIndex = 0;
    const Fill fill = FillMessage(frame, info, msg, receivedExtraIndex);
    if (fill == TOO_LONG)
        J2534Log(source, fn, 1, "Payload of %u bytes does not fit a message", frame.PayloadLength());
    if (fill != FILLED)
        return;
    if ((info.mode & MODE_TX) && LoopbackByte() == 1) {
        msg.RxStatus = TX_MSG_TYPE;
        QueueRx(msg);
        // A frame with both mode bits set is queued again below, where it must not look like an
        // echo.
        msg.RxStatus = 0;
    }
    if (info.mode & MODE_RX) {
        msg.ExtraDataIndex = receivedExtraIndex;
        // Without a filter table nothing received is queued.
        if (HostFiltersPass(msg))
            QueueRx(msg);
    }
    J2534Log(source, fn, 2, "End");
}
