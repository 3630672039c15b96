// Copying a fixed-width text field out like strncpy: up to the field's first
// NUL, the rest of the destination NUL-filled, no terminator when full.
#pragma once
#include <string>

namespace qvh {

inline void CopyFieldText(const std::string &field, char *dst, unsigned int size)
{
    unsigned int i = 0;
    for (; i < size && i < field.size() && field[i] != '\0'; ++i)
        dst[i] = field[i];
    for (; i < size; ++i)
        dst[i] = '\0';
}

} // namespace qvh
