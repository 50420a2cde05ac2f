// An interrupt held back by PRIMASK, BASEPRI or FAULTMASK is taken where the unmasking takes
// effect: before the instruction after CPSIE, and no later than the ISB after an MSR to the
// mask (ARMv7-M B5.2.1 CPS, B5.2.3 MSR: a raised priority is serialized by the instruction
// itself, a lowered one needs the ISB). The program counts the instructions run after the
// unmasking until the handler takes the count.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;  // the count the handler saw, then 1 once it ran
constexpr unsigned SYSM_FAULTMASK = 19;

void pend_irq0(Program& p) {
  p.ldr_const(0, NVIC_ISPR0);
  p.movs(1, 1);
  p.str(1, 0, 0);
}

void msr_zero_isb(Program& p, unsigned sysm) {
  p.movs(0, 0);
  p.msr(sysm, 0);
  p.isb();
}

enum class Pend {
  by_svc,          // pended by an SVC handler, which leaves it pending at its return
  by_svc_primask,  // the same, and the handler sets PRIMASK before it returns
  by_store,        // pended by the masked thread itself
};

struct UnmaskCase {
  const char* name;
  void (*mask)(Program&);
  Pend pend;
  void (*unmask)(Program&);
};

class Unmask : public ::testing::TestWithParam<UnmaskCase> {};

TEST_P(Unmask, TakesThePendingInterruptBeforeTheNextInstruction) {
  const UnmaskCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  c.mask(p);
  p.movs(7, 200);  // what the handler sees if it runs before the unmasking
  if (c.pend == Pend::by_store) {
    pend_irq0(p);
  } else {
    p.svc();
  }
  p.b(p.here() + 2);  // the pending interrupt is looked at in the blocks before the unmasking
  p.movs(7, 0);
  c.unmask(p);
  const uint32_t loop = p.here();
  p.adds(7, 1);
  p.b(loop);
  p.pool();
  p.vector(11);  // SVCall, priority 0: above BASEPRI and IRQ 0
  pend_irq0(p);
  if (c.pend == Pend::by_svc_primask) p.cpsid();
  p.bx_lr();
  p.pool();
  p.vector(16);
  p.ldr_const(0, RESULTS);
  p.str(7, 0, 0);
  p.movs(1, 1);
  p.str(1, 0, 4);
  p.bx_lr();
  p.pool();

  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.power_on();
  board.chip().write32(NVIC_IPR0, 0x80);
  board.chip().write32(NVIC_ISER0, 1);
  ASSERT_EQ(board.run_for(1ms).stop, emu::Stop::time);
  ASSERT_EQ(board.read32(RESULTS + 4), 1u) << "the handler ran";
  EXPECT_EQ(board.read32(RESULTS), 0u) << "instructions run after the unmasking";
}

INSTANTIATE_TEST_SUITE_P(
    Emu, Unmask,
    ::testing::Values(
        UnmaskCase{"cpsie_i", [](Program&) {}, Pend::by_svc_primask, [](Program& p) { p.cpsie(); }},
        UnmaskCase{"msr_primask_isb", [](Program&) {}, Pend::by_svc_primask,
                   [](Program& p) { msr_zero_isb(p, emu_test::SYSM_PRIMASK); }},
        UnmaskCase{"msr_basepri_isb",
                   [](Program& p) {
                     p.movs(0, 0x80);
                     p.msr(emu_test::SYSM_BASEPRI, 0);
                   },
                   Pend::by_svc, [](Program& p) { msr_zero_isb(p, emu_test::SYSM_BASEPRI); }},
        UnmaskCase{"cpsie_f", [](Program& p) { p.h(0xB671); },        // cpsid f
                   Pend::by_store, [](Program& p) { p.h(0xB661); }},  // cpsie f
        UnmaskCase{"msr_faultmask_isb", [](Program& p) { p.h(0xB671); }, Pend::by_store,
                   [](Program& p) { msr_zero_isb(p, SYSM_FAULTMASK); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
