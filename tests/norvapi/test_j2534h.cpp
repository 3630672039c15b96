/*
 * Pins the offsets and sizes of the J2534 structures as the C++ compiler lays them out, and holds
 * the message's size and data offset against what two functions with C linkage report.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "j2534.h"

extern "C" size_t j2534h_c_message_size(void);
extern "C" size_t j2534h_c_data_offset(void);

// Applications exchange these records with the library byte for byte.
TEST(J2534Header, RecordsKeepTheirLayoutInCAndCxx)
{
    EXPECT_EQ(offsetof(PASSTHRU_MSG, ProtocolID), 0u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, RxStatus), 4u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, TxFlags), 8u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, Timestamp), 12u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, DataSize), 16u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, ExtraDataIndex), 20u);
    EXPECT_EQ(offsetof(PASSTHRU_MSG, Data), 24u);
    // The 24 bytes before Data and 4128 data bytes.
    EXPECT_EQ(sizeof(PASSTHRU_MSG), 4152u);
    EXPECT_EQ(j2534h_c_message_size(), 4152u);
    EXPECT_EQ(j2534h_c_data_offset(), 24u);
    EXPECT_EQ(sizeof(SCONFIG), 8u);
    EXPECT_EQ(sizeof(SPARAM), 12u);
}
