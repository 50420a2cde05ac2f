// Faults and exception returns on hand-assembled programs, by the ARMv7-M rules: the exception
// taken, CFSR, HFSR, MMFAR, BFAR and the stacked return address its handler sees.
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
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t UNMAPPED = 0x60000000;
constexpr uint32_t NO_PC = 1;  // the stacked return address is not looked at
constexpr uint32_t USGFAULTENA = 1u << 18, BUSFAULTENA = 1u << 17, MEMFAULTENA = 1u << 16;
constexpr unsigned SYSM_FAULTMASK = 19;

struct FaultRuleCase {
  const char* name;
  uint32_t shcsr;                 // fault handlers enabled
  uint32_t (*code)(Program&);     // the thread's code: returns the expected stacked PC
  void (*svc_handler)(Program&);  // nullptr: SVC's vector is the fault handler without bit 0
  unsigned ipsr;
  uint32_t cfsr, hfsr, mmfar, bfar;
};

class FaultRule : public ::testing::TestWithParam<FaultRuleCase> {};

TEST_P(FaultRule, TakesTheArchitecturalFault) {
  const FaultRuleCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  if (c.shcsr) p.store(SCB_SHCSR, c.shcsr);
  const uint32_t stacked_pc = c.code(p);
  p.spin();
  p.pool();
  const uint32_t fault_handler = p.here();
  for (unsigned e = EXC_HARDFAULT; e <= EXC_USAGEFAULT; ++e) p.vector(e);
  emu_test::record_fault(p, RESULTS);
  if (c.svc_handler) {
    p.vector(EXC_SVCALL);
    c.svc_handler(p);
    p.pool();
  }
  p.vector(16);
  p.svc();  // IRQ 0's handler makes an SVC call
  p.spin();
  std::vector<uint8_t> image = p.image();
  if (!c.svc_handler) {
    for (unsigned i = 0; i < 4; ++i) image[4 * EXC_SVCALL + i] = uint8_t(fault_handler >> (8 * i));
  }
  emu::Options o;
  o.image = image;
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS), c.ipsr);
  EXPECT_EQ(board.read32(RESULTS + 4), c.cfsr);
  EXPECT_EQ(board.read32(RESULTS + 8), c.hfsr);
  EXPECT_EQ(board.read32(RESULTS + 12), c.mmfar);
  EXPECT_EQ(board.read32(RESULTS + 16), c.bfar);
  if (stacked_pc != NO_PC) {
    EXPECT_EQ(board.read32(RESULTS + 20), stacked_pc == 0 ? fault_handler : stacked_pc);
  }
}

uint32_t bx_even(Program& p) {
  p.ldr_const(0, Program::CODE + 0x40);
  p.h(0x4700);  // bx r0
  return Program::CODE + 0x40;
}
uint32_t fetch_peripheral(Program& p) {
  p.ldr_const(0, 0x50000001);
  p.h(0x4700);
  return 0x50000000;
}
uint32_t fetch_system(Program& p) {
  p.ldr_const(0, 0xE0100001);
  p.h(0x4700);
  return 0xE0100000;
}
uint32_t stack_on_unmapped_psp(Program& p) {
  p.ldr_const(0, UNMAPPED + 0x100);
  p.msr(emu_test::SYSM_PSP, 0);
  p.ldr_const(0, CONTROL_SPSEL);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.svc();
  return NO_PC;
}
uint32_t svc(Program& p) {
  p.svc();
  return 0;  // the handler's first instruction
}
uint32_t svc_returning_after(Program& p) {
  p.svc();
  return p.here();
}
// IRQ 0 (priority 0x80) pended; its handler makes an SVC call.
uint32_t svc_from_irq0(Program& p) {
  p.store(NVIC_IPR0, 0x80);
  p.store(NVIC_ISER0, 1);
  p.store(NVIC_ISPR0, 1);
  p.isb();
  return NO_PC;
}
// CCR.DIV_0_TRP set, then SDIV (or UDIV) of 5 by 0.
uint32_t divide_by_zero(Program& p, uint16_t op) {
  p.store(SCB_CCR, 0x200 | SCB_CCR_DIV_0_TRP);  // STKALIGN stays
  p.movs(0, 5);
  p.movs(1, 0);
  const uint32_t at = p.here();
  p.w(op, 0xF2F1);  // sdiv/udiv r2, r0, r1
  return at;
}
// LDREX from an address that is not word-aligned: always an UNALIGNED UsageFault (A3.2.1).
uint32_t ldrex_unaligned(Program& p) {
  p.ldr_const(0, RESULTS + 0x42);
  const uint32_t at = p.here();
  p.w(0xE850, 0x1F00);  // ldrex r1, [r0]
  return at;
}
void returns_to(Program& p, uint32_t exc_return) {
  p.ldr_const(0, exc_return);
  p.h(0x4700);
}

INSTANTIATE_TEST_SUITE_P(
    Emu, FaultRule,
    ::testing::Values(FaultRuleCase{"bx_even_address", USGFAULTENA, bx_even, nullptr,
                                    EXC_USAGEFAULT, CFSR_INVSTATE, 0, 0, 0},
                      FaultRuleCase{"bx_even_address_escalated", 0, bx_even, nullptr, EXC_HARDFAULT,
                                    CFSR_INVSTATE, HFSR_FORCED, 0, 0},
                      FaultRuleCase{"fetch_from_peripheral_region", MEMFAULTENA, fetch_peripheral,
                                    nullptr, EXC_MEMMANAGE, CFSR_IACCVIOL, 0, 0, 0},
                      FaultRuleCase{"fetch_from_system_region_escalated", 0, fetch_system, nullptr,
                                    EXC_HARDFAULT, CFSR_IACCVIOL, HFSR_FORCED, 0, 0},
                      FaultRuleCase{"stacking_fault", BUSFAULTENA, stack_on_unmapped_psp,
                                    [](Program& p) { p.bx_lr(); }, EXC_BUSFAULT, CFSR_STKERR, 0, 0,
                                    0},
                      FaultRuleCase{"stacking_fault_escalated", 0, stack_on_unmapped_psp,
                                    [](Program& p) { p.bx_lr(); }, EXC_HARDFAULT, CFSR_STKERR,
                                    HFSR_FORCED, 0, 0},
                      FaultRuleCase{"vector_without_thumb_bit", USGFAULTENA, svc, nullptr,
                                    EXC_HARDFAULT, CFSR_INVSTATE, HFSR_FORCED, 0, 0},
                      FaultRuleCase{"invalid_exc_return", USGFAULTENA, svc_returning_after,
                                    [](Program& p) { returns_to(p, 0xFFFFFFF5); }, EXC_USAGEFAULT,
                                    CFSR_INVPC, 0, 0, 0},
                      FaultRuleCase{"sdiv_by_zero_trapped", USGFAULTENA,
                                    [](Program& p) { return divide_by_zero(p, 0xFB90); }, nullptr,
                                    EXC_USAGEFAULT, CFSR_DIVBYZERO, 0, 0, 0},
                      FaultRuleCase{"udiv_by_zero_trapped_escalated", 0,
                                    [](Program& p) { return divide_by_zero(p, 0xFBB0); }, nullptr,
                                    EXC_HARDFAULT, CFSR_DIVBYZERO, HFSR_FORCED, 0, 0},
                      FaultRuleCase{"ldrex_unaligned", USGFAULTENA, ldrex_unaligned, nullptr,
                                    EXC_USAGEFAULT, CFSR_UNALIGNED, 0, 0, 0},
                      FaultRuleCase{"return_to_thread_with_irq_active", USGFAULTENA, svc_from_irq0,
                                    [](Program& p) { returns_to(p, 0xFFFFFFF9); }, EXC_USAGEFAULT,
                                    CFSR_INVPC, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A precise BusFault stacks the faulting load's own address: a handler that steps over it goes
// on after it, and the instructions before it in its block ran once.
TEST(PreciseBusFault, StacksTheFaultingLoadSoEarlierInstructionsRunOnce) {
  constexpr uint32_t COUNTER = RESULTS + 0x40;
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, BUSFAULTENA);
  p.isb();
  p.ldr_const(4, COUNTER);
  p.ldr_const(0, UNMAPPED);
  p.ldr(1, 4, 0);
  p.adds(1, 1);
  p.str(1, 4, 0);  // counter += 1, in the load's block
  const uint32_t load = p.here();
  p.ldr(2, 0, 0);
  p.movs(3, 0x77);
  p.str(3, 4, 4);
  p.spin();
  p.pool();
  p.vector(EXC_BUSFAULT);
  p.ldr_const(5, RESULTS);  // r4 is not stacked
  p.ldr_sp(0, 24);
  p.str(0, 5, 20);
  p.ldr_const(1, SCB_CFSR);
  p.ldr(0, 1, 0);
  p.str(0, 5, 4);
  p.ldr(0, 1, 0x10);  // BFAR
  p.str(0, 5, 16);
  p.ldr_sp(0, 24);
  p.adds(0, 2);  // over the 16-bit load
  p.h(0x9006);   // str r0, [sp, #24]
  p.bx_lr();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS + 20), load);
  EXPECT_EQ(board.read32(RESULTS + 4), CFSR_PRECISERR | CFSR_BFARVALID);
  EXPECT_EQ(board.read32(RESULTS + 16), UNMAPPED);
  EXPECT_EQ(board.read32(COUNTER), 1u) << "the instructions before the load ran once";
  EXPECT_EQ(board.read32(COUNTER + 4), 0x77u) << "and the code after it ran";
}

// An unaligned word load completes while CCR.UNALIGN_TRP is clear and is an UNALIGNED
// UsageFault once it is set, also where its code was translated before the change.
TEST(UnalignTrp, UnalignedLoadTrapsOnlyOnceTheTrapIsSet) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, USGFAULTENA);
  p.ldr_const(0, RESULTS + 0x41);
  p.ldr_const(4, RESULTS + 0x60);
  p.movs(5, 0);
  p.b(p.here() + 2);  // the loop's code is translated as a block of its own, before the change
  const uint32_t loop = p.here();
  p.ldr(1, 0, 0);  // unaligned
  p.adds(5, 1);
  p.str(5, 4, 0);
  p.store(SCB_CCR, 0x200 | SCB_CCR_UNALIGN_TRP);
  p.isb();
  p.b(loop);
  p.pool();
  for (unsigned e = EXC_HARDFAULT; e <= EXC_USAGEFAULT; ++e) p.vector(e);
  emu_test::record_fault(p, RESULTS);

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS + 0x60), 1u) << "the first load completed, the second faulted";
  EXPECT_EQ(board.read32(RESULTS), unsigned{EXC_USAGEFAULT});
  EXPECT_EQ(board.read32(RESULTS + 4), CFSR_UNALIGNED);
  EXPECT_EQ(board.read32(RESULTS + 20), loop);
}

// Without CCR.DIV_0_TRP a division by zero gives 0 (B3.2.8), and the CCR write that sets the
// trap takes effect at once.
TEST(Division, ByZeroGivesZeroUntilTheTrapIsSet) {
  Program p(MSP_TOP);
  p.vector(1);
  p.ldr_const(4, RESULTS + 0x40);
  p.movs(0, 5);
  p.movs(1, 0);
  p.movs(2, 7);
  p.w(0xFB90, 0xF2F1);  // sdiv r2, r0, r1
  p.str(2, 4, 0);
  p.movs(2, 7);
  p.w(0xFBB0, 0xF2F1);  // udiv r2, r0, r1
  p.str(2, 4, 4);
  p.store(SCB_CCR, 0x200 | SCB_CCR_DIV_0_TRP);
  p.movs(1, 0);
  p.movs(2, 9);
  p.w(0xFB90, 0xF2F1);
  p.str(2, 4, 8);
  p.spin();
  p.pool();
  for (unsigned e = EXC_HARDFAULT; e <= EXC_USAGEFAULT; ++e) p.vector(e);
  emu_test::record_fault(p, RESULTS);

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS + 0x40), 0u);
  EXPECT_EQ(board.read32(RESULTS + 0x44), 0u);
  EXPECT_EQ(board.read32(RESULTS + 0x48), 0u) << "the trapped division does not complete";
  EXPECT_EQ(board.read32(RESULTS + 4), CFSR_DIVBYZERO);
}

}  // namespace
