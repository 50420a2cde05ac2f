// The floating-point context on hand-assembled Thumb programs: lazy stacking and its deferred
// push, the return of a handler that used no floating point, FPCCR.ASPEN off, NOCP under CPACR,
// and two threads switched by PendSV the way an RTOS does, with their S and D registers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;
using emu_test::SP;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;
// The extended frame an exception taken on the main stack at MSP_TOP makes, and its FP slots.
constexpr uint32_t FRAME = MSP_TOP - 0x68;
constexpr uint32_t S0_SLOT = FRAME + 0x20;
constexpr uint32_t S15_OFFSET = 0x20 + 15 * 4;
constexpr uint32_t FPSCR_OFFSET = 0x60;
constexpr uint32_t MARK = 0xA5A5A5A5;  // what a slot holds that nothing has written
constexpr uint32_t ONE = 0x3F800000, TWO = 0x40000000, FIFTEEN = 0x41700000;  // floats
constexpr uint32_t FPSCR_SET = 0xF0C00000;              // N, Z, C, V and RMode round-towards-zero
constexpr uint32_t FPDSCR_SET = 0x03000000;             // DN, FZ
constexpr uint32_t CPACR_PRIVILEGED_ONLY = 0x00500000;  // CP10 and CP11

std::unique_ptr<emu::Board> run(const Program& p) {
  emu::Options o;
  o.image = p.image();
  auto board = std::make_unique<emu::Board>(o);
  const emu::RunResult r = board->run_for(1ms);
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
  return board;
}

// RESULTS[slot] := the register at addr (r0 and r1 as scratch; r4 holds RESULTS).
void result_of(Program& p, unsigned slot, uint32_t addr) {
  p.ldr_const(0, addr);
  p.ldr(1, 0, 0);
  p.str(1, 4, 4 * slot);
}

void full_fpu(Program& p) {
  p.store(SCB_CPACR, CPACR_CP10_CP11_FULL);
  p.isb();
}

// With lazy stacking (FPCCR's reset value), the entry only reserves the FP part of the frame;
// the handler's first FP instruction pushes the registers of that moment there first, and the
// return restores them.
TEST(LazyFp, FirstFpInstructionOfTheHandlerPushesTheInterruptedRegisters) {
  Program p(MSP_TOP);
  p.vector(1);
  full_fpu(p);
  p.store(FPU_FPDSCR, FPDSCR_SET);
  p.store(S0_SLOT, MARK);
  p.ldr_const(0, ONE);
  p.vmov_s_r(0, 0);
  p.ldr_const(0, FIFTEEN);
  p.vmov_s_r(15, 0);
  p.ldr_const(0, FPSCR_SET);
  p.vmsr_fpscr(0);
  p.ldr_const(4, RESULTS);
  p.svc();
  p.vmov_r_s(0, 0);
  p.str(0, 4, 4 * 12);
  p.vmov_r_s(0, 15);
  p.str(0, 4, 4 * 13);
  p.vmrs_fpscr(0);
  p.str(0, 4, 4 * 14);
  p.spin();
  p.pool();
  p.vector(11);
  result_of(p, 0, FPU_FPCCR);
  result_of(p, 1, FPU_FPCAR);
  p.mov_from(1, SP);
  p.str(1, 4, 8);
  p.ldr_sp(1, 0x20);
  p.str(1, 4, 12);
  p.mrs(1, emu_test::SYSM_CONTROL);
  p.str(1, 4, 16);
  // In one block with the FP instruction: a store to S15's slot that the push then overwrites.
  p.ldr_const(0, TWO);
  p.str_sp(0, S15_OFFSET);
  p.vmov_s_r(0, 0);
  result_of(p, 5, FPU_FPCCR);
  p.ldr_sp(1, 0x20);
  p.str(1, 4, 24);
  p.ldr_sp(1, S15_OFFSET);
  p.str(1, 4, 28);
  p.ldr_sp(1, FPSCR_OFFSET);
  p.str(1, 4, 32);
  p.mrs(1, emu_test::SYSM_CONTROL);
  p.str(1, 4, 36);
  p.vmrs_fpscr(1);
  p.str(1, 4, 40);
  p.bx_lr();
  p.pool();

  const auto board = run(p);
  const auto at = [&](unsigned slot) { return board->read32(RESULTS + 4 * slot); };
  EXPECT_EQ(at(0), FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_LSPACT | FPCCR_THREAD | FPCCR_HFRDY)
      << "FPCCR at entry from privileged thread mode, MemManage and BusFault disabled";
  EXPECT_EQ(at(2), FRAME) << "the frame is extended";
  EXPECT_EQ(at(1), FRAME + 0x20) << "FPCAR: the S0 slot";
  EXPECT_EQ(at(3), MARK) << "the S0 slot before the handler's first FP instruction";
  EXPECT_EQ(at(4) & CONTROL_FPCA, 0u);
  EXPECT_EQ(at(5), FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_THREAD | FPCCR_HFRDY) << "LSPACT cleared";
  EXPECT_EQ(at(6), ONE) << "S0 as before the handler's write of it";
  EXPECT_EQ(at(7), FIFTEEN) << "S15 pushed when the FP instruction ran, after the store";
  EXPECT_EQ(at(8), FPSCR_SET);
  EXPECT_EQ(at(9) & CONTROL_FPCA, CONTROL_FPCA) << "the handler's FP context";
  EXPECT_EQ(at(10), (FPSCR_SET & ~FPSCR_DEFAULTS) | FPDSCR_SET)
      << "a new context takes AHP, DN, FZ and RMode from FPDSCR";
  EXPECT_EQ(at(12), ONE) << "S0 restored at the return";
  EXPECT_EQ(at(13), FIFTEEN);
  EXPECT_EQ(at(14), FPSCR_SET);
}

// A handler without floating point leaves LSPACT set: its return clears it and keeps the
// registers, which the frame never received.
TEST(LazyFp, ReturnWithoutAPushKeepsTheRegisters) {
  Program p(MSP_TOP);
  p.vector(1);
  full_fpu(p);
  p.store(S0_SLOT, MARK);
  p.store(FRAME + FPSCR_OFFSET, MARK);
  p.ldr_const(0, ONE);
  p.vmov_s_r(0, 0);
  p.ldr_const(0, FPSCR_SET);
  p.vmsr_fpscr(0);
  p.ldr_const(4, RESULTS);
  p.svc();
  p.vmov_r_s(0, 0);
  p.str(0, 4, 8);
  p.vmrs_fpscr(0);
  p.str(0, 4, 12);
  result_of(p, 4, FPU_FPCCR);
  p.spin();
  p.pool();
  p.vector(11);
  result_of(p, 0, FPU_FPCCR);
  p.ldr_sp(1, 0x20);
  p.str(1, 4, 4);
  p.bx_lr();
  p.pool();

  const auto board = run(p);
  const auto at = [&](unsigned slot) { return board->read32(RESULTS + 4 * slot); };
  EXPECT_NE(at(0) & FPCCR_LSPACT, 0u);
  EXPECT_EQ(at(1), MARK) << "nothing pushed";
  EXPECT_EQ(at(2), ONE) << "S0 kept, not loaded from the frame";
  EXPECT_EQ(at(3), FPSCR_SET);
  EXPECT_EQ(at(4) & FPCCR_LSPACT, 0u) << "the return clears LSPACT";
}

struct AspenCase {
  const char* name;
  uint32_t fpccr;
};

class AspenOff : public ::testing::TestWithParam<AspenCase> {};

// Without ASPEN, FP instructions leave CONTROL.FPCA alone: frames are basic, and a handler's FP
// writes stay after its return.
TEST_P(AspenOff, FpInstructionsMakeNoContext) {
  Program p(MSP_TOP);
  p.vector(1);
  full_fpu(p);
  p.store(FPU_FPCCR, GetParam().fpccr);
  p.isb();
  p.ldr_const(4, RESULTS);
  p.ldr_const(0, ONE);
  p.vmov_s_r(0, 0);
  p.mrs(1, emu_test::SYSM_CONTROL);
  p.str(1, 4, 0);
  p.mov_from(1, SP);
  p.str(1, 4, 4);
  p.svc();
  p.vmov_r_s(0, 0);
  p.str(0, 4, 20);
  p.spin();
  p.pool();
  p.vector(11);
  p.mov_from(1, SP);
  p.str(1, 4, 8);
  p.mov_from(1, emu_test::LR);
  p.str(1, 4, 12);
  p.ldr_const(0, TWO);
  p.vmov_s_r(0, 0);
  p.mrs(1, emu_test::SYSM_CONTROL);
  p.str(1, 4, 16);
  p.bx_lr();
  p.pool();

  const auto board = run(p);
  const auto at = [&](unsigned slot) { return board->read32(RESULTS + 4 * slot); };
  EXPECT_EQ(at(0) & CONTROL_FPCA, 0u) << "thread";
  EXPECT_EQ(at(2), at(1) - 0x20) << "a basic frame";
  EXPECT_EQ(at(3), 0xFFFFFFF9u);
  EXPECT_EQ(at(4) & CONTROL_FPCA, 0u) << "handler";
  EXPECT_EQ(at(5), TWO) << "the handler's S0 stays";
}

INSTANTIATE_TEST_SUITE_P(Emu, AspenOff,
                         ::testing::Values(AspenCase{"lazy", FPCCR_LSPEN}, AspenCase{"eager", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NocpCase {
  const char* name;
  uint32_t cpacr;
  bool unprivileged;
  bool faults;
};

class Nocp : public ::testing::TestWithParam<NocpCase> {};

// An FP instruction CPACR denies is a UsageFault with NOCP at that instruction: the handler grants
// access and returns, the instruction runs, and those before it in its block ran once.
TEST_P(Nocp, DeniedFpInstructionFaultsAtItself) {
  const NocpCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, 1u << 18);  // USGFAULTENA
  p.store(SCB_CPACR, c.cpacr);
  p.isb();
  p.ldr_const(4, RESULTS);
  p.movs(5, 0);
  if (c.unprivileged) {
    p.movs(0, 1);  // CONTROL.nPRIV
    p.msr(emu_test::SYSM_CONTROL, 0);
    p.isb();
  }
  p.ldr_const(0, ONE);
  p.adds(5, 1);
  const uint32_t fp_at = p.here();
  p.vmov_s_r(0, 0);
  p.vmov_r_s(1, 0);
  p.str(1, 4, 8);
  p.str(5, 4, 12);
  p.spin();
  p.pool();
  p.vector(6);
  result_of(p, 0, SCB_CFSR);
  p.ldr_sp(1, 24);
  p.str(1, 4, 4);
  p.ldr_const(0, SCB_CFSR);
  p.ldr(1, 0, 0);
  p.str(1, 0, 0);  // write-one-to-clear
  p.ldr_const(0, SCB_CPACR);
  p.ldr_const(1, CPACR_CP10_CP11_FULL);
  p.str(1, 0, 0);
  p.bx_lr();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  std::vector<emu::Fault> faults;
  board.on_event([&](const emu::Event& e) {
    if (const auto* f = std::get_if<emu::Fault>(&e.what)) faults.push_back(*f);
  });
  const emu::RunResult r = board.run_for(1ms);
  if (c.faults) {
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults.front().name, "UsageFault");
    EXPECT_EQ(faults.front().pc, fp_at);
    EXPECT_NE(faults.front().what.find("coprocessor access"), std::string::npos);
  } else {
    EXPECT_TRUE(faults.empty());
  }
  // Entry from unprivileged thread mode belongs to the exception unit's tests; here the fault.
  if (c.unprivileged && c.faults) return;
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
  const auto at = [&](unsigned slot) { return board.read32(RESULTS + 4 * slot); };
  EXPECT_EQ(at(0), c.faults ? CFSR_NOCP : 0u);
  if (c.faults) {
    EXPECT_EQ(at(1), fp_at) << "the stacked PC";
  }
  EXPECT_EQ(at(2), ONE) << "the FP instruction ran";
  EXPECT_EQ(at(3), 1u) << "the instruction before it ran once";
}

INSTANTIATE_TEST_SUITE_P(
    Emu, Nocp,
    ::testing::Values(NocpCase{"denied", 0, false, true},
                      NocpCase{"privileged_only", CPACR_PRIVILEGED_ONLY, false, false},
                      NocpCase{"privileged_only_from_unprivileged", CPACR_PRIVILEGED_ONLY, true,
                               true},
                      NocpCase{"full_from_unprivileged", CPACR_CP10_CP11_FULL, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A deferred push that cannot be written is a BusFault with LSPERR at the FP instruction, which
// runs after the handler has given up the push (LSPACT cleared).
TEST(LazyFp, FailedPushIsABusFaultAtTheFpInstruction) {
  Program p(MSP_TOP);
  p.vector(1);
  full_fpu(p);
  p.store(SCB_SHCSR, 1u << 17);    // BUSFAULTENA
  p.store(FPU_FPCAR, 0x60000000);  // nothing there
  p.store(FPU_FPCCR,
          FPCCR_ASPEN | FPCCR_LSPEN | FPCCR_LSPACT | FPCCR_THREAD | FPCCR_HFRDY | FPCCR_BFRDY);
  p.isb();
  p.ldr_const(4, RESULTS);
  p.ldr_const(0, ONE);
  const uint32_t fp_at = p.here();
  p.vmov_s_r(0, 0);
  p.vmov_r_s(1, 0);
  p.str(1, 4, 8);
  p.spin();
  p.pool();
  p.vector(5);
  result_of(p, 0, SCB_CFSR);
  p.ldr_sp(1, 24);
  p.str(1, 4, 4);
  p.store(FPU_FPCCR, FPCCR_ASPEN | FPCCR_LSPEN);
  p.bx_lr();
  p.pool();

  const auto board = run(p);
  EXPECT_EQ(board->read32(RESULTS), CFSR_LSPERR);
  EXPECT_EQ(board->read32(RESULTS + 4), fp_at) << "the stacked PC";
  EXPECT_EQ(board->read32(RESULTS + 8), ONE) << "the FP instruction ran after the handler";
}

// Code that ran under one CPACR runs under the new one after the write and an ISB: here the
// same loop, the second time round with CP10 denied.
TEST(LazyFp, CpacrChangeReachesCodeThatAlreadyRan) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, 1u << 18);  // USGFAULTENA
  p.ldr_const(4, RESULTS);
  p.ldr_const(2, CPACR_CP10_CP11_FULL);
  p.ldr_const(3, SCB_CPACR);
  p.movs(5, 0);
  const uint32_t loop = p.here();
  p.str(2, 3, 0);
  p.isb();
  const uint32_t fp_at = p.here();
  p.vmov_s_r(0, 0);
  p.adds(5, 1);
  p.movs(2, 0);
  p.b(loop);
  p.pool();
  p.vector(6);
  p.str(5, 4, 0);
  p.ldr_sp(1, 24);
  p.str(1, 4, 4);
  p.spin();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS), 1u) << "one round with access";
  EXPECT_EQ(board.read32(RESULTS + 4), fp_at) << "NOCP at the FP instruction the second time";
}

// Two threads on their own process stacks, switched by PendSV, whose handler saves S16-S31 only
// for a context with FP (EXC_RETURN bit 4 clear), as an RTOS port does: each keeps its S and D
// registers across the switches, S0-S15 through lazy stacking.
TEST(LazyFp, TwoThreadsKeepTheirFpRegistersAcrossSwitches) {
  constexpr uint32_t TCB = 0x20002100;  // saved PSP of thread 0, of thread 1, current thread
  constexpr uint32_t PSP0 = 0x20003000, PSP1 = 0x20003800;
  constexpr uint32_t SWITCH_FRAME = 9 * 4 + 8 * 4;  // r4-r11 and EXC_RETURN, a basic frame
  constexpr uint16_t R4_R11_LR = 0x4FF0;
  struct Thread {
    uint32_t d0_hi, d1_hi, sum_hi, s16;  // doubles with zero low words
  };
  constexpr Thread T0{0x3FF80000, 0x40000000, 0x400C0000, 0x11111111};  // 1.5 + 2.0 = 3.5
  constexpr Thread T1{0x40240000, 0x3FD00000, 0x40248000, 0x22222222};  // 10.0 + 0.25 = 10.25

  Program p(MSP_TOP);
  const auto yield = [&] {
    p.store(SCB_ICSR, ICSR_PENDSVSET);
    p.isb();
  };
  // Each thread: D0 and D1 set, D2 their sum, S16 set; a switch; then its D2 and S16 saved at
  // RESULTS + 16 * thread; a second switch.
  const auto thread = [&](unsigned n, const Thread& t) {
    p.ldr_const(4, RESULTS + 16 * n);
    p.movs(0, 0);
    p.ldr_const(1, t.d0_hi);
    p.vmov_d_rr(0, 0, 1);
    p.ldr_const(1, t.d1_hi);
    p.vmov_d_rr(1, 0, 1);
    p.vadd_f64(2, 0, 1);
    p.ldr_const(2, t.s16);
    p.vmov_s_r(16, 2);
    yield();
    p.vmov_rr_d(0, 1, 2);
    p.str(0, 4, 0);
    p.str(1, 4, 4);
    p.vmov_r_s(0, 16);
    p.str(0, 4, 8);
    yield();
    p.spin();
    p.pool();
  };
  const uint32_t thread1 = p.here();
  thread(1, T1);

  p.vector(1);
  full_fpu(p);
  // Thread 1's first switch-in: r4-r11, EXC_RETURN to thread mode on PSP without FP, a frame.
  const uint32_t sp1 = PSP1 - SWITCH_FRAME;
  p.store(sp1 + 8 * 4, 0xFFFFFFFD);
  p.store(sp1 + 9 * 4 + 6 * 4, thread1);
  p.store(sp1 + 9 * 4 + 7 * 4, XPSR_T);
  p.store(TCB + 4, sp1);
  p.ldr_const(0, PSP0);
  p.msr(emu_test::SYSM_PSP, 0);
  p.movs(0, CONTROL_SPSEL);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  thread(0, T0);

  p.vector(14);
  p.mrs(0, emu_test::SYSM_PSP);
  p.tst(emu_test::LR, 0x10);
  p.it_eq();
  p.vstmdb_s16_s31(0);
  p.stmdb(0, R4_R11_LR);
  p.ldr_const(1, TCB);
  p.ldr(2, 1, 8);
  p.lsls(3, 2, 2);
  p.str_reg(0, 1, 3);
  p.movs(3, 1);
  p.eors(2, 3);
  p.str(2, 1, 8);
  p.lsls(3, 2, 2);
  p.ldr_reg(0, 1, 3);
  p.ldmia(0, R4_R11_LR);
  p.tst(emu_test::LR, 0x10);
  p.it_eq();
  p.vldmia_s16_s31(0);
  p.msr(emu_test::SYSM_PSP, 0);
  p.bx_lr();
  p.pool();

  const auto board = run(p);
  for (unsigned n = 0; n < 2; ++n) {
    const Thread& t = n == 0 ? T0 : T1;
    const uint32_t r = RESULTS + 16 * n;
    EXPECT_EQ(board->read32(r), 0u) << "thread " << n << ": D2's low word";
    EXPECT_EQ(board->read32(r + 4), t.sum_hi) << "thread " << n << ": D2 = D0 + D1";
    EXPECT_EQ(board->read32(r + 8), t.s16) << "thread " << n << ": S16";
  }
}

}  // namespace
