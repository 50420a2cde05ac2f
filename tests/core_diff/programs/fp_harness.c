// The operand vectors, the FPSCR modes and the loop over them (fp_harness.h).
#include "fp_harness.h"

#include "record.h"

#define FILL 0x5A5A5A5Au

// Single precision: 1.0 0x3f800000, 3.0 0x40400000, 1/3 0x3eaaaaab, largest 0x7f7fffff, smallest
// normal 0x00800000, a denormal 0x00000003, infinities 0x7f800000/0xff800000, quiet NaN
// 0x7fc0000n, signalling NaN 0x7f80000n.
static const uint32_t f32_triples[][3] = {
    {0x00000000, 0x3f800000, 0x40400000},  // 1, 3: exact sums, inexact quotient
    {0x3f800000, 0x3eaaaaab, 0x40400000},  // 1 + 1/3 * 3: fused and chained differ
    {0x00000000, 0x7f7fffff, 0x7f7fffff},  // overflow
    {0x00000000, 0x00800000, 0x3f000001},  // underflow
    {0x00000003, 0x00000003, 0x3f800000},  // denormal inputs
    {0x00000000, 0x7f800000, 0xff800000},  // inf - inf
    {0x00000000, 0x00000000, 0x7f800000},  // 0 * inf
    {0x00000000, 0x3f800000, 0x80000000},  // division by -0
    {0x7fc00005, 0x7f800005, 0x3f800000},  // signalling NaN, quiet NaN accumulator
    {0x3f800000, 0x7fc00007, 0x80000000},  // quiet NaN
    {0x80000000, 0x80000000, 0x00000000},  // signed zeros
    {0x40400000, 0xbfc00000, 0x3f800001},  // rounding of negative results
    {0x3f7fffff, 0x4b000001, 0xcb000000},  // cancellation
    {0x80400000, 0x00800000, 0x80800000},  // denormal results
    {0xff800000, 0x7f800000, 0x3f800000},  // -inf + inf * 1
    {0x00000000, 0xff800005, 0x7fc00009},  // which NaN propagates
};

// Double precision, the same cases.
static const uint64_t f64_triples[][3] = {
    {0x0000000000000000, 0x3ff0000000000000, 0x4008000000000000},
    {0x3ff0000000000000, 0x3fd5555555555555, 0x4008000000000000},
    {0x0000000000000000, 0x7fefffffffffffff, 0x7fefffffffffffff},
    {0x0000000000000000, 0x0010000000000000, 0x3fe0000000000001},
    {0x0000000000000003, 0x0000000000000003, 0x3ff0000000000000},
    {0x0000000000000000, 0x7ff0000000000000, 0xfff0000000000000},
    {0x0000000000000000, 0x0000000000000000, 0x7ff0000000000000},
    {0x0000000000000000, 0x3ff0000000000000, 0x8000000000000000},
    {0x7ff8000000000005, 0x7ff0000000000005, 0x3ff0000000000000},
    {0x3ff0000000000000, 0x7ff8000000000007, 0x8000000000000000},
    {0x8000000000000000, 0x8000000000000000, 0x0000000000000000},
    {0x4008000000000000, 0xbff8000000000000, 0x3ff0000000000001},
    {0x3fefffffffffffff, 0x4330000000000001, 0xc330000000000000},
    {0x8008000000000000, 0x0010000000000000, 0x8010000000000000},
    {0xfff0000000000000, 0x7ff0000000000000, 0x3ff0000000000000},
    {0x0000000000000000, 0xfff0000000000005, 0x7ff8000000000009},
};

// One operand: halfway cases for every rounding, integer range edges, half-precision range edges.
static const uint32_t f32_one[] = {
    0x3f800000, 0xbfc00000, 0x40200000, 0xc0200000, 0x3f000000, 0xbf000000, 0x40600000,
    0x3f800001, 0x501502f9, 0xd01502f9, 0x4f000000, 0xcf000000, 0x4f7fffff, 0x80000000,
    0x00000003, 0x80400000, 0x7f800000, 0xff800000, 0x7fc00005, 0x7f800005, 0x477fe000,
    0x477ff000, 0x33000000, 0x387fc000, 0x3eaaaaab, 0x7f7fffff,
};

static const uint64_t f64_one[] = {
    0x3ff0000000000000, 0xbff8000000000000, 0x4004000000000000, 0xc004000000000000,
    0x3fe0000000000000, 0xbfe0000000000000, 0x400c000000000000, 0x3ff0000000000001,
    0x4202a05f20000000, 0xc202a05f20000000, 0x41e0000000000000, 0xc1e0000000000000,
    0x41effffffff00000, 0x8000000000000000, 0x0000000000000003, 0x8008000000000000,
    0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000005, 0x7ff0000000000005,
    0x40effc0000000000, 0x40effe0000000000, 0x3e60000000000000, 0x01a56e1fc2f8f359,
    0x3fd5555555555555, 0x7fefffffffffffff, 0xc1e0000000100000, 0x41dfffffffe00000,
};

// Integers, and pairs of half-precision values (1.0 and -2.0, signalling NaN and -inf,
// denormals, the largest value and a quiet NaN).
static const uint32_t words[] = {
    0x00000000, 0x00000001, 0xffffffff, 0x7fffffff, 0x80000000, 0x01000001, 0x00010000,
    0xfffe8000, 0x3c00c000, 0x7c01fc00, 0x00018001, 0x7bff7e00, 0x12345678,
};

struct fp_mode {
  const char* name;
  uint32_t fpscr;
};

static const struct fp_mode modes[] = {
    {"rn", 0x00000000}, {"rp", 0x00400000}, {"rm", 0x00800000},  {"rz", 0x00C00000},
    {"fz", 0x01000000}, {"dn", 0x02000000}, {"ahp", 0x04000000},
};

enum { MODE_RN, MODE_RP, MODE_RM, MODE_RZ, MODE_FZ, MODE_DN, MODE_AHP };

static int mode_in(enum fp_modes set, int mode) {
  switch (set) {
    case MODES_ROUNDING:
      return mode != MODE_AHP;
    case MODES_FIXED:
      return mode == MODE_RN || mode == MODE_RM || mode == MODE_FZ || mode == MODE_DN;
    case MODES_HALF:
      return 1;
  }
  return 0;
}

static uint32_t set_size(enum fp_set set) {
  switch (set) {
    case SET_F32_TRIPLES:
      return sizeof f32_triples / sizeof f32_triples[0];
    case SET_F64_TRIPLES:
      return sizeof f64_triples / sizeof f64_triples[0];
    case SET_F32_ONE:
      return sizeof f32_one / sizeof f32_one[0];
    case SET_F64_ONE:
      return sizeof f64_one / sizeof f64_one[0];
    case SET_WORDS:
      return sizeof words / sizeof words[0];
    case SET_NONE:
      return 1;
  }
  return 0;
}

static void put64(uint32_t* at, uint64_t v) {
  at[0] = (uint32_t)v;
  at[1] = (uint32_t)(v >> 32);
}

static void vector(enum fp_set set, uint32_t i, uint32_t* in) {
  in[0] = 0x12345678;
  in[1] = 0x9abcdef0;
  for (int w = 2; w < 6; ++w) in[w] = FILL;
  switch (set) {
    case SET_F32_TRIPLES:
      in[0] = f32_triples[i][0];
      in[2] = f32_triples[i][1];
      in[4] = f32_triples[i][2];
      break;
    case SET_F64_TRIPLES:
      put64(in, f64_triples[i][0]);
      put64(in + 2, f64_triples[i][1]);
      put64(in + 4, f64_triples[i][2]);
      break;
    case SET_F32_ONE:
      in[4] = f32_one[i];
      break;
    case SET_F64_ONE:
      put64(in + 4, f64_one[i]);
      break;
    case SET_WORDS:
      in[4] = words[i];
      break;
    case SET_NONE:
      break;
  }
}

void fp_run(const struct fp_case* cases, uint32_t count) {
  for (uint32_t c = 0; c < count; ++c) {
    const struct fp_case* fc = &cases[c];
    for (uint32_t i = 0; i < set_size(fc->set); ++i) {
      for (int m = 0; m < (int)(sizeof modes / sizeof modes[0]); ++m) {
        if (!mode_in(fc->modes, m)) continue;
        uint32_t in[7];
        uint32_t out[3];
        vector(fc->set, i, in);
        in[6] = modes[m].fpscr;
        fc->run(in, out);
        rec_begin(fc->name);
        rec_part("/");
        rec_dec(i);
        rec_part("/");
        rec_part(modes[m].name);
        rec_word(out[0]);
        rec_word(out[1]);
        rec_word(out[2]);
        rec_end();
      }
    }
  }
}
