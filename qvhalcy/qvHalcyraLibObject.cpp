/*
 * Keeps the last operation's status, a code with its text, and guards both with a spin lock so
 * that threads can read and write them at the same time. Setters put the whole text together in a
 * local buffer and take the lock just for the final copy, which keeps the spinning short.
 * Assignment goes through the public getter, so a copied object receives the same code and text
 * that a caller would see.
 */
#include "qvhalcy/qvstatus.h"

#include <cstring>

namespace {

const char *const kReturnCodeTexts[20] = {
    "OK",
    "unknown error",
    "unrecognized command",
    "unsupported",
    "invalid channel specified",
    "invalid destination specified",
    "invalid parameter(s)",
    "invalid message",
    "invalid length field",
    "transmit failed",
    "receive failed",
    "authorization failed",
    "memory allocation error",
    "timed out",
    "unavailable",
    "buffer full",
    "no such job",
    "not enough room on disk",
    "busy",
    "no data",
};

class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag &f) : m_flag(f)
    {
        while (m_flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinGuard() { m_flag.clear(std::memory_order_release); }

private:
    std::atomic_flag &m_flag;
};

} // namespace

// The type is unsigned, so one upper bound is enough: 19 gives "no data", and 20 or more gives
// null, on which SetLastOpStatus uses the detail alone.
const char *qvReturnCodeText(unsigned int code)
{
    return code < 20 ? kReturnCodeTexts[code] : nullptr;
}

qvHalcyraLibObject::qvHalcyraLibObject() : m_code(0)
{
    std::memcpy(m_text, "OK", 3);
}

qvHalcyraLibObject::qvHalcyraLibObject(const qvHalcyraLibObject &other) : m_code(0)
{
    m_text[0] = '\0';
    CopyStatusFrom(other);
}

qvHalcyraLibObject &qvHalcyraLibObject::operator=(const qvHalcyraLibObject &other)
{
    if (this != &other)
        CopyStatusFrom(other);
    return *this;
}

// Moving copies the status and leaves the source as it was; the lock flag itself can be neither
// copied nor moved.
qvHalcyraLibObject &qvHalcyraLibObject::operator=(qvHalcyraLibObject &&other)
{
    if (this != &other)
        CopyStatusFrom(other);
    return *this;
}

void qvHalcyraLibObject::CopyStatusFrom(const qvHalcyraLibObject &other)
{
    unsigned int code;
    char text[TEXT_SIZE];
    // The other object's lock is released inside this call, before this one's is taken. Holding
    // both could deadlock two threads that assign a pair of objects to each other.
    other.GetLastOpStatus(&code, text);
    SpinGuard g(m_statusLock);
    m_code = code;
    std::memcpy(m_text, text, TEXT_SIZE);
}

void qvHalcyraLibObject::GetLastOpStatus(unsigned int *code, char *text) const
{
    GetLastOpStatus(code, text, TEXT_SIZE - 1);
}

// n leaves out the NUL, so text needs room for n + 1 bytes: with n = 4, "timed out" arrives as
// "time".
void qvHalcyraLibObject::GetLastOpStatus(unsigned int *code, char *text, unsigned int n) const
{
    SpinGuard g(m_statusLock);
    if (code)
        *code = m_code;
    if (text) {
        size_t len = strnlen(m_text, TEXT_SIZE - 1);
        if (len > n)
            len = n;
        std::memcpy(text, m_text, len);
        text[len] = '\0';
    }
}

void qvHalcyraLibObject::SetLastOpStatus(unsigned int code, const std::string &detail) const
{
    SetLastOpStatus(code, detail.c_str());
}

void qvHalcyraLibObject::SetLastOpStatus(unsigned int code, const char *detail) const
{
    if (!detail)
        detail = "";
    char text[TEXT_SIZE];
    size_t used = 0;
    // Stops one short of the buffer, so an overlong detail is cut and the NUL still fits.
    auto append = [&](const char *s) {
        while (*s && used < TEXT_SIZE - 1)
            text[used++] = *s++;
    };
    // Code 13 with detail "x" gives "timed out: x", and without detail just "timed out".
    if (const char *base = qvReturnCodeText(code)) {
        append(base);
        if (*detail) {
            append(": ");
            append(detail);
        }
    } else {
        append(detail);
    }
    text[used] = '\0';

    SpinGuard g(m_statusLock);
    m_code = code;
    std::memcpy(m_text, text, used + 1);
}
