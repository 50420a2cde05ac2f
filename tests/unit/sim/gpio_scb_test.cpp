// GPIO data registers and the LED pin; the system control space registers the firmware uses.
#include "chip_fixture.h"

namespace simtest {
namespace {

struct Bsrr {
  const char* name;
  uint32_t odr_before;
  uint32_t bsrr;
  uint32_t odr_after;
};

class BsrrTest : public ChipTest, public ::testing::WithParamInterface<Bsrr> {};

TEST_P(BsrrTest, SetsAndResetsPinsAtomically) {
  const auto& c = GetParam();
  chip.write32(GPIOD_ODR, c.odr_before);
  chip.write32(GPIOD_BSRR, c.bsrr);
  EXPECT_EQ(chip.read32(GPIOD_ODR), c.odr_after);
  EXPECT_EQ(chip.read32(GPIOD_BSRR), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, BsrrTest,
                         ::testing::Values(Bsrr{"Set", 0x0000, 0x00000400, 0x0400},
                                           Bsrr{"Reset", 0xFFFF, 0x04000000, 0xFBFF},
                                           Bsrr{"SetWinsOverReset", 0x0000, 0x04000400, 0x0400},
                                           Bsrr{"OthersUntouched", 0x1234, 0x00010002, 0x1236},
                                           Bsrr{"Nothing", 0x5555, 0, 0x5555}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ChipTest, LedIsLitWhilePd10IsLow) {
  chip.write32(GPIOD_BASE + GPIO_MODER, 0x00100000);
  chip.write32(GPIOD_BSRR, 1u << 10);
  EXPECT_FALSE(chip.led_lit());
  chip.write32(GPIOD_BSRR, 1u << 26);
  EXPECT_TRUE(chip.led_lit());
  chip.write32(GPIOD_ODR, chip.read32(GPIOD_ODR) ^ 0x400);
  EXPECT_FALSE(chip.led_lit());
  chip.write32(GPIOE_BASE + GPIO_ODR, 0);  // another port's pin 10
  EXPECT_FALSE(chip.led_lit());
}

TEST_F(ChipTest, InputDataShowsOutputsPullsAndOutsideLevels) {
  const uint32_t port = GPIOE_BASE;
  // Pin 0 output, pin 1 input with pull-up, pin 2 input with pull-down, pin 3 floating input.
  chip.write32(port + GPIO_MODER, 0b00'00'00'01);
  chip.write32(port + GPIO_PUPDR, 0b00'10'01'00);
  chip.poke(port + GPIO_IDR, 0b1110);  // outside levels; pulls and outputs decide their pins
  chip.write32(port + GPIO_ODR, 1);
  EXPECT_EQ(chip.read32(port + GPIO_IDR) & 0xF, 0b1011u);
  chip.write32(port + GPIO_ODR, 0);
  chip.poke(port + GPIO_IDR, 0);
  EXPECT_EQ(chip.read32(port + GPIO_IDR) & 0xF, 0b0010u);
}

TEST_F(ChipTest, NvicEnablesPendingAndFourBitPriorities) {
  // IRQ 82 (UART7) is bit 18 of word 2.
  chip.write32(NVIC_ISER0 + 8, 1u << 18);
  chip.write32(NVIC_ISER0 + 8, 1u << 19);
  EXPECT_EQ(chip.read32(NVIC_ICER0 + 8), 3u << 18);
  chip.write32(NVIC_ICER0 + 8, 1u << 18);
  EXPECT_EQ(chip.read32(NVIC_ISER0 + 8), 1u << 19);
  chip.write32(NVIC_ISPR0 + 4, 1u << 18);
  chip.write32(NVIC_ICPR0 + 4, 1u << 18);
  EXPECT_EQ(chip.read32(NVIC_ISPR0 + 4), 0u);
  // Interrupts above 149 do not exist.
  chip.write32(NVIC_ISER0 + 16, 0xFFFFFFFF);
  EXPECT_EQ(chip.read32(NVIC_ISER0 + 16), 0x003FFFFFu);
  chip.write32(NVIC_IPR0 + 80, 0xC0FFA570);
  EXPECT_EQ(chip.read32(NVIC_IPR0 + 80), 0xC0F0A070u);
}

TEST_F(ChipTest, CacheIdentificationFollowsTheSelection) {
  chip.write32(SCB_CSSELR, 0);
  const uint32_t d = chip.read32(SCB_CCSIDR);
  EXPECT_EQ((d >> 13) & 0x7FFF, 127u);  // sets
  EXPECT_EQ((d >> 3) & 0x3FF, 3u);      // ways - 1
  EXPECT_EQ(d & 7, 1u);                 // 32-byte lines
  chip.write32(SCB_CSSELR, 1);
  const uint32_t i = chip.read32(SCB_CCSIDR);
  EXPECT_EQ((i >> 13) & 0x7FFF, 255u);
  EXPECT_EQ((i >> 3) & 0x3FF, 1u);
  chip.write32(SCB_DCIMVAC, 0x08020000);
  chip.write32(SCB_DCCISW, 0);
  chip.write32(SCB_ICIALLU, 0);
}

TEST_F(ChipTest, MpuRegionsAreStorageSelectedByNumberOrValidBase) {
  chip.write32(MPU_RNR, 5);
  chip.write32(MPU_RBAR, 0x38000000);
  chip.write32(MPU_RASR, 0x0308001F);
  chip.write32(MPU_RBAR, 0x24000000 | 1u << 4 | 2);  // VALID: selects region 2
  EXPECT_EQ(chip.read32(MPU_RNR), 2u);
  EXPECT_EQ(chip.read32(MPU_RBAR), 0x24000002u);
  chip.write32(MPU_RNR, 5);
  EXPECT_EQ(chip.read32(MPU_RBAR), 0x38000005u);
  EXPECT_EQ(chip.read32(MPU_RASR), 0x0308001Fu);
  EXPECT_EQ(chip.read32(MPU_TYPE), 16u << 8);
  chip.write32(MPU_RNR, 16);
  EXPECT_TRUE(mentions(take_errors(), "16 regions"));
  EXPECT_EQ(chip.read32(MPU_RNR), 5u);
}

// The core's feature registers read the Cortex-M7's fixed values (the FPU's: double precision)
// and refuse writes.
TEST_F(ChipTest, FeatureRegistersTellTheCortexM7AndItsDoublePrecisionFpu) {
  constexpr std::pair<uint32_t, uint32_t> kValues[] = {
      {0xE000ED40, 0x00000030}, {0xE000ED50, 0x00100030}, {0xE000ED60, 0x01101110},
      {0xE000ED70, 0x01310132}, {0xE000EF40, 0x10110221}, {0xE000EF44, 0x12000011},
      {0xE000EF48, 0x00000040}};
  for (const auto& [addr, value] : kValues) EXPECT_EQ(chip.read32(addr), value) << std::hex << addr;
  EXPECT_TRUE(take_errors().empty());
  chip.write32(0xE000EF40, 0);
  EXPECT_TRUE(mentions(take_errors(), "MVFR0"));
  EXPECT_EQ(chip.read32(0xE000EF40), 0x10110221u);
}

// STKALIGN and BP read as one however CCR is written; the caches' and BFHFNMIGN's bits as written.
TEST_F(ChipTest, CcrKeepsStackAlignmentAndBranchPredictionOn) {
  chip.write32(SCB_CCR, 0);
  EXPECT_EQ(chip.read32(SCB_CCR), 0x00040200u);
  chip.write32(SCB_CCR, SCB_CCR_IC | SCB_CCR_DC | SCB_CCR_BFHFNMIGN);
  EXPECT_EQ(chip.read32(SCB_CCR), 0x00070300u);
}

TEST_F(ChipTest, TcmControlKeepsItsSizeField) {
  chip.write32(SCB_ITCMCR, 0xFFFFFFFF);
  chip.write32(SCB_DTCMCR, 1);
  EXPECT_EQ(chip.read32(SCB_ITCMCR), 0x38u | 7);
  EXPECT_EQ(chip.read32(SCB_DTCMCR), 0x40u | 1);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

// The register-storage models: what a write followed by a read gives, per access kind.
struct Stored {
  const char* name;
  uint32_t addr;
  uint32_t reset;
  uint32_t before;  // poked first
  uint32_t write;
  uint32_t read;
};

class StorageTest : public ChipTest, public ::testing::WithParamInterface<Stored> {};

TEST_P(StorageTest, HoldsWhatTheAccessKindAllows) {
  const auto& c = GetParam();
  EXPECT_EQ(chip.read32(c.addr), c.reset);
  if (c.before != c.reset) chip.poke(c.addr, c.before);
  chip.write32(c.addr, c.write);
  EXPECT_EQ(chip.read32(c.addr), c.read);
  chip.system_reset(0);
  EXPECT_EQ(chip.read32(c.addr), c.reset);
}

INSTANTIATE_TEST_SUITE_P(
    Registers, StorageTest,
    ::testing::Values(Stored{"Tim5Psc", TIM5_BASE + TIM_PSC, 0, 0, 199, 199},
                      Stored{"Tim5Arr", TIM5_BASE + TIM_ARR, 0xFFFFFFFF, 0xFFFFFFFF, 1000, 1000},
                      Stored{"Tim5SrClearsOnZero", TIM5_BASE + TIM_SR, 0, 0x3, ~TIM_SR_CC1IF, 0x1},
                      Stored{"Tim5EgrReadsZero", TIM5_BASE + TIM_EGR, 0, 0, TIM_EGR_UG, 0},
                      Stored{"RngCr", RNG_CR, 0, 0, RNG_CR_RNGEN | RNG_CR_IE,
                             RNG_CR_RNGEN | RNG_CR_IE},
                      Stored{"Iwdg1KrReadsZero", IWDG1_BASE + IWDG_KR, 0, 0, 0xCCCC, 0},
                      Stored{"SyscfgExticr1", SYSCFG_BASE + 0x08, 0, 0, 0x4321, 0x4321},
                      // Bits 2, 7 and 29:9 of FPCCR are reserved in ARMv7-M.
                      Stored{"Fpccr", FPU_FPCCR, 0xC0000000, 0xC0000000, 0xFFFFFFFF, 0xC000017B},
                      Stored{"Fpdscr", FPU_FPDSCR, 0, 0, 0xFFFFFFFF, 0x07C00000}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace simtest
