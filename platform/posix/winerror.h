// The Windows error number that stands for an errno value, so that both
// backends report the same numbers.
#pragma once
#include <cstdint>

namespace plat {

uint32_t WindowsError(int err);

} // namespace plat
