// The UART line timing and the TIM5 count rate follow the clock tree RCC is set to: a wrong PLL
// divider, kernel clock selection or prescaler shows in them, and a clock that is off stops them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timed_fixture.h"

namespace timedtest {
namespace {

struct Tree {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> changes;  // registers set otherwise than planned
  std::optional<uint64_t> byte_ns;  // one byte at BRR 50; nullopt: the UART has no kernel clock
  uint32_t tim5_ticks_per_ms;       // PSC 0
};

void PrintTo(const Tree& t, std::ostream* os) {
  *os << t.name;
}

constexpr uint32_t PLLS_RUNNING = RCC_CR_HSION | RCC_CR_HSIRDY | RCC_CR_HSEON | RCC_CR_HSERDY |
                                  RCC_CR_PLL1ON | RCC_CR_PLL1RDY | RCC_CR_PLL3ON | RCC_CR_PLL3RDY;
constexpr uint32_t DIVQ2EN = 1u << 20;

class ClockTreeTest : public TimedTest, public ::testing::WithParamInterface<Tree> {};

TEST_P(ClockTreeTest, SetsTheUartBitTimeAndTheTim5Rate) {
  const Tree& t = GetParam();
  enable_clock(RCC_APB1LENR_UART7EN | RCC_APB1LENR_TIM5EN);
  for (const auto& [reg, value] : t.changes) chip.poke(reg, value);
  chip.write32(UART7_BASE + USART_BRR, 50);
  chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_RE);
  const uint8_t byte = 0x5A;
  chip.uart_receive(7, std::span(&byte, 1));
  chip.write32(TIM5_BASE + TIM_CR1, TIM_CR1_CEN);
  if (t.byte_ns) {
    EXPECT_EQ(chip.next_change_ns(), *t.byte_ns);
    at(*t.byte_ns - 1);
    EXPECT_FALSE(chip.read32(UART7_BASE + USART_ISR) & USART_ISR_RXNE);
    at(*t.byte_ns);
    EXPECT_TRUE(chip.read32(UART7_BASE + USART_ISR) & USART_ISR_RXNE);
  }
  at(1'000'000);
  EXPECT_EQ(chip.read32(TIM5_BASE + TIM_CNT), t.tim5_ticks_per_ms);
  if (!t.byte_ns) {
    EXPECT_FALSE(chip.read32(UART7_BASE + USART_ISR) & USART_ISR_RXNE);  // the byte was lost
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, ClockTreeTest,
    ::testing::Values(
        Tree{"AsPlanned", {}, 5'000, 200'000},
        // PLL2 Q divides its 600 MHz by 8: 75 MHz.
        Tree{"Pll2QDividerWrong", {{RCC_PLL2DIVR, 0x0207044A}}, 6'666, 200'000},
        Tree{"KernelClockPll3Q", {{RCC_D2CCIP2R, 0x00E0100A}}, 10'416, 200'000},
        Tree{"KernelClockHsi", {{RCC_D2CCIP2R, 0x00E0100B}}, 7'812, 200'000},
        Tree{"Pll2QOutputDisabled", {{RCC_PLLCFGR, 0x01BF0BDD & ~DIVQ2EN}}, std::nullopt, 200'000},
        Tree{"Pll2Off", {{RCC_CR, PLLS_RUNNING}}, std::nullopt, 200'000},
        // PLL1 N 50: a 400 MHz VCO, system clock 200 MHz, AHB 100 MHz.
        Tree{"Pll1NWrong", {{RCC_PLL1DIVR, 0x01090231}}, 5'000, 100'000},
        Tree{"AhbDividedBy4", {{RCC_D1CFGR, 0x49}}, 5'000, 100'000},
        // APB1 divided by 4 (50 MHz): the timers run at twice that without TIMPRE, at the AHB
        // rate with it; divided by 8 with TIMPRE, at four times the bus.
        Tree{"Apb1By4WithoutTimpre",
             {{RCC_D2CFGR, 0x450}, {RCC_CFGR, 0x08900803 | 3u << RCC_CFGR_SWS_Pos}},
             5'000,
             100'000},
        Tree{"Apb1By4WithTimpre", {{RCC_D2CFGR, 0x450}}, 5'000, 200'000},
        Tree{"Apb1By8WithTimpre", {{RCC_D2CFGR, 0x460}}, 5'000, 100'000},
        Tree{"Tim5ClockGated", {{RCC_C1_APB1LENR, RCC_APB1LENR_UART7EN}}, 5'000, 0},
        // Still on HSI: AHB 32 MHz, APB1 timers at the AHB rate.
        Tree{"SystemOnHsi", {{RCC_CFGR, 0x08908800}}, 5'000, 32'000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace timedtest
