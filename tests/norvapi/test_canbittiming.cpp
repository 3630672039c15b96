/*
 * Checks the CAN bit-timing calculator at two depths: the raw record of prescaler, quanta and
 * segment lengths, and the BTR0/BTR1 pair built from the same inputs. One table drives both calls
 * for each row, so a wrong register byte can be told apart from a wrong segment. The remaining
 * tests pin the single-precision arithmetic, the rounding of halves, the refusal of rates without
 * a candidate and the trace given to the logging hook. Each test builds its own calculators and
 * needs no device, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CanBitTiming.h"

namespace {

// The segment fields are one less than the quanta they stand for. In the 250000 row at 70 %, 1
// sync quantum + (9 + 1) + (4 + 1) makes the 16 of Numtqs.
struct TimingRow {
    CCanBitTiming::Search search;
    float rate;
    float samplePercent;
    float BRP, Numtqs, TSEG1, TSEG2, SJW;
    // BTR0 is SJW from bit 6 over BRP. BTR1 is TSEG2 from bit 4 over TSEG1, with bit 7 set in
    // these rows: TSEG2 4 and TSEG1 9 give 0x80 + 0x40 + 0x09 = 0xC9.
    uint8_t BTR0, BTR1;
};

const CCanBitTiming::Search REG = CCanBitTiming::SEARCH_REGULAR;
const CCanBitTiming::Search SW = CCanBitTiming::SEARCH_SINGLE_WIRE;

// Every rate and sample point that the channel classes accept, with a 15 % jump width.
const TimingRow kRows[] = {
    {REG, 83333, 70, 5, 16.00006f, 9, 4, 1, 0x45, 0xC9},
    {REG, 83333, 80, 5, 16.00006f, 11, 2, 1, 0x45, 0xAB},
    {REG, 100000, 70, 3, 20, 12, 5, 2, 0x83, 0xDC},
    {REG, 100000, 80, 3, 20, 14, 3, 2, 0x83, 0xBE},
    {REG, 125000, 70, 3, 16, 9, 4, 1, 0x43, 0xC9},
    {REG, 125000, 80, 3, 16, 11, 2, 1, 0x43, 0xAB},
    {REG, 250000, 70, 1, 16, 9, 4, 1, 0x41, 0xC9},
    {REG, 250000, 80, 1, 16, 11, 2, 1, 0x41, 0xAB},
    {REG, 500000, 70, 0, 16, 9, 4, 1, 0x40, 0xC9},
    {REG, 500000, 80, 0, 16, 11, 2, 1, 0x40, 0xAB},
    {REG, 1000000, 70, 0, 8, 4, 1, 0, 0x00, 0x94},
    {REG, 1000000, 80, 0, 8, 4, 1, 0, 0x00, 0x94},
    {SW, 33333, 70, 15, 15.00015f, 9, 3, 1, 0x4F, 0xB9},
    {SW, 33333, 80, 15, 15.00015f, 10, 2, 1, 0x4F, 0xAA},
    {SW, 83333, 70, 5, 16.00006f, 9, 4, 1, 0x45, 0xC9},
    {SW, 83333, 80, 5, 16.00006f, 11, 2, 1, 0x45, 0xAB},
};

uint32_t Bits(float f)
{
    // Copying the bytes reads the representation without breaking the aliasing rules, which a
    // pointer cast would.
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

} // namespace

TEST(CanBitTiming, GivesTheRegisterPairOfEveryAcceptedRate)
{
    for (const TimingRow &r : kRows) {
        SCOPED_TRACE(std::to_string(r.rate) + " bit/s, " + std::to_string(r.samplePercent) + " %" +
                     (r.search == SW ? ", single-wire" : ""));
        CCanBitTiming calc(r.search);
        calcstruct rec = {};
        ASSERT_EQ(calc.generatecalcstructcombinations(rec, r.rate, r.samplePercent / 100.0f, 15 / 100.0f), 1);
        EXPECT_EQ(rec.BRP, r.BRP);
        // Numtqs is the one field not rounded to a whole number: 16000000 / (83333 x 12) is about
        // 16.000064, and the table holds only a short decimal of it.
        EXPECT_NEAR(rec.Numtqs, r.Numtqs, 1e-4f);
        EXPECT_EQ(rec.TSEG1, r.TSEG1);
        EXPECT_EQ(rec.TSEG2, r.TSEG2);
        EXPECT_EQ(rec.SJW, r.SJW);

        // No row expects 0xEE, so a register the call failed to write shows up.
        CanBitTimingRegisters regs = {0xEE, 0xEE};
        ASSERT_EQ(calc.generateHalcyracaninitdlinkparams(r.rate, r.samplePercent / 100.0f, 0.15f, regs), 1);
        EXPECT_EQ(regs.BTR0, r.BTR0);
        EXPECT_EQ(regs.BTR1, r.BTR1);
    }
}

// Every build must compute the same single-precision values, bit for bit: the
// Windows builds included (the 32-bit one is compiled with SSE math for this).
TEST(CanBitTiming, IntermediateValuesAreExactSinglePrecision)
{
    calcstruct rec = {};
    ASSERT_EQ(CCanBitTiming(REG).generatecalcstructcombinations(rec, 83333, 0.8f, 0.15f), 1);
    // Floats just above 16 are 2^-19 apart, so 0x22 means 34 such steps over 16.
    EXPECT_EQ(Bits(rec.Numtqs), 0x41800022u); // 16.0000648...
    ASSERT_EQ(CCanBitTiming(SW).generatecalcstructcombinations(rec, 33333, 0.7f, 0.15f), 1);
    // 1066656 is 33333 x 2 x 16, where 16 is BRP 15 plus one.
    EXPECT_EQ(Bits(rec.Numtqs), Bits(16000000.0f / 1066656.0f));
    // 0.7 x 15.00015 - 2 is just above 8.5: rounds up to 9.
    float tseg1 = 0.7f * rec.Numtqs - 1.0f - 1.0f;
    // An exact 8.5 would round down to 8, so a slight loss of precision here would change TSEG1
    // and the register.
    EXPECT_GT(tseg1, 8.5f);
    EXPECT_EQ(rec.TSEG1, 9.0f);
}

TEST(CanBitTiming, RatesWithoutACandidateLeaveTheRegistersAlone)
{
    const struct {
        CCanBitTiming::Search search;
        float rate;
    } refused[] = {
        {REG, 83334},  // no BRP 0..3 divides the clock with 8..25 quanta
        {REG, 33333},  // 240 down to 60 quanta
        {REG, 0},      // nothing divides by zero
        {SW, 500000},  // too few quanta for BRP 5 and 15
        {SW, 0},
    };
    for (const auto &r : refused) {
        // Two different values also expose a swap or a write to just one register.
        CanBitTimingRegisters regs = {0x12, 0x34};
        EXPECT_EQ(CCanBitTiming(r.search).generateHalcyracaninitdlinkparams(r.rate, 0.8f, 0.15f, regs), 0)
            << r.rate;
        EXPECT_EQ(regs.BTR0, 0x12);
        EXPECT_EQ(regs.BTR1, 0x34);
    }
}

TEST(CanBitTiming, RoundnumRoundsAnExactHalfDown)
{
    CCanBitTiming calc;
    const struct {
        // 10.5 is exact in binary, so the first case is a true tie and the second lies just above
        // it.
        float in, out;
    } cases[] = {{10.5f, 10}, {10.50001f, 11}, {10.4f, 10}, {9.0f, 9}, {0.2f, 0}};
    for (const auto &c : cases) {
        float v = c.in;
        calc.roundnum(v);
        EXPECT_EQ(v, c.out) << c.in;
    }
}

TEST(CanBitTiming, LoggingHookTracesTheStepsWithoutChangingTheResult)
{
    struct Line {
        std::string function;
        int level;
        std::string text;
    };
    std::vector<Line> lines;
    // The hook holds a reference to lines, which must therefore outlive the calculator. Function
    // and text are copied into strings, so the record doesn't depend on the pointers later.
    CCanBitTiming logged(REG, [&](const char *f, int level, const char *text) {
        lines.push_back({f, level, text});
    });

    CanBitTimingRegisters regs = {0, 0};
    ASSERT_EQ(logged.generateHalcyracaninitdlinkparams(500000, 0.8f, 0.15f, regs), 1);
    EXPECT_EQ(regs.BTR0, 0x40);
    EXPECT_EQ(regs.BTR1, 0xAB);
    // Two nested steps give at least a Start and an End each; the checks below index into the
    // list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front().function, "generateHalcyracaninitdlinkparams()");
    EXPECT_EQ(lines.front().text, "Start");
    EXPECT_EQ(lines[1].function, "generatecalcstructcombinations()");
    EXPECT_EQ(lines.back().function, "generateHalcyracaninitdlinkparams()");
    EXPECT_EQ(lines.back().text, "End");
    // Steps nest: every Start is closed by the End of the same step.
    std::vector<std::string> open;
    for (const Line &l : lines) {
        EXPECT_EQ(l.level, 2) << l.function << " " << l.text;
        if (l.text == "Start") {
            open.push_back(l.function);
        } else if (l.text == "End") {
            ASSERT_FALSE(open.empty());
            EXPECT_EQ(open.back(), l.function);
            open.pop_back();
        } else {
            EXPECT_TRUE(l.text == "Returned 1" || l.text == "Returned 0") << l.text;
            EXPECT_EQ(open.back(), l.function);
        }
    }
    EXPECT_TRUE(open.empty());

    lines.clear();
    EXPECT_EQ(logged.generateHalcyracaninitdlinkparams(83334, 0.8f, 0.15f, regs), 0);
    // The refusal is logged at level 1, unlike the level 2 of the steps.
    bool failureLine = false;
    for (const Line &l : lines)
        failureLine |= l.function == "generatecalcstructcombinations()" && l.level == 1 && l.text == "Returned 0x00";
    EXPECT_TRUE(failureLine);
}
