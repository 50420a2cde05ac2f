// FpContext alone: its registers' reset values and writable bits, CPACR's access rule, and
// what exception entry and return record and decide.
#include "emu/fp_context.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using emu::FpContext;

struct RegisterCase {
  const char* name;
  uint32_t word, reset, all_ones;  // all_ones: what a write of 0xFFFFFFFF leaves
};

class FpRegister : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(FpRegister, ResetValueAndWritableBits) {
  const RegisterCase& c = GetParam();
  FpContext fp;
  EXPECT_EQ(fp.read(c.word), c.reset);
  fp.write(c.word, 0xFFFFFFFF);
  EXPECT_EQ(fp.read(c.word), c.all_ones);
  fp.reset();
  EXPECT_EQ(fp.read(c.word), c.reset);
}

INSTANTIATE_TEST_SUITE_P(Emu, FpRegister,
                         ::testing::Values(RegisterCase{"cpacr", SCB_CPACR, 0, 0x00F00000},
                                           // Bits 2 and 7 (and 29:9) are reserved in ARMv7-M.
                                           RegisterCase{"fpccr", FPU_FPCCR, 0xC0000000, 0xC000017B},
                                           RegisterCase{"fpcar", FPU_FPCAR, 0, 0xFFFFFFF8},
                                           RegisterCase{"fpdscr", FPU_FPDSCR, 0, 0x07C00000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FpContext, AccessFollowsCp10) {
  FpContext fp;
  const bool expected[4][2] = {{false, false}, {false, true}, {false, false}, {true, true}};
  for (uint32_t cp10 = 0; cp10 < 4; ++cp10) {
    fp.write(SCB_CPACR, (cp10 << 20) | (cp10 << 22));
    for (const bool privileged : {false, true}) {
      EXPECT_EQ(fp.access(privileged), expected[cp10][privileged])
          << "CP10 " << cp10 << (privileged ? " privileged" : " unprivileged");
    }
  }
}

struct StackingCase {
  const char* name;
  FpContext::Stacking s;
  uint32_t recorded;  // FPCCR's bits besides ASPEN, LSPEN and LSPACT
};

class LazyEntry : public ::testing::TestWithParam<StackingCase> {};

TEST_P(LazyEntry, ReservesTheFrameAndRecordsTheContext) {
  const StackingCase& c = GetParam();
  FpContext fp;
  EXPECT_FALSE(fp.stack_now(c.s));
  EXPECT_EQ(fp.read(FPU_FPCCR), FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_LSPACT | c.recorded);
  EXPECT_EQ(fp.read(FPU_FPCAR), c.s.frame + 0x20);
  EXPECT_EQ(fp.lazy_frame(), c.s.frame + 0x20);
  EXPECT_TRUE(fp.check_due(true)) << "the deferred push is due";
  EXPECT_FALSE(fp.restore_at_return()) << "nothing was pushed";
  EXPECT_EQ(fp.read(FPU_FPCCR), FPCCR_ASPEN | FPCCR_LSPEN | c.recorded);
  EXPECT_TRUE(fp.restore_at_return());
}

INSTANTIATE_TEST_SUITE_P(
    Emu, LazyEntry,
    ::testing::Values(
        StackingCase{"privileged_thread",
                     {0x20000F98, true, true, true, true, true},
                     FPCCR_THREAD | FPCCR_HFRDY | FPCCR_MMRDY | FPCCR_BFRDY},
        StackingCase{"unprivileged_thread",
                     {0x20002F98, false, true, true, false, true},
                     FPCCR_USER | FPCCR_THREAD | FPCCR_HFRDY | FPCCR_BFRDY},
        StackingCase{"handler_under_faultmask", {0x20000F00, true, false, false, false, false}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FpContext, EagerEntryStacksNowAndRecordsNothing) {
  FpContext fp;
  fp.write(FPU_FPCCR, FPCCR_ASPEN);
  fp.write(FPU_FPCAR, 0x20000100);
  EXPECT_TRUE(fp.stack_now({0x20000F98, true, true, true, true, true}));
  EXPECT_EQ(fp.read(FPU_FPCCR), FPCCR_ASPEN);
  EXPECT_EQ(fp.read(FPU_FPCAR), 0x20000100u);
  EXPECT_FALSE(fp.lazy_frame());
  EXPECT_TRUE(fp.restore_at_return());
}

TEST(FpContext, DeferredPushAndNewContext) {
  FpContext fp;
  EXPECT_TRUE(fp.check_due(false)) << "ASPEN, no context: one is created";
  EXPECT_FALSE(fp.check_due(true));
  fp.write(FPU_FPCCR, FPCCR_LSPEN);
  EXPECT_FALSE(fp.check_due(false)) << "without ASPEN nothing is created";
  fp.stack_now({0x20000F98, true, true, true, true, true});
  EXPECT_TRUE(fp.check_due(true));
  fp.preserved();
  EXPECT_FALSE(fp.check_due(true));
  EXPECT_TRUE(fp.restore_at_return()) << "pushed: the return restores";

  fp.write(FPU_FPDSCR, 0x07C00000);
  EXPECT_EQ(fp.new_context_fpscr(0xF800009F), 0xFFC0009Fu);
  fp.write(FPU_FPDSCR, 0x01000000);
  EXPECT_EQ(fp.new_context_fpscr(0xFFFFFFFF), 0xF93FFFFFu);
}

}  // namespace
