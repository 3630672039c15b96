// qvHalcyra: the server's services: device clock, options, sort mode and
// broadcast reception.
#include "AnswerCode.h"
#include "SessionCore.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvhalcyra.h"

namespace {

const char kNotActive[] = "Session not active.";
// Ticks of 10 microseconds per second.
const unsigned long long kTicksPerSecond = 100000ull;
// Setting the clock may take the device longer than other commands.
const unsigned int kSetTimeExtraMs = 1700;

} // namespace

// The other GetTime overloads, GetTimestamp and SetTimestamp all end up here, so the session check
// and the length check on the answer hold for them too.
bool qvHalcyra::GetTime(unsigned long long *ticks)
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    if (!ticks) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    qvRespFrame resp;
    if (!ServerCommand(CMD_GET_TIME, NextContext(), nullptr, 0, 2, 0, m_core->timeout, &resp,
                       "CMD_GET_TIME failed: ", true))
        return false;
    // The clock comes as two big-endian words, high word first: bytes 0, 0, 0, 1, 0, 0, 0, 2 give
    // 4294967298 ticks.
    unsigned char data[8];
    unsigned int got = 0;
    resp.GetRespData(data, sizeof data, &got);
    if (got < sizeof data) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH, "CMD_GET_TIME failed: ");
        return false;
    }
    *ticks = (static_cast<unsigned long long>(plat::GetBE32(data)) << 32) | plat::GetBE32(data + 4);
    SetLastOpStatus(QV_OK);
    return true;
}

// First half of a split clock query: it sends CMD_GET_TIME and returns without waiting. The caller
// must pass the returned context to WaitSync, which uses it to pick out the matching answer.
bool qvHalcyra::SendSync(unsigned char *context)
{
    if (!context) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    qvCmdFrame f;
    f.SetDest(SD_SERVER);
    f.SetDestChannel(0);
    f.SetCmdID(CMD_GET_TIME);
    f.SetContext(*context = NextContext());
    return SendFrame(&f);
}

// Returns false only when no matching frame was obtained. An answer that carries an error still
// returns true, with the error left in the status, so callers who care about it must read the
// status as well.
bool qvHalcyra::WaitSync(unsigned char context, unsigned int waitMs, const std::atomic<unsigned char> *cancel)
{
    qvRespFrame resp;
    const unsigned char key[2] = {CMD_GET_TIME, context};
    if (!GetNextFrame(&resp, waitMs == 0, SD_SERVER, 0, key, 2, 0, waitMs, false, cancel))
        return false;
    // Any answer tells that the device has read what came before.
    const unsigned int code = qvh::AnswerCode(resp);
    if (code != QV_OK)
        SetLastOpStatus(code, "CMD_GET_TIME failed: " + GetRxThreadStatus());
    else
        SetLastOpStatus(QV_OK);
    return true;
}

// Either pointer may be null if that half is not wanted; GetTimestamp relies on this.
bool qvHalcyra::GetTime(unsigned int *high, unsigned int *low)
{
    unsigned long long t = 0;
    if (!GetTime(&t))
        return false;
    if (high)
        *high = static_cast<unsigned int>(t >> 32);
    if (low)
        *low = static_cast<unsigned int>(t);
    return true;
}

bool qvHalcyra::GetTime(long long *seconds)
{
    unsigned long long t = 0;
    if (!GetTime(&t))
        return false;
    // Division drops the fraction: 250000 ticks give 2 seconds.
    if (seconds)
        *seconds = static_cast<long long>(t / kTicksPerSecond);
    return true;
}

// The low word alone wraps after 4294967296 ticks, a little under 12 hours, so two timestamps
// compare correctly only within that span.
bool qvHalcyra::GetTimestamp(unsigned int *low) { return GetTime(nullptr, low); }

bool qvHalcyra::SetTime(unsigned long long ticks)
{
    if (!SessionActive()) {
        SetLastOpStatus(QV_ERR_LIBRARY, kNotActive);
        return false;
    }
    unsigned char data[8];
    // Same layout as GetTime reads: high word first, each in big-endian order.
    plat::PutBE32(data, static_cast<uint32_t>(ticks >> 32));
    plat::PutBE32(data + 4, static_cast<uint32_t>(ticks));
    qvRespFrame resp;
    if (!ServerCommand(CMD_SET_TIME, NextContext(), data, sizeof data, 2, 0, m_core->timeout + kSetTimeExtraMs,
                       &resp, "CMD_SET_TIME failed: ", true))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvHalcyra::SetTime(unsigned int high, unsigned int low)
{
    return SetTime((static_cast<unsigned long long>(high) << 32) | low);
}

bool qvHalcyra::SetTime(long long seconds)
{
    // 2 seconds become 200000 ticks.
    return SetTime(static_cast<unsigned long long>(seconds) * kTicksPerSecond);
}

// Reads the clock first and sends its high word back unchanged, so the new value stays in the same
// span of the low word.
bool qvHalcyra::SetTimestamp(unsigned int low)
{
    unsigned int high = 0, oldLow = 0;
    if (!GetTime(&high, &oldLow))
        return false;
    return SetTime(high, low);
}

// Bit 0 of options goes to the server and bit 1 sets TCP_NODELAY on the local socket: 2 sends 0 to
// the server and turns the delay off. The server is asked first, so if it refuses, the socket
// keeps its setting.
bool qvHalcyra::SetCommOpt(unsigned char options)
{
    unsigned char bit0 = options & 1;
    qvRespFrame resp;
    if (!ServerCommand(CMD_SERVER_SET_OPT, NextContext(), &bit0, 1, 2, 0, m_core->timeout, &resp,
                       "CMD_SERVER_SET_OPT failed: ", true))
        return false;
    bool ok;
    {
        Core &c = *m_core;
        // The socket is checked and used under one hold of sendLock; the status is set after the
        // lock is released.
        std::lock_guard<plat::FairMutex> sl(c.sendLock);
        int err = 0;
        ok = c.socket != plat::kInvalidSocket && plat::SetNoDelay(c.socket, (options & 2) != 0, &err);
    }
    if (!ok) {
        SetLastOpStatus(QV_ERR_LIBRARY, "setsockopt(TCP_NODELAY) failed");
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

// MATCH_ANY_SOURCE_TYPE accepts the answer even if it names a node type other than the server's,
// while command and context must still match. EnableBroadcastRx does the same.
bool qvHalcyra::SetSortMode(unsigned char mode)
{
    qvRespFrame resp;
    if (!ServerCommand(CMD_SERVER_SET_SORT, NextContext(), &mode, 1, 2, qvh::MATCH_ANY_SOURCE_TYPE,
                       m_core->timeout, &resp, "CMD_SERVER_SET_SORT failed: ", true))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// On and off are two separate commands without data, so the failure text has to be chosen along
// with the command.
bool qvHalcyra::EnableBroadcastRx(bool on)
{
    qvRespFrame resp;
    if (!ServerCommand(on ? CMD_BCAST_ON : CMD_BCAST_OFF, NextContext(), nullptr, 0, 2, qvh::MATCH_ANY_SOURCE_TYPE,
                       m_core->timeout, &resp, on ? "CMD_BCAST_ON failed: " : "CMD_BCAST_OFF failed: ", true))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}
