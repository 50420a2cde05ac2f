// UART7 and UART8 in virtual time: byte timing on both sides, RXNE and RDR, overrun, TXE and
// TC, the interrupt line, a UART that is off.
#include <stdexcept>

#include "timed_fixture.h"

namespace timedtest {
namespace {

constexpr uint32_t ISR_TEACK = 1u << 21;
constexpr uint32_t ISR_REACK = 1u << 22;
constexpr uint32_t ICR_ORECF = 1u << 3;
constexpr uint32_t ICR_TCCF = 1u << 6;
constexpr uint32_t CR3_EIE = 1u << 0;
constexpr uint32_t CR1_ON = USART_CR1_UE | USART_CR1_RE | USART_CR1_TE;

struct Sent {
  uint64_t at_ns;
  uint8_t byte;
  bool operator==(const Sent&) const = default;
};

class UartTest : public TimedTest {
 protected:
  void SetUp() override {
    chip.on_uart_transmit(7, [this](uint64_t t, uint8_t b) { sent.push_back({t, b}); });
  }

  // UART7 at 2,000,000 baud (BRR 50: 5 µs a byte) unless told otherwise.
  void open(uint32_t brr = 50, uint32_t cr1 = CR1_ON, uint32_t base = UART7_BASE,
            uint32_t clock = RCC_APB1LENR_UART7EN) {
    enable_clock(clock);
    chip.write32(base + USART_BRR, brr);
    chip.write32(base + USART_CR1, cr1);
  }
  void send(std::initializer_list<uint8_t> bytes, unsigned uart = 7) {
    const std::vector<uint8_t> v(bytes);
    chip.uart_receive(uart, v);
  }
  uint32_t isr() { return chip.read32(UART7_BASE + USART_ISR); }
  uint32_t rdr() { return chip.read32(UART7_BASE + USART_RDR); }
  void tdr(uint8_t b) { chip.write32(UART7_BASE + USART_TDR, b); }

  std::vector<Sent> sent;
};

struct Rate {
  const char* name;
  uint32_t brr;
  uint64_t byte_ns;
};

class RateTest : public UartTest, public ::testing::WithParamInterface<Rate> {};

TEST_P(RateTest, ReceivedBytesCompleteOneAfterAnother) {
  const auto& c = GetParam();
  at(1'000);
  open(c.brr);
  send({0x11, 0x22, 0x33});
  for (uint64_t i = 1; i <= 3; ++i) {
    const uint64_t done = 1'000 + i * c.byte_ns;
    EXPECT_EQ(chip.next_change_ns(), done);
    at(done - 1);
    EXPECT_FALSE(isr() & USART_ISR_RXNE);
    at(done);
    ASSERT_TRUE(isr() & USART_ISR_RXNE);
    EXPECT_EQ(rdr(), 0x11 * i);
    EXPECT_FALSE(isr() & USART_ISR_RXNE);  // reading RDR cleared it
  }
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
}

TEST_P(RateTest, SentBytesLeaveOneAfterAnother) {
  const auto& c = GetParam();
  open(c.brr);
  tdr(0xA1);
  EXPECT_EQ(isr() & (USART_ISR_TXE | USART_ISR_TC), USART_ISR_TXE);  // in the shift register
  tdr(0xA2);
  EXPECT_EQ(isr() & (USART_ISR_TXE | USART_ISR_TC), 0u);  // waiting in TDR
  EXPECT_EQ(chip.next_change_ns(), c.byte_ns);
  at(c.byte_ns);
  EXPECT_EQ(sent, (std::vector<Sent>{{c.byte_ns, 0xA1}}));
  EXPECT_EQ(isr() & (USART_ISR_TXE | USART_ISR_TC), USART_ISR_TXE);
  at(10 * c.byte_ns);  // one jump past both completions: each keeps its own time
  EXPECT_EQ(sent, (std::vector<Sent>{{c.byte_ns, 0xA1}, {2 * c.byte_ns, 0xA2}}));
  EXPECT_EQ(isr() & (USART_ISR_TXE | USART_ISR_TC), USART_ISR_TXE | USART_ISR_TC);
  chip.write32(UART7_BASE + USART_ICR, ICR_TCCF);
  EXPECT_EQ(isr() & USART_ISR_TC, 0u);
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Baud, RateTest,
                         ::testing::Values(Rate{"B2000000", 50, 5'000},
                                           Rate{"B115200", 868, 86'800}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartTest, PrescalerDividesTheKernelClock) {
  enable_clock(RCC_APB1LENR_UART7EN);
  chip.write32(UART7_BASE + USART_PRESC, 2);  // divide by 4
  open(217);
  send({0x5A});
  EXPECT_EQ(chip.next_change_ns(), 86'800u);
}

TEST_F(UartTest, AByteStartsAtTheLaterOfItsSendingAndTheLineBeingFree) {
  open();
  send({1});  // 0 .. 5 µs
  at(2'000);
  send({2});  // waits for the first: 5 .. 10 µs
  at(5'000);
  EXPECT_EQ(rdr(), 1u);
  at(10'000);
  EXPECT_EQ(rdr(), 2u);
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  at(20'000);
  send({3});  // the line is idle: 20 .. 25 µs
  at(24'999);
  EXPECT_FALSE(isr() & USART_ISR_RXNE);
  at(25'000);
  EXPECT_EQ(rdr(), 3u);
}

TEST_F(UartTest, AByteCompletingOverAFullRdrSetsOreAndIsLostAndCounted) {
  open();
  send({0x41, 0x42, 0x43});
  at(15'000);
  EXPECT_EQ(isr() & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
  EXPECT_EQ(rdr(), 0x41u);
  EXPECT_EQ(isr() & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_ORE);
  chip.write32(UART7_BASE + USART_ICR, ICR_ORECF);
  EXPECT_EQ(isr() & USART_ISR_ORE, 0u);
  send({0x44});
  at(20'000);
  EXPECT_EQ(rdr(), 0x44u);
  // 0x42 and 0x43 are counted lost, on UART7 only; clearing ORE does not undo the count.
  EXPECT_EQ(chip.uart_overruns(7), 2u);
  EXPECT_EQ(chip.uart_overruns(8), 0u);
}

struct Line {
  const char* name;
  uint32_t cr1;  // enables beyond UE, RE, TE
  uint32_t cr3;
  uint32_t flags;  // ISR flags set directly
  bool tdr_full;   // TXE clear
  bool raised;
};

class LineTest : public UartTest, public ::testing::WithParamInterface<Line> {};

TEST_P(LineTest, IsRaisedWhileASourceAndItsEnableAreSet) {
  const auto& c = GetParam();
  open(50, CR1_ON | c.cr1);
  chip.write32(UART7_BASE + USART_CR3, c.cr3);
  chip.poke(UART7_BASE + USART_ISR, c.flags);
  if (c.tdr_full) {
    tdr(1);
    tdr(2);
  }
  EXPECT_EQ(chip.raised_irqs(), c.raised ? std::vector<unsigned>{82} : std::vector<unsigned>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineTest,
    ::testing::Values(Line{"Quiet", USART_CR1_RXNEIE | USART_CR1_PEIE, CR3_EIE, 0, false, false},
                      Line{"Rxne", USART_CR1_RXNEIE, 0, USART_ISR_RXNE, false, true},
                      Line{"RxneDisabled", USART_CR1_TCIE, 0, USART_ISR_RXNE, false, false},
                      Line{"Txe", USART_CR1_TXEIE, 0, 0, false, true},
                      Line{"TxeClear", USART_CR1_TXEIE, 0, 0, true, false},
                      Line{"Tc", USART_CR1_TCIE, 0, USART_ISR_TC, false, true},
                      Line{"TcClear", USART_CR1_TCIE, 0, 0, false, false},
                      Line{"OreWithRxneie", USART_CR1_RXNEIE, 0, USART_ISR_ORE, false, true},
                      Line{"OreWithEie", 0, CR3_EIE, USART_ISR_ORE, false, true},
                      Line{"OreDisabled", USART_CR1_TCIE, 0, USART_ISR_ORE, false, false},
                      Line{"Pe", USART_CR1_PEIE, 0, USART_ISR_PE, false, true},
                      Line{"PeDisabled", USART_CR1_RXNEIE, 0, USART_ISR_PE, false, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(UartTest, EachDeviceRaisesItsOwnLineInOrder) {
  open(50, CR1_ON | USART_CR1_TXEIE, UART8_BASE, RCC_APB1LENR_UART8EN);
  open(50, CR1_ON | USART_CR1_TXEIE);
  enable_clock(RCC_APB1LENR_TIM5EN);
  chip.write32(TIM5_BASE + TIM_DIER, TIM_DIER_CC1IE);
  chip.write32(TIM5_BASE + TIM_EGR, 1u << 1);
  EXPECT_EQ(chip.raised_irqs(), (std::vector<unsigned>{50, 82, 83}));
}

struct Off {
  const char* name;
  bool clock;
  uint32_t cr1;
};

class OffTest : public UartTest, public ::testing::WithParamInterface<Off> {};

TEST_P(OffTest, BytesSentToItAreLost) {
  const auto& c = GetParam();
  if (c.clock) enable_clock(RCC_APB1LENR_UART7EN);
  chip.write32(UART7_BASE + USART_BRR, 50);
  chip.write32(UART7_BASE + USART_CR1, c.cr1);
  send({0x55});
  at(1'000'000);
  enable_clock(RCC_APB1LENR_UART7EN);
  chip.write32(UART7_BASE + USART_CR1, CR1_ON);
  at(2'000'000);
  EXPECT_FALSE(isr() & USART_ISR_RXNE);
}

INSTANTIATE_TEST_SUITE_P(Cases, OffTest,
                         ::testing::Values(Off{"NoClock", false, CR1_ON},
                                           Off{"NoUe", true, CR1_ON & ~USART_CR1_UE},
                                           Off{"NoRe", true, CR1_ON & ~USART_CR1_RE}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartTest, AByteOnTheWayIsLostWhenTheReceiverTurnsOff) {
  open();
  send({0x55});
  at(4'000);
  chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_TE);
  at(5'000);
  chip.write32(UART7_BASE + USART_CR1, CR1_ON);
  EXPECT_FALSE(isr() & USART_ISR_RXNE);
}

TEST_F(UartTest, ClearingUeDropsWhatIsBeingSentAndResetsTheFlags) {
  open(50, CR1_ON | USART_CR1_RXNEIE);
  send({0x61});
  at(5'000);
  tdr(0x71);
  tdr(0x72);
  EXPECT_EQ(isr(), USART_ISR_RXNE | ISR_TEACK | ISR_REACK);
  chip.write32(UART7_BASE + USART_CR1, 0);
  EXPECT_EQ(isr(), USART_ISR_TXE | USART_ISR_TC);
  EXPECT_EQ(chip.next_change_ns(), std::nullopt);
  at(100'000);
  EXPECT_TRUE(sent.empty());
}

TEST_F(UartTest, ABytePausesInTdrWhileTeIsOff) {
  open();
  tdr(1);
  tdr(2);
  chip.write32(UART7_BASE + USART_CR1, USART_CR1_UE | USART_CR1_RE);
  at(50'000);
  EXPECT_EQ(sent, (std::vector<Sent>{{5'000, 1}}));  // the shift register finished its byte
  EXPECT_EQ(isr() & (USART_ISR_TXE | USART_ISR_TC), 0u);
  chip.write32(UART7_BASE + USART_CR1, CR1_ON);
  at(55'000);
  EXPECT_EQ(sent, (std::vector<Sent>{{5'000, 1}, {55'000, 2}}));
}

TEST_F(UartTest, ResetValuesAndReadOnlyIsr) {
  EXPECT_EQ(isr(), 0x000000C0u);
  chip.write32(UART7_BASE + USART_ISR, 0);
  const auto errors = take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "write to read-only register UART7_ISR at 0x4000781C");
}

struct Misuse {
  const char* name;
  uint32_t offset;
  uint32_t value;
  const char* error;
  uint8_t second;  // the second byte on the wire
};

class MisuseTest : public UartTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(MisuseTest, IsReportedAndChangesNothing) {
  const auto& c = GetParam();
  open();
  tdr(0x10);
  tdr(0x20);
  chip.write32(UART7_BASE + c.offset, c.value);
  const auto errors = take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], c.error);
  EXPECT_EQ(chip.read32(UART7_BASE + USART_BRR), 50u);
  at(10'000);
  EXPECT_EQ(sent, (std::vector<Sent>{{5'000, 0x10}, {10'000, c.second}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MisuseTest,
    ::testing::Values(
        Misuse{"BrrWhileEnabled", USART_BRR, 868, "write to UART7_BRR while UE is set: ignored",
               0x20},
        Misuse{"TdrWhileFull", USART_TDR, 0x30,
               "write 0x30 to UART7_TDR while TXE is clear: the byte 0x20 in TDR is lost", 0x30},
        Misuse{"OverrunDisable", USART_CR3, 1u << 12,
               "UART7: unimplemented: UART7_CR3 bits 0x00001000", 0x20},
        Misuse{"Fifo", USART_CR1, CR1_ON | USART_CR1_FIFOEN,
               "UART7: unimplemented: UART7_CR1 bits 0x20000000", 0x20}),
    [](const auto& info) { return info.param.name; });

TEST_F(UartTest, EnablingWithATooSmallDivisorIsReported) {
  open(15);
  const auto errors = take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "UART7 enabled with BRR 15: below the minimum of 16");
}

TEST_F(UartTest, UnknownUartNumberThrows) {
  const std::vector<uint8_t> b{1};
  EXPECT_THROW(chip.uart_receive(6, b), std::out_of_range);
  EXPECT_THROW(chip.on_uart_transmit(9, {}), std::out_of_range);
}

}  // namespace
}  // namespace timedtest
