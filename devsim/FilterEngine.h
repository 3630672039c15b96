// The device filters of one channel: the filter mode, the loaded filters
// (masked compares over the data header, the bus header or the data bytes)
// and the default action.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace devsim {

struct FilterBlock {
    uint16_t offset = 0;
    uint8_t dataType = 0;
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> mask;

    // body: a data-frame body (data header, header bytes, data, extra).
    bool Matches(const uint8_t *body, size_t len) const;
};

struct DeviceFilter {
    // Flag bits of the filter message.
    static const uint8_t kPass = 0x01;    // set: a match passes; clear: it blocks
    static const uint8_t kActive = 0x02;
    static const uint8_t kAnyBlock = 0x04;  // set: one matching block is enough

    uint8_t flags = kPass | kActive;
    std::vector<FilterBlock> blocks;

    bool Matches(const uint8_t *body, size_t len) const;
};

// Reads a filter message; 0, or the return code that refuses it.
uint32_t ParseFilter(const uint8_t *msg, size_t len, DeviceFilter *out);
// Reads one filter block from len bytes; used gets its length.
uint32_t ParseFilterBlock(const uint8_t *b, size_t len, FilterBlock *out, size_t *used);

class FilterSet {
public:
    // The frame (a data-frame body as it would be delivered) reaches the
    // client: pass all, block all, or with the loaded filters a matching
    // active block filter stops it, else a matching active pass filter lets
    // it through, else the default action decides.
    bool Passes(const uint8_t *body, size_t len) const;

    uint32_t SetMode(uint8_t mode);
    uint8_t Mode() const { return m_mode; }
    void SetDefaultAction(uint8_t action) { m_defaultPass = action != 0; }

    // Handles count from 1; 0 never names a filter.
    uint32_t Add(const DeviceFilter &f, uint8_t *handle);
    // Action 0 deletes, 1 activates, 2 deactivates. Handle 0 is answered 0
    // and changes nothing.
    uint32_t Modify(uint8_t handle, uint8_t action);
    size_t Count() const { return m_filters.size(); }
    void Reset();

private:
    uint8_t m_mode = 3;
    bool m_defaultPass = false;
    std::map<uint8_t, DeviceFilter> m_filters;
};

} // namespace devsim
