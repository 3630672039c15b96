// Number fields of the dialogs: what an edit control may hold to be taken as
// a number.
#pragma once
#include <cstdint>
#include <string>

// A whole number in decimal digits, with blanks around it allowed, that fits
// 32 bits unsigned. Anything else (empty, a sign, other characters, too big)
// is refused and value is left alone.
bool ParseNumberField(const std::string &text, uint32_t &value);
