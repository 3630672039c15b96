/*
 * Decides which frames pass a set of filters, and parses those filters from their big-endian
 * message form. ParseFilter reads a message into a DeviceFilter made of blocks, and FilterSet
 * keeps such filters under one-byte handles. For a frame, the set's mode is looked at first, then
 * each active filter, whose blocks each compare one masked field of the frame.
 */
#include "FilterEngine.h"

#include "devsim/Protocol.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {
const size_t kMessageHead = 8;
const size_t kBlockHead = 8;
} // namespace

bool FilterBlock::Matches(const uint8_t *body, size_t len) const
{
    if (len < dh::kSize)
        return false;
    size_t start = 0, size = 0;
    size_t hl = body[dh::kHeaderLength];
    size_t dl = plat::GetBE16(body + dh::kDataLength);
    switch (dataType) {
    case DATA_TYPE_DATA_HEADER:
        start = 0;
        size = dh::kSize;
        break;
    case DATA_TYPE_HEADER:
        start = dh::kSize;
        size = hl;
        break;
    // Data follows the header, whose length varies per frame: with a 4-byte header, data offset 0
    // is at dh::kSize + 4.
    default:
        start = dh::kSize + hl;
        size = dl;
        break;
    }
    // The field must lie wholly inside its part of the frame.
    if (size_t(offset) + pattern.size() > size || start + size > len)
        return false;
    const uint8_t *field = body + start + offset;
    for (size_t i = 0; i < pattern.size(); ++i)
        if ((field[i] & mask[i]) != (pattern[i] & mask[i]))
            return false;
    return true;
}

bool DeviceFilter::Matches(const uint8_t *body, size_t len) const
{
    // A filter without blocks matches all frames.
    if (blocks.empty())
        return true;
    bool any = (flags & kAnyBlock) != 0;
    for (const FilterBlock &b : blocks) {
        bool m = b.Matches(body, len);
        if (any && m)
            return true;
        if (!any && !m)
            return false;
    }
    // Getting here means no block decided early: in any-block mode none matched, otherwise all
    // did.
    return !any;
}

uint32_t ParseFilter(const uint8_t *msg, size_t len, DeviceFilter *out)
{
    if (len < kMessageHead)
        return QV_ERR_INVALID_LENGTH;
    DeviceFilter f;
    f.flags = msg[0];
    size_t count = msg[1];
    size_t p = kMessageHead;
    for (size_t i = 0; i < count; ++i) {
        FilterBlock fb;
        size_t used = 0;
        // A block is accepted only if its padded length fits in what is left, so p never passes
        // len and len - p cannot wrap.
        if (uint32_t code = ParseFilterBlock(msg + p, len - p, &fb, &used))
            return code;
        f.blocks.push_back(std::move(fb));
        p += used;
    }
    *out = std::move(f);
    return 0;
}

uint32_t ParseFilterBlock(const uint8_t *b, size_t len, FilterBlock *out, size_t *used)
{
    if (len < kBlockHead)
        return QV_ERR_INVALID_LENGTH;
    size_t n = plat::GetBE16(b + 2);
    // Head, pattern and mask, rounded up to a multiple of 4: n = 3 gives 14, padded to 16. The
    // padding must be present even after the last block.
    size_t blockLen = (kBlockHead + 2 * n + 3) & ~size_t(3);
    if (len < blockLen)
        return QV_ERR_INVALID_LENGTH;
    if (b[4] > DATA_TYPE_DATA)
        return QV_ERR_INVALID_PARAMETER;
    // Only the masked compare is served.
    if (b[5] != 0)
        return QV_ERR_UNSUPPORTED;
    out->offset = plat::GetBE16(b);
    out->dataType = b[4];
    out->pattern.assign(b + kBlockHead, b + kBlockHead + n);
    out->mask.assign(b + kBlockHead + n, b + kBlockHead + 2 * n);
    *used = blockLen;
    return 0;
}

bool FilterSet::Passes(const uint8_t *body, size_t len) const
{
    if (m_mode == FILTER_MODE_PASS_ALL)
        return true;
    if (m_mode != FILTER_MODE_USE_FILTERS)
        return false;
    // A matching block filter wins over pass filters whatever their handles, so a pass is only
    // remembered while the loop goes on. The default applies when no active filter matched.
    bool passed = false;
    for (const auto &entry : m_filters) {
        const DeviceFilter &f = entry.second;
        if (!(f.flags & DeviceFilter::kActive))
            continue;
        bool pass = (f.flags & DeviceFilter::kPass) != 0;
        if (passed && pass)
            continue;  // already passed: only a block filter can change that
        if (!f.Matches(body, len))
            continue;
        if (!pass)
            return false;
        passed = true;
    }
    return passed || m_defaultPass;
}

uint32_t FilterSet::SetMode(uint8_t mode)
{
    if (mode < FILTER_MODE_PASS_ALL || mode > FILTER_MODE_USE_FILTERS)
        return QV_ERR_INVALID_PARAMETER;
    m_mode = mode;
    return 0;
}

uint32_t FilterSet::Add(const DeviceFilter &f, uint8_t *handle)
{
    // Takes the lowest free handle, so an erased one is used again. The counter is wider than the
    // handle because a uint8_t would wrap at 255 and never end the loop.
    for (unsigned h = 1; h <= 255; ++h) {
        if (m_filters.find(static_cast<uint8_t>(h)) == m_filters.end()) {
            m_filters[static_cast<uint8_t>(h)] = f;
            *handle = static_cast<uint8_t>(h);
            return 0;
        }
    }
    return QV_ERR_BUFFER_FULL;
}

uint32_t FilterSet::Modify(uint8_t handle, uint8_t action)
{
    if (handle == 0)
        return 0;
    auto it = m_filters.find(handle);
    if (it == m_filters.end())
        return QV_ERR_INVALID_PARAMETER;
    switch (action) {
    case 0:
        m_filters.erase(it);
        return 0;
    case 1:
        it->second.flags |= DeviceFilter::kActive;
        return 0;
    case 2:
        // A deactivated filter keeps its handle and blocks, so action 1 can bring it back.
        it->second.flags &= static_cast<uint8_t>(~DeviceFilter::kActive);
        return 0;
    default:
        return QV_ERR_INVALID_PARAMETER;
    }
}

void FilterSet::Reset()
{
    m_mode = FILTER_MODE_PASS_ALL;
    m_defaultPass = false;
    m_filters.clear();
}

} // namespace devsim
