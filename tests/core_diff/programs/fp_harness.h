// The FP instruction harness: each case is one instruction (or a short sequence around it) run
// on every operand vector of its set under each FPSCR mode of its mode set. An operand vector
// fills S0..S5 (D0..D2) before the case, FPSCR is written with the mode and clear flags, and the
// record is S0, S1 (D0) and FPSCR after it: "name/vector/mode s0 s1 fpscr".
#pragma once

#include <stdint.h>

typedef void (*fp_case_fn)(const uint32_t* in, uint32_t* out);

// Operand vectors. F32 operands sit in S0 (accumulator), S2 and S4; F64 ones in D0, D1 and D2;
// the single operand of a one-operand case in S4 or D2; integers and half-precision pairs in S4.
enum fp_set {
  SET_F32_TRIPLES,
  SET_F64_TRIPLES,
  SET_F32_ONE,
  SET_F64_ONE,
  SET_WORDS,
  SET_NONE,
};

// FPSCR modes: the four rounding modes, flush-to-zero, default NaN, alternative half precision.
enum fp_modes {
  MODES_ROUNDING,  // RN RP RM RZ FZ DN
  MODES_FIXED,     // RN RM FZ DN: cases whose rounding is fixed by the instruction
  MODES_HALF,      // MODES_ROUNDING and AHP
};

struct fp_case {
  const char* name;
  fp_case_fn run;
  enum fp_set set;
  enum fp_modes modes;
};

// One case: loads S0..S5 from in[0..5], writes FPSCR from in[6], runs TEXT, stores S0, S1 and
// FPSCR to out[0..2]. TEXT may use R0 and R1 and the stack.
#define FP_CASE(id, text)                                                  \
  static void id(const uint32_t* in, uint32_t* out) {                      \
    __asm volatile(                                                        \
        "vldmia %0, {s0-s5}\n\t"                                           \
        "ldr r0, [%0, #24]\n\t"                                            \
        "vmsr fpscr, r0\n\t" text                                          \
        "\n\t"                                                             \
        "vmrs r0, fpscr\n\t"                                               \
        "vstmia %1, {s0-s1}\n\t"                                           \
        "str r0, [%1, #8]\n\t"                                             \
        :                                                                  \
        : "r"(in), "r"(out)                                                \
        : "r0", "r1", "s0", "s1", "s2", "s3", "s4", "s5", "memory", "cc"); \
  }

void fp_run(const struct fp_case* cases, uint32_t count);
