// Bit timing of the device's classic CAN controllers that take bus-timing
// registers: turns a bit rate, a sample point and a synchronisation jump width
// into the register pair BTR0/BTR1 of a 16 MHz controller whose time quantum is
// (BRP + 1) / 8 MHz. All arithmetic is single precision, so every build (the
// 32-bit one included, which uses SSE math) computes the same pair.
#pragma once
#include <cstdint>
#include <functional>

// The channel's bit-timing register pair.
struct CanBitTimingRegisters {
    uint8_t BTR0; // bits 7-6 SJW, bits 5-0 BRP
    uint8_t BTR1; // bit 7 SAM, bits 6-4 TSEG2, bits 3-0 TSEG1
};

// The record of one calculation; every numeric field holds a register value.
struct calcstruct {
    float Numtqs; // time quanta per bit
    float BRP;    // prescaler - 1
    float SAM;    // sampling mode, always 1
    float TSEG1;  // quanta before the sample point, minus the sync quantum, minus 1
    float TSEG2;  // quanta after the sample point, minus 1
    float SYNC;   // sync segment, always 1
    float SJW;    // jump width in quanta, minus 1
    uint8_t result; // 1 when the last candidate passed every check
};

class CCanBitTiming {
public:
    enum Search {
        SEARCH_REGULAR,     // BRP 0..3 with the exact quanta step; 83333 bit/s: BRP 5, 15, plain step
        SEARCH_SINGLE_WIRE  // BRP 5, 15 with the plain quanta step for every rate
    };

    // Receives the trace of a calculation: the step's name with "()", the log
    // level (1 or 2) and the text. Channels that trace the calculator bind it to
    // their log under their own source file; the others leave it empty.
    using LogHook = std::function<void(const char *function, int level, const char *text)>;

    explicit CCanBitTiming(Search search = SEARCH_REGULAR, LogHook log = LogHook());

    // rate in bit/s, sample and jumpWidth as fractions (percent / 100.0f). On
    // success writes the pair and answers 1; otherwise leaves it and answers 0.
    uint8_t generateHalcyracaninitdlinkparams(float rate, float sample, float jumpWidth,
                                              CanBitTimingRegisters &regs) const;

    // The candidate search; answers rec.result.
    uint8_t generatecalcstructcombinations(calcstruct &rec, float rate, float sample, float jumpWidth) const;

    // Steps of the search.
    bool CheckNumtqs(calcstruct &rec, float rate, bool exact) const;
    bool CheckNumtqs2(const calcstruct &rec) const;
    void CalcTSEG1(calcstruct &rec, float sample) const;
    bool CheckTSEG1(const calcstruct &rec) const;
    void CalcTSEG2(calcstruct &rec) const;
    bool CheckTSEG2(const calcstruct &rec) const;
    bool CheckTSEG1and2(const calcstruct &rec) const;
    void CalcSJW(calcstruct &rec, float jumpWidth) const;
    bool CheckSJW(const calcstruct &rec) const;
    // Rounds to the nearest integer in place; an exact .5 rounds down.
    void roundnum(float &v) const;

private:
    class Trace;
    bool Returned(const char *function, bool ok) const;

    Search m_Search;
    LogHook m_Log;
};
