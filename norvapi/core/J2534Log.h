// The library's log: a CSV text file with one line per event, framed by a
// header written at load and closing lines written at unload.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/time.h"

#if defined(__MINGW32__)
#define J2534LOG_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define J2534LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// The open log, or null. Callers test it before building costly log texts.
extern std::FILE *g_pLogFile;

// One line: source file, function name with "()", level 1 (ERROR), 2 (COMMENT)
// or 4 (DATA), printf format. False when no log is open or the level is none
// of these; true otherwise, also when the level is switched off.
bool J2534Log(const char *sourceFile, const char *function, uint32_t level, const char *format, ...)
    J2534LOG_PRINTF(4, 5);

// Opens the log at path when logging is not 0 (bit 31: append) and writes the
// header about functionLibrary. Returns the open log, or null.
std::FILE *J2534LogOpen(const char *path, uint32_t logging, const char *functionLibrary);

// Writes the closing lines and closes the log. True when no log was open or
// the file closed cleanly.
bool J2534LogClose();

// printf into a destination of 1024 characters (the terminator included);
// longer texts are cut.
int FormatString1024(char *dest, const char *format, ...) J2534LOG_PRINTF(2, 3);

// "%2d:%02d:%02d %s - %02d/%02d/%d": 12-hour clock, month/day/year.
std::string J2534LogTimeText(const plat::LocalTime &t);

// The clock the log reads; tests put a fixed one in. Null restores the system clock.
struct J2534LogClock {
    uint32_t (*tickCount)();
    plat::LocalTime (*localTime)();
};
void J2534LogSetClock(const J2534LogClock *clock);

// The J2534 status table: row 0..27 of code, or -1 (logged) for a code that
// is not in it.
int J2534GetErrorMsgIndex(uint32_t code);
// The text of a row; "J2534 ErrorID is invalid." for -1 or any other row.
const char *J2534GetErrorText(int index);
// The name log lines give a code ("J2534_ERR_FAILED"); null when unknown.
const char *J2534GetErrorName(uint32_t code);

class qvHalcyraLibObject;
// The ERROR line of a failed device client library call, with its status:
// "<operation> Returned Err Code %u - %s" (operation with its "()").
void J2534LogLibraryError(const char *sourceFile, const char *function, const char *operation,
                          const qvHalcyraLibObject &object);
