// CFilterMsg: the message filter table of one channel. Up to 20 PASS, BLOCK or
// FLOW_CONTROL filters (ids 1 to 20), each with copies of its mask, pattern and,
// for FLOW_CONTROL, its flow-control message and a flow-control slot (0 to 20)
// that the ISO 15765 channels use as the index of their registered id block.
//
// Locking: the table is read by the receive callbacks on the dispatcher thread
// while the application's thread adds and deletes filters. The methods do not
// lock; a caller takes GetLock() around every read or change (and around a
// check-then-add such as IsFlowControlUnique followed by AddFlowControlFilter).
// Deleting the table itself must happen under a lock that outlives it and that
// the callbacks also take (the channel's callback lock).
#pragma once
#include <cstdint>

#include "j2534.h"
#include "platform/sync.h"

class CFilterMsg {
public:
    static const uint32_t kMaxFilters = 20;
    // Filter data compared at most: the identifier and 8 data bytes.
    static const uint32_t kMaxCompareBytes = 12;

    CFilterMsg();
    CFilterMsg(const CFilterMsg &) = delete;
    CFilterMsg &operator=(const CFilterMsg &) = delete;

    plat::TimedMutex &GetLock() { return m_Lock; }

    // 0 and the new id in *pFilterID; 1 when no entry is free; 2 for a NULL
    // pointer or a type that the call does not take (AddFilter: PASS and BLOCK,
    // AddFlowControlFilter: FLOW_CONTROL). The messages are copied whole.
    uint32_t AddFilter(uint32_t type, const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern,
                       uint32_t *pFilterID);
    uint32_t AddFlowControlFilter(uint32_t type, const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern,
                                  const PASSTHRU_MSG *pFlowControl, uint32_t *pFilterID);
    // 0, or 2 when the id is not 1..20 or not in use.
    uint32_t DeleteFilter(uint32_t filterId);

    bool IsValidFilterId(uint32_t filterId) const;
    uint32_t FindFreeEntry() const;
    bool IsFilterSet() const;
    bool IsPassFilterSet() const;
    bool IsFlowControlFilterSet() const;

    // Mode 0: PASS and BLOCK filters (BLOCK wins); mode 1: FLOW_CONTROL filters.
    bool IsMsgRequired(const PASSTHRU_MSG *pMsg, uint32_t mode) const;
    // True when a FLOW_CONTROL entry's flow-control message carries the message's
    // identifier (and extended address).
    bool DoesFlowControlFilterMatch(const PASSTHRU_MSG *pMsg) const;
    // False when the pattern or flow-control identifier clashes with an existing
    // FLOW_CONTROL entry.
    bool IsFlowControlUnique(const PASSTHRU_MSG *pPattern, const PASSTHRU_MSG *pFlowControl) const;
    // Id of the FLOW_CONTROL entry that has this mask and pattern, or 0.
    uint32_t FindFlowControlFilter(const PASSTHRU_MSG *pMask, const PASSTHRU_MSG *pPattern) const;

    // Type of an entry (0 free) and its flow-control slot, for the channels.
    uint32_t GetFilterType(uint32_t filterId) const;
    uint32_t GetFlowControlSlot(uint32_t filterId) const;
    const PASSTHRU_MSG *GetMask(uint32_t filterId) const;
    const PASSTHRU_MSG *GetPattern(uint32_t filterId) const;
    const PASSTHRU_MSG *GetFlowControl(uint32_t filterId) const;

private:
    struct Entry {
        uint32_t type;
        PASSTHRU_MSG mask;
        PASSTHRU_MSG pattern;
        PASSTHRU_MSG flowControl;
        uint32_t flowControlSlot;
    };

    bool Matches(const Entry &e, const PASSTHRU_MSG &msg) const;
    // Any entry in use (type 0) or any entry of the given type.
    bool HasEntry(uint32_t type) const;

    Entry m_Entries[kMaxFilters + 1]; // entry 0 is never used
    uint8_t m_SlotInUse[kMaxFilters + 1];
    plat::TimedMutex m_Lock;
};
