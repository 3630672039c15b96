/*
 * Searches for bus-timing registers that give a requested bit rate, sample point and jump width.
 * The search tries prescalers in rising order and, for each, derives the quanta per bit, then
 * TSEG1, TSEG2 and SJW, giving up on a candidate at the first failed check. The steps share one
 * calcstruct and must run in that order, since later ones read what earlier ones stored. The first
 * candidate to pass is packed into BTR0 and BTR1.
 */
#include "CanBitTiming.h"

#include <cmath>
#include <cstdio>

// x87 extended precision would round the intermediate values differently.
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
#error "the bit-timing calculation needs single-precision float evaluation (-mfpmath=sse -msse2 on i686)"
#endif

namespace {
const float kClockHz = 16000000.0f;
const float kQuantumClockHz = 8000000.0f;
// The same value as kQuantumClockHz, as an integer for the remainder test in CheckNumtqs.
const uint32_t kQuantumClock = 8000000u;
} // namespace

// "Start" on entry and "End" on every way out of a step.
class CCanBitTiming::Trace {
public:
    // Keeps only the pointer to the name, so the text must outlive the object; the callers pass
    // string literals.
    Trace(const CCanBitTiming &calc, const char *function) : m_Calc(calc), m_Function(function)
    {
        if (m_Calc.m_Log)
            m_Calc.m_Log(m_Function, 2, "Start");
    }
    ~Trace()
    {
        if (m_Calc.m_Log)
            m_Calc.m_Log(m_Function, 2, "End");
    }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

private:
    const CCanBitTiming &m_Calc;
    const char *m_Function;
};

CCanBitTiming::CCanBitTiming(Search search, LogHook log) : m_Search(search), m_Log(std::move(log)) {}

bool CCanBitTiming::Returned(const char *function, bool ok) const
{
    // Runs while the caller's Trace is still alive, so the result is logged before that step's
    // "End".
    if (m_Log)
        m_Log(function, 2, ok ? "Returned 1" : "Returned 0");
    return ok;
}

uint8_t CCanBitTiming::generateHalcyracaninitdlinkparams(float rate, float sample, float jumpWidth,
                                                         CanBitTimingRegisters &regs) const
{
    Trace t(*this, "generateHalcyracaninitdlinkparams()");
    calcstruct rec = {};
    if (!generatecalcstructcombinations(rec, rate, sample, jumpWidth))
        return 0;
    // The checks have put every field in range; each is packed as an integer.
    regs.BTR0 = static_cast<uint8_t>(static_cast<int>(rec.SJW) * 64 + static_cast<int>(rec.BRP));
    // At 500000 bit/s, sample 0.8 and jump width 0.15, BRP 0 gives 16 quanta, TSEG1 11, TSEG2 2
    // and SJW 1. That packs to BTR0 0x40 and BTR1 128 + 32 + 11 = 0xAB.
    regs.BTR1 = static_cast<uint8_t>(static_cast<int>(rec.SAM) * 128 + static_cast<int>(rec.TSEG2) * 16 +
                                     static_cast<int>(rec.TSEG1));
    return 1;
}

uint8_t CCanBitTiming::generatecalcstructcombinations(calcstruct &rec, float rate, float sample,
                                                      float jumpWidth) const
{
    static const char *const kName = "generatecalcstructcombinations()";
    Trace t(*this, kName);
    static const float kRegular[] = {0.0f, 1.0f, 2.0f, 3.0f};
    static const float kSlow[] = {5.0f, 15.0f};

    rec.SYNC = 1.0f;
    rec.SAM = 1.0f;
    rec.result = 0;
    // 83333 bit/s is not an integer divisor of the quantum clock: it takes the
    // large prescalers without the divisibility test, as the single-wire rates do.
    const bool plain = (m_Search == SEARCH_SINGLE_WIRE) || rate == 83333.0f;
    const float *candidates = plain ? kSlow : kRegular;
    const int count = plain ? 2 : 4;

    // Quanta per bit fall as BRP rises, so the first match has the finest resolution. At 125000
    // bit/s BRP 0 and 1 give 64 and 32 quanta, too many; BRP 2 fails the divisibility test; BRP 3
    // gives 16 and is taken.
    for (int i = 0; i < count; ++i) {
        rec.BRP = candidates[i];
        if (!CheckNumtqs(rec, rate, !plain) || !CheckNumtqs2(rec))
            continue;
        CalcTSEG1(rec, sample);
        if (!CheckTSEG1(rec))
            continue;
        CalcTSEG2(rec);
        if (!CheckTSEG2(rec) || !CheckTSEG1and2(rec))
            continue;
        CalcSJW(rec, jumpWidth);
        if (!CheckSJW(rec))
            continue;
        rec.result = 1;
        break;
    }
    if (!rec.result && m_Log) {
        char text[32];
        std::snprintf(text, sizeof(text), "Returned 0x%02u", static_cast<unsigned>(rec.result));
        m_Log(kName, 1, text);
    }
    return rec.result;
}

bool CCanBitTiming::CheckNumtqs(calcstruct &rec, float rate, bool exact) const
{
    static const char *const kName = "CheckNumtqs()";
    Trace t(*this, kName);
    if (!exact) {
        rec.Numtqs = kClockHz / (2.0f * (rec.BRP + 1.0f) * rate);
        return Returned(kName, true);
    }
    const float x = (rec.BRP + 1.0f) * rate;
    rec.Numtqs = kClockHz / (2.0f * x);
    // The divisibility test needs a positive integer divisor (a rate of 0 or a
    // value beyond the clock cannot divide it anyway).
    if (!(x >= 1.0f && x <= kQuantumClockHz))
        return Returned(kName, false);
    // The range test above keeps this conversion defined and the divisor non-zero; written as a
    // negation, it also refuses NaN. For 83333 the remainder at BRP 0 would be 32, hence its plain
    // step.
    const uint32_t divisor = static_cast<uint32_t>(x);
    return Returned(kName, kQuantumClock % divisor == 0);
}

bool CCanBitTiming::CheckNumtqs2(const calcstruct &rec) const
{
    static const char *const kName = "CheckNumtqs2()";
    Trace t(*this, kName);
    return Returned(kName, rec.Numtqs >= 8.0f && rec.Numtqs <= 25.0f);
}

void CCanBitTiming::CalcTSEG1(calcstruct &rec, float sample) const
{
    Trace t(*this, "CalcTSEG1()");
    // Takes off the sync quantum and the 1 by which the register value is lower: 0.8 * 16 - 1 - 1
    // = 10.8, rounded to 11.
    rec.TSEG1 = sample * rec.Numtqs - 1.0f - rec.SYNC;
    roundnum(rec.TSEG1);
}

bool CCanBitTiming::CheckTSEG1(const calcstruct &rec) const
{
    static const char *const kName = "CheckTSEG1()";
    Trace t(*this, kName);
    return Returned(kName, rec.TSEG1 >= 2.0f && rec.TSEG1 <= 15.0f);
}

void CCanBitTiming::CalcTSEG2(calcstruct &rec) const
{
    Trace t(*this, "CalcTSEG2()");
    // Uses the rounded TSEG1, so TSEG2 absorbs its rounding error. The 2 covers the minus 1 of
    // both segments: 16 - 11 - 2 - 1 = 2, and 1 + 12 + 3 quanta make 16 again.
    rec.TSEG2 = rec.Numtqs - rec.TSEG1 - 2.0f - rec.SYNC;
    roundnum(rec.TSEG2);
}

bool CCanBitTiming::CheckTSEG2(const calcstruct &rec) const
{
    static const char *const kName = "CheckTSEG2()";
    Trace t(*this, kName);
    return Returned(kName, rec.TSEG2 >= 1.0f && rec.TSEG2 <= 7.0f);
}

bool CCanBitTiming::CheckTSEG1and2(const calcstruct &) const
{
    // The segment ranges alone decide; no relation between them is required.
    static const char *const kName = "CheckTSEG1and2()";
    Trace t(*this, kName);
    return Returned(kName, true);
}

void CCanBitTiming::CalcSJW(calcstruct &rec, float jumpWidth) const
{
    Trace t(*this, "CalcSJW()");
    rec.SJW = jumpWidth * rec.Numtqs - 1.0f;
    roundnum(rec.SJW);
}

bool CCanBitTiming::CheckSJW(const calcstruct &rec) const
{
    static const char *const kName = "CheckSJW()";
    Trace t(*this, kName);
    // The two bits SJW has in BTR0. A jump width of 0 gives -1 and is refused.
    return Returned(kName, rec.SJW >= 0.0f && rec.SJW <= 3.0f);
}

void CCanBitTiming::roundnum(float &v) const
{
    Trace t(*this, "roundnum()");
    // Truncating in float keeps NaN and huge values away from integer conversion.
    const float n = std::trunc(v);
    // Negative fractions go to zero: an SJW of -0.2 becomes 0 and passes CheckSJW. NaN stays NaN
    // and fails the range checks.
    v = (v - n > 0.5f) ? n + 1.0f : n;
}
