// A CPU read of a flash word with broken ECC: the flash records it (DBECCERR, fail address) and
// the core takes a precise BusFault, escalated to HardFault when BusFault is disabled, unless
// CCR.BFHFNMIGN and a negative execution priority (FAULTMASK) have it ignored; the load then
// returns the data.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULT = 0x20002000;
constexpr uint32_t BROKEN = 0x08100040;  // bank 2, flash word 2
constexpr uint32_t CCR_STKALIGN = 1u << 9;
constexpr uint16_t CPSID_F = 0xB671;
constexpr uint16_t CPSIE_F = 0xB661;

// Programs the flash word at BROKEN twice with different data, as the chip's controller takes
// it: the second program breaks its ECC.
void break_word(sim::Chip& chip) {
  uint64_t t = 0;
  for (const uint32_t value : {0x0F0F0F0Fu, 0x33333333u}) {
    chip.write32(FLASH_KEYR2, FLASH_KEY1);
    chip.write32(FLASH_KEYR2, FLASH_KEY2);
    chip.write32(FLASH_CR2, FLASH_CR_PG | (2u << FLASH_CR_PSIZE_Pos));
    for (unsigned i = 0; i < 8; ++i) chip.write32(BROKEN + 4 * i, value);
    chip.set_time(t += 1'000'000);
    chip.write32(FLASH_CR2, FLASH_CR_LOCK);
  }
}

struct EccCase {
  std::string name;
  bool bfhfnmign;
  bool faultmask;
  std::string fault;  // how the fault the run stops with starts; empty: none, the load returns
};

struct Loader {
  Program program;
  uint32_t load_pc;  // the load of the broken word
};

Loader load_broken_word(const EccCase& c) {
  Program p(MSP_TOP);
  p.vector(1);
  if (c.bfhfnmign) p.store(SCB_CCR, CCR_STKALIGN | SCB_CCR_BFHFNMIGN);
  p.ldr_const(0, BROKEN);
  p.ldr_const(4, RESULT);
  if (c.faultmask) p.h(CPSID_F);
  const uint32_t load_pc = p.here();
  p.ldr(1, 0, 0);
  if (c.faultmask) p.h(CPSIE_F);
  p.str(1, 4, 0);
  p.spin();
  p.pool();
  p.vector(3);  // HardFault
  p.spin();
  return {p, load_pc};
}

class FlashEcc : public testing::TestWithParam<EccCase> {};

TEST_P(FlashEcc, ReadOfABrokenWordFaultsPreciselyUnlessIgnored) {
  const EccCase& c = GetParam();
  emu::Options o;
  const Loader loader = load_broken_word(c);
  o.image = loader.program.image();
  emu::Board board(o);
  board.power_on();
  break_word(board.chip());
  ASSERT_TRUE(board.chip().flash_word_broken(BROKEN));
  board.power_on();
  const emu::RunResult r = board.run_for(1ms);
  EXPECT_NE(board.chip().peek(FLASH_SR2) & FLASH_SR_DBECCERR, 0u) << "the flash records it";
  if (c.fault.empty()) {
    EXPECT_EQ(r.stop, emu::Stop::time) << r.message;
    EXPECT_EQ(board.read32(RESULT), 0x03030303u);
  } else {
    ASSERT_EQ(r.stop, emu::Stop::fault);
    EXPECT_EQ(r.message.rfind(c.fault, 0), 0u) << r.message;
    EXPECT_NE(r.message.find("broken ECC at 0x08100040"), std::string::npos) << r.message;
    char pc[32];
    std::snprintf(pc, sizeof pc, "PC 0x%08X", loader.load_pc);
    EXPECT_NE(r.message.find(pc), std::string::npos) << "precise: " << r.message;
    EXPECT_EQ(board.read32(RESULT), 0u) << "the load and what follows it did not complete";
  }
}

const EccCase ecc_cases[] = {
    {"bus_fault_disabled", false, false, "BusFault: read of flash with broken ECC"},
    {"bfhfnmign_at_thread_priority", true, false, "BusFault: read of flash with broken ECC"},
    {"faultmask_without_bfhfnmign", false, true, "Lockup"},
    {"ignored_under_faultmask", true, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, FlashEcc, testing::ValuesIn(ecc_cases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
