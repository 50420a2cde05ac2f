#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/flash.h"
#include "common/stm32_util.h"
#include "flash_test_support.h"
#include "hw/regs.h"

namespace flashtest {
namespace {

using Kind = Access::Kind;

// Eight words that differ from each other and from the erased state.
std::array<uint32_t, 8> block_data(uint32_t seed) {
  std::array<uint32_t, 8> w{};
  for (uint32_t i = 0; i < 8; i++) w[i] = seed * 0x01000193u + i * 0x11111111u;
  return w;
}

size_t index_of(const std::vector<Access>& trace, uint32_t addr, uint32_t value, size_t from = 0) {
  for (size_t i = from; i < trace.size(); i++) {
    if (trace[i].kind == Kind::write && trace[i].addr == addr && trace[i].value == value) return i;
  }
  return trace.size();
}

class FlashDriver : public FlashBoard {};

struct EraseCase {
  uint32_t page;
  uint32_t cr;
  uint32_t sector;
};

class FlashErase : public FlashBoard, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(FlashErase, ProgramsBankAndSectorThenInvalidatesThePage) {
  const uint32_t page = GetParam().page, cr = GetParam().cr, sector = GetParam().sector;
  const uint32_t base = FLASH_ARRAY_BASE + page * STM32_FLASH_PAGESIZE;
  set_flash_word(base + 0x100, 0x12345678);
  const uint32_t other_cr = cr == FLASH_CR1 ? FLASH_CR2 : FLASH_CR1;

  EXPECT_TRUE(call([&] { return stm32_flash_erasepage(page); }));
  EXPECT_GE(board.host.now_ns(), sec(1));  // the erase was waited for
  EXPECT_EQ(flash_word(base + 0x100), 0xFFFFFFFFu);
  EXPECT_TRUE(both_banks_locked());

  const auto& trace = board.chip.accesses();
  EXPECT_EQ(values_written_to(FLASH_KEYR1), (std::vector<uint32_t>{FLASH_KEY1, FLASH_KEY2}));
  EXPECT_EQ(values_written_to(FLASH_KEYR2), (std::vector<uint32_t>{FLASH_KEY1, FLASH_KEY2}));
  EXPECT_EQ(values_written_to(FLASH_CCR1), std::vector<uint32_t>{0xFFFFFFFF});
  EXPECT_EQ(values_written_to(FLASH_CCR2), std::vector<uint32_t>{0xFFFFFFFF});

  const uint32_t command = (sector << 8) | 0x24;
  const auto cr_writes = values_written_to(cr);
  ASSERT_EQ(cr_writes.size(), 4u);  // command, START, SER cleared, LOCK
  EXPECT_EQ(cr_writes[0], command);
  EXPECT_EQ(cr_writes[1], command | FLASH_CR_START);
  EXPECT_EQ(cr_writes[2], command & ~FLASH_CR_SER);
  EXPECT_EQ(cr_writes[3] & FLASH_CR_LOCK, FLASH_CR_LOCK);
  EXPECT_EQ(values_written_to(other_cr).size(), 1u);  // its LOCK only

  const size_t keys_done = index_of(trace, FLASH_KEYR2, FLASH_KEY2);
  const size_t commanded = index_of(trace, cr, command);
  const size_t started = index_of(trace, cr, command | FLASH_CR_START);
  EXPECT_LT(keys_done, commanded);
  EXPECT_LT(commanded, started);
  // SER is cleared once the bank's status has read idle after the erase.
  const size_t ser_cleared = index_of(trace, cr, command & ~FLASH_CR_SER);
  const uint32_t sr = cr - FLASH_CR1 + FLASH_SR1;
  std::optional<uint32_t> last_status;
  for (size_t i = started; i < ser_cleared; i++) {
    if (trace[i].kind == Kind::read && trace[i].addr == sr) last_status = trace[i].value;
  }
  ASSERT_TRUE(last_status);
  EXPECT_EQ(*last_status & (FLASH_SR_BSY | FLASH_SR_QW), 0u);

  // The page's lines, in order, between barriers, after the erase and before the lock (the
  // blank check after the lock invalidates each line again as it reads it).
  std::vector<uint32_t> lines;
  size_t first_line = trace.size(), last_line = 0;
  const size_t locked = index_of(trace, cr, cr_writes[3]);
  for (size_t i = 0; i < locked; i++) {
    if (trace[i].kind == Kind::write && trace[i].addr == SCB_DCIMVAC) {
      lines.push_back(trace[i].value);
      first_line = std::min(first_line, i);
      last_line = i;
    }
  }
  ASSERT_EQ(lines.size(), STM32_FLASH_PAGESIZE / 32);
  for (size_t i = 0; i < lines.size(); i++) ASSERT_EQ(lines[i], base + 32 * i);
  EXPECT_GT(first_line, started);
  EXPECT_EQ(trace[first_line - 1].kind, Kind::dsb);
  EXPECT_EQ(trace[last_line + 1].kind, Kind::dsb);
  EXPECT_EQ(trace[last_line + 2].kind, Kind::isb);
  EXPECT_LT(last_line, locked);
}

INSTANTIATE_TEST_SUITE_P(Pages, FlashErase,
                         ::testing::Values(EraseCase{1, FLASH_CR1, 1}, EraseCase{7, FLASH_CR1, 7},
                                           EraseCase{8, FLASH_CR2, 0}, EraseCase{15, FLASH_CR2, 7}),
                         [](const auto& info) {
                           return "page_" + std::to_string(info.param.page);
                         });

TEST_F(FlashDriver, PagesPastTheEndTouchNothing) {
  for (uint32_t page : {16u, 17u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(call([&] { return stm32_flash_erasepage(page); }));
    EXPECT_FALSE(call([&] { return stm32_flash_ispageerased(page); }));
    EXPECT_EQ(stm32_flash_getpageaddr(page), 0u);
  }
  EXPECT_TRUE(board.chip.accesses().empty());
  EXPECT_EQ(stm32_flash_getpageaddr(8), FLASH_BANK2_BASE);
  EXPECT_EQ(stm32_flash_getpageaddr(15), 0x081E0000u);
}

TEST_F(FlashDriver, BlankCheckStopsAtTheFirstProgrammedWord) {
  EXPECT_TRUE(call([] { return stm32_flash_ispageerased(3); }));
  EXPECT_EQ(flash_reads(), STM32_FLASH_PAGESIZE / 4);

  const uint32_t base = stm32_flash_getpageaddr(3);
  set_flash_word(base + STM32_FLASH_PAGESIZE - 4, 0xFFFFFFFE);
  EXPECT_FALSE(call([] { return stm32_flash_ispageerased(3); }));

  set_flash_word(base + 8, 0);
  board.chip.clear_accesses();
  EXPECT_FALSE(call([] { return stm32_flash_ispageerased(3); }));
  EXPECT_EQ(flash_reads(), 3u);
}

TEST_F(FlashDriver, InjectedEraseFailureGivesFalse) {
  const uint32_t base = stm32_flash_getpageaddr(9);
  set_flash_word(base, 0);
  board.chip.fail_erase(9);
  EXPECT_FALSE(call([] { return stm32_flash_erasepage(9); }));
  EXPECT_TRUE(both_banks_locked());
}

TEST_F(FlashDriver, WriteProgramsEachBlockWithEightAscendingStores) {
  const auto a = block_data(1), b = block_data(2);
  std::array<uint32_t, 16> data{};
  std::copy(a.begin(), a.end(), data.begin());
  std::copy(b.begin(), b.end(), data.begin() + 8);
  const uint32_t at = 0x08020000;

  EXPECT_TRUE(call([&] { return stm32_flash_write(at, data.data(), 64); }));
  for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(flash_word(at + 4 * i), data[i]);
  EXPECT_EQ(board.chip.flash_operations(), 2u);
  EXPECT_TRUE(both_banks_locked());

  const auto stores = flash_stores();
  ASSERT_EQ(stores.size(), 16u);
  for (uint32_t i = 0; i < 16; i++) {
    EXPECT_EQ(stores[i].addr, at + 4 * i);
    EXPECT_EQ(stores[i].value, data[i]);
  }
  // PG set before and cleared after each block; bank 2 is never programmed.
  const auto cr1 = values_written_to(FLASH_CR1);
  ASSERT_EQ(cr1.size(), 5u);
  EXPECT_NE(cr1[0] & FLASH_CR_PG, 0u);
  EXPECT_EQ(cr1[1] & FLASH_CR_PG, 0u);
  EXPECT_NE(cr1[2] & FLASH_CR_PG, 0u);
  EXPECT_EQ(cr1[3] & FLASH_CR_PG, 0u);
  EXPECT_NE(cr1[4] & FLASH_CR_LOCK, 0u);
  EXPECT_EQ(values_written_to(FLASH_CR2).size(), 1u);
}

TEST_F(FlashDriver, BlocksEqualToFlashAreSkipped) {
  const auto a = block_data(3);
  const std::array<uint32_t, 8> erased = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                          0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  const uint32_t at = 0x08040000;
  ASSERT_TRUE(call([&] { return stm32_flash_write(at, a.data(), 32); }));
  board.chip.clear_accesses();

  EXPECT_TRUE(call([&] { return stm32_flash_write(at, a.data(), 32); }));  // programmed, equal
  EXPECT_TRUE(call([&] { return stm32_flash_write(at + 32, erased.data(), 32); }));  // blank, equal
  EXPECT_TRUE(flash_stores().empty());
  EXPECT_EQ(board.chip.flash_operations(), 1u);

  // The all-ones block stayed blank and still takes data.
  const auto b = block_data(4);
  EXPECT_TRUE(call([&] { return stm32_flash_write(at + 32, b.data(), 32); }));
  EXPECT_EQ(flash_word(at + 32), b[0]);
}

TEST_F(FlashDriver, DifferentDataOverAProgrammedBlockFailsAndStoresNothingThere) {
  const auto old_data = block_data(5);
  const uint32_t at = 0x08060000;
  ASSERT_TRUE(call([&] { return stm32_flash_write(at + 32, old_data.data(), 32); }));
  board.chip.clear_accesses();

  std::array<uint32_t, 16> data{};
  const auto fresh = block_data(6), other = block_data(7);
  std::copy(fresh.begin(), fresh.end(), data.begin());
  std::copy(other.begin(), other.end(), data.begin() + 8);
  EXPECT_FALSE(call([&] { return stm32_flash_write(at, data.data(), 64); }));

  EXPECT_EQ(flash_word(at), fresh[0]);  // the block before it stays programmed
  for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(flash_word(at + 32 + 4 * i), old_data[i]);
  for (const auto& s : flash_stores()) EXPECT_LT(s.addr, at + 32);
  EXPECT_TRUE(both_banks_locked());
}

TEST_F(FlashDriver, InjectedProgramFailureGivesFalse) {
  const auto a = block_data(8);
  board.chip.fail_program(0x08080000);
  EXPECT_FALSE(call([&] { return stm32_flash_write(0x08080000, a.data(), 32); }));
  EXPECT_TRUE(both_banks_locked());
}

TEST_F(FlashDriver, WriteAcrossTheBankBoundarySwitchesRegistersAt0x08100000) {
  std::array<uint32_t, 16> data{};
  const auto a = block_data(9), b = block_data(10);
  std::copy(a.begin(), a.end(), data.begin());
  std::copy(b.begin(), b.end(), data.begin() + 8);
  EXPECT_TRUE(call([&] { return stm32_flash_write(FLASH_BANK2_BASE - 32, data.data(), 64); }));
  EXPECT_EQ(flash_word(FLASH_BANK2_BASE - 32), a[0]);
  EXPECT_EQ(flash_word(FLASH_BANK2_BASE), b[0]);

  // Bank 1's PG frames the stores below the boundary, bank 2's those from it.
  const auto& trace = board.chip.accesses();
  std::vector<std::pair<uint32_t, uint32_t>> pg_sets;  // (CR address, trace index)
  for (size_t i = 0; i < trace.size(); i++) {
    const auto& t = trace[i];
    if (t.kind == Kind::write && (t.addr == FLASH_CR1 || t.addr == FLASH_CR2) &&
        (t.value & FLASH_CR_PG)) {
      pg_sets.emplace_back(t.addr, static_cast<uint32_t>(i));
    }
  }
  ASSERT_EQ(pg_sets.size(), 2u);
  EXPECT_EQ(pg_sets[0].first, FLASH_CR1);
  EXPECT_EQ(pg_sets[1].first, FLASH_CR2);
  EXPECT_EQ(values_written_to(FLASH_CCR2).size(), 2u);
  const size_t first_bank2_store = index_of(trace, FLASH_BANK2_BASE, b[0]);
  EXPECT_GT(first_bank2_store, pg_sets[1].second);
  EXPECT_LT(index_of(trace, FLASH_BANK2_BASE - 4, a[7]), pg_sets[1].second);
}

struct RefusedWrite {
  const char* name;
  uint32_t address;
  uint32_t length;
};

class FlashRefusedWrite : public FlashBoard, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(FlashRefusedWrite, ReturnsFalseWithoutTouchingTheController) {
  const std::vector<uint32_t> data(64, 0);
  EXPECT_FALSE(
      call([&] { return stm32_flash_write(GetParam().address, data.data(), GetParam().length); }));
  EXPECT_TRUE(board.chip.accesses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, FlashRefusedWrite,
    ::testing::Values(RefusedWrite{"address_16_past_a_flash_word", 0x08020010, 32},
                      RefusedWrite{"length_48", 0x08020000, 48},
                      RefusedWrite{"length_4", 0x08020000, 4},
                      RefusedWrite{"below_the_array", FLASH_ARRAY_BASE - 32, 32},
                      RefusedWrite{"past_the_array_end", FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE - 32,
                                   64},
                      RefusedWrite{"ram", 0x24000000, 32},
                      RefusedWrite{"length_wrapping_the_address", 0x08020000, 0xFFFFFFE0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashDriver, EmptyWriteOnlyUnlocksAndLocks) {
  EXPECT_TRUE(call([] { return stm32_flash_write(0x08020000, nullptr, 0); }));
  EXPECT_EQ(values_written_to(FLASH_KEYR1).size(), 2u);
  EXPECT_EQ(values_written_to(FLASH_KEYR2).size(), 2u);
  EXPECT_TRUE(flash_stores().empty());
  EXPECT_TRUE(both_banks_locked());
}

TEST_F(FlashDriver, KeepUnlockedUnlocksOnceAndLocksOnce) {
  call([] {
    stm32_flash_keep_unlocked(true);
    stm32_flash_keep_unlocked(true);
  });
  EXPECT_FALSE((board.chip.peek(FLASH_CR1) | board.chip.peek(FLASH_CR2)) & FLASH_CR_LOCK);

  const auto a = block_data(11);
  EXPECT_TRUE(call([] { return stm32_flash_erasepage(2); }));
  EXPECT_TRUE(call([&] { return stm32_flash_write(0x08040000, a.data(), 32); }));
  EXPECT_EQ(values_written_to(FLASH_KEYR1), (std::vector<uint32_t>{FLASH_KEY1, FLASH_KEY2}));
  EXPECT_EQ(values_written_to(FLASH_KEYR2), (std::vector<uint32_t>{FLASH_KEY1, FLASH_KEY2}));
  EXPECT_FALSE((board.chip.peek(FLASH_CR1) | board.chip.peek(FLASH_CR2)) & FLASH_CR_LOCK);

  call([] {
    stm32_flash_keep_unlocked(false);
    stm32_flash_keep_unlocked(false);
  });
  EXPECT_TRUE(both_banks_locked());
  const auto locks = [](const std::vector<uint32_t>& v) {
    return std::ranges::count_if(v, [](uint32_t x) { return (x & FLASH_CR_LOCK) != 0; });
  };
  EXPECT_EQ(locks(values_written_to(FLASH_CR1)), 1);
  EXPECT_EQ(locks(values_written_to(FLASH_CR2)), 1);
}

struct StuckCase {
  const char* name;
  uint32_t bank;
  bool erase;
  uint32_t target;  // page to erase or address to write
};

class FlashStuckBank : public FlashBoard, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(FlashStuckBank, GivesUpAfterTheLimitAndStillLocks) {
  const auto& c = GetParam();
  board.chip.stick_busy(c.bank);
  const auto a = block_data(12);
  board.chip.set_trace(false);

  const bool ok = call(
      [&] {
        return c.erase ? stm32_flash_erasepage(c.target)
                       : stm32_flash_write(c.target, a.data(), 32);
      },
      sec(120));
  EXPECT_FALSE(ok);
  // The operation's own wait and the lock's wait each give up after 10 s.
  EXPECT_GE(board.host.now_ns(), sec(10));
  EXPECT_LE(board.host.now_ns(), sec(21));
  EXPECT_TRUE(both_banks_locked());
}

INSTANTIATE_TEST_SUITE_P(Operations, FlashStuckBank,
                         ::testing::Values(StuckCase{"erase_bank1", 1, true, 2},
                                           StuckCase{"erase_bank2", 2, true, 9},
                                           StuckCase{"write_bank1", 1, false, 0x08020000},
                                           StuckCase{"write_bank2", 2, false, 0x08120000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashDriver, CacheInvalidateWritesEveryLineBetweenBarriers) {
  call([] { stm32_cacheBufferInvalidate(0x08020000, 0x60); });
  const std::vector<Access>& trace = board.chip.accesses();
  ASSERT_EQ(trace.size(), 6u);
  EXPECT_EQ(trace[0].kind, Kind::dsb);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(trace[1 + i].kind, Kind::write);
    EXPECT_EQ(trace[1 + i].addr, SCB_DCIMVAC);
    EXPECT_EQ(trace[1 + i].value, 0x08020000 + 32 * i);
  }
  EXPECT_EQ(trace[4].kind, Kind::dsb);
  EXPECT_EQ(trace[5].kind, Kind::isb);
}

}  // namespace
}  // namespace flashtest
