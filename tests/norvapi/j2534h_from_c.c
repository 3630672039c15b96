/* The J2534 header must compile as C for C client programs. */
#include <stddef.h>

#include "j2534.h"

size_t j2534h_c_message_size(void) { return sizeof(PASSTHRU_MSG); }
size_t j2534h_c_data_offset(void) { return offsetof(PASSTHRU_MSG, Data); }
