// The exception engine on hand-assembled Thumb programs: frames, EXC_RETURN values, priorities,
// masking, faults and the system reset request.
#include <gtest/gtest.h>

#include <string>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t PSP_TOP = 0x20003000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t COUNTER = 0x20002100;  // sequence counter, then one slot per mark

emu::Board make_board(const Program& p) {
  emu::Options o;
  o.image = p.image();
  return emu::Board(o);
}

// CP10/CP11 full access and eager FP stacking (FPCCR.LSPEN 0), with r6 and r7 as scratch.
void eager_fpu(Program& p) {
  p.store(SCB_CPACR, CPACR_CP10_CP11_FULL);
  p.store(FPU_FPCCR, FPCCR_ASPEN);
  p.isb();
}

// slot := ++counter
void mark(Program& p, unsigned slot) {
  p.ldr_const(0, COUNTER);
  p.ldr(1, 0, 0);
  p.adds(1, 1);
  p.str(1, 0, 0);
  p.str(1, 0, 4 + 4 * slot);
}

struct FrameCase {
  const char* name;
  uint32_t control;  // CONTROL in thread mode before the SVC
  uint32_t exc_return;
  unsigned words;
  bool on_psp;
};

class Frame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(Frame, SvcEntryAndReturn) {
  const FrameCase& c = GetParam();
  const bool fp = (c.control & 4) != 0;
  Program p(MSP_TOP);
  p.vector(1);
  eager_fpu(p);
  p.ldr_const(0, PSP_TOP);
  p.msr(emu_test::SYSM_PSP, 0);
  p.ldr_const(0, c.control);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  if (fp) {
    p.ldr_const(0, 0x3F800000);
    p.vmov_s0_r0();
  }
  p.ldr_const(4, RESULTS);
  p.mov_from(5, emu_test::SP);
  p.str(5, 4, 12);
  p.mrs(5, emu_test::SYSM_CONTROL);
  p.str(5, 4, 40);
  for (unsigned r = 0; r < 4; ++r) p.movs(r, static_cast<uint8_t>(0x11 * (r + 1)));
  p.svc();
  const uint32_t after_svc = p.here();
  for (unsigned r = 0; r < 4; ++r) p.str(r, 4, 16 + 4 * r);
  p.mov_from(5, emu_test::SP);
  p.str(5, 4, 8);
  p.mrs(5, emu_test::SYSM_CONTROL);
  p.str(5, 4, 32);
  p.spin();
  p.pool();
  p.vector(11);
  p.ldr_const(4, RESULTS);
  p.mov_from(5, emu_test::LR);
  p.str(5, 4, 0);
  p.mov_from(5, emu_test::SP);
  p.str(5, 4, 4);
  p.mrs(5, emu_test::SYSM_PSP);
  p.str(5, 4, 36);
  for (unsigned r = 0; r < 4; ++r) p.movs(r, 0);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  const emu::RunResult r = board.run_for(1ms);
  ASSERT_EQ(r.stop, emu::Stop::time) << r.message;

  EXPECT_EQ(board.read32(RESULTS + 0), c.exc_return);
  const uint32_t sp_before = board.read32(RESULTS + 12);
  EXPECT_EQ(sp_before, c.on_psp ? PSP_TOP : MSP_TOP);
  const uint32_t frame = board.read32(RESULTS + (c.on_psp ? 36 : 4));
  EXPECT_EQ(frame, sp_before - 4 * c.words);
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(board.read32(frame + 4 * i), 0x11u * (i + 1)) << i;
  EXPECT_EQ(board.read32(frame + 24), after_svc);
  EXPECT_NE(board.read32(frame + 28) & (1u << 24), 0u) << "stacked xPSR keeps the Thumb bit";
  if (fp) {
    EXPECT_EQ(board.read32(frame + 32), 0x3F800000u) << "S0 in the extended frame";
  }
  // After the return: registers, stack pointer and CONTROL as before the exception.
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(board.read32(RESULTS + 16 + 4 * i), 0x11u * (i + 1));
  EXPECT_EQ(board.read32(RESULTS + 8), sp_before);
  // CONTROL has the ARMv7-M bits 2:0 only (no v8-M SFPA after FP instructions).
  EXPECT_EQ(board.read32(RESULTS + 40), c.control);
  EXPECT_EQ(board.read32(RESULTS + 32), c.control);
}

INSTANTIATE_TEST_SUITE_P(Emu, Frame,
                         ::testing::Values(FrameCase{"msp", 0, 0xFFFFFFF9, 8, false},
                                           FrameCase{"psp", 2, 0xFFFFFFFD, 8, true},
                                           FrameCase{"msp_fp", 4, 0xFFFFFFE9, 26, false},
                                           FrameCase{"psp_fp", 6, 0xFFFFFFED, 26, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With eager stacking, the floating-point registers stacked at each entry are those of the
// moment, and a handler's own use of them is undone at its return.
TEST(FpFrame, StacksTheRegistersOfTheMomentAndRestoresThemAfterTheHandler) {
  constexpr uint32_t ONE = 0x3F800000, TWO = 0x40000000, THREE = 0x40400000;  // floats
  Program p(MSP_TOP);
  p.vector(1);
  eager_fpu(p);
  p.ldr_const(0, 4);  // CONTROL.FPCA
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.ldr_const(0, ONE);
  p.vmov_s0_r0();
  p.ldr_const(4, RESULTS);
  p.svc();
  p.vmov_r0_s0();
  p.str(0, 4, 8);
  p.ldr_const(0, THREE);
  p.vmov_s0_r0();
  p.adds(4, 4);
  p.svc();
  p.spin();
  p.pool();
  p.vector(11);
  p.ldr_sp(5, 32);  // the stacked S0
  p.str(5, 4, 0);
  p.ldr_const(0, TWO);
  p.vmov_s0_r0();
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  const emu::RunResult r = board.run_for(1ms);
  ASSERT_EQ(r.stop, emu::Stop::time) << r.message;
  EXPECT_EQ(board.read32(RESULTS), ONE) << "S0 stacked at the first entry";
  EXPECT_EQ(board.read32(RESULTS + 8), ONE) << "S0 after the first return";
  EXPECT_EQ(board.read32(RESULTS + 4), THREE) << "S0 stacked at the second entry";
}

struct PreemptCase {
  const char* name;
  uint8_t prio0, prio1;  // IRQ 0 pends IRQ 1 from its handler
  uint32_t prigroup;
  uint32_t irq0_exit, irq1;  // sequence numbers; IRQ 0's entry is 1
};

class Preemption : public ::testing::TestWithParam<PreemptCase> {};

TEST_P(Preemption, NestsOnlyForAHigherGroupPriority) {
  const PreemptCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.spin();
  p.vector(16);
  mark(p, 0);
  p.store(NVIC_ISPR0, 2);
  p.isb();  // the pending interrupt is taken here, before the next instruction
  mark(p, 1);
  p.bx_lr();
  p.pool();
  p.vector(17);
  mark(p, 2);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  board.power_on();
  sim::Chip& chip = board.chip();
  chip.write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | c.prigroup << SCB_AIRCR_PRIGROUP_Pos);
  chip.write32(NVIC_IPR0, c.prio0 | uint32_t{c.prio1} << 8);
  chip.write32(NVIC_ISER0, 3);
  board.run_for(100us);
  chip.write32(NVIC_ISPR0, 1);
  const emu::RunResult r = board.run_for(100us);
  ASSERT_EQ(r.stop, emu::Stop::time) << r.message;
  EXPECT_EQ(board.read32(COUNTER + 4), 1u);
  EXPECT_EQ(board.read32(COUNTER + 8), c.irq0_exit);
  EXPECT_EQ(board.read32(COUNTER + 12), c.irq1);
}

INSTANTIATE_TEST_SUITE_P(Emu, Preemption,
                         ::testing::Values(PreemptCase{"higher_preempts", 0x80, 0x40, 0, 3, 2},
                                           PreemptCase{"lower_waits", 0x40, 0x80, 0, 2, 3},
                                           PreemptCase{"equal_waits", 0x80, 0x80, 0, 2, 3},
                                           PreemptCase{"subpriority_only_waits", 0x90, 0x80, 4, 2,
                                                       3},
                                           PreemptCase{"group_bit_preempts", 0x90, 0x80, 3, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
  const char* name;
  bool primask;
  uint32_t basepri;
  uint8_t priority;
  bool taken;
};

class Masking : public ::testing::TestWithParam<MaskCase> {};

TEST_P(Masking, PrimaskAndBasepri) {
  const MaskCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(0, c.basepri);
  p.msr(emu_test::SYSM_BASEPRI, 0);
  if (c.primask) p.cpsid();
  p.spin();
  p.pool();
  p.vector(16);
  mark(p, 0);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  board.power_on();
  board.chip().write32(NVIC_IPR0, c.priority);
  board.chip().write32(NVIC_ISER0, 1);
  board.run_for(100us);
  board.chip().write32(NVIC_ISPR0, 1);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(COUNTER + 4), c.taken ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Emu, Masking,
                         ::testing::Values(MaskCase{"unmasked", false, 0, 0x80, true},
                                           MaskCase{"primask", true, 0, 0x80, false},
                                           MaskCase{"basepri_same", false, 0x80, 0x80, false},
                                           MaskCase{"basepri_lower", false, 0x40, 0x80, false},
                                           MaskCase{"basepri_higher", false, 0x80, 0x40, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// WFI with PRIMASK set wakes on the pending interrupt without taking it; the interrupt is taken
// right after the CPSIE that follows.
TEST(Wfi, WakesUnderPrimaskAndTakesAfterUnmasking) {
  Program p(MSP_TOP);
  p.vector(1);
  p.cpsid();
  p.wfi();
  mark(p, 1);
  p.cpsie();
  mark(p, 2);
  p.spin();
  p.pool();
  p.vector(16);
  mark(p, 0);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  board.power_on();
  board.chip().write32(NVIC_ISER0, 1);
  board.run_for(500us);
  EXPECT_EQ(board.read32(COUNTER), 0u) << "asleep until the interrupt";
  board.chip().write32(NVIC_ISPR0, 1);
  board.run_for(100us);
  EXPECT_EQ(board.read32(COUNTER + 8), 1u);
  EXPECT_EQ(board.read32(COUNTER + 4), 2u);
  EXPECT_EQ(board.read32(COUNTER + 12), 3u);
}

struct FaultCase {
  const char* name;
  void (*code)(Program&);
  const char* fault;
  const char* what;  // part of the message: cause and address
  const char* pc;    // part of the message
};

class UnhandledFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UnhandledFault, StopsTheRunNamingFaultAndPc) {
  const FaultCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  c.code(p);
  p.spin();
  p.pool();
  p.vector(3);
  p.spin();

  emu::Board board = make_board(p);
  std::vector<emu::Fault> faults;
  board.on_event([&](const emu::Event& e) {
    if (const auto* f = std::get_if<emu::Fault>(&e.what)) faults.push_back(*f);
  });
  const emu::RunResult r = board.run_for(1ms);
  ASSERT_EQ(r.stop, emu::Stop::fault);
  EXPECT_NE(r.message.find(c.fault), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(c.what), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(c.pc), std::string::npos) << r.message;
  ASSERT_FALSE(faults.empty());
  EXPECT_EQ(faults.front().name, c.fault);
  EXPECT_EQ(board.run_for(1ms).stop, emu::Stop::time) << "the CPU stays stuck";
}

INSTANTIATE_TEST_SUITE_P(
    Emu, UnhandledFault,
    ::testing::Values(FaultCase{"undefined_instruction", [](Program& p) { p.movs(0, 1), p.udf(); },
                                "UsageFault", "undefined instruction", "PC 0x08000402"},
                      FaultCase{"read_unmapped",
                                [](Program& p) {
                                  p.ldr_const(0, 0x60000000);
                                  p.ldr(1, 0, 0);
                                },
                                "BusFault", "read of unmapped address 0x60000000", "PC 0x08000402"},
                      FaultCase{"fetch_unmapped",
                                [](Program& p) {
                                  p.ldr_const(0, 0x60000001);
                                  p.h(0x4700);  // bx r0
                                },
                                "BusFault", "instruction fetch from unmapped address 0x60000000",
                                "PC 0x60000000"},
                      FaultCase{
                          "write_hole_in_peripheral_page",
                          [](Program& p) { p.store(0x40000000, 1); },  // TIM2: no model behind it
                          "BusFault", "write to unmapped address 0x40000000", "PC 0x08000406"}),
    [](const auto& info) { return std::string(info.param.name); });

// SCB_AIRCR.SYSRESETREQ resets the system once; the reset flags accumulate with SFTRSTF.
TEST(SystemReset, SysresetreqResetsWithSftrstf) {
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(0, RCC_RSR);
  p.ldr(1, 0, 0);
  p.h(0x01C9);  // lsls r1, r1, #7: SFTRSTF into the sign
  const uint32_t bmi = p.here();
  p.h(0);  // bmi done
  p.store(SCB_AIRCR, SCB_AIRCR_VECTKEY | SCB_AIRCR_SYSRESETREQ);
  p.spin();
  const uint32_t done = p.here();
  p.spin();
  p.pool();
  std::vector<uint8_t> image = p.image();
  const uint16_t bmi_hw = static_cast<uint16_t>(0xD400 | (done - (bmi + 4)) / 2);
  image[bmi - Program::BASE] = static_cast<uint8_t>(bmi_hw);
  image[bmi - Program::BASE + 1] = static_cast<uint8_t>(bmi_hw >> 8);

  emu::Options o;
  o.image = image;
  emu::Board board(o);
  std::vector<std::string> causes;
  board.on_event([&](const emu::Event& e) {
    if (const auto* reset = std::get_if<emu::Reset>(&e.what)) causes.push_back(reset->cause);
  });
  board.power_on();
  board.run_for(1ms);
  EXPECT_EQ(causes, (std::vector<std::string>{"por", "sw"}));
  const uint32_t rsr = board.chip().peek(RCC_RSR);
  EXPECT_NE(rsr & RCC_RSR_SFTRSTF, 0u);
  EXPECT_NE(rsr & RCC_RSR_PORRSTF, 0u) << "flags accumulate";
}

}  // namespace
