// The registers as main finds them: clock plan, power, flash, core, system time, RNG, clock
// gates, interrupt controller; and the clock frequencies they decode to.
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bringup_test.h"
#include "hw/mmio.h"
#include "kit/kernel.h"
#include "kit/serial.h"

namespace bringup {
namespace {

struct Expect {
  const char* name;
  uint32_t addr;
  uint32_t mask;
  uint32_t value;
};

struct Group {
  const char* name;
  std::vector<Expect> regs;
};

void PrintTo(const Group& g, std::ostream* os) {
  *os << g.name;
}

constexpr uint32_t ALL = 0xFFFFFFFF;

constexpr uint32_t RCC_CR_CSION = 1u << 7;
constexpr uint32_t RCC_CR_PLLS_ON_READY = RCC_CR_PLL1ON | RCC_CR_PLL1RDY | RCC_CR_PLL2ON |
                                          RCC_CR_PLL2RDY | RCC_CR_PLL3ON | RCC_CR_PLL3RDY;
constexpr uint32_t RCC_CR_PLANNED = RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSI48ON |
                                    RCC_CR_HSI48RDY | RCC_CR_HSEON | RCC_CR_HSERDY |
                                    RCC_CR_PLLS_ON_READY;
constexpr uint32_t SWS_PLL1 = 3u << RCC_CFGR_SWS_Pos;
constexpr uint32_t GPIO_CLOCKS = 0x7FF;
constexpr uint32_t SYSCFG_CLOCK = 1u << 1;
constexpr uint32_t RNG_CLOCK = 1u << 6;
constexpr uint32_t SRAM123_CLOCKS = 0xE0000000;
constexpr uint32_t DBG_TIM5_STOP = 1u << 3;
constexpr uint32_t TCM_EN = 1u << 0;
constexpr uint32_t MPU_RBAR_ADDR = 0xFFFFFFE0;
constexpr uint32_t AIRCR_PRIGROUP = 0x7u << SCB_AIRCR_PRIGROUP_Pos;

const std::vector<Group>& groups() {
  static const std::vector<Group> g{
      {"ClockPlan",
       {
           {"RCC_CR oscillators and PLLs", RCC_CR, RCC_CR_PLANNED | RCC_CR_HSEBYP | RCC_CR_CSION,
            RCC_CR_PLANNED},
           {"RCC_CFGR, SWS = PLL1", RCC_CFGR, ALL, 0x08908800 | 3u | SWS_PLL1},
           {"RCC_HSICFGR", RCC_HSICFGR, ALL, 0x40000000},
           {"RCC_CSR, LSI off", RCC_CSR, ALL, 0},
           {"RCC_PLLCKSELR", RCC_PLLCKSELR, ALL, 0x00603032},
           {"RCC_PLL1DIVR", RCC_PLL1DIVR, ALL, 0x01090263},
           {"RCC_PLL1FRACR", RCC_PLL1FRACR, ALL, 0},
           {"RCC_PLL2DIVR", RCC_PLL2DIVR, ALL, 0x0205044A},
           {"RCC_PLL2FRACR", RCC_PLL2FRACR, ALL, 0},
           {"RCC_PLL3DIVR", RCC_PLL3DIVR, ALL, 0x08050E47},
           {"RCC_PLL3FRACR", RCC_PLL3FRACR, ALL, 0},
           {"RCC_PLLCFGR", RCC_PLLCFGR, ALL, 0x01BF0BDD},
           {"RCC_D1CFGR", RCC_D1CFGR, ALL, 0x48},
           {"RCC_D2CFGR", RCC_D2CFGR, ALL, 0x440},
           {"RCC_D3CFGR", RCC_D3CFGR, ALL, 0x40},
           {"RCC_D1CCIPR", RCC_D1CCIPR, ALL, 0x20000020},
           {"RCC_D2CCIP1R", RCC_D2CCIP1R, ALL, 0x10010000},
           {"RCC_D2CCIP2R", RCC_D2CCIP2R, ALL, 0x00E01009},
           {"RCC_D3CCIPR", RCC_D3CCIPR, ALL, 0x10010100},
           {"AXI target 7 read issuing overridden", AXI_TARG7_FN_MOD, ALL, 0x1},
       }},
      {"Power",
       {
           {"PWR_CR1, SVOS 3 and DBP", PWR_CR1, ALL, 0xF000C000 | PWR_CR1_DBP},
           {"PWR_CR2, BREN", PWR_CR2, 0xFFFF, 0x1},
           {"PWR_CR3, LDO supply, USB33DEN", PWR_CR3, ALL, 0x01000006},
           {"PWR_CSR1.ACTVOSRDY", PWR_CSR1, PWR_CSR1_ACTVOSRDY, PWR_CSR1_ACTVOSRDY},
           {"PWR_CPUCR", PWR_CPUCR, ALL, 0},
           {"PWR_D3CR, VOS 3", PWR_D3CR, 0xC000, 0xC000},
       }},
      {"FlashAndCore",
       {
           {"FLASH_ACR, 2 wait states, WRHIGHFREQ 2", FLASH_ACR, ALL, 0x22},
           {"ITCMCR.EN", SCB_ITCMCR, TCM_EN, TCM_EN},
           {"DTCMCR.EN", SCB_DTCMCR, TCM_EN, TCM_EN},
           {"caches on", SCB_CCR, SCB_CCR_IC | SCB_CCR_DC, SCB_CCR_IC | SCB_CCR_DC},
           {"MPU_CTRL, MPU off", MPU_CTRL, ALL, 0},
           {"MPU_RNR", MPU_RNR, ALL, 5},
           {"MPU_RBAR region 5", MPU_RBAR, MPU_RBAR_ADDR, 0x38000000},
           {"MPU_RASR region 5", MPU_RASR, ALL, 0x0308001F},
           {"AIRCR.PRIGROUP", SCB_AIRCR, AIRCR_PRIGROUP, 3u << SCB_AIRCR_PRIGROUP_Pos},
           {"SHPR2, SVCall priority 2", SCB_SHPR2, ALL, 2u << 28},
           {"SHPR3, PendSV priority 3", SCB_SHPR3, ALL, 3u << 20},
       }},
      {"SystemTime",
       {
           {"TIM5_PSC", TIM5_BASE + TIM_PSC, ALL, 199},
           {"TIM5_ARR", TIM5_BASE + TIM_ARR, ALL, 0xFFFFFFFF},
           {"TIM5_CR1.CEN", TIM5_BASE + TIM_CR1, ALL, TIM_CR1_CEN},
           {"TIM5_CR2", TIM5_BASE + TIM_CR2, ALL, 0},
           {"TIM5_DIER, alarm off", TIM5_BASE + TIM_DIER, ALL, 0},
           {"TIM5_CCMR1", TIM5_BASE + TIM_CCMR1, ALL, 0},
           {"TIM5_CCR1", TIM5_BASE + TIM_CCR1, ALL, 0},
           {"DBGMCU_APB1LFZ1, TIM5 halts with the core", DBGMCU_APB1LFZ1, DBG_TIM5_STOP,
            DBG_TIM5_STOP},
       }},
      {"Rng",
       {
           {"RNG_CR, IE and RNGEN", RNG_CR, ALL, RNG_CR_IE | RNG_CR_RNGEN},
           {"RNG clock in run mode", RCC_C1_AHB2ENR, RNG_CLOCK, RNG_CLOCK},
           {"RNG clock off in sleep mode", RCC_C1_AHB2LPENR, RNG_CLOCK, 0},
       }},
      // Run-mode gates exactly: everything else stays as the reset left it, UART7 included.
      {"ClockGates",
       {
           {"C1_AHB1ENR", RCC_C1_AHB1ENR, ALL, 0},
           {"C1_AHB2ENR, SRAM1..3 and RNG", RCC_C1_AHB2ENR, ALL, SRAM123_CLOCKS | RNG_CLOCK},
           {"C1_AHB3ENR", RCC_C1_AHB3ENR, ALL, 0},
           {"C1_AHB4ENR, GPIOA..K", RCC_C1_AHB4ENR, ALL, GPIO_CLOCKS},
           {"C1_APB1LENR, TIM5 only (no UART7)", RCC_C1_APB1LENR, ALL, RCC_APB1LENR_TIM5EN},
           {"C1_APB1HENR", RCC_C1_APB1HENR, ALL, 0},
           {"C1_APB2ENR", RCC_C1_APB2ENR, ALL, 0},
           {"C1_APB3ENR", RCC_C1_APB3ENR, ALL, 0},
           {"C1_APB4ENR, SYSCFG", RCC_C1_APB4ENR, ALL, SYSCFG_CLOCK},
           {"C1_AHB2LPENR, SRAM1..3", RCC_C1_AHB2LPENR, SRAM123_CLOCKS, SRAM123_CLOCKS},
           {"C1_AHB4LPENR, GPIOA..K", RCC_C1_AHB4LPENR, GPIO_CLOCKS, GPIO_CLOCKS},
           {"C1_APB1LLPENR, TIM5", RCC_C1_APB1LLPENR, RCC_APB1LENR_TIM5EN, RCC_APB1LENR_TIM5EN},
           {"C1_APB4LPENR, SYSCFG", RCC_C1_APB4LPENR, SYSCFG_CLOCK, SYSCFG_CLOCK},
       }},
  };
  return g;
}

class EndState : public BringUp, public testing::WithParamInterface<Group> {};

TEST_P(EndState, RegistersReadAsPlanned) {
  start_up();
  for (const Expect& e : GetParam().regs) {
    EXPECT_EQ(reg(e.addr) & e.mask, e.value)
        << e.name << " (0x" << std::hex << e.addr << " reads 0x" << reg(e.addr) << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, EndState, testing::ValuesIn(groups()),
                         [](const auto& info) { return std::string(info.param.name); });

// The sleep-mode enables reset with these bits set: the bring-up must still write them itself.
TEST_F(BringUp, SleepModeGatesAreWrittenNotInheritedFromReset) {
  start_up();
  const Expect gates[] = {
      {"GPIOA..K", RCC_C1_AHB4LPENR, GPIO_CLOCKS, GPIO_CLOCKS},
      {"SYSCFG", RCC_C1_APB4LPENR, SYSCFG_CLOCK, SYSCFG_CLOCK},
      {"SRAM1..3", RCC_C1_AHB2LPENR, SRAM123_CLOCKS, SRAM123_CLOCKS},
      {"TIM5", RCC_C1_APB1LLPENR, RCC_APB1LENR_TIM5EN, RCC_APB1LENR_TIM5EN},
  };
  for (const Expect& g : gates) EXPECT_TRUE(first(write_set(g.addr, g.mask))) << g.name;
}

// The kernel's system time: TIM5 from the 200 MHz timer clock through prescaler 199.
TEST_F(BringUp, SystemTimeAdvancesOneMillionTicksASecond) {
  start_up();
  uint32_t before = 0;
  uint32_t after = 0;
  board.run(
      [&] {
        before = mmio_read32(TIM5_BASE + TIM_CNT);
        chThdSleep(1'000'000);
        after = mmio_read32(TIM5_BASE + TIM_CNT);
      },
      board.host.now_ns() + h7test::sec(2));
  // Besides the 1 s sleep the reads themselves take a few nanoseconds of bus time.
  EXPECT_NEAR(after - before, 1'000'000u, 1u);
}

// The board with its crystal, and one whose crystal never starts: the plan then runs its PLLs
// from HSI, to the same clocks.
class Crystal : public BringUp, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { board.chip.set_hse_dead(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Boards, Crystal, testing::Bool(),
                         [](const auto& info) { return info.param ? "Dead" : "Starting"; });

// The UART kernel clock the chip derives from the plan is the one the serial driver computes its
// divisors from: 2,000,000 baud is 5 µs a byte.
TEST_P(Crystal, UartRunsAtTheRateTheSerialDriverComputes) {
  start_up();
  std::vector<uint64_t> sent_at;
  board.chip.on_uart_transmit(7, [&](uint64_t at_ns, uint8_t) { sent_at.push_back(at_ns); });
  uint64_t written_at = 0;
  board.run(
      [&] {
        mmio_set_bits(RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN);
        mmio_write32(UART7_BASE + USART_BRR, uart_brr(SERIAL_UART_CLOCK, 2'000'000));
        mmio_write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_TE);
        mmio_write32(UART7_BASE + USART_TDR, 0x55);
        written_at = board.host.now_ns();
        chThdSleep(100);
        mmio_read32(UART7_BASE + USART_ISR);  // the chip sees time pass at its next access
      },
      board.host.now_ns() + h7test::sec(1));
  ASSERT_EQ(sent_at.size(), 1u);
  EXPECT_EQ(sent_at[0] - written_at, h7test::us(5));
}

struct Irq {
  uint32_t irq;
  uint32_t priority;
};

constexpr Irq device_irqs[] = {
    {6, 6},  {7, 6},   {8, 6},  {9, 6},   {10, 6},  {23, 6},
    {40, 6}, {122, 9}, {50, 7}, {82, 12}, {83, 12},
};

TEST_F(BringUp, InterruptLinesHaveTheirPrioritiesAndOnlyTheyAreEnabled) {
  // Stale pending bits that the enabling must clear.
  for (const Irq& i : device_irqs) {
    const uint32_t word = NVIC_ISPR0 + 4 * (i.irq / 32);
    board.chip.poke(word, reg(word) | 1u << (i.irq % 32));
  }
  start_up();
  uint32_t enabled[8] = {};
  for (const Irq& i : device_irqs) {
    const uint32_t bit = 1u << (i.irq % 32);
    const uint32_t word = 4 * (i.irq / 32);
    enabled[i.irq / 32] |= bit;
    EXPECT_EQ((reg(NVIC_IPR0 + (i.irq & ~3u)) >> (8 * (i.irq % 4))) & 0xFF, i.priority << 4)
        << "IRQ " << i.irq;
    EXPECT_EQ(reg(NVIC_ISPR0 + word) & bit, 0u) << "IRQ " << i.irq << " still pending";
  }
  for (uint32_t w = 0; w < 8; ++w) {
    EXPECT_EQ(reg(NVIC_ISER0 + 4 * w), enabled[w]) << "NVIC_ISER" << w;
  }
}

// Each reset register: its mask set, cleared again and read back, one register after the other
// in this order, so every peripheral but the configured GPIO ports, the external memory
// controller and AHB3 bit 31 starts from reset.
TEST_F(BringUp, PeripheralResetsSpareTheGpioPortsAndTheMemoryController) {
  start_up();
  const std::pair<uint32_t, uint32_t> resets[] = {
      {RCC_AHB1RSTR, 0x7FFFFFFF}, {RCC_AHB2RSTR, 0xFFFFFFFF},  {RCC_AHB3RSTR, 0x7FFFEFFF},
      {RCC_AHB4RSTR, 0xFFFFF800}, {RCC_APB1LRSTR, 0xFFFFFFFF}, {RCC_APB1HRSTR, 0xFFFFFFFF},
      {RCC_APB2RSTR, 0xFFFFFFFF}, {RCC_APB3RSTR, 0xFFFFFFFF},  {RCC_APB4RSTR, 0xFFFFFFFF},
  };
  using K = Access::Kind;
  std::vector<std::tuple<K, uint32_t, uint32_t>> want;
  for (const auto& [addr, mask] : resets) {
    for (const auto& step : {std::tuple{K::read, addr, 0u},
                             {K::write, addr, mask},
                             {K::read, addr, mask},
                             {K::write, addr, 0u},
                             {K::read, addr, 0u}}) {
      want.push_back(step);
    }
  }
  // The HAL's pass, after the pins are configured.
  const size_t from = last(write_in(GPIOA_BASE, GPIO_PORT_COUNT * GPIO_PORT_STRIDE)).value();
  std::vector<std::tuple<K, uint32_t, uint32_t>> seen;
  for (size_t i = from; i < trace().size(); ++i) {
    const Access& a = trace()[i];
    if (a.kind != K::core && a.addr >= RCC_AHB3RSTR && a.addr <= RCC_APB4RSTR) {
      seen.emplace_back(a.kind, a.addr, a.value);
    }
  }
  EXPECT_EQ(seen, want);
}

// The frequencies the register values decode to, from the 24 MHz crystal or HSI: the serial driver
// relies on a 100 MHz UART kernel clock and the system time on TIM5 at 200 MHz.
class Clocks {
 public:
  explicit Clocks(const sim::Chip& chip) : chip_(chip) {}

  double pll(unsigned n, char output) const {
    const uint32_t cksel = chip_.peek(RCC_PLLCKSELR);
    const uint32_t cfgr = chip_.peek(RCC_PLLCFGR);
    const uint32_t divr = chip_.peek(RCC_PLL1DIVR + 8 * (n - 1));
    const uint32_t cr = chip_.peek(RCC_CR);
    const bool from_crystal =
        (cksel & 3) == 2 && (cr & (RCC_CR_HSEBYP | RCC_CR_HSERDY)) == RCC_CR_HSERDY;
    const bool from_hsi = (cksel & 3) == 0 && (cr & (RCC_CR_HSIRDY | HSIDIV)) == RCC_CR_HSIRDY;
    if (!from_crystal && !from_hsi) return 0;
    const unsigned m_pos[] = {4, 12, 20};
    const uint32_t divm = (cksel >> m_pos[n - 1]) & 0x3F;
    const double in = (from_crystal ? hse : hsi) / divm;
    const uint32_t fields = (cfgr >> (4 * (n - 1))) & 0xF;  // FRACEN, VCOSEL, RGE
    const double rge_low[] = {1e6, 2e6, 4e6, 8e6};
    const uint32_t rge = (fields >> 2) & 3;
    EXPECT_GE(in, rge_low[rge]) << "PLL" << n << " input below its range";
    EXPECT_LE(in, 2 * rge_low[rge]) << "PLL" << n << " input above its range";
    const double vco = in * ((divr & 0x1FF) + 1);
    const bool medium = (fields >> 1) & 1;
    EXPECT_GE(vco, medium ? 150e6 : 192e6) << "PLL" << n << " VCO";
    EXPECT_LE(vco, medium ? 420e6 : 836e6) << "PLL" << n << " VCO";
    const unsigned which = output == 'p' ? 0 : output == 'q' ? 1 : 2;
    if (((cfgr >> (16 + 3 * (n - 1) + which)) & 1) == 0) return 0;  // output disabled
    const unsigned shift[] = {9, 16, 24};
    return vco / (((divr >> shift[which]) & 0x7F) + 1);
  }

  double sysclk() const {
    const uint32_t sws = (chip_.peek(RCC_CFGR) & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
    return sws == 3 ? pll(1, 'p') : 0;
  }
  double core() const { return sysclk() / ahb_div(chip_.peek(RCC_D1CFGR) >> 8); }
  double hclk() const { return core() / ahb_div(chip_.peek(RCC_D1CFGR)); }
  double apb(uint32_t reg, unsigned pos) const { return hclk() / apb_div(chip_.peek(reg) >> pos); }
  double apb1_timers() const {
    const uint32_t ppre = (chip_.peek(RCC_D2CFGR) >> 4) & 7;
    const bool timpre = (chip_.peek(RCC_CFGR) >> 15) & 1;
    if (timpre) return ppre <= 5 ? hclk() : 4 * apb(RCC_D2CFGR, 4);
    return ppre <= 3 ? hclk() : 2 * apb(RCC_D2CFGR, 4);
  }
  double uart7() const {
    switch (chip_.peek(RCC_D2CCIP2R) & 7) {
      case 0:
        return apb(RCC_D2CFGR, 4);
      case 1:
        return pll(2, 'q');
      case 2:
        return pll(3, 'q');
      default:
        return 0;
    }
  }
  double rng() const {
    const bool hsi48_on = (chip_.peek(RCC_CR) & RCC_CR_HSI48RDY) != 0;
    return ((chip_.peek(RCC_D2CCIP2R) >> 8) & 3) == 0 && hsi48_on ? 48e6 : 0;
  }

 private:
  static constexpr double hse = 24e6;
  static constexpr double hsi = 64e6;  // undivided
  static constexpr uint32_t HSIDIV = 3u << 3;
  static double ahb_div(uint32_t field) {
    field &= 0xF;
    const double divs[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return field < 8 ? 1 : divs[field - 8];
  }
  static double apb_div(uint32_t field) {
    field &= 7;
    return field < 4 ? 1 : 1u << (field - 3);
  }
  const sim::Chip& chip_;
};

TEST_P(Crystal, ClockTreeDecodesToThePlannedFrequencies) {
  start_up();
  const Clocks c(board.chip);
  const std::pair<const char*, double> want[] = {
      {"system clock (PLL1 P)", 400e6},
      {"core", 400e6},
      {"AXI/AHB", 200e6},
      {"APB3", 100e6},
      {"APB1", 100e6},
      {"APB2", 100e6},
      {"APB4", 100e6},
      {"APB1 timers (TIM5)", 200e6},
      {"UART7/UART8 kernel clock", 100e6},
      {"RNG kernel clock", 48e6},
      {"PLL1 Q", 80e6},
      {"PLL1 R", 400e6},
      {"PLL2 P", 200e6},
      {"PLL2 R", 200e6},
      {"PLL3 P (off)", 0},
      {"PLL3 Q", 48e6},
      {"PLL3 R", 32e6},
      {"system time", 1e6},
  };
  const double got[] = {
      c.sysclk(),
      c.core(),
      c.hclk(),
      c.apb(RCC_D1CFGR, 4),
      c.apb(RCC_D2CFGR, 4),
      c.apb(RCC_D2CFGR, 8),
      c.apb(RCC_D3CFGR, 4),
      c.apb1_timers(),
      c.uart7(),
      c.rng(),
      c.pll(1, 'q'),
      c.pll(1, 'r'),
      c.pll(2, 'p'),
      c.pll(2, 'r'),
      c.pll(3, 'p'),
      c.pll(3, 'q'),
      c.pll(3, 'r'),
      c.apb1_timers() / (reg(TIM5_BASE + TIM_PSC) + 1),
  };
  static_assert(std::size(want) == std::size(got));
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i].second) << want[i].first;
}

// Without the crystal: its wait ends at its time limit, HSEON stays set without HSERDY, and the
// PLLs take HSI.
TEST_F(BringUp, DeadCrystalIsGivenUpAfterItsTimeLimitForHsi) {
  board.chip.set_hse_dead(true);
  start_up();
  EXPECT_EQ(reg(RCC_PLLCKSELR), 0x01008080u);
  EXPECT_EQ(reg(RCC_CR) & (RCC_CR_HSEON | RCC_CR_HSERDY), RCC_CR_HSEON);
  EXPECT_EQ(reg(RCC_CFGR) & RCC_CFGR_SWS_Msk, SWS_PLL1);
  const auto asked = first(write_set(RCC_CR, RCC_CR_HSEON));
  const auto given_up = first(write(RCC_PLLCKSELR));
  ASSERT_TRUE(asked && given_up);
  // 6,400,000 counts of TIM5 at 64 MHz.
  EXPECT_GE(trace()[*given_up].at_ns - trace()[*asked].at_ns, h7test::ms(100));
  EXPECT_LT(trace()[*given_up].at_ns - trace()[*asked].at_ns, h7test::ms(101));
}

}  // namespace
}  // namespace bringup
