// The fifteen exported PassThru functions: each checks its arguments and the
// device state in a fixed order, logs its course, hands the work to the
// device store or to a channel object, and keeps its result as the last
// error. PassThruIoctl also answers the device-level I/O controls here.
//
// Exports may run on several application threads at once. None holds a lock
// of its own: the store guards its tables briefly, and a channel object
// stays alive while an export works in it (AcquireChannel), however long a
// read or write blocks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "DeviceStore.h"
#include "J2534APIApp.h"
#include "J2534Log.h"
#include "ProtocolIds.h"
#include "j2534.h"
#include "platform/library.h"

namespace {

const char kSource[] = "J2534Export";
const size_t kVersionChars = 19;      // the caller's buffers hold 20 bytes
const size_t kLastErrorChars = 79;    // ... and 80 for the error text
const size_t kSerialChars = 21;
const size_t kDeviceSerialField = 20;
const size_t kDumpBytes = 15;

// Held from an open until its close: the session's threads run meanwhile,
// and an application that unloads the library without closing must not
// leave its clean-up waiting for them where they cannot end.
plat::OwnModuleHold g_ModuleHold;

// Copies at most max characters and a terminating zero.
void CopyText(char *dst, const char *src, size_t max)
{
    size_t n = strnlen(src, max);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Written by every export, read by PassThruGetLastError: one per process.
std::atomic<uint32_t> g_LastError{J2534_STATUS_NOERROR};
// What PassThruGetLastError says in place of the code's text, when the
// export that stored the code had more to say; under its lock.
std::mutex g_LastErrorLock;
char g_LastErrorText[kLastErrorChars + 1];

int32_t Store(int32_t code, const char *text = nullptr)
{
    std::lock_guard<std::mutex> lock(g_LastErrorLock);
    g_LastError = uint32_t(code);
    CopyText(g_LastErrorText, text ? text : "", kLastErrorChars);
    return code;
}

const char kSessionLostText[] = "Device not connected: the connection to the device was lost.";

// A refused call: the code's name as the ERROR line, the code stored.
int32_t Refuse(const char *fn, int32_t code, const char *text = nullptr)
{
    const char *name = J2534GetErrorName(uint32_t(code));
    J2534Log(kSource, fn, 1, "%s", name ? name : "J2534 ErrorID is invalid.");
    return Store(code, text);
}

// The device was open and its session ended under it (the connection closed
// or failed): whatever needs the device cannot be done. Checked before the
// work, and after it, since the connection may go while it runs.
bool SessionLost() { return theDeviceStore.IsSessionLost(); }

int32_t RefuseLost(const char *fn) { return Refuse(fn, J2534_ERR_DEVICE_NOT_CONNECTED, kSessionLostText); }

int32_t Finish(const char *fn, int32_t code, const char *text = nullptr)
{
    J2534Log(kSource, fn, 2, "End");
    return Store(code, text);
}

void LogReturned(const char *fn, int32_t code)
{
    if (code != J2534_STATUS_NOERROR)
        J2534Log(kSource, fn, 1, "Returned 0x%02X", unsigned(code));
}

// The end of an export whose channel operation needed the device: its
// answers are not all looked at, so a connection lost meanwhile turns the
// result into J2534_ERR_DEVICE_NOT_CONNECTED. storeSuccess false: a result
// of 0 leaves the last error as it is.
int32_t FinishOnDevice(const char *fn, int32_t result, bool storeSuccess = true)
{
    const char *text = nullptr;
    if (SessionLost()) {
        result = J2534_ERR_DEVICE_NOT_CONNECTED;
        text = kSessionLostText;
    }
    LogReturned(fn, result);
    J2534Log(kSource, fn, 2, "End");
    if (result == J2534_STATUS_NOERROR && !storeSuccess)
        return result;
    return Store(result, text);
}

// "%02X " for each of the first 15 bytes, "..." when there are 15 or more.
std::string Dump(const PASSTHRU_MSG &msg)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    size_t n = msg.DataSize < kDumpBytes ? msg.DataSize : kDumpBytes;
    for (size_t i = 0; i < n; ++i) {
        text += kHex[msg.Data[i] >> 4];
        text += kHex[msg.Data[i] & 0x0F];
        text += ' ';
    }
    if (msg.DataSize >= kDumpBytes)
        text += "...";
    return text;
}

// The address of the first message's Data, as the log shows it.
unsigned long DataAddress(const PASSTHRU_MSG *pMsg)
{
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pMsg) + offsetof(PASSTHRU_MSG, Data));
}

// No exception may leave an export: it answers J2534_ERR_FAILED instead.
// The device commands of one export are one sequence: a device that leaves
// one unanswered is not waited for again before the export returns.
template <class Body> int32_t Guarded(Body body)
{
    try {
        qvCommandSequence sequence;
        return body();
    } catch (...) {
        return Store(J2534_ERR_FAILED);
    }
}

// The device's serial text without its leading '0' characters, at most 21
// characters; false when it cannot be read.
bool DeviceSerialText(const char *fn, std::string &text)
{
    text.clear();
    qvHalcyra *session = theDeviceStore.m_pSession;
    if (!session || !theDeviceStore.IsOpen())
        return false;
    char buf[128] = {};
    if (!session->GetSerial(buf, sizeof buf - 1)) {
        J2534LogLibraryError(kSource, fn, "GetSerial()", *session);
        return false;
    }
    const char *p = buf;
    while (*p == '0')
        ++p;
    text.assign(p, strnlen(p, kSerialChars));
    return true;
}

// ISO9141_NO_CHECKSUM is for the K-line and J1708 channels.
bool AcceptsNoChecksum(uint32_t p)
{
    return p == ISO9141 || p == ISO14230 || p == J1708_PS || ChannelNumberIn(p, ISO9141_CH1) ||
           ChannelNumberIn(p, ISO14230_CH1);
}

// The rates of the pin-switched ids; the ones whose device channel is only
// chosen by J1962_PINS give it back at connect.
struct PinSwitchedBaud {
    uint32_t protocolId;
    bool releasesHwChannel;
    uint32_t rates[5];  // 0 ends the list
};

const PinSwitchedBaud kPinSwitchedBauds[] = {
    {CAN_PS, true, {83333, 125000, 250000, 500000, 1000000}},
    {ISO15765_PS, true, {83333, 125000, 250000, 500000, 1000000}},
    {J1939_PS, true, {250000, 500000, 1000000}},
    {CAN_FD_PS, true, {125000, 250000, 500000, 1000000}},
    {FT_CAN_PS, true, {83333, 125000}},
    {FT_ISO15765_PS, true, {83333, 125000}},
    {J1708_PS, false, {9600}},
    {SW_ISO15765_PS, false, {33333, 83333}},
    {SW_CAN_PS, false, {33333, 83333}},
};

const PinSwitchedBaud *FindPinSwitched(uint32_t protocolId)
{
    for (const PinSwitchedBaud &p : kPinSwitchedBauds)
        if (p.protocolId == protocolId)
            return &p;
    return nullptr;
}

bool IsRateOf(const PinSwitchedBaud &p, uint32_t baud)
{
    for (uint32_t r : p.rates)
        if (r != 0 && r == baud)
            return true;
    return false;
}

// Disconnects the channel of a slot and empties the slot, unless another
// thread has put a new channel there meanwhile.
void DisconnectChannel(uint32_t slot, const std::shared_ptr<CJ2534Base> &channel)
{
    channel->vDisconnect();
    theDeviceStore.DeleteChannelIf(slot, channel.get());
}

// A periodic message the device's scheduler cannot carry.
bool IsPeriodicMsgTooLong(const PASSTHRU_MSG &msg)
{
    return msg.DataSize > 12 || (msg.DataSize == 12 && IsIso15765Protocol(msg.ProtocolID));
}

void DescribeFilterMsg(const char *fn, const char *what, const PASSTHRU_MSG &msg)
{
    J2534Log(kSource, fn, 2, "%s", what);
    J2534Log(kSource, fn, 2, "ProtocolID is %d", int(msg.ProtocolID));
    J2534Log(kSource, fn, 2, "DataSize is %d", int(msg.DataSize));
    J2534Log(kSource, fn, 2, "TxFlags is %x", unsigned(msg.TxFlags));
    if (msg.DataSize > 0)
        J2534Log(kSource, fn, 2, "%s", Dump(msg).c_str());
    else
        J2534Log(kSource, fn, 2, "DataSize is 0");
}

// IoctlIDs answered by the core with the device id as handle.
bool IsDeviceIoctl(uint32_t id)
{
    return id == READ_VBATT || id == READ_PROG_VOLTAGE || id == GET_DEVICE_INFO || id == GET_DEVICE_TIMESTAMP ||
           id == SET_DEVICE_TIMESTAMP || id == GET_DEVICE_SERIAL;
}

const uint32_t kLinIoctlFirst = 0x11000;
const uint32_t kLinIoctlLast = 0x1100C;

bool IsChannelIoctl(uint32_t id)
{
    return (id >= GET_CONFIG && id <= DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE) || id == SW_CAN_HS || id == SW_CAN_NS ||
           id == PROTECT_J1939_ADDR || id == SET_BIT_TIMING_REGISTERS ||
           (id >= SET_CAN_OPTION_02 && id <= SET_CAN_OPTION_11) || (id >= kLinIoctlFirst && id <= kLinIoctlLast);
}

// The J2534 rules on which pointers a channel IoctlID must leave NULL.
bool InputMustBeNull(uint32_t id)
{
    return (id >= CLEAR_TX_BUFFER && id <= CLEAR_FUNCT_MSG_LOOKUP_TABLE) || id == SW_CAN_HS || id == SW_CAN_NS ||
           id == kLinIoctlFirst || id == 0x1100B || id == kLinIoctlLast;
}

bool OutputMustBeNull(uint32_t id)
{
    return id == GET_CONFIG || id == SET_CONFIG || (id >= CLEAR_TX_BUFFER && id <= DELETE_FROM_FUNCT_MSG_LOOKUP_TABLE) ||
           id == SW_CAN_HS || id == SW_CAN_NS || id == PROTECT_J1939_ADDR || id == SET_BIT_TIMING_REGISTERS ||
           (id >= SET_CAN_OPTION_02 && id <= SET_CAN_OPTION_11) || id == kLinIoctlFirst || id == 0x1100B ||
           id == kLinIoctlLast;
}

// "0000ABCD" -> 0xABCD: hexadecimal digits, any other character counting
// as 0, only the low 32 bits kept.
uint32_t SerialValue(const std::string &text)
{
    uint32_t value = 0;
    for (char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        value = (value << 4) | digit;
    }
    return value;
}

int32_t GetDeviceInfo(void *pInput, void *pOutput);

int32_t DeviceIoctl(const char *fn, uint32_t IoctlID, void *pInput, void *pOutput)
{
    qvHalcyra *session = theDeviceStore.m_pSession;
    switch (IoctlID) {
    case GET_DEVICE_INFO:
        return Finish(fn, GetDeviceInfo(pInput, pOutput));
    case GET_DEVICE_TIMESTAMP: {
        if (pInput)
            return Store(J2534_ERR_FAILED);
        if (!pOutput)
            return Finish(fn, J2534_ERR_NULLPARAMETER);
        unsigned int ticks = 0;
        if (!session->GetTimestamp(&ticks)) {
            J2534LogLibraryError(kSource, fn, "GetTimestamp()", *session);
            return Refuse(fn, J2534_ERR_FAILED);
        }
        uint32_t value = ticks;
        std::memcpy(pOutput, &value, sizeof value);
        return Finish(fn, J2534_STATUS_NOERROR);
    }
    case SET_DEVICE_TIMESTAMP: {
        if (pOutput)
            return Store(J2534_ERR_FAILED);
        if (!pInput)
            return Finish(fn, J2534_ERR_NULLPARAMETER);
        uint32_t value = 0;
        std::memcpy(&value, pInput, sizeof value);
        if (!session->SetTimestamp(value)) {
            J2534LogLibraryError(kSource, fn, "SetTimestamp()", *session);
            return Refuse(fn, J2534_ERR_FAILED);
        }
        return Finish(fn, J2534_STATUS_NOERROR);
    }
    case GET_DEVICE_SERIAL: {
        if (pInput)
            return Store(J2534_ERR_FAILED);
        if (!pOutput)
            return Finish(fn, J2534_ERR_NULLPARAMETER);
        char serial[kDeviceSerialField + 1] = {};
        if (!session->GetSerial(serial, kDeviceSerialField)) {
            J2534LogLibraryError(kSource, fn, "GetSerial()", *session);
            return Refuse(fn, J2534_ERR_FAILED);
        }
        // Bare characters: the caller clears its 21 bytes to read a string.
        std::memcpy(pOutput, serial, strnlen(serial, kDeviceSerialField));
        return Finish(fn, J2534_STATUS_NOERROR);
    }
    default:  // READ_VBATT, READ_PROG_VOLTAGE
        return Refuse(fn, J2534_ERR_NOT_SUPPORTED);
    }
}

// GET_DEVICE_INFO: fills the SERIAL_NUMBER entries of the SPARAM_LIST at
// pOutput; J2534_ERR_NOT_SUPPORTED when it holds any other parameter.
int32_t GetDeviceInfo(void *pInput, void *pOutput)
{
    const char *fn = "GetDeviceInfo()";
    if (pInput)
        return Store(J2534_ERR_FAILED);
    SPARAM_LIST *list = static_cast<SPARAM_LIST *>(pOutput);
    if (!list || (list->NumOfParams > 0 && !list->ParamPtr)) {
        J2534Log(kSource, fn, 1, "enumJ2534Error %02X", unsigned(J2534_ERR_NULLPARAMETER));
        return J2534_ERR_NULLPARAMETER;
    }
    bool unsupported = false;
    bool serialRead = false;
    std::string serial;
    for (uint32_t i = 0; i < list->NumOfParams; ++i) {
        SPARAM &param = list->ParamPtr[i];
        if (param.Parameter != SERIAL_NUMBER) {
            unsupported = true;
            continue;
        }
        if (!serialRead && !DeviceSerialText(fn, serial)) {
            J2534Log(kSource, fn, 1, "enumJ2534Error %02X", unsigned(J2534_ERR_FAILED));
            return J2534_ERR_FAILED;
        }
        serialRead = true;
        param.Value = SerialValue(serial);
        param.Supported = 1;
        J2534Log(kSource, fn, 2, "GET_DEVICE_INFO SERIAL_NUMBER %s", serial.c_str());
    }
    if (unsupported) {
        J2534Log(kSource, fn, 1, "enumJ2534Error %02X", unsigned(J2534_ERR_NOT_SUPPORTED));
        return J2534_ERR_NOT_SUPPORTED;
    }
    J2534Log(kSource, fn, 2, "enumJ2534Error %02X", unsigned(J2534_STATUS_NOERROR));
    return J2534_STATUS_NOERROR;
}

} // namespace

int32_t J2534_API PassThruOpen(const char *pName, uint32_t *pDeviceID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruOpen()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.BeginOpen())
            return Refuse(fn, J2534_ERR_DEVICE_IN_USE);
        if (!pDeviceID) {
            theDeviceStore.EndOpen();
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        }
        if (!theDeviceStore.ConnectDevice(pName)) {
            // Ends the half-open session so that the next open starts clean.
            theDeviceStore.EndDeviceSession();
            theDeviceStore.EndOpen();
            return Refuse(fn, J2534_ERR_DEVICE_NOT_CONNECTED);
        }
        *pDeviceID = theDeviceStore.DeviceId();
        g_ModuleHold.Hold();
        theDeviceStore.EndOpen();
        return Finish(fn, J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruClose(uint32_t DeviceID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruClose()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.BeginClose(DeviceID))
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        for (uint32_t slot = 1; slot < DEVICE_STORE_SLOTS; ++slot)
            if (std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(slot))
                channel->vDisconnect();
        theDeviceStore.CloseAllChannels();
        g_ModuleHold.Release();
        theDeviceStore.EndClose();
        return Finish(fn, J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruConnect(uint32_t DeviceID, uint32_t ProtocolID, uint32_t Flags, uint32_t Baud,
                                  uint32_t *pChannelID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruConnect()";
        J2534Log(kSource, fn, 2, "Start");
        if (pChannelID)
            J2534Log(kSource, fn, 2, "DevID=%u ProtID=%u Flags=0x%02X Baud=%u", DeviceID, ProtocolID, Flags, Baud);
        if (!theDeviceStore.IsCurrentDevice(DeviceID))
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        if (!pChannelID)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        *pChannelID = 0;
        if (!CDeviceStore::IsSupportedProtocolId(ProtocolID))
            return Refuse(fn, J2534_ERR_INVALID_PROTOCOL_ID);
        uint32_t selector = CDeviceStore::ChannelSelector(ProtocolID, Flags);
        if ((Flags & ISO9141_NO_CHECKSUM) && !AcceptsNoChecksum(ProtocolID))
            return Refuse(fn, J2534_ERR_INVALID_FLAGS);
        if (ProtocolID == J1939_PS && !(Flags & CAN_29BIT_ID))
            return Refuse(fn, J2534_ERR_NOT_SUPPORTED);
        uint32_t hwChannel = theDeviceStore.SelectHwChannel(ProtocolID, selector);
        if (hwChannel == 0)
            return Refuse(fn, J2534_ERR_NOT_SUPPORTED);
        J2534Log(kSource, fn, 2, "Write to channel %d", int(hwChannel));
        if (SessionLost())
            return RefuseLost(fn);
        // Test and mark in one step, so that two connects cannot both take it.
        if (!theDeviceStore.ClaimHwChannel(hwChannel, ProtocolID))
            return Refuse(fn, J2534_ERR_CHANNEL_IN_USE);
        if (!theDeviceStore.SetFilterMode(true, hwChannel)) {
            theDeviceStore.UnclaimHwChannel(hwChannel);
            return SessionLost() ? RefuseLost(fn) : Refuse(fn, J2534_ERR_FAILED);
        }
        uint32_t slot = 0;
        if (!theDeviceStore.CreateChannel(hwChannel, Flags, ProtocolID, DEVICE_CHANNEL_BUFFER_MESSAGES,
                                          DEVICE_CHANNEL_BUFFER_MESSAGES, &slot)) {
            theDeviceStore.UnclaimHwChannel(hwChannel);
            return SessionLost() ? RefuseLost(fn) : Refuse(fn, J2534_ERR_DEVICE_NOT_CONNECTED);
        }
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(slot);
        if (!channel)  // disconnected by another thread already
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        *pChannelID = slot;

        bool baudAccepted;
        if (const PinSwitchedBaud *ps = FindPinSwitched(ProtocolID)) {
            baudAccepted = IsRateOf(*ps, Baud);
            if (baudAccepted && ps->releasesHwChannel)
                theDeviceStore.ReleaseHwChannel(hwChannel);  // J1962_PINS assigns it again
            if (baudAccepted)
                channel->m_DataRate = Baud;
        } else {
            SCONFIG rate = {DATA_RATE, Baud};
            SCONFIG_LIST list = {1, &rate};
            int32_t result = channel->vIoctl(SET_CONFIG, &list, nullptr);
            LogReturned(fn, result);
            baudAccepted = result == J2534_STATUS_NOERROR;
        }
        // The set-up's answers are not looked at: a connection lost on the
        // way shows here, and the channel goes again.
        if (SessionLost()) {
            DisconnectChannel(slot, channel);
            *pChannelID = 0;
            return RefuseLost(fn);
        }
        if (!baudAccepted) {
            const char *disconnect = "PassThruDisconnect()";
            J2534Log(kSource, disconnect, 2, "Start");
            DisconnectChannel(slot, channel);
            J2534Log(kSource, disconnect, 2, "End");
            *pChannelID = 0;
            return Refuse(fn, J2534_ERR_INVALID_BAUDRATE);
        }
        return Finish(fn, J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruDisconnect(uint32_t ChannelID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruDisconnect()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel)
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        DisconnectChannel(ChannelID, channel);
        return Finish(fn, J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruReadMsgs(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruReadMsgs()";
        J2534Log(kSource, fn, 2, "Start");
        if (pNumMsgs)
            J2534Log(kSource, fn, 4, "pstrucJ2534Msg->ucData =%lu", DataAddress(pMsg));
        if (!pMsg || !pNumMsgs)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        if (*pNumMsgs == 0)
            return Refuse(fn, J2534_ERR_FAILED);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel) {
            *pNumMsgs = 0;
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        }
        // Without the device, what the buffer holds is handed out at once,
        // and an empty buffer says why it stays empty.
        int32_t result = channel->vReadMsgs(pMsg, pNumMsgs, SessionLost() ? 0 : Timeout);
        const char *text = nullptr;
        if (*pNumMsgs == 0 && (result == J2534_ERR_BUFFER_EMPTY || result == J2534_ERR_TIMEOUT) && SessionLost()) {
            result = J2534_ERR_DEVICE_NOT_CONNECTED;
            text = kSessionLostText;
        }
        LogReturned(fn, result);
        J2534Log(kSource, fn, 4, "pstrucJ2534Msg->ucData =%lu", DataAddress(pMsg));
        if (g_pLogFile) {
            J2534Log(kSource, fn, 4,
                     "ChannelID=%u NumMsgs=%u Timeout=%u ProtocolID=0x%08X DataSize=%u RxStatus=0x%02X TxFlags=0x%02X",
                     ChannelID, *pNumMsgs, Timeout, pMsg->ProtocolID, pMsg->DataSize, pMsg->RxStatus,
                     pMsg->TxFlags);
            if (result == J2534_STATUS_NOERROR && pMsg->DataSize > 0)
                J2534Log(kSource, fn, 4, "%s", Dump(*pMsg).c_str());
        }
        return Finish(fn, result, text);
    });
}

int32_t J2534_API PassThruWriteMsgs(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pNumMsgs, uint32_t Timeout)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruWriteMsgs()";
        J2534Log(kSource, fn, 2, "Start");
        if (!pMsg || !pNumMsgs)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        if (*pNumMsgs == 0)
            return Refuse(fn, J2534_ERR_FAILED);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel) {
            *pNumMsgs = 0;
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        }
        if (SessionLost()) {
            *pNumMsgs = 0;
            return RefuseLost(fn);
        }
        if (g_pLogFile)
            J2534Log(kSource, fn, 4, "ChannelID=%u NumMsgs=%u Timeout=%u DataSize=%u RxStatus=0x%02X TxFlags=0x%02X",
                     ChannelID, *pNumMsgs, Timeout, pMsg->DataSize, pMsg->RxStatus, pMsg->TxFlags);
        int32_t result = channel->vWriteMsgs(pMsg, pNumMsgs, Timeout);
        // Messages queued for a device that is gone are never sent.
        if (SessionLost())
            return FinishOnDevice(fn, result);
        LogReturned(fn, result);
        if (g_pLogFile && result == J2534_STATUS_NOERROR && pMsg->DataSize > 0)
            J2534Log(kSource, fn, 4, "%s", Dump(*pMsg).c_str());
        return Finish(fn, result);
    });
}

int32_t J2534_API PassThruStartPeriodicMsg(uint32_t ChannelID, PASSTHRU_MSG *pMsg, uint32_t *pMsgID,
                                           uint32_t TimeInterval)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruStartPeriodicMsg()";
        J2534Log(kSource, fn, 2, "Start");
        if (!pMsg || !pMsgID)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        int32_t refusal = J2534_STATUS_NOERROR;
        if (!channel)
            refusal = J2534_ERR_INVALID_CHANNEL_ID;
        else if (TimeInterval < 5 || TimeInterval > 65535)
            refusal = J2534_ERR_INVALID_TIME_INTERVAL;
        else if (IsPeriodicMsgTooLong(*pMsg))
            refusal = J2534_ERR_INVALID_MSG;
        if (refusal != J2534_STATUS_NOERROR) {
            *pMsgID = 0;
            return Refuse(fn, refusal);
        }
        if (SessionLost()) {
            *pMsgID = 0;
            return RefuseLost(fn);
        }
        J2534Log(kSource, fn, 4, "ChannelID=%u TimeInterval=%u TxFlags=0x%02X", ChannelID, TimeInterval,
                 pMsg->TxFlags);
        int32_t result = channel->vStartPeriodicMsg(pMsg, pMsgID, TimeInterval);
        return FinishOnDevice(fn, result, false);
    });
}

int32_t J2534_API PassThruStopPeriodicMsg(uint32_t ChannelID, uint32_t MsgID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruStopPeriodicMsg()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel)
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        if (SessionLost())
            return RefuseLost(fn);
        int32_t result = channel->vStopPeriodicMsg(MsgID);
        return FinishOnDevice(fn, result, false);
    });
}

int32_t J2534_API PassThruStartMsgFilter(uint32_t ChannelID, uint32_t FilterType, PASSTHRU_MSG *pMaskMsg,
                                         PASSTHRU_MSG *pPatternMsg, PASSTHRU_MSG *pFlowControlMsg,
                                         uint32_t *pFilterID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruStartMsgFilter()";
        J2534Log(kSource, fn, 2, "Start");
        if (pPatternMsg)
            J2534Log(kSource, fn, 2, "ChannelID=%u ProtocolID=%u", ChannelID, pPatternMsg->ProtocolID);
        J2534Log(kSource, fn, 2, "enumFilterType=%d", int(FilterType));
        if (g_pLogFile) {
            if (pMaskMsg)
                DescribeFilterMsg(fn, "Mask", *pMaskMsg);
            if (pPatternMsg)
                DescribeFilterMsg(fn, "Pattern", *pPatternMsg);
            if (FilterType == FLOW_CONTROL_FILTER && pFlowControlMsg)
                DescribeFilterMsg(fn, "FlowControl", *pFlowControlMsg);
        }
        if (!pMaskMsg || !pPatternMsg || (FilterType == FLOW_CONTROL_FILTER && !pFlowControlMsg) || !pFilterID)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        if (FilterType < PASS_FILTER || FilterType > FLOW_CONTROL_FILTER) {
            J2534Log(kSource, fn, 1, "J2534_ERR_INVALID_FILTER_ID");
            return Store(J2534_ERR_FAILED);
        }
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel) {
            *pFilterID = 0;
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        }
        if (g_pLogFile && pFlowControlMsg)
            J2534Log(kSource, fn, 4,
                     "ChannelID=%u FilterType=%u TxFlags(Mask)=0x%03X TxFlags(Pattern)=0x%03X "
                     "TxFlags(FlowControl)=0x%03X",
                     ChannelID, FilterType, pMaskMsg->TxFlags, pPatternMsg->TxFlags, pFlowControlMsg->TxFlags);
        if (SessionLost()) {
            *pFilterID = 0;
            return RefuseLost(fn);
        }
        int32_t result = channel->vStartMsgFilter(FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
        return FinishOnDevice(fn, result);
    });
}

int32_t J2534_API PassThruStopMsgFilter(uint32_t ChannelID, uint32_t FilterID)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruStopMsgFilter()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(ChannelID);
        if (!channel)
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        if (SessionLost())
            return RefuseLost(fn);
        int32_t result = channel->vStopMsgFilter(FilterID);
        return FinishOnDevice(fn, result);
    });
}

int32_t J2534_API PassThruSetProgrammingVoltage(uint32_t DeviceID, uint32_t, uint32_t)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruSetProgrammingVoltage()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsCurrentDevice(DeviceID))
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        // The device switches no programming voltage.
        return Finish(fn, J2534_ERR_NOT_SUPPORTED);
    });
}

int32_t J2534_API PassThruReadVersion(uint32_t DeviceID, char *pFirmwareVersion, char *pDllVersion,
                                      char *pApiVersion)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruReadVersion()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsCurrentDevice(DeviceID))
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        if (!pFirmwareVersion || !pDllVersion || !pApiVersion)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        if (SessionLost())
            return RefuseLost(fn);
        char firmware[20] = {};
        theDeviceStore.ReadDeviceVersion(firmware);
        CopyText(pFirmwareVersion, firmware, kVersionChars);
#if defined(_WIN32)
        const char *dllVersion = theApp.m_ProductVersion;
#else
        // Without a version resource the installer writes no ProductVersion:
        // the build's own version then, as the Windows DLL's resource gives it.
        const char *dllVersion = theApp.m_ProductVersion[0] ? theApp.m_ProductVersion : NORVAPI_BUILD_VERSION;
#endif
        CopyText(pDllVersion, dllVersion, kVersionChars);
        CopyText(pApiVersion, theApp.m_APIVersion, kVersionChars);
        return Finish(fn, J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruGetLastError(char *pErrorDescription)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruGetLastError()";
        J2534Log(kSource, fn, 2, "Start");
        if (!pErrorDescription)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        {
            std::lock_guard<std::mutex> lock(g_LastErrorLock);
            const char *text = g_LastErrorText[0] ? g_LastErrorText
                                                  : J2534GetErrorText(J2534GetErrorMsgIndex(g_LastError));
            CopyText(pErrorDescription, text, kLastErrorChars);
        }
        J2534Log(kSource, fn, 2, "End");
        return int32_t(J2534_STATUS_NOERROR);
    });
}

int32_t J2534_API PassThruIoctl(uint32_t HandleID, uint32_t IoctlID, void *pInput, void *pOutput)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruIoctl()";
        J2534Log(kSource, fn, 2, "Start");
        if (!theDeviceStore.IsOpen())
            return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
        if (IsDeviceIoctl(IoctlID)) {
            if (!theDeviceStore.IsCurrentDevice(HandleID))
                return Refuse(fn, J2534_ERR_INVALID_DEVICE_ID);
            if (SessionLost())
                return RefuseLost(fn);
            int32_t result = DeviceIoctl(fn, IoctlID, pInput, pOutput);
            return SessionLost() ? RefuseLost(fn) : result;
        }
        std::shared_ptr<CJ2534Base> channel = theDeviceStore.AcquireChannel(HandleID);
        if (!channel)
            return Refuse(fn, J2534_ERR_INVALID_CHANNEL_ID);
        if (!IsChannelIoctl(IoctlID))
            return Refuse(fn, J2534_ERR_INVALID_IOCTL_ID);
        // Pointers that must be NULL are refused without a log line.
        if ((pInput && InputMustBeNull(IoctlID)) || (pOutput && OutputMustBeNull(IoctlID)))
            return Store(J2534_ERR_FAILED);
        if (SessionLost())
            return RefuseLost(fn);
        int32_t result = channel->vIoctl(IoctlID, pInput, pOutput);
        return FinishOnDevice(fn, result);
    });
}

int32_t J2534_API PassThruReadSerialNum(uint32_t DeviceID, char *pSerialNumber)
{
    return Guarded([&]() -> int32_t {
        const char *fn = "PassThruReadSerialNum()";
        J2534Log(kSource, fn, 2, "ulDeviceID %lu", static_cast<unsigned long>(DeviceID));
        if (!pSerialNumber)
            return Refuse(fn, J2534_ERR_NULLPARAMETER);
        // Not open, unreadable or nothing but '0': the empty text.
        std::string serial;
        DeviceSerialText(fn, serial);
        CopyText(pSerialNumber, serial.c_str(), kSerialChars);
        J2534Log(kSource, fn, 2, "Serial Number %s", pSerialNumber);
        J2534Log(kSource, fn, 2, "returned 0x%02X", unsigned(J2534_STATUS_NOERROR));
        return Store(J2534_STATUS_NOERROR);
    });
}
