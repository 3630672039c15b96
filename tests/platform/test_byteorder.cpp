/*
 * Stores values in both byte orders, looks at the single bytes where the order shows, and reads
 * each value back.
 */
#include <gtest/gtest.h>

#include "platform/byteorder.h"

TEST(ByteOrder, BigAndLittleEndianLayouts)
{
    unsigned char b[4];
    plat::PutBE32(b, 0x11223344u);
    EXPECT_EQ(b[0], 0x11); EXPECT_EQ(b[3], 0x44);
    EXPECT_EQ(plat::GetBE32(b), 0x11223344u);
    plat::PutLE32(b, 500000u);  // the CAN rate record of 500 kbit/s
    // 500000 is 0x0007A120, so the little-endian layout starts with 0x20.
    EXPECT_EQ(b[0], 0x20); EXPECT_EQ(b[1], 0xA1); EXPECT_EQ(b[2], 0x07); EXPECT_EQ(b[3], 0x00);
    EXPECT_EQ(plat::GetLE32(b), 500000u);
    plat::PutBE16(b, 0xABCD);
    EXPECT_EQ(plat::GetBE16(b), 0xABCD);
    plat::PutLE16(b, 0xABCD);
    EXPECT_EQ(b[0], 0xCD);
    EXPECT_EQ(plat::GetLE16(b), 0xABCD);
}
