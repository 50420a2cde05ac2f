// A system reset or power-on rebuilds the timed peripherals: nothing keeps counting, bytes on
// the way are lost, the front end's transmit sink stays.
#include "timed_fixture.h"

namespace timedtest {
namespace {

struct Reset {
  const char* name;
  bool power_on;
};

class ResetTest : public TimedTest, public ::testing::WithParamInterface<Reset> {
 protected:
  void reset() {
    if (GetParam().power_on) {
      chip.power_on();
    } else {
      chip.system_reset(RCC_RSR_SFTRSTF);
    }
  }
  void open_uart7() {
    enable_clock(RCC_APB1LENR_UART7EN);
    chip.write32(UART7_BASE + USART_BRR, 50);
    chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_RE | USART_CR1_TE);
  }
};

TEST_P(ResetTest, RebuildsEveryTimedPeripheral) {
  std::vector<std::pair<uint64_t, uint8_t>> sent;
  chip.on_uart_transmit(7, [&sent](uint64_t t, uint8_t b) { sent.emplace_back(t, b); });
  at(1'000);
  enable_clock(RCC_APB1LENR_TIM5EN);
  chip.write32(TIM5_BASE + TIM_CCR1, 100);
  chip.write32(TIM5_BASE + TIM_DIER, TIM_DIER_CC1IE);
  chip.write32(TIM5_BASE + TIM_CR1, TIM_CR1_CEN);
  open_uart7();
  const std::vector<uint8_t> in{1, 2};
  chip.uart_receive(7, in);
  chip.write32(UART7_BASE + USART_TDR, 0x42);
  chip.write32(IWDG1_BASE + IWDG_KR, 0xCCCC);
  at(2'000);

  reset();
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  EXPECT_TRUE(chip.raised_irqs().empty());
  EXPECT_EQ(chip.read32(TIM5_BASE + TIM_CNT), 0u);
  EXPECT_EQ(chip.read32(TIM5_BASE + TIM_CR1), 0u);
  EXPECT_EQ(chip.read32(UART7_BASE + USART_ISR), USART_ISR_TXE | USART_ISR_TC);
  at(1'000'000'000);
  EXPECT_FALSE(chip.watchdog_expired());
  EXPECT_TRUE(sent.empty());

  simtest::run_clock_plan(chip);  // the reset left the clocks at HSI
  open_uart7();
  at(1'000'100'000);
  EXPECT_FALSE(chip.read32(UART7_BASE + USART_ISR) & USART_ISR_RXNE);  // the bytes are gone
  chip.write32(UART7_BASE + USART_TDR, 0x43);
  at(1'000'105'000);
  EXPECT_EQ(sent, (std::vector<std::pair<uint64_t, uint8_t>>{{1'000'105'000, 0x43}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ResetTest,
                         ::testing::Values(Reset{"SystemReset", false}, Reset{"PowerOn", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TimedTest, AChipWithoutPowerNeitherMovesNorHears) {
  enable_clock(RCC_APB1LENR_UART7EN);
  chip.write32(UART7_BASE + USART_BRR, 50);
  chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_RE | USART_CR1_TE);
  chip.write32(IWDG1_BASE + IWDG_KR, 0xCCCC);
  chip.cut_power_before(0);
  chip.write32(FLASH_KEYR1, FLASH_KEY1);
  chip.write32(FLASH_KEYR1, FLASH_KEY2);
  chip.write32(FLASH_CR1, FLASH_CR_PG);
  for (unsigned i = 0; i < 8; ++i) chip.write32(FLASH_ARRAY_BASE + 0x20000 + 4 * i, 0);
  ASSERT_FALSE(chip.powered());
  const std::vector<uint8_t> in{1};
  chip.uart_receive(7, in);
  at(1'000'000'000);
  EXPECT_FALSE(chip.watchdog_expired());
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  EXPECT_TRUE(chip.raised_irqs().empty());
}

}  // namespace
}  // namespace timedtest
