// SysTick on the emulated board, from hand-assembled programs: a 1 kHz tick on either clock,
// taken from WFI or found by polling COUNTFLAG, each tick on time over a second of virtual time
// and the waits between them skipped rather than executed; SysTick pended and cleared through
// ICSR, ICSR showing a tick that fell due within the running block; and an unhandled SysTick
// reported as other exceptions are.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "emu/board.h"
#include "hw/irq.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t COUNTER = 0x20004000;  // ticks seen, then SYST_CVR when each was seen
constexpr unsigned TICKS = 1000;

emu::Board make_board(const Program& p) {
  emu::Options o;
  o.image = p.image();
  return emu::Board(o);
}

// r0 := SYST_CSR; RVR := reload; CVR := 0; CSR := csr.
void start_systick(Program& p, uint32_t reload, uint8_t csr) {
  p.ldr_const(0, SYST_CSR);
  p.ldr_const(1, reload);
  p.str(1, 0, SYST_RVR - SYST_CSR);
  p.movs(1, 0);
  p.str(1, 0, SYST_CVR - SYST_CSR);
  p.movs(1, csr);
  p.str(1, 0, 0);
}

// ++counter; counter[counter] := SYST_CVR as read first. Uses r1 to r3.
void note_tick(Program& p) {
  p.ldr_const(2, SYST_CVR);
  p.ldr(1, 2, 0);
  p.ldr_const(2, COUNTER);
  p.ldr(3, 2, 0);
  p.adds(3, 1);
  p.str(3, 2, 0);
  p.h(0x009B);  // lsls r3, r3, #2
  p.h(0x189B);  // adds r3, r3, r2
  p.str(1, 3, 0);
}

struct TickCase {
  const char* name;
  uint32_t reload;  // 1 ms on the clock CLKSOURCE selects (the core on HSI, 64 MHz, or 1/8 of it)
  bool core_clock;
  bool interrupt;  // TICKINT and WFI, else polling COUNTFLAG
};

class Tick : public ::testing::TestWithParam<TickCase> {};

TEST_P(Tick, EveryMillisecondOnTimeWithTheWaitsSkipped) {
  const TickCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  start_systick(p, c.reload,
                static_cast<uint8_t>(SYST_CSR_ENABLE | (c.core_clock ? SYST_CSR_CLKSOURCE : 0) |
                                     (c.interrupt ? SYST_CSR_TICKINT : 0)));
  const uint32_t loop = p.here();
  if (c.interrupt) {
    p.wfi();
  } else {
    p.ldr(1, 0, 0);
    p.h(0x03C9);  // lsls r1, r1, #15: COUNTFLAG into N
    p.h(static_cast<uint16_t>(0xD500 | ((loop - (p.here() + 4)) / 2 & 0xFF)));  // bpl loop
    note_tick(p);
  }
  p.b(loop);
  p.pool();
  if (c.interrupt) {
    p.vector(EXC_SYSTICK);
    note_tick(p);
    p.bx_lr();
    p.pool();
  }

  emu::Board board = make_board(p);
  // Tick k falls due k ms after the start (the program's first instructions take nanoseconds).
  for (unsigned k = 1; k <= TICKS; ++k) {
    const uint64_t at = uint64_t{k} * 1'000'000;
    ASSERT_EQ(board.run_until(at - 1000).stop, emu::Stop::time);
    ASSERT_EQ(board.read32(COUNTER), k - 1) << "early at tick " << k;
    ASSERT_EQ(board.run_until(at + 1000).stop, emu::Stop::time);
    ASSERT_EQ(board.read32(COUNTER), k) << "late at tick " << k;
  }
  // Seen at the same point of each period: the ticks are RELOAD + 1 counts apart.
  std::vector<uint32_t> seen;
  for (unsigned k = 1; k <= TICKS; ++k) seen.push_back(board.read32(COUNTER + 4 * k));
  const auto [lo, hi] = std::ranges::minmax(seen);
  EXPECT_EQ(lo, hi);
  EXPECT_GT(lo, c.reload - 50) << "seen within a few instructions of the wrap";
  // The waits cost no instructions of their own: tens a tick, not the 64,000 of a period.
  EXPECT_LT(board.instructions(), 100u * TICKS);
}

INSTANTIATE_TEST_SUITE_P(Emu, Tick,
                         ::testing::Values(TickCase{"core_clock_wfi", 63'999, true, true},
                                           TickCase{"reference_clock_wfi", 7'999, false, true},
                                           TickCase{"core_clock_poll", 63'999, true, false},
                                           TickCase{"reference_clock_poll", 7'999, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Under PRIMASK, a tick that falls due within a block shows in ICSR read later in that block,
// and PENDSTCLR there clears it, read or not: after CPSIE the handler does not run. PENDSTSET
// pends it again, and it is taken.
class SysTickIcsr : public ::testing::TestWithParam<bool> {};

TEST_P(SysTickIcsr, ShowsADueTickAndPendstclrClearsItPendstsetPendsIt) {
  const bool read_first = GetParam();
  constexpr uint32_t RESULTS = 0x20003000;
  Program p(MSP_TOP);
  p.vector(1);
  p.cpsid();
  p.ldr_const(4, SCB_ICSR);
  p.ldr_const(5, RESULTS);
  start_systick(p, 15, SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE);
  p.ldr(1, 4, 0);
  p.str(1, 5, 0);                                 // ICSR before the wrap, 16 cycles on
  p.b(p.here() + 2);                              // a new block, whose time includes the wrap
  for (unsigned i = 0; i < 40; ++i) p.h(0xBF00);  // nop
  if (read_first) {
    p.ldr(1, 4, 0);
    p.str(1, 5, 4);  // ICSR after the wrap
  }
  p.ldr_const(1, ICSR_PENDSTCLR);
  p.str(1, 4, 0);
  p.movs(1, SYST_CSR_ENABLE | SYST_CSR_CLKSOURCE);  // no more ticks pended
  p.str(1, 0, 0);
  p.cpsie();
  for (unsigned i = 0; i < 8; ++i) p.h(0xBF00);
  p.ldr_const(2, COUNTER);
  p.ldr(1, 2, 0);
  p.str(1, 5, 8);  // ticks handled after the clear
  p.ldr_const(1, ICSR_PENDSTSET);
  p.str(1, 4, 0);
  p.isb();
  p.ldr(1, 2, 0);
  p.str(1, 5, 12);  // ticks handled after the set
  p.spin();
  p.pool();
  p.vector(EXC_SYSTICK);
  note_tick(p);
  p.bx_lr();
  p.pool();

  emu::Board board = make_board(p);
  ASSERT_EQ(board.run_for(1ms).stop, emu::Stop::time);
  EXPECT_EQ(board.read32(RESULTS) & ICSR_PENDSTSET, 0u);
  if (read_first) {
    EXPECT_EQ(board.read32(RESULTS + 4) & ICSR_PENDSTSET, ICSR_PENDSTSET);
  }
  EXPECT_EQ(board.read32(RESULTS + 8), 0u) << "PENDSTCLR cleared the tick";
  EXPECT_EQ(board.read32(RESULTS + 12), 1u) << "PENDSTSET pended SysTick";
}

INSTANTIATE_TEST_SUITE_P(Emu, SysTickIcsr, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "read_first" : "clear_only"; });

// A SysTick the program has no handler for (its vector spins) ends the run as a fault event
// naming SysTick, as for any exception that is not handled.
TEST(SysTickUnhandled, IsReportedLikeOtherExceptions) {
  Program p(MSP_TOP);
  p.vector(1);
  start_systick(p, 39'999, SYST_CSR_ENABLE | SYST_CSR_TICKINT | SYST_CSR_CLKSOURCE);
  p.spin();
  p.pool();
  p.vector(EXC_SYSTICK);
  p.spin();

  emu::Board board = make_board(p);
  std::vector<emu::Event> faults;
  board.on_event([&](const emu::Event& e) {
    if (std::holds_alternative<emu::Fault>(e.what)) faults.push_back(e);
  });
  const emu::RunResult r = board.run_for(1ms);
  ASSERT_EQ(r.stop, emu::Stop::fault);
  EXPECT_NE(r.message.find("SysTick (exception 15) is not handled"), std::string::npos)
      << r.message;
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(std::get<emu::Fault>(faults[0].what).name, "SysTick");
  EXPECT_GE(faults[0].at_ns, 625'000u) << "at the first tick, 40,000 cycles of HSI's 64 MHz in";
  EXPECT_LT(faults[0].at_ns, 626'000u);
}

}  // namespace
