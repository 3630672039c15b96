/*
 * Turns the text of an edit field into an unsigned number, or refuses it without touching the
 * result.
 */
#include "NumberField.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

bool ParseNumberField(const std::string &text, uint32_t &value)
{
    size_t i = 0, end = text.size();
    while (i < end && IsBlank(text[i]))
        ++i;
    while (end > i && IsBlank(text[end - 1]))
        --end;
    if (i == end)
        return false;
    uint64_t n = 0;
    for (; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + uint64_t(text[i] - '0');
        // Checked after each digit, so 4294967296 is refused and n stays far below 64-bit
        // overflow.
        if (n > UINT32_MAX)
            return false;
    }
    value = uint32_t(n);
    return true;
}
