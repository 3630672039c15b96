/*
 * Keeps one process-wide text log and maps J2534 status codes to names and texts. J2534LogOpen
 * writes a header and then publishes the stream in s_LogFile; J2534Log appends lines to it until
 * J2534LogClose writes a footer and clears it. g_LogLock covers all three, so lines from different
 * threads do not mix. The status lookups search a fixed table, and an index lookup that fails is
 * itself logged.
 */
#include "J2534Log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "platform/fileinfo.h"
#include "qvhalcy/qvstatus.h"

std::FILE *g_pLogFile = nullptr;

namespace {

// Opened and closed only while the library loads and unloads; read by every
// thread that logs.
std::atomic<std::FILE *> s_LogFile{nullptr};
// Mask of enabled levels: 1 is ERROR, 2 COMMENT, 4 DATA. It is read and written only under
// g_LogLock, so it needs no atomic of its own.
uint32_t g_LogLevels = 0;
std::mutex g_LogLock;

const J2534LogClock kSystemClock = {plat::TickCount, plat::GetLocalTime};
std::atomic<const J2534LogClock *> s_Clock{&kSystemClock};

const size_t kFormatBuffer = 1024;
const size_t kTextCut = 200;
const size_t kVersionChars = 99;

// Also runs with g_LogLock held, so a clock's localTime must not call back into the log: the mutex
// is not recursive.
std::string NowText() { return J2534LogTimeText(s_Clock.load()->localTime()); }

// The three header lines about the function library. A file without a
// version resource has an empty version; a missing file says so in place of
// its time.
void WriteLibraryLines(std::FILE *f, const char *library)
{
    plat::FileVersion version;
    plat::GetFileVersion(library, version);
    std::string text = version.productVersion.substr(0, kVersionChars);
    std::fprintf(f, "\n%s Version %s", library, text.c_str());

    plat::FileStatus status;
    bool found = plat::GetFileStatus(library, status);
    std::string modified = found ? plat::CTimeText(status.modified) : std::string();
    // Covers both a missing file and an empty time text. The newline is part of the fallback
    // because the format that prints it has none at its end.
    if (modified.empty())
        modified = "unknown\n";
    std::fprintf(f, "\n%s File Size %lld bytes", library, found ? static_cast<long long>(status.size) : 0LL);
    std::fprintf(f, "\n%s Time modified : %s", library, modified.c_str());
}

} // namespace

// Hours below 13 print as they are and later ones lose 12, so 15:04:05 gives " 3:04:05 PM" and
// 12:00:00 gives "12:00:00 PM".
std::string J2534LogTimeText(const plat::LocalTime &t)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%2d:%02d:%02d %s - %02d/%02d/%d", t.hour < 13 ? t.hour : t.hour - 12, t.minute,
                  t.second, t.hour < 12 ? "AM" : "PM", t.month, t.day, t.year);
    return buf;
}

// Keeps the pointer, not a copy, so the clock must outlive its use; null restores the system
// clock.
void J2534LogSetClock(const J2534LogClock *clock) { s_Clock = clock ? clock : &kSystemClock; }

// dest must have room for 1024 bytes. Longer output is cut to 1023 characters, yet the result is
// the full length vsnprintf wanted, so 1024 or more means truncation and a negative value means
// failure.
int FormatString1024(char *dest, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(dest, kFormatBuffer, format, args);
    va_end(args);
    return n;
}

std::FILE *J2534LogOpen(const char *path, uint32_t logging, const char *functionLibrary)
{
    // The check for an open log and the publishing of a new one share this lock, so two callers
    // cannot both open a file. A second call gets the existing stream, and its path and levels are
    // ignored.
    std::lock_guard<std::mutex> lock(g_LogLock);
    if (std::FILE *open = s_LogFile.load())
        return open;
    if (logging == 0 || !path)
        return nullptr;
    // The top bit of logging selects append over overwrite: 0x80000003 appends and enables ERROR
    // and COMMENT.
    std::FILE *f = std::fopen(path, int32_t(logging) < 0 ? "a" : "w");
    if (!f)
        return nullptr;
    std::fprintf(f, "Opening Log File. Current time is %s", NowText().c_str());
    WriteLibraryLines(f, functionLibrary ? functionLibrary : "");
    std::fputs("================================================", f);
    std::fputs("==================================================\n", f);
    std::fflush(f);
    g_LogLevels = logging;
    s_LogFile = f;
    return f;
}

bool J2534Log(const char *sourceFile, const char *function, uint32_t level, const char *format, ...)
{
    // Cheap exit without the lock while no log is open. The stream must be loaded again under the
    // lock, since J2534LogClose may have closed it in between.
    if (!s_LogFile.load())
        return false;
    std::lock_guard<std::mutex> lock(g_LogLock);
    std::FILE *f = s_LogFile.load();
    if (!f)
        return false;
    const char *word;
    // A level must be exactly one of these values; a combination such as 3 returns false.
    switch (level) {
    case 1: word = "ERROR"; break;
    case 2: word = "COMMENT"; break;
    case 4: word = "DATA"; break;
    default: return false;
    }
    // A level that is switched off still counts as success; false is kept for a closed log or an
    // unknown level.
    if (!(g_LogLevels & level))
        return true;

    char text[kFormatBuffer];
    text[0] = '\0';
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    // Limits the message to 200 characters; a shorter one already ended earlier and is unaffected.
    text[kTextCut] = '\0';
    std::fprintf(f, "%-20s, %-20s, %-7s, %-80s, %u\n", sourceFile ? sourceFile : "", function ? function : "", word,
                 text, unsigned(s_Clock.load()->tickCount()));
    // Flushing each line hands it to the system at once, so it is not lost in the stream buffer if
    // the process dies.
    std::fflush(f);
    return true;
}

// Closing when nothing is open succeeds, so repeated calls are harmless. False means that fclose
// failed.
bool J2534LogClose()
{
    std::lock_guard<std::mutex> lock(g_LogLock);
    std::FILE *f = s_LogFile.load();
    if (!f)
        return true;
    std::fputs("\n================================================", f);
    std::fputs("==================================================\n", f);
    std::fprintf(f, "Closing Log File. Current time is %s\n\n", NowText().c_str());
    // The stream is gone after fclose even when it fails: never keep it.
    bool closed = std::fclose(f) == 0;
    s_LogFile = nullptr;
    g_LogLevels = 0;
    return closed;
}

namespace {

struct StatusRow {
    uint32_t code;
    const char *name;
    const char *text;
};

// In this order: applications and logs show the row texts.
const StatusRow kStatusTable[] = {
    {0x00, "J2534_STATUS_NOERROR", "Function call successful."},
    {0x01, "J2534_ERR_NOT_SUPPORTED", "Function not supported."},
    {0x02, "J2534_ERR_INVALID_CHANNEL_ID", "Invalid ChannelID value."},
    {0x03, "J2534_ERR_INVALID_PROTOCOL_ID", "Invalid ProtocolID value."},
    {0x04, "J2534_ERR_NULLPARAMETER", "NULL pointer supplied where a valid pointer is required."},
    {0x05, "J2534_ERR_INVALID_IOCTL_VALUE", "Invalid value for Ioctl parameter."},
    {0x06, "J2534_ERR_INVALID_FLAGS", "Invalid flag values."},
    {0x07, "J2534_ERR_FAILED", "Undefined error, use PassThruGetLastError for description of error."},
    {0x1A, "J2534_ERR_INVALID_DEVICE_ID", "Device not connected to PC."},
    {0x09, "J2534_ERR_TIMEOUT",
     "Timeout. No message available to read or could not read the specified no. of msgs."},
    {0x0A, "J2534_ERR_INVALID_MSG", "Invalid message structure pointed to by pMsg."},
    {0x0B, "J2534_ERR_INVALID_TIME_INTERVAL", "Invalid TimeInterval value."},
    {0x0C, "J2534_ERR_EXCEEDED_LIMIT", "ALL periodic message IDs have been used."},
    {0x0D, "J2534_ERR_INVALID_MSG_ID", "Invalid MsgID value."},
    {0x0E, "J2534_ERR_DEVICE_IN_USE", "Device already open and/or in use."},
    {0x0F, "J2534_ERR_INVALID_IOCTL_ID", "Invalid IoctlID value."},
    {0x10, "J2534_ERR_BUFFER_EMPTY", "Protocol message buffer empty."},
    {0x11, "J2534_ERR_BUFFER_FULL", "Protocol message buffer full."},
    {0x12, "J2534_ERR_BUFFER_OVERFLOW", "Protocol message buffer overflow."},
    {0x13, "J2534_ERR_PIN_INVALID", "Invalid pin number."},
    {0x14, "J2534_ERR_CHANNEL_IN_USE", "Channel already in use."},
    {0x15, "J2534_ERR_MSG_PROTOCOL_ID",
     "Protocol type does not match the protocol associated with the Channel ID."},
    {0x16, "J2534_ERR_INVALID_FILTER_ID", "Invalid MsgID value."},
    {0x17, "J2534_ERR_NO_FLOW_CONTROL",
     "An attempt was made to send a message on an ISO15765 ChannelID before a flow control filter was "
     "established."},
    {0x18, "J2534_ERR_NOT_UNIQUE",
     "A CAN ID in PatternMsg or FlowControlMsg matches either ID in an existing Flow Control Filter."},
    {0x19, "J2534_ERR_INVALID_BAUDRATE", "Desired baud rate cannot be achieved within tolerances."},
    {0x08, "J2534_ERR_DEVICE_NOT_CONNECTED", "Device not connected."},
    {0x10000, "J2534_ERR_ADDRESS_NOT_CLAIMED", "Address not claimed."},
};

const int kStatusRows = int(sizeof kStatusTable / sizeof kStatusTable[0]);

} // namespace

// Returns a row position, which is not always the code: 0x1A is at index 8 and 0x08 at index 26.
// An unknown code is logged as an error and gives -1, which J2534GetErrorText accepts and answers
// with its fallback text.
int J2534GetErrorMsgIndex(uint32_t code)
{
    for (int i = 0; i < kStatusRows; ++i)
        if (kStatusTable[i].code == code)
            return i;
    J2534Log("J2534Log", "J2534GetErrorMsgIndex()", 1, "iErrorID = %d Invalid", int(code));
    return -1;
}

const char *J2534GetErrorText(int index)
{
    if (index < 0 || index >= kStatusRows)
        return "J2534 ErrorID is invalid.";
    return kStatusTable[index].text;
}

// Unlike the index lookup, an unknown code gives null and logs nothing, so callers must check
// before printing.
const char *J2534GetErrorName(uint32_t code)
{
    for (const StatusRow &row : kStatusTable)
        if (row.code == code)
            return row.name;
    return nullptr;
}

void J2534LogLibraryError(const char *sourceFile, const char *function, const char *operation,
                          const qvHalcyraLibObject &object)
{
    unsigned int code = 0;
    char text[qvHalcyraLibObject::TEXT_SIZE] = {};
    // The buffer starts zeroed and one byte is held back from the size passed, so the text stays
    // terminated even if the call fills all it was offered.
    object.GetLastOpStatus(&code, text, sizeof text - 1);
    J2534Log(sourceFile, function, 1, "%s Returned Err Code %u - %s", operation, code, text);
}
