// qvChannel: one card channel of the device: its configuration record, its
// commands, its speed presets and events, and its device filters.
#include <algorithm>
#include <cstring>
#include <new>

#include "AnswerCode.h"
#include "FieldText.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvfilter.h"
#include "qvhalcy/qvhalcyra.h"
#include "qvhalcy/qvnode.h"

namespace {

// Answers to the list reads are taken up to the size of a data body.
const unsigned int kListAnswerMax = 7168;
// Preset answer: set-speed code, get-speed code, preset size and count.
const unsigned int kPresetHead = 10;

} // namespace

// One counter serves every channel object, and being atomic it can be advanced from several
// threads without a lock.
std::atomic<unsigned char> qvChannel::m_UID(0);

// fetch_add returns the old value, so adding 1 gives the caller the number it has just claimed,
// and two threads calling at once get different ones. The first call yields 1. When the counter
// stands at 255 the sum 256 is cut to 0 and counting goes on from there.
unsigned char qvChannel::NextContext() { return static_cast<unsigned char>(m_UID.fetch_add(1) + 1); }

// A new channel is bound to nothing. Its first status is QV_ERR_INVALID_CHANNEL, and
// SetChannelInfo has to supply an id and a session before commands can run.
qvChannel::qvChannel()
    : m_dataMaxLen(0), m_dataMinLen(0), m_extraMaxLen(0), m_extraMinLen(0), m_validHeaderLengths(0),
      m_headerCursor(0), m_chanType(0), m_subtype(0), m_slot(0), m_eventCursor(0), m_eventsLoaded(0),
      m_getSpeedIOCtl(0), m_setSpeedIOCtl(0), m_presetSize(0), m_presetCursor(0), m_presetsLoaded(0),
      m_usdtEnabled(0)
{
    m_type = SD_CARD;
    SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
}

// Binds the object to one channel of a session. The session is kept as a plain pointer, so it must
// stay alive for as long as commands are sent through this channel.
void qvChannel::SetChannelInfo(const qvChannelInfo &info, qvHalcyra *session)
{
    m_session = session;
    m_id = info.channel;
    m_dataMaxLen = info.dataMaxLen;
    m_dataMinLen = info.dataMinLen;
    m_extraMaxLen = info.extraMaxLen;
    m_extraMinLen = info.extraMinLen;
    m_validHeaderLengths = info.validHeaderLengths;
    m_name = info.name;
    m_serial = info.serial;
    m_version = info.version;
    m_security = info.security;
    m_chanType = info.type;
    m_subtype = info.subtype;
    m_slot = info.slot;
    m_headerCursor = 0;
    // Events and presets read earlier belong to the previous record. With the loaded flags at 0
    // and the cursors at 0, the next walk or speed query reads the lists from the device again.
    m_eventCursor = 0;
    m_events.clear();
    m_eventsLoaded = 0;
    m_getSpeedIOCtl = 0;
    m_setSpeedIOCtl = 0;
    m_presetSize = 0;
    m_presetCursor = 0;
    m_presetsLoaded = 0;
    m_presets.clear();
}

// A missing session is reported ahead of a null argument, so an unbound channel gives
// QV_ERR_INVALID_CHANNEL whatever the caller passes.
bool qvChannel::GetHalcyra(qvHalcyra **session) const
{
    if (!m_session || !session) {
        SetLastOpStatus(m_session ? QV_ERR_INVALID_PARAMETER : QV_ERR_INVALID_CHANNEL);
        return false;
    }
    *session = m_session;
    SetLastOpStatus(QV_OK);
    return true;
}

// Id 0 marks a channel that was never filled. Only the failing path touches the status, so each
// public method sets QV_OK itself once its work is done.
bool qvChannel::Filled() const
{
    if (m_id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return true;
}

// Has to pass before Exchange is called, because Exchange uses m_session without testing it.
bool qvChannel::HasSession() const
{
    if (!m_session) {
        SetLastOpStatus(QV_ERR_INVALID_CHANNEL);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- command exchange

bool qvChannel::Exchange(unsigned char nodeType, unsigned char cmd, bool withContext, const unsigned char *data,
                         unsigned int n, const char *failureText, unsigned char *answer, unsigned int size,
                         unsigned int *got)
{
    // Cleared before anything can fail, so a caller reads 0 received bytes on each error path.
    if (got)
        *got = 0;
    // Each frame allocates its buffer in its constructor. The handler turns a failed allocation
    // into QV_ERR_MEMORY, so no exception for lack of memory reaches the caller.
    try {
        qvHalcyraNode node;
        node.SetNodeType(nodeType);
        node.SetNodeId(m_id);
        // Commands that run without a context carry 0 here and do not use up a number of the
        // shared counter.
        unsigned char context = withContext ? NextContext() : 0;
        qvCmdFrame f;
        f.SetCmdID(cmd);
        f.SetContext(context);
        // Data that is too long is refused here, before anything is sent.
        if (!f.SetCmdData(data, n)) {
            SetLastOpStatus(QV_ERR_INVALID_LENGTH, failureText);
            return false;
        }
        // The session's status is one object for every thread: it is
        // copied whole, code and text together.
        if (!m_session->SendFrame(&f, node)) {
            qvHalcyraLibObject::operator=(*m_session);
            return false;
        }
        qvRespFrame resp;
        // These are the first two body bytes of a response, command and context. Asking for both
        // keeps apart the answers to two requests with the same command. Without a context the
        // command byte alone has to identify the answer.
        unsigned char key[2] = {cmd, context};
        bool answered = withContext ? m_session->RecvFrame(&resp, node, key, 2, false)
                                    : m_session->RecvFrame(&resp, node, cmd, false);
        if (!answered) {
            qvHalcyraLibObject::operator=(*m_session);
            return false;
        }
        // An answer that arrives can still carry a refusal. Its code becomes this channel's
        // status, with failureText naming the command.
        unsigned int code = qvh::AnswerCode(resp);
        if (code != QV_OK) {
            SetLastOpStatus(code, failureText);
            return false;
        }
        // At most size bytes are written, and a shorter answer leaves the rest of the caller's
        // buffer as it was. Callers that read fixed offsets therefore zero the buffer first.
        if (answer && got)
            resp.GetRespData(answer, size, got);
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, failureText);
        return false;
    }
    // Success does not set the status. The caller does so after it has processed the answer.
    return true;
}

// For card commands whose answer carries nothing but a result code. It checks neither id nor
// session, so callers run Filled and HasSession first.
bool qvChannel::Simple(unsigned char cmd, const unsigned char *data, unsigned int n, const char *failureText)
{
    if (!Exchange(SD_CARD, cmd, true, data, n, failureText))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- plain commands

bool qvChannel::Init(unsigned char mode)
{
    if (!Filled() || !HasSession())
        return false;
    return Simple(CMD_INIT, &mode, 1, "CMD_INIT failed: ");
}

bool qvChannel::EnableLoopback(bool on)
{
    if (!Filled() || !HasSession())
        return false;
    return on ? Simple(CMD_CARD_TX_LOOP_ON, nullptr, 0, "CMD_CARD_TX_LOOP_ON failed: ")
              : Simple(CMD_CARD_TX_LOOP_OFF, nullptr, 0, "CMD_CARD_TX_LOOP_OFF failed: ");
}

// The event id travels as the single data byte, and on or off is chosen by the command. Both
// callers have checked id and session by then.
bool qvChannel::SetEventReporting(unsigned char eventId, bool on)
{
    return on ? Simple(CMD_EVENT_ENABLE, &eventId, 1, "CMD_EVENT_ENABLE failed: ")
              : Simple(CMD_EVENT_DISABLE, &eventId, 1, "CMD_EVENT_DISABLE failed: ");
}

// Event id 0 stands for all events at once.
bool qvChannel::ReportAllEvents(bool on)
{
    if (!Filled() || !HasSession())
        return false;
    return SetEventReporting(0, on);
}

bool qvChannel::ReportEventType(qvEventType type, bool on)
{
    if (!Filled())
        return false;
    // Id 0 would switch every event instead of one, and a qvEventType that was never assigned has
    // exactly this id.
    if (type.GetId() == 0) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "qvEventType: ");
        return false;
    }
    if (!HasSession())
        return false;
    return SetEventReporting(type.GetId(), on);
}

// Only the preset's number is sent, not its data. The number is the 1-based position that
// GetSpeedsInfo gave it, and 0 is what a default-built qvChannelSpeed holds, so that is refused.
bool qvChannel::SetSpeed(const qvChannelSpeed &speed)
{
    if (!Filled())
        return false;
    unsigned char id = 0;
    speed.GetId(&id);
    if (id == 0) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER, "Preset speed object: ");
        return false;
    }
    if (!HasSession())
        return false;
    return Simple(CMD_CARD_SET_SPEED, &id, 1, "CMD_CARD_SET_SPEED failed: ");
}

// The device answers with a preset number only. The caller receives a copy of the matching entry
// from the list held here.
bool qvChannel::GetSpeed(qvChannelSpeed *speed)
{
    if (!Filled())
        return false;
    if (!speed) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // The list must be present before a number can be looked up in it. GetSpeedsInfo tests the
    // session itself, but it is skipped once the list is loaded, hence the separate test that
    // follows.
    if (!m_presetsLoaded && !GetSpeedsInfo())
        return false;
    if (!HasSession())
        return false;
    unsigned char n = 0;
    unsigned int got = 0;
    if (!Exchange(SD_CARD, CMD_CARD_GET_SPEED, true, nullptr, 0, "CMD_CARD_GET_SPEED failed: ", &n, 1, &got))
        return false;
    // Preset 0, one beyond the list or no answer at all name no preset.
    if (got == 1 && n >= 1 && n <= m_presets.size()) {
        *speed = m_presets[n - 1u];
        // The assignment does not throw when memory runs out. It records the failure in the
        // target's own status, so that status is read back and passed on.
        unsigned int code = 0;
        speed->GetLastOpStatus(&code, nullptr);
        if (code != QV_OK) {
            SetLastOpStatus(code);
            return false;
        }
    }
    SetLastOpStatus(QV_OK);
    return true;
}

// buf is used in both directions: its len bytes go out behind the code, and the answer then
// overwrites at most len bytes of it. A null buf is accepted only together with len 0.
bool qvChannel::IOCtl(unsigned int code, unsigned char *buf, unsigned int len)
{
    if (!Filled())
        return false;
    if (!buf && len) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // This bound keeps the copy below inside the fixed array.
    if (len > QV_IOCTL_MAX_DATA) {
        SetLastOpStatus(QV_ERR_INVALID_LENGTH);
        return false;
    }
    if (!HasSession())
        return false;
    unsigned char data[4 + QV_IOCTL_MAX_DATA];
    // The code leads in big-endian order and the data starts at byte 4. Code 0x01020304 with two
    // data bytes gives a command of 6 bytes: 1, 2, 3, 4 and then the two.
    plat::PutBE32(data, code);
    if (len)
        std::memcpy(data + 4, buf, len);
    unsigned int got = 0;
    if (!Exchange(SD_CARD, CMD_CARD_IOCTL, true, data, 4 + len, "CMD_CARD_IOCTL failed: ", buf, len, &got))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// Registration goes to the SD_USDT node and not to the card. It is sent without a context, so the
// answer is matched by its command alone.
bool qvChannel::EnableUSDT(bool on, unsigned char option1, unsigned char option2)
{
    if (!Filled() || !HasSession())
        return false;
    // The shortest registration: register flag, the two options, no
    // identifier blocks. Switching off withdraws everything.
    unsigned char data[4] = {0, 0, 0, 0};
    if (on) {
        data[0] = 1;
        data[1] = option1;
        data[2] = option2;
    }
    if (!Exchange(SD_USDT, CMD_USDT_REGISTER, false, data, sizeof data, "CMD_USDT_REGISTER failed: "))
        return false;
    // The flag follows the device: after a refused or unanswered command it keeps its former
    // value.
    m_usdtEnabled = on ? 1 : 0;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::SetBLMParams(unsigned int first, unsigned int second)
{
    if (!HasSession() || !Filled())
        return false;
    unsigned char data[8];
    plat::PutBE32(data, first);
    plat::PutBE32(data + 4, second);
    if (!Exchange(SD_BLM, CMD_BLM_SET_MODE, true, data, sizeof data, "CMD_BLM_SET_MODE failed: "))
        return false;
    SetLastOpStatus(QV_OK);
    return true;
}

// All eleven targets are required, and one null pointer refuses the call before anything is sent.
// The targets are written only after a good answer, so a failed call leaves them alone.
bool qvChannel::GetBLMStats(unsigned int *s1, unsigned short *s2, unsigned short *s3, unsigned short *s4,
                            unsigned short *s5, unsigned int *s6, unsigned int *s7, unsigned int *s8,
                            unsigned int *s9, unsigned int *s10, unsigned int *s11)
{
    if (!HasSession() || !Filled())
        return false;
    unsigned int *words[] = {s6, s7, s8, s9, s10, s11};
    unsigned short *halves[] = {s2, s3, s4, s5};
    bool missing = !s1;
    for (unsigned int *p : words)
        missing = missing || !p;
    for (unsigned short *p : halves)
        missing = missing || !p;
    if (missing) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // What a shorter answer does not carry reads as 0.
    unsigned char st[QV_BLM_STATS_SIZE] = {};
    unsigned int got = 0;
    if (!Exchange(SD_BLM, CMD_BLM_GET_STATS, true, nullptr, 0, "CMD_BLM_GET_STATS failed: ", st, sizeof st, &got))
        return false;
    *s1 = plat::GetBE32(st);
    // The four 16-bit values sit at bytes 4, 6, 8 and 10, directly behind the first 32-bit value.
    for (unsigned int i = 0; i < 4; ++i)
        *halves[i] = plat::GetBE16(st + 4 + 2 * i);
    // The six 32-bit values start at byte 12. The last one, i = 5, begins at 32 and ends at byte
    // 36.
    for (unsigned int i = 0; i < 6; ++i)
        *words[i] = plat::GetBE32(st + 12 + 4 * i);
    SetLastOpStatus(QV_OK);
    return true;
}

// ---------------------------------------------------------------- presets and events

bool qvChannel::GetSpeedsInfo()
{
    // Fetches both speed codes and all presets in one answer: the set code at byte 0, the get code
    // at 4, the preset size at 8, the count at 9, then the presets back to back.
    if (!HasSession())
        return false;
    // Zeroed because the head is read without looking at got. An empty answer then reads as size 0
    // and count 0 and gives an empty list.
    unsigned char a[kListAnswerMax] = {};
    unsigned int got = 0;
    if (!Exchange(SD_CARD, CMD_CARD_GET_SPEEDS, false, nullptr, 0, "CMD_CARD_GET_SPEEDS failed: ", a, sizeof a,
                  &got))
        return false;
    unsigned int size = a[8], count = a[9];
    try {
        // The new list is built aside and swapped in when complete, so running out of memory
        // halfway leaves the old presets in place.
        std::vector<qvChannelSpeed> presets;
        presets.reserve(count);
        // Presets the answer does not cover whole are not built.
        for (unsigned int i = 0; i < count && kPresetHead + (i + 1) * size <= got; ++i) {
            // With size 5 and 22 bytes received, the presets end at bytes 15, 20 and 25. The first
            // two are built, and the third ends the loop even if count says 3.
            qvChannelSpeed s;
            // Numbering from 1 leaves 0 free for "no preset". SetSpeed sends this number and
            // GetSpeed turns it back into an index.
            s.SetId(static_cast<unsigned char>(i + 1));
            // SetIOCtlData catches its own allocation failure and returns false. Throwing again
            // leads it to the one handler below.
            if (!s.SetIOCtlData(a + kPresetHead + i * size, size))
                throw std::bad_alloc();
            presets.push_back(s);
        }
        m_presets.swap(presets);
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, "CMD_CARD_GET_SPEEDS failed: ");
        return false;
    }
    // The codes, the size and the loaded flag change only after the list is in place, so a failed
    // read leaves the former state whole.
    m_setSpeedIOCtl = plat::GetBE32(a);
    m_getSpeedIOCtl = plat::GetBE32(a + 4);
    m_presetSize = static_cast<unsigned char>(size);
    m_presetCursor = 0;
    m_presetsLoaded = 1;
    SetLastOpStatus(QV_OK);
    return true;
}

// Reads the event list as fixed-size records, an id byte followed by the meaning. As in
// GetSpeedsInfo, the list is replaced only once it is complete.
bool qvChannel::GetEventsInfo()
{
    if (!HasSession())
        return false;
    // Needs no zeroing, since the loop reads only records that lie wholly within the received
    // bytes.
    unsigned char a[kListAnswerMax];
    unsigned int got = 0;
    if (!Exchange(SD_CARD, CMD_CARD_GET_EVNAMES, true, nullptr, 0, "CMD_CARD_GET_EVNAMES failed: ", a, sizeof a,
                  &got))
        return false;
    try {
        std::vector<qvEventType> events;
        events.reserve(got / QV_EVENT_RECORD_SIZE);
        // A trailing partial record is ignored.
        for (unsigned int off = 0; off + QV_EVENT_RECORD_SIZE <= got; off += QV_EVENT_RECORD_SIZE) {
            qvEventType e;
            e.SetId(a[off]);
            e.SetMeaning(a + off + 1);
            events.push_back(e);
        }
        m_events.swap(events);
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY, "CMD_CARD_GET_EVNAMES failed: ");
        return false;
    }
    m_eventCursor = 0;
    m_eventsLoaded = 1;
    SetLastOpStatus(QV_OK);
    return true;
}

// Common body of the first and next calls for events and presets. The list is taken by reference,
// so entries that load swaps in are visible here, while loaded is the flag's value from before the
// call.
template <class T>
bool qvChannel::WalkList(const std::vector<T> &list, bool loaded, bool (qvChannel::*load)(), unsigned int *cursor,
                         bool first, T *out)
{
    if (!Filled())
        return false;
    if (!out) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // Cursor 0 means that no walk is under way, so a next call without a first call starts one and
    // loads the list if needed.
    if (*cursor == 0)
        first = true;
    // Starting over rewinds the cursor but does not ask the device again when the list is already
    // held.
    if (first) {
        if (!loaded && !(this->*load)())
            return false;
        *cursor = 0;
    }
    // At the end the cursor stays at the list size, so further next calls keep failing until a
    // first call rewinds. An empty list ends here at once.
    if (*cursor >= list.size()) {
        SetLastOpStatus(QV_ERR_UNAVAILABLE);
        return false;
    }
    try {
        *out = list[*cursor];
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY);
        return false;
    }
    // Advanced only after the assignment, so an entry whose copy threw is offered again by the
    // next call.
    ++*cursor;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::GetFirstEventType(qvEventType *type)
{
    return WalkList(m_events, m_eventsLoaded != 0, &qvChannel::GetEventsInfo, &m_eventCursor, true, type);
}

bool qvChannel::GetNextEventType(qvEventType *type)
{
    return WalkList(m_events, m_eventsLoaded != 0, &qvChannel::GetEventsInfo, &m_eventCursor, false, type);
}

// Presets have a cursor of their own, so walking them does not disturb a walk through the events.
// Within one channel, all callers walking the presets share that cursor.
bool qvChannel::GetFirstPresetSpeed(qvChannelSpeed *speed)
{
    return WalkList(m_presets, m_presetsLoaded != 0, &qvChannel::GetSpeedsInfo, &m_presetCursor, true, speed);
}

bool qvChannel::GetNextPresetSpeed(qvChannelSpeed *speed)
{
    return WalkList(m_presets, m_presetsLoaded != 0, &qvChannel::GetSpeedsInfo, &m_presetCursor, false, speed);
}

// Selector 0 picks the code for setting the speed, anything else the one for reading it. Both come
// with the preset list, which is loaded on first use.
bool qvChannel::SpeedCode(unsigned int which, unsigned int *code)
{
    if (!Filled())
        return false;
    if (!code) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    if (!m_presetsLoaded && !GetSpeedsInfo())
        return false;
    *code = which == 0 ? m_setSpeedIOCtl : m_getSpeedIOCtl;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::GetSetSpeedIOCtl(unsigned int *code) { return SpeedCode(0, code); }
bool qvChannel::GetGetSpeedIOCtl(unsigned int *code) { return SpeedCode(1, code); }

// A return of 0 can mean failure or a preset size of 0. The status tells them apart, as it is
// QV_OK only in the second case.
unsigned int qvChannel::GetSpeedDataSize()
{
    if (!Filled())
        return 0;
    if (!m_presetsLoaded && !GetSpeedsInfo())
        return 0;
    SetLastOpStatus(QV_OK);
    return m_presetSize;
}

// ---------------------------------------------------------------- device filters

bool qvChannel::AddFilter(qvFilter *filter)
{
    if (!HasSession() || !Filled())
        return false;
    if (!filter) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    unsigned char handle = 0;
    filter->GetHandle(&handle);
    // A non-zero handle shows that the filter is already on the device. Adding it again would
    // overwrite the handle needed to delete the first one.
    if (handle != 0) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    const char *failure = "CMD_CARD_ADD_FILTER failed: ";
    unsigned int got = 0;
    // The filter's bytes are sent as they stand, and the answer's first byte is the handle for
    // later changes.
    if (!Exchange(SD_CARD, CMD_CARD_ADD_FILTER, true, filter->Buffer(), filter->Length(), failure, &handle, 1,
                  &got))
        return false;
    if (got < 1) {
        // Without its handle the filter could never be deleted.
        SetLastOpStatus(QV_ERR_INVALID_MESSAGE, failure);
        return false;
    }
    filter->SetHandle(handle);
    SetLastOpStatus(QV_OK);
    return true;
}

// Sends handle, action and two zero bytes: handle 5 with action 2 becomes 5, 2, 0, 0. The filter
// must not be null, which both callers check beforehand.
bool qvChannel::ModifyFilterCommand(qvFilter *filter, unsigned char action)
{
    unsigned char data[4] = {0, action, 0, 0};
    filter->GetHandle(&data[0]);
    return Simple(CMD_CARD_MODIFY_FILTER, data, sizeof data, "CMD_CARD_MODIFY_FILTER failed: ");
}

bool qvChannel::DeleteFilter(qvFilter *filter)
{
    if (!HasSession() || !Filled())
        return false;
    if (!filter) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // Action 0 is the one that deletes.
    if (!ModifyFilterCommand(filter, 0))
        return false;
    // Runs only once the device has agreed. It drops the blocks and the handle, so the object can
    // be filled and added anew, while after a failure the handle is still there for another try.
    filter->InitFilter();
    return true;
}

bool qvChannel::ModifyFilter(qvFilter *filter, unsigned char action)
{
    if (!HasSession() || !Filled())
        return false;
    // Action 0 is refused here because it would delete the filter on the device while the object
    // kept its handle. DeleteFilter is the way to do that.
    if (!filter || (action != 1 && action != 2)) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    return ModifyFilterCommand(filter, action);
}

bool qvChannel::SetDefaultFilterAction(unsigned char action)
{
    if (!HasSession() || !Filled())
        return false;
    return Simple(CMD_CARD_SET_DEFAULT_FILTER, &action, 1, "CMD_CARD_SET_DEFAULT_FILTER failed: ");
}

bool qvChannel::SetFilterMode(unsigned char mode)
{
    if (!HasSession() || !Filled())
        return false;
    return Simple(CMD_CARD_SET_FILTER_MODE, &mode, 1, "CMD_CARD_SET_FILTER_MODE failed: ");
}

// ---------------------------------------------------------------- record

bool qvChannel::CopyText(const std::string &field, char *buf, unsigned int len) const
{
    // A null buffer passes when len is 0.
    if (!Filled())
        return false;
    if (!buf && len) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    qvh::CopyFieldText(field, buf, len);
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::CopyText(const std::string &field, std::string *s) const
{
    if (!Filled())
        return false;
    if (!s) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // Assigning the string may allocate, and that failure is reported through the status like any
    // other.
    try {
        *s = field;
    } catch (const std::bad_alloc &) {
        SetLastOpStatus(QV_ERR_MEMORY);
        return false;
    }
    SetLastOpStatus(QV_OK);
    return true;
}

// Serves the 8-bit and 16-bit fields alike. The Filled test keeps the constructor's zeros from
// being taken for values of a real channel.
template <class T> bool qvChannel::GetValue(T value, T *out) const
{
    if (!Filled())
        return false;
    if (!out) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    *out = value;
    SetLastOpStatus(QV_OK);
    return true;
}

bool qvChannel::GetName(char *buf, unsigned int len) { return CopyText(m_name, buf, len); }
bool qvChannel::GetName(std::string *s) { return CopyText(m_name, s); }
bool qvChannel::GetSerial(char *buf, unsigned int len) { return CopyText(m_serial, buf, len); }
bool qvChannel::GetSerial(std::string *s) { return CopyText(m_serial, s); }
bool qvChannel::GetVersion(char *buf, unsigned int len) { return CopyText(m_version, buf, len); }
bool qvChannel::GetVersion(std::string *s) { return CopyText(m_version, s); }
bool qvChannel::GetSecurity(char *buf, unsigned int len) { return CopyText(m_security, buf, len); }
bool qvChannel::GetSecurity(std::string *s) { return CopyText(m_security, s); }

bool qvChannel::GetType(unsigned char *v) const { return GetValue(m_chanType, v); }
bool qvChannel::GetSubtype(unsigned char *v) const { return GetValue(m_subtype, v); }
bool qvChannel::GetSlot(unsigned char *v) const { return GetValue(m_slot, v); }
bool qvChannel::GetDataMaxLen(unsigned short *v) const { return GetValue(m_dataMaxLen, v); }
bool qvChannel::GetDataMinLen(unsigned short *v) const { return GetValue(m_dataMinLen, v); }
bool qvChannel::GetExtraMaxLen(unsigned short *v) const { return GetValue(m_extraMaxLen, v); }
bool qvChannel::GetExtraMinLen(unsigned short *v) const { return GetValue(m_extraMinLen, v); }

// Rewinds the cursor and lets the next call do the search. The cursor changes even in this const
// method, so there is one walk per channel object.
bool qvChannel::GetFirstValidHeaderLength(unsigned int *n) const
{
    if (!Filled())
        return false;
    m_headerCursor = 0;
    return GetNextValidHeaderLength(n);
}

// Bit k of the mask says that header length k is valid. A mask of 0x90 has bits 4 and 7 set, so
// the walk gives 4, then 7, then QV_ERR_UNAVAILABLE.
bool qvChannel::GetNextValidHeaderLength(unsigned int *n) const
{
    if (!Filled())
        return false;
    if (!n) {
        SetLastOpStatus(QV_ERR_INVALID_PARAMETER);
        return false;
    }
    // The limit of 32 also keeps the shift below the width of the 32-bit constant.
    while (m_headerCursor < 32) {
        // The cursor moves past the bit before it is tested, so the next call resumes behind the
        // length just returned.
        unsigned int bit = m_headerCursor++;
        if (m_validHeaderLengths & (1u << bit)) {
            *n = bit;
            SetLastOpStatus(QV_OK);
            return true;
        }
    }
    SetLastOpStatus(QV_ERR_UNAVAILABLE);
    return false;
}
