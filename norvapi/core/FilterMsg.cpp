/*
 * Keeps a channel's filters in a fixed array and decides with them whether a received message is
 * wanted. An entry is in use exactly while its type is non-zero, so adding fills in the messages
 * before the type, and deleting just clears the type. Searches run upward from id 1, so the lowest
 * free or matching id is the one found. Flow-control entries also hold a number from a second,
 * separate pool, taken when the entry is added and given back when it is deleted.
 */
#include "FilterMsg.h"

#include <algorithm>
#include <cstring>

#include "ProtocolIds.h"

namespace {

// TxFlags bits that make two flow-control filters different in kind.
const uint32_t kFlowControlShapeFlags = ISO15765_FRAME_PAD | ISO15765_ADDR_TYPE | CAN_29BIT_ID | 0x10000u | 0x800000u;

// The identifier bytes of an ISO 15765 message; one more with extended addressing.
const uint32_t kIdBytes = 4;

uint32_t Min3(uint32_t a, uint32_t b, uint32_t c) { return std::min(std::min(a, b), c); }

// True when the leading bytes of a and b are equal over the shorter DataSize
// (at most kMaxCompareBytes); false when either is empty.
bool SameLeadingBytes(const PASSTHRU_MSG &a, const PASSTHRU_MSG &b)
{
    // The longer message's extra bytes are ignored: lengths 4 and 5 compare 4 bytes, so an
    // extended address present in only one of them makes no difference.
    const uint32_t n = Min3(a.DataSize, b.DataSize, CFilterMsg::kMaxCompareBytes);
    return n > 0 && std::memcmp(a.Data, b.Data, n) == 0;
}

} // namespace

CFilterMsg::CFilterMsg()
{
    // Type 0 marks an entry free, so zeroing the array leaves the whole table empty.
    std::memset(m_Entries, 0, sizeof(m_Entries));
    std::memset(m_SlotInUse, 0, sizeof(m_SlotInUse));
}

uint32_t CFilterMsg::AddFilter(uint32_t type, const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern,
                               uint32_t *pFilterID)
{
    // FLOW_CONTROL entries need a slot: AddFlowControlFilter.
    if ((type != PASS_FILTER && type != BLOCK_FILTER) || pMask == nullptr || pPattern == nullptr ||
        pFilterID == nullptr)
        return 2;
    const uint32_t id = FindFreeEntry();
    if (id == 0)
        return 1;
    // The flowControl and flowControlSlot members keep whatever a former entry left there, so they
    // may be read only after the type is found to be FLOW_CONTROL_FILTER.
    Entry &e = m_Entries[id];
    e.mask = *pMask;
    e.pattern = *pPattern;
    e.type = type;
    *pFilterID = id;
    return 0;
}

uint32_t CFilterMsg::AddFlowControlFilter(uint32_t type, const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern,
                                          const PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID)
{
    // Only a FLOW_CONTROL entry gives its slot back on delete.
    if (type != FLOW_CONTROL_FILTER || pMask == nullptr || pPattern == nullptr || pFlowControl == nullptr ||
        pFilterID == nullptr)
        return 2;
    // The entry is looked for before a slot is marked, so a full table returns 1 with the slot
    // pool unchanged.
    const uint32_t id = FindFreeEntry();
    if (id == 0)
        return 1;
    uint32_t slot = 0;
    // Slots are numbered independently of ids: with a PASS filter at id 1, the first flow-control
    // filter gets id 2 but slot 0.
    while (slot <= kMaxFilters && m_SlotInUse[slot])
        ++slot; // 21 slots for at most 20 entries: one is always free
    Entry &e = m_Entries[id];
    e.mask = *pMask;
    e.pattern = *pPattern;
    e.flowControl = *pFlowControl;
    e.flowControlSlot = slot;
    m_SlotInUse[slot] = 1;
    e.type = type;
    *pFilterID = id;
    return 0;
}

uint32_t CFilterMsg::DeleteFilter(uint32_t filterId)
{
    if (!IsValidFilterId(filterId))
        return 2;
    Entry &e = m_Entries[filterId];
    // This has to come before the type is cleared, because the type is what tells that the entry
    // owns a slot. A slot left marked would be lost to later filters.
    if (e.type == FLOW_CONTROL_FILTER)
        m_SlotInUse[e.flowControlSlot] = 0;
    e.type = 0;
    return 0;
}

bool CFilterMsg::IsValidFilterId(uint32_t filterId) const
{
    // The range is tested first because the id comes from the caller and indexes the array.
    return filterId >= 1 && filterId <= kMaxFilters && m_Entries[filterId].type != 0;
}

uint32_t CFilterMsg::FindFreeEntry() const
{
    for (uint32_t id = 1; id <= kMaxFilters; ++id)
        if (m_Entries[id].type == 0)
            return id;
    return 0;
}

bool CFilterMsg::HasEntry(uint32_t type) const
{
    for (uint32_t id = 1; id <= kMaxFilters; ++id)
        if (type == 0 ? m_Entries[id].type != 0 : m_Entries[id].type == type)
            return true;
    return false;
}

bool CFilterMsg::IsFilterSet() const { return HasEntry(0); }

bool CFilterMsg::IsPassFilterSet() const { return HasEntry(PASS_FILTER); }

bool CFilterMsg::IsFlowControlFilterSet() const { return HasEntry(FLOW_CONTROL_FILTER); }

// Masked comparison of an entry's mask and pattern with a message.
bool CFilterMsg::Matches(const Entry &e, const PASSTHRU_MSG &msg) const
{
    // Identifier length must agree even when the bytes do. The pattern states it in TxFlags, a
    // received message in RxStatus, and the same bit is tested in both.
    if (IsCanBasedProtocol(msg.ProtocolID) && ((e.pattern.TxFlags ^ msg.RxStatus) & CAN_29BIT_ID))
        return false;
    // The message is refused here only when it is shorter than both. Mask 4, pattern 6 and message
    // 5 bytes go on to a comparison of 4 bytes.
    if (msg.DataSize < e.mask.DataSize && msg.DataSize < e.pattern.DataSize)
        return false;
    const uint32_t n = std::min(Min3(e.mask.DataSize, e.pattern.DataSize, kMaxCompareBytes), msg.DataSize);
    // An empty mask or pattern matches nothing, rather than everything.
    if (n == 0)
        return false;
    // Both sides are masked, so mask 0xF0 with pattern 0x7F accepts 0x70 to 0x7F, and a zero mask
    // byte accepts any value.
    for (uint32_t j = 0; j < n; ++j)
        if ((msg.Data[j] & e.mask.Data[j]) != (e.pattern.Data[j] & e.mask.Data[j]))
            return false;
    return true;
}

bool CFilterMsg::IsMsgRequired(const PASSTHRU_MSG *pMsg, uint32_t mode) const
{
    if (pMsg == nullptr)
        return false;
    const PASSTHRU_MSG &msg = *pMsg;
    // An ISO 15765 message is refused in either mode until a FLOW_CONTROL entry exists, even if a
    // PASS filter would match it.
    if (IsIso15765Protocol(msg.ProtocolID) ? !IsFlowControlFilterSet() : !IsFilterSet())
        return false;

    if (mode == 0) {
        // BLOCK entries are tried in a pass of their own, so the order in which filters were added
        // does not matter. A message that no PASS entry matches is refused, so a table holding
        // only BLOCK filters lets nothing through.
        for (uint32_t id = 1; id <= kMaxFilters; ++id)
            if (m_Entries[id].type == BLOCK_FILTER && Matches(m_Entries[id], msg))
                return false;
        for (uint32_t id = 1; id <= kMaxFilters; ++id)
            if (m_Entries[id].type == PASS_FILTER && Matches(m_Entries[id], msg))
                return true;
    } else if (mode == 1) {
        // An entry that cannot match (for example one longer than the message)
        // leaves the decision to the entries after it.
        for (uint32_t id = 1; id <= kMaxFilters; ++id) {
            const Entry &e = m_Entries[id];
            // The protocol is compared under the mask's own ProtocolID; a mask with 0 there
            // accepts any protocol.
            if (e.type == FLOW_CONTROL_FILTER && Matches(e, msg) &&
                (msg.ProtocolID & e.mask.ProtocolID) == (e.pattern.ProtocolID & e.mask.ProtocolID))
                return true;
        }
    }
    return false;
}

bool CFilterMsg::DoesFlowControlFilterMatch(const PASSTHRU_MSG *pMsg) const
{
    if (pMsg == nullptr)
        return false;
    const PASSTHRU_MSG &msg = *pMsg;
    for (uint32_t id = 1; id <= kMaxFilters; ++id) {
        const Entry &e = m_Entries[id];
        if (e.type != FLOW_CONTROL_FILTER)
            continue;
        const PASSTHRU_MSG &fc = e.flowControl;
        // The message's TxFlags are used here, not RxStatus as in Matches, so the flags of both
        // sides have the same meaning.
        if ((fc.TxFlags ^ msg.TxFlags) & (CAN_29BIT_ID | ISO15765_ADDR_TYPE))
            continue;
        if (std::memcmp(fc.Data, msg.Data, kIdBytes) != 0)
            continue;
        // The flag test above has made sure that both sides use extended addressing or neither
        // does, so testing the message alone is enough.
        if ((msg.TxFlags & ISO15765_ADDR_TYPE) && fc.Data[kIdBytes] != msg.Data[kIdBytes])
            continue;
        return true;
    }
    return false;
}

bool CFilterMsg::IsFlowControlUnique(const PASSTHRU_MSG *pPattern, const PASSTHRU_MSG *pFlowControl) const
{
    if (pPattern == nullptr || pFlowControl == nullptr)
        return false;
    const PASSTHRU_MSG &p = *pPattern;
    const PASSTHRU_MSG &f = *pFlowControl;
    for (uint32_t id = 1; id <= kMaxFilters; ++id) {
        const Entry &e = m_Entries[id];
        if (e.type != FLOW_CONTROL_FILTER || ((e.flowControl.TxFlags ^ f.TxFlags) & CAN_29BIT_ID))
            continue;
        // An identifier may serve only one entry, in either role. If an entry has pattern 7E8 and
        // flow control 7E0, a new filter with pattern 7E0 is refused as well as one with pattern
        // 7E8.
        if (SameLeadingBytes(e.flowControl, f) || SameLeadingBytes(e.flowControl, p) ||
            SameLeadingBytes(e.pattern, p) || SameLeadingBytes(e.pattern, f))
            return false;
    }
    return true;
}

uint32_t CFilterMsg::FindFlowControlFilter(const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern) const
{
    if (pMask == nullptr || pPattern == nullptr)
        return 0;
    const PASSTHRU_MSG &m = *pMask;
    const PASSTHRU_MSG &p = *pPattern;
    // The whole identifier decides (an 11-bit one sits in bytes 2 and 3), plus
    // the extended address when the filter uses one.
    const uint32_t idBytes = kIdBytes + ((p.TxFlags & ISO15765_ADDR_TYPE) ? 1 : 0);
    for (uint32_t id = 1; id <= kMaxFilters; ++id) {
        const Entry &e = m_Entries[id];
        if (e.type != FLOW_CONTROL_FILTER)
            continue;
        // Fields are compared as mask AND pattern, so pattern bits that the mask drops do not
        // count: under mask 0xF0, patterns 0x7E and 0x70 are the same filter.
        if ((m.ProtocolID & p.ProtocolID) != (e.mask.ProtocolID & e.pattern.ProtocolID))
            continue;
        if (((m.TxFlags & p.TxFlags) ^ (e.mask.TxFlags & e.pattern.TxFlags)) & kFlowControlShapeFlags)
            continue;
        if ((m.DataSize & p.DataSize) != (e.mask.DataSize & e.pattern.DataSize) ||
            (m.ExtraDataIndex & p.ExtraDataIndex) != (e.mask.ExtraDataIndex & e.pattern.ExtraDataIndex))
            continue;
        bool same = true;
        for (uint32_t j = 0; j < idBytes && same; ++j)
            same = (m.Data[j] & p.Data[j]) == (e.mask.Data[j] & e.pattern.Data[j]);
        if (same)
            return id;
    }
    return 0;
}

uint32_t CFilterMsg::GetFilterType(uint32_t filterId) const
{
    return IsValidFilterId(filterId) ? m_Entries[filterId].type : 0;
}

uint32_t CFilterMsg::GetFlowControlSlot(uint32_t filterId) const
{
    // The 0 returned for other entries is also a real slot number; GetFilterType tells the two
    // cases apart.
    return GetFilterType(filterId) == FLOW_CONTROL_FILTER ? m_Entries[filterId].flowControlSlot : 0;
}

const PASSTHRU_MSG *CFilterMsg::GetMask(uint32_t filterId) const
{
    // The pointer leads into the table itself, not to a copy, so it must not be used after the
    // lock is released: a delete and a new add can overwrite the message.
    return IsValidFilterId(filterId) ? &m_Entries[filterId].mask : nullptr;
}

const PASSTHRU_MSG *CFilterMsg::GetPattern(uint32_t filterId) const
{
    return IsValidFilterId(filterId) ? &m_Entries[filterId].pattern : nullptr;
}

const PASSTHRU_MSG *CFilterMsg::GetFlowControl(uint32_t filterId) const
{
    return GetFilterType(filterId) == FLOW_CONTROL_FILTER ? &m_Entries[filterId].flowControl : nullptr;
}
