// qvHalcyraLibObject: the status (code and text) of an object's last operation.
#pragma once
#include <atomic>
#include <string>

#include "qvhalcy/qvexport.h"

// Protocol return codes (0..19) and the library's own failure code.
enum : unsigned int {
    QV_OK = 0,
    QV_ERR_UNKNOWN = 1,
    QV_ERR_UNRECOGNIZED_COMMAND = 2,
    QV_ERR_UNSUPPORTED = 3,
    QV_ERR_INVALID_CHANNEL = 4,
    QV_ERR_INVALID_DESTINATION = 5,
    QV_ERR_INVALID_PARAMETER = 6,
    QV_ERR_INVALID_MESSAGE = 7,
    QV_ERR_INVALID_LENGTH = 8,
    QV_ERR_TRANSMIT_FAILED = 9,
    QV_ERR_RECEIVE_FAILED = 10,
    QV_ERR_AUTHORIZATION = 11,
    QV_ERR_MEMORY = 12,
    QV_ERR_TIMED_OUT = 13,
    QV_ERR_UNAVAILABLE = 14,
    QV_ERR_BUFFER_FULL = 15,
    QV_ERR_NO_SUCH_JOB = 16,
    QV_ERR_DISK_FULL = 17,
    QV_ERR_BUSY = 18,
    QV_ERR_NO_DATA = 19,
    QV_ERR_LIBRARY = 999999
};

// Text of a protocol return code 0..19; nullptr for any other code.
QVHALCY_API const char *qvReturnCodeText(unsigned int code);

class QVHALCY_API qvHalcyraLibObject {
public:
    static const unsigned int TEXT_SIZE = 128;

    qvHalcyraLibObject();
    qvHalcyraLibObject(const qvHalcyraLibObject &other);
    qvHalcyraLibObject &operator=(const qvHalcyraLibObject &other);
    qvHalcyraLibObject &operator=(qvHalcyraLibObject &&other);

    // Writes the code and copies the whole text (buffer of 128 bytes);
    // either pointer may be null.
    void GetLastOpStatus(unsigned int *code, char *text) const;
    // As above, copying at most min(n, 127) characters and a NUL.
    void GetLastOpStatus(unsigned int *code, char *text, unsigned int n) const;

protected:
    // Codes 0..19 take their table text, followed by ": " and the detail when
    // there is one; every other code takes the detail alone. Cut at 127.
    void SetLastOpStatus(unsigned int code, const std::string &detail) const;
    void SetLastOpStatus(unsigned int code, const char *detail = "") const;

private:
    void CopyStatusFrom(const qvHalcyraLibObject &other);

    // The status may be set by one thread while another reads it (a channel
    // shared by the receive dispatcher and the application): a short spin
    // lock keeps code and text from tearing.
    mutable std::atomic_flag m_statusLock = ATOMIC_FLAG_INIT;
    mutable unsigned int m_code;
    mutable char m_text[TEXT_SIZE];
};
