// The hand-off: which images start, that a refused one changes nothing, and the exact order of
// what a started one does on the way out.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "boot_test.h"
#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "test_board.h"

namespace {

using boottest::Access;
using boottest::find_from;
using boottest::good_vectors;
using boottest::Vectors;
using boottest::write_to;
using h7test::sec;
using kit::host::CoreOp;
using kit::host::Ended;

struct ImageCase {
  const char* name;
  Vectors vectors;
  bool startable;
};

Vectors with(Vectors v, size_t i, uint32_t value) {
  v[i] = value;
  return v;
}

const ImageCase image_cases[] = {
    {"erased",
     {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
      0xFFFFFFFF},
     false},
    {"good", good_vectors, true},
    {"sp_erased", with(good_vectors, 0, 0xFFFFFFFF), false},
    {"reset_erased", with(good_vectors, 1, 0xFFFFFFFF), false},
    {"word2_erased", with(good_vectors, 2, 0xFFFFFFFF), false},
    {"word3_erased", with(good_vectors, 3, 0xFFFFFFFF), false},
    {"word4_erased", with(good_vectors, 4, 0xFFFFFFFF), false},
    {"word5_erased", with(good_vectors, 5, 0xFFFFFFFF), false},
    {"word6_erased", with(good_vectors, 6, 0xFFFFFFFF), false},
    {"word7_erased", with(good_vectors, 7, 0xFFFFFFFF), false},
    {"reset_at_app_base", with(good_vectors, 1, 0x08020000), true},
    {"reset_last_area_byte", with(good_vectors, 1, 0x081BFFFF), true},
    {"reset_past_area", with(good_vectors, 1, 0x081C0000), false},
    {"reset_below_area", with(good_vectors, 1, 0x0801FFFF), false},
    {"reset_in_bootloader", with(good_vectors, 1, 0x08000201), false},
    {"reset_in_ram", with(good_vectors, 1, 0x20000001), false},
    {"any_stack_pointer", with(good_vectors, 0, 0), true},
};

class Handoff : public testing::TestWithParam<ImageCase> {};

TEST_P(Handoff, StartsOnlyCompleteImagesWithTheirResetVectorInTheArea) {
  const ImageCase& c = GetParam();
  h7test::TestBoard board;
  boottest::write_vectors(board.chip, c.vectors);
  board.chip.set_trace(true);
  const uint32_t ccr = board.chip.peek(SCB_CCR);

  const Ended ended = board.run([] { jump_to_app(); }, sec(1));

  if (c.startable) {
    ASSERT_EQ(ended, Ended::handoff);
    ASSERT_TRUE(board.host.cpu().started.has_value());
    EXPECT_EQ(board.host.cpu().started->sp, c.vectors[0]);
    EXPECT_EQ(board.host.cpu().started->pc, c.vectors[1]);
  } else {
    ASSERT_EQ(ended, Ended::returned);
    // Nothing but reads of the image's first words, in a read run that leaves SCB_CCR as it was,
    // past the data cache: their line is invalidated first, which changes no state.
    EXPECT_EQ(board.chip.peek(SCB_CCR), ccr);
    for (const auto& a : board.chip.accesses()) {
      if (boottest::in_read_run(a)) continue;
      if (a.kind == Access::Kind::write && a.addr == SCB_DCIMVAC) {
        EXPECT_EQ(a.value, APP_BASE);
        continue;
      }
      EXPECT_EQ(a.kind, Access::Kind::read);
      EXPECT_GE(a.addr, APP_BASE);
      EXPECT_LT(a.addr, APP_BASE + 32);
    }
    EXPECT_FALSE(board.host.cpu().primask);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, Handoff, testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The STM32H743's L1 data cache: 16 KiB, 4-way set associative, 32-byte lines, so 128 sets.
constexpr uint32_t DCACHE_BYTES = 16 * 1024;
constexpr uint32_t DCACHE_WAYS = 4;
constexpr uint32_t DCACHE_LINE_BYTES = 32;
constexpr uint32_t DCACHE_SETS = 128;
static_assert(DCACHE_SETS * DCACHE_WAYS * DCACHE_LINE_BYTES == DCACHE_BYTES);
// SCB_DCCISW takes the set above the line offset (bit 5 up, for 32-byte lines) and the way in
// the top bits (30 and 31, for 4 ways).
constexpr uint32_t DCCISW_SET_SHIFT = 5;
constexpr uint32_t DCCISW_WAY_SHIFT = 30;

// APB1L, APB1H and APB2: each bus's enable and low-power enable register.
constexpr uint32_t buses[][2] = {{RCC_C1_APB1LENR, RCC_C1_APB1LLPENR},
                                 {RCC_C1_APB1HENR, RCC_C1_APB1HLPENR},
                                 {RCC_C1_APB2ENR, RCC_C1_APB2LPENR}};
// Per bus: read the enable, clear it, read the low-power enable, clear it, read it back.
constexpr size_t ACCESSES_PER_BUS = 5;

bool write_with(const Access& a, uint32_t addr, uint32_t bits) {
  return a.kind == Access::Kind::write && a.addr == addr && (a.value & bits) == bits;
}

// A started image: the resident loop has run (UART open, flash kept unlocked by an erase, LED
// blinking, more bus clocks on), then the hand-off, traced.
class HandoffSequence : public testing::Test {
 protected:
  void SetUp() override {
    boottest::write_vectors(board.chip, good_vectors);
    ASSERT_EQ(board.run(
                  [] {
                    init_uarts();
                    flash_init();
                    flash_set_keep_unlocked(true);
                    led_set(LED_ON);
                  },
                  sec(1)),
              Ended::returned);
    board.chip.poke(RCC_C1_APB1HENR, 0x00000120);
    board.chip.poke(RCC_C1_APB2ENR, 0x00010001);
    ASSERT_NE(board.chip.peek(FLASH_CR1) & FLASH_CR_LOCK, FLASH_CR_LOCK);
    ASSERT_TRUE(board.chip.led_lit());

    board.chip.set_trace(true);
    ASSERT_EQ(board.run([] { jump_to_app(); }, sec(2)), Ended::handoff);
  }

  const std::vector<Access>& trace() const { return board.chip.accesses(); }
  // The first access to an RCC register: the start of the clocks' switch-off.
  size_t clocks_off() const {
    return find_from(trace(), 0, [](const Access& a) {
      return a.addr >= RCC_BASE && a.addr < RCC_BASE + 0x400;
    });
  }
  size_t after_clocks_off() const { return clocks_off() + std::size(buses) * ACCESSES_PER_BUS; }

  h7test::TestBoard board;
};

TEST_F(HandoffSequence, LocksFlashThenDarkensTheLedThenStopsTheClocks) {
  const auto& t = trace();
  const size_t lock1 =
      find_from(t, 0, [](const Access& a) { return write_with(a, FLASH_CR1, FLASH_CR_LOCK); });
  const size_t lock2 =
      find_from(t, 0, [](const Access& a) { return write_with(a, FLASH_CR2, FLASH_CR_LOCK); });
  const size_t led = find_from(t, 0, [](const Access& a) {
    return a.kind == Access::Kind::write && a.addr == GPIOD_BSRR && a.value == 0x400;
  });
  ASSERT_LT(lock1, lock2);
  ASSERT_LT(lock2, led);
  ASSERT_LT(led, clocks_off());
}

TEST_F(HandoffSequence, SwitchesEachBusClockOffAndReadsItBack) {
  const auto& t = trace();
  size_t i = clocks_off();
  for (const auto& bus : buses) {
    const std::pair<Access::Kind, uint32_t> expected[ACCESSES_PER_BUS] = {
        {Access::Kind::read, bus[0]},
        {Access::Kind::write, bus[0]},
        {Access::Kind::read, bus[1]},
        {Access::Kind::write, bus[1]},
        {Access::Kind::read, bus[1]}};
    for (const auto& [kind, addr] : expected) {
      ASSERT_LT(i, t.size());
      EXPECT_EQ(t[i].kind, kind);
      EXPECT_EQ(t[i].addr, addr);
      if (kind == Access::Kind::write) {
        EXPECT_EQ(t[i].value, 0u);
      }
      i++;
    }
  }
}

// Interrupts off, vector table moved, then the data cache cleaned, then the instruction cache,
// then the branch.
TEST_F(HandoffSequence, MasksInterruptsMovesTheTableThenCleansTheCachesThenBranches) {
  const auto& t = trace();
  const size_t i = after_clocks_off();
  const size_t irq_off =
      find_from(t, i, [](const Access& a) { return boottest::is_core(a, CoreOp::disable_irq); });
  const size_t vtor = find_from(t, i, write_to(SCB_VTOR));
  const size_t csselr = find_from(t, i, write_to(SCB_CSSELR));
  const size_t first_dccisw = find_from(t, i, write_to(SCB_DCCISW));
  const size_t iciallu = find_from(t, i, write_to(SCB_ICIALLU));
  const size_t start =
      find_from(t, i, [](const Access& a) { return boottest::is_core(a, CoreOp::start_image); });
  EXPECT_EQ(irq_off, i);
  EXPECT_LT(irq_off, vtor);
  EXPECT_LT(vtor, csselr);
  EXPECT_LT(csselr, first_dccisw);
  EXPECT_LT(first_dccisw, iciallu);
  EXPECT_EQ(start, t.size() - 1) << "nothing after the branch";
}

// Every line of the data cache is cleaned and invalidated before the instruction cache is, set
// by set from the top, way by way from the top within each set.
TEST_F(HandoffSequence, CleansTheDataCacheSetBySetWayByWayFromTheTop) {
  const auto& t = trace();
  const size_t iciallu = find_from(t, 0, write_to(SCB_ICIALLU));
  std::vector<uint32_t> dccisw;
  for (size_t k = 0; k < iciallu; k++) {
    if (write_to(SCB_DCCISW)(t[k])) dccisw.push_back(t[k].value);
  }
  ASSERT_EQ(dccisw.size(), 512u);
  EXPECT_EQ(dccisw.front(), 0xC0000FE0u) << std::hex << "set 127, way 3";
  EXPECT_EQ(dccisw.back(), 0x00000000u) << std::hex << "set 0, way 0";
  size_t n = 0;
  for (uint32_t set = DCACHE_SETS; set-- > 0;) {
    for (uint32_t way = DCACHE_WAYS; way-- > 0;) {
      EXPECT_EQ(dccisw[n++], set << DCCISW_SET_SHIFT | way << DCCISW_WAY_SHIFT)
          << "set " << set << ", way " << way;
    }
  }
}

TEST_F(HandoffSequence, EntersTheImageInThePromisedState) {
  const auto& cpu = board.host.cpu();
  ASSERT_TRUE(cpu.started.has_value());
  EXPECT_EQ(cpu.started->basepri, 0x30u);
  EXPECT_EQ(cpu.started->sp, boottest::GOOD_SP);
  EXPECT_EQ(cpu.started->pc, boottest::GOOD_RESET);
  EXPECT_TRUE(cpu.primask);
  EXPECT_EQ(board.chip.peek(SCB_VTOR), APP_BASE);
  EXPECT_EQ(board.chip.peek(SCB_CCR) & (SCB_CCR_DC | SCB_CCR_IC), 0u);
  for (const auto& bus : buses) {
    EXPECT_EQ(board.chip.peek(bus[0]), 0u);
    EXPECT_EQ(board.chip.peek(bus[1]), 0u);
  }
  EXPECT_EQ(board.chip.peek(FLASH_CR1) & FLASH_CR_LOCK, FLASH_CR_LOCK);
  EXPECT_EQ(board.chip.peek(FLASH_CR2) & FLASH_CR_LOCK, FLASH_CR_LOCK);
  EXPECT_FALSE(board.chip.led_lit());
}

}  // namespace
