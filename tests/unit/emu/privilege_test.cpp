// Thread mode's privilege and the system handler registers on hand-assembled programs:
// exceptions from unprivileged code, CONTROL and the stack pointers as ARMv7-M defines them,
// DeActivate's FAULTMASK, SHCSR's pended and active bits and NVIC_IABR.
#include <gtest/gtest.h>

#include <string>

#include "emu/board.h"
#include "hw/irq.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t PSP_TOP = 0x20003000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr unsigned SYSM_FAULTMASK = 19;

emu::Board make_board(const Program& p) {
  emu::Options o;
  o.image = p.image();
  return emu::Board(o);
}

void run(emu::Board& board) {
  const emu::RunResult r = board.run_for(1ms);
  EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
}

// r4 = RESULTS; slot := r0
void result(Program& p, unsigned slot) {
  p.ldr_const(4, RESULTS);
  p.str(0, 4, 4 * slot);
}

struct UnprivilegedCase {
  const char* name;
  uint32_t control;
  uint32_t exc_return;
};

class Unprivileged : public ::testing::TestWithParam<UnprivilegedCase> {};

// SVCall from unprivileged Thread mode is taken and returns there, still unprivileged.
TEST_P(Unprivileged, SvcIsTakenAndReturnsUnprivileged) {
  const UnprivilegedCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(0, PSP_TOP);
  p.msr(emu_test::SYSM_PSP, 0);
  p.ldr_const(0, c.control);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.movs(0, 0x55);
  p.svc();
  result(p, 3);  // r0 restored from the frame
  p.mrs(0, emu_test::SYSM_CONTROL);
  result(p, 4);
  p.spin();
  p.pool();
  p.vector(EXC_SVCALL);
  p.mov_from(0, emu_test::LR);
  result(p, 0);
  p.mrs(0, emu_test::SYSM_CONTROL);
  result(p, 1);
  p.mrs(0, (c.control & CONTROL_SPSEL) ? emu_test::SYSM_PSP : emu_test::SYSM_MSP);
  result(p, 2);
  p.movs(0, 0);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  run(board);
  EXPECT_EQ(board.read32(RESULTS + 0), c.exc_return);
  EXPECT_EQ(board.read32(RESULTS + 4), c.control & ~CONTROL_SPSEL) << "CONTROL in the handler";
  const uint32_t top = (c.control & CONTROL_SPSEL) ? PSP_TOP : MSP_TOP;
  EXPECT_EQ(board.read32(RESULTS + 8), top - 0x20) << "the frame";
  EXPECT_EQ(board.read32(RESULTS + 12), 0x55u);
  EXPECT_EQ(board.read32(RESULTS + 16), c.control) << "CONTROL after the return";
}

INSTANTIATE_TEST_SUITE_P(
    Emu, Unprivileged,
    ::testing::Values(UnprivilegedCase{"main_stack", CONTROL_NPRIV, 0xFFFFFFF9},
                      UnprivilegedCase{"process_stack", CONTROL_NPRIV | CONTROL_SPSEL, 0xFFFFFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

// MSR writes bits 1:0 of MSP and PSP as zero; SPSEL written in Handler mode is ignored.
TEST(SpecialRegisters, StackPointersAreWordAlignedAndSpselIsThreadModes) {
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(0, PSP_TOP + 1);
  p.msr(emu_test::SYSM_PSP, 0);
  p.mrs(0, emu_test::SYSM_PSP);
  result(p, 0);
  p.ldr_const(0, MSP_TOP - 0x100 + 3);
  p.msr(emu_test::SYSM_MSP, 0);
  p.mrs(0, emu_test::SYSM_MSP);
  result(p, 1);
  p.svc();
  p.spin();
  p.pool();
  p.vector(EXC_SVCALL);
  p.ldr_const(0, CONTROL_SPSEL);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.mrs(0, emu_test::SYSM_CONTROL);
  result(p, 2);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  run(board);
  EXPECT_EQ(board.read32(RESULTS), PSP_TOP);
  EXPECT_EQ(board.read32(RESULTS + 4), MSP_TOP - 0x100);
  EXPECT_EQ(board.read32(RESULTS + 8), 0u);
}

struct ScsCase {
  const char* name;
  uint32_t ccr;
  uint32_t addr, value;  // written unprivileged
  bool faults;
};

class UnprivilegedScs : public ::testing::TestWithParam<ScsCase> {};

// An unprivileged store to the System Control Space is a precise BusFault and is not carried
// out; STIR takes it when CCR.USERSETMPEND is set.
TEST_P(UnprivilegedScs, StoreIsAPreciseBusFaultButStirWithUsersetmpend) {
  const ScsCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, 1u << 17);  // BUSFAULTENA
  p.store(SCB_CCR, 0x200 | c.ccr);
  p.store(NVIC_ISER0, 1);
  p.cpsid();  // IRQ 0 stays pending
  p.ldr_const(0, CONTROL_NPRIV);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.ldr_const(6, c.addr);
  p.ldr_const(7, c.value);
  const uint32_t store = p.here();
  p.str(7, 6, 0);
  p.svc();
  p.spin();
  p.pool();
  p.vector(EXC_BUSFAULT);
  p.ldr_const(1, SCB_CFSR);
  p.ldr(0, 1, 0);
  result(p, 0);
  p.ldr(0, 1, 0x10);  // BFAR
  result(p, 1);
  p.ldr_sp(0, 24);
  result(p, 2);
  p.spin();
  p.pool();
  p.vector(EXC_SVCALL);  // privileged: what the store left pending
  p.ldr_const(1, NVIC_ISPR0);
  p.ldr(0, 1, 0);
  result(p, 3);
  p.spin();
  p.pool();

  emu::Board board = make_board(p);
  board.run_for(1ms);
  if (c.faults) {
    EXPECT_EQ(board.read32(RESULTS), CFSR_PRECISERR | CFSR_BFARVALID);
    EXPECT_EQ(board.read32(RESULTS + 4), c.addr);
    EXPECT_EQ(board.read32(RESULTS + 8), store);
    EXPECT_EQ(board.read32(RESULTS + 12), 0u) << "not reached";
  } else {
    EXPECT_EQ(board.read32(RESULTS), 0u);
    EXPECT_EQ(board.read32(RESULTS + 12), 1u) << "IRQ 0 pended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Emu, UnprivilegedScs,
    ::testing::Values(ScsCase{"ispr", 0, NVIC_ISPR0, 1, true},
                      ScsCase{"ispr_with_usersetmpend", SCB_CCR_USERSETMPEND, NVIC_ISPR0, 1, true},
                      ScsCase{"stir", 0, NVIC_STIR, 0, true},
                      ScsCase{"stir_with_usersetmpend", SCB_CCR_USERSETMPEND, NVIC_STIR, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// DeActivate(): the return from SVCall clears FAULTMASK.
TEST(Deactivate, ReturnFromSvcallClearsFaultmask) {
  Program p(MSP_TOP);
  p.vector(1);
  p.svc();
  p.mrs(0, SYSM_FAULTMASK);
  result(p, 1);
  p.spin();
  p.pool();
  p.vector(EXC_SVCALL);
  p.h(0xB671);  // cpsid f
  p.mrs(0, SYSM_FAULTMASK);
  result(p, 0);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  run(board);
  EXPECT_EQ(board.read32(RESULTS), 1u) << "set in the handler";
  EXPECT_EQ(board.read32(RESULTS + 4), 0u) << "cleared by the return";
}

// SHCSR's pended bits pend the exception; its active bits and NVIC_IABR show the handlers
// running.
TEST(Shcsr, PendedBitPendsSvcallAndActiveBitsShowTheHandlers) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(NVIC_IPR0, 0x80);
  p.store(NVIC_ISER0, 1);
  p.store(NVIC_ISPR0, 1);
  p.isb();
  p.spin();
  p.pool();
  p.vector(16);  // IRQ 0: pends SVCall through SHCSR, which preempts it
  p.ldr_const(6, SCB_SHCSR);
  p.ldr(0, 6, 0);
  result(p, 0);
  p.ldr_const(7, SHCSR_SVCALLPENDED);
  p.str(7, 6, 0);
  p.isb();
  p.bx_lr();
  p.pool();
  p.vector(EXC_SVCALL);
  p.ldr_const(6, SCB_SHCSR);
  p.ldr(0, 6, 0);
  result(p, 1);
  p.ldr_const(6, NVIC_IABR0);
  p.ldr(0, 6, 0);
  result(p, 2);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  run(board);
  EXPECT_EQ(board.read32(RESULTS), 0u) << "nothing but IRQ 0 active";
  EXPECT_EQ(board.read32(RESULTS + 4), SHCSR_SVCALLACT);
  EXPECT_EQ(board.read32(RESULTS + 8), 1u) << "IRQ 0 active under SVCall";
}

}  // namespace
