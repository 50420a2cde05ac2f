// The pin state main starts with, port by port, built from the board's pin list.
#include <array>
#include <string>

#include "bringup_test.h"
#include "hw/regs.h"
#include "kit/cortexm7/kit_chip.h"

namespace bringup {
namespace {

enum class Mode : uint32_t { input = 0b00, output = 0b01, alternate = 0b10 };
enum class Pull : uint32_t { none = 0b00, up = 0b01, down = 0b10 };

struct Pin {
  unsigned port;  // 0 = A
  unsigned pin;
  Mode mode;
  Pull pull;
  uint32_t af;
};

// Every other pin: input without pull, push-pull, high speed, output latch 1, AF0.
constexpr std::array special_pins{
    Pin{0, 13, Mode::alternate, Pull::up, 0},    // SWDIO
    Pin{0, 14, Mode::alternate, Pull::down, 0},  // SWCLK
    Pin{3, 10, Mode::output, Pull::none, 0},     // status LED
    Pin{4, 0, Mode::alternate, Pull::up, 8},     // UART8 RX
    Pin{4, 1, Mode::alternate, Pull::up, 8},     // UART8 TX
    Pin{4, 7, Mode::alternate, Pull::up, 7},     // UART7 RX
    Pin{4, 8, Mode::alternate, Pull::up, 7},     // UART7 TX
};

constexpr uint32_t SPEED_HIGH = 0b10;

struct PortImage {
  uint32_t moder = 0, otyper = 0, ospeedr = 0, pupdr = 0, odr = 0xFFFF, afrl = 0, afrh = 0;
};

PortImage expected_port(unsigned port) {
  PortImage p;
  for (unsigned pin = 0; pin < 16; ++pin) p.ospeedr |= SPEED_HIGH << (2 * pin);
  for (const Pin& s : special_pins) {
    if (s.port != port) continue;
    p.moder |= static_cast<uint32_t>(s.mode) << (2 * s.pin);
    p.pupdr |= static_cast<uint32_t>(s.pull) << (2 * s.pin);
    if (s.pin < 8) {
      p.afrl |= s.af << (4 * s.pin);
    } else {
      p.afrh |= s.af << (4 * (s.pin - 8));
    }
  }
  return p;
}

class PortState : public BringUp, public testing::WithParamInterface<unsigned> {
 protected:
  uint32_t base() const { return GPIOA_BASE + GetParam() * GPIO_PORT_STRIDE; }
};

TEST_P(PortState, RegistersFollowThePinList) {
  start_up();
  const PortImage want = expected_port(GetParam());
  EXPECT_EQ(reg(base() + GPIO_MODER), want.moder);
  EXPECT_EQ(reg(base() + GPIO_OTYPER), want.otyper);
  EXPECT_EQ(reg(base() + GPIO_OSPEEDR), want.ospeedr);
  EXPECT_EQ(reg(base() + GPIO_PUPDR), want.pupdr);
  EXPECT_EQ(reg(base() + GPIO_ODR), want.odr);
  EXPECT_EQ(reg(base() + GPIO_AFRL), want.afrl);
  EXPECT_EQ(reg(base() + GPIO_AFRH), want.afrh);
}

// No pin changes function or starts driving before its type, speed, pull, latch and alternate
// function are in place.
TEST_P(PortState, ModeIsWrittenLastAndOnce) {
  start_up();
  std::vector<uint32_t> offsets;
  for (const Access& a : trace()) {
    if (write_in(base(), GPIO_PORT_STRIDE)(a)) offsets.push_back(a.addr - base());
  }
  const std::vector<uint32_t> want{GPIO_OTYPER, GPIO_OSPEEDR, GPIO_PUPDR, GPIO_ODR,
                                   GPIO_AFRL,   GPIO_AFRH,    GPIO_MODER};
  EXPECT_EQ(offsets, want);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortState, testing::Range(0u, GPIO_PORT_COUNT),
                         [](const auto& info) {
                           return std::string("GPIO") + static_cast<char>('A' + info.param);
                         });

TEST_F(BringUp, StatusLedStartsDarkAndTheUartPinsPullUp) {
  start_up();
  EXPECT_FALSE(board.chip.led_lit());
  EXPECT_NE(reg(GPIOD_BASE + GPIO_IDR) & (1u << 10), 0u);
  // An idle UART line reads high on both UARTs' receive and transmit pins.
  EXPECT_EQ(reg(GPIOE_BASE + GPIO_IDR) & 0x183u, 0x183u);
}

// Serving a shared pin-event interrupt clears the pending bits of its own lines and no others.
TEST_F(BringUp, PinEventServiceClearsOnlyItsOwnLines) {
  start_up();
  constexpr uint32_t pending = 0x0010FFFF;  // lines 0 to 15 and 20
  constexpr uint32_t lines_5_to_9 = 0x03E0;
  board.chip.poke(EXTI_C1PR1, pending);
  board.run([] { exti_serve_interrupt(lines_5_to_9); }, board.host.now_ns() + h7test::sec(1));
  EXPECT_EQ(reg(EXTI_C1PR1), pending & ~lines_5_to_9);
}

}  // namespace
}  // namespace bringup
