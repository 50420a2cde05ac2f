// Reset and clock control (RCC): the oscillators and PLLs with ready flags that come after their
// start-up and lock times in virtual time, the clock switch, the bus prescalers and the kernel
// clock selections, from which the clocks of UART7/UART8 and TIM5 are derived; the backup-domain
// control register RCC_BDCR under PWR_CR1.DBP, the peripheral reset and clock-enable registers
// as storage, and the reset status flags (RCC_RSR and its CPU view RCC_C1_RSR).
#pragma once

#include <array>
#include <optional>

#include "sim/clock_limits.h"
#include "sim/device.h"
#include "sim/pwr.h"
#include "sim/rtc.h"

namespace sim {

// Start-up and lock times of the model, in the order of the datasheet's typical figures.
inline constexpr uint64_t kHsiStartupNs = 4'000;
inline constexpr uint64_t kCsiStartupNs = 2'000;
inline constexpr uint64_t kHsi48StartupNs = 6'000;
inline constexpr uint64_t kHseStartupNs = 2'000'000;  // a 24 MHz crystal
inline constexpr uint64_t kPllLockNs = 50'000;
inline constexpr uint64_t kClockSwitchNs = 100;
// The board's crystal.
inline constexpr uint64_t kHseHz = 24'000'000;

class Rcc final : public Device {
 public:
  Rcc(FirmwareErrors& errors, const Pwr& pwr, Rtc& rtc);

  // A system reset: everything but RCC_BDCR (backup domain) and the reset flags, which the
  // caller sets for the kind of reset. HSI runs, ready at once.
  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  // RCC_CR: an ON bit given with its ready flag is an oscillator or PLL already running; without
  // it, one starting now. RCC_CFGR: SWS as given.
  bool poke(uint32_t offset, uint32_t value) override;

  // Time never goes back; a pending clock switch completes here.
  void set_time(uint64_t now_ns);
  // The next moment a ready flag rises or the clock switch completes.
  std::optional<uint64_t> next_change_ns() const { return derived().next_change_ns; }

  // The board's crystal never starts: HSERDY never comes. A property of the board, kept
  // through resets.
  void set_hse_dead(bool dead) {
    hse_dead_ = dead;
    changed();
  }

  void reset_backup_domain();
  uint32_t reset_flags() const { return rsr_; }
  void set_reset_flags(uint32_t flags);

  // RCC_C1_AHB4ENR, the bus clock enables of AHB4's peripherals (the CRC unit's among them).
  uint32_t c1_ahb4enr() const { return plain_[kAhb4enrIndex]; }
  // RCC_C1_APB1LENR, which the timed peripherals consult for their bus clock on every step.
  uint32_t c1_apb1lenr() const { return plain_[kApb1lenrIndex]; }
  // The clocks now, in Hz; 0 while a clock on the way is off or not ready.
  // UART7 and UART8 (D2CCIP2R.USART234578SEL).
  uint64_t uart_kernel_hz() const { return derived().uart_kernel_hz; }
  // TIM2 to TIM7, TIM12 to TIM14 (TIM5 among them).
  uint64_t apb1_timer_hz() const { return derived().apb1_timer_hz; }
  // The AXI and AHB clock (sys_ck / D1CPRE / HPRE), which sets the flash's wait states.
  uint64_t axi_hz() const { return derived().axi_hz; }
  // The running PLLs and the domain clocks, for the chip's check of the clock limits.
  const ClockTree& clock_tree() const { return derived().tree; }

  // Registers kept as plain storage (the table in rcc.cpp).
  static constexpr unsigned kPlain = 47;
  static constexpr unsigned kAhb4enrIndex = 32;   // RCC_C1_AHB4ENR's place in that table
  static constexpr unsigned kApb1lenrIndex = 34;  // RCC_C1_APB1LENR's place in that table

 private:
  // The sources with an ON and a ready flag in RCC_CR, in the order of the table in rcc.cpp.
  enum Source : unsigned { HSI, CSI, HSI48, HSE, PLL1, PLL2, PLL3, kSources };
  struct Running {
    std::optional<uint64_t> on_at;  // when ON was set; nullopt while off
    uint64_t delay_ns;              // start-up (or lock) time from then; 0 when poked running
  };

  // What the timed peripherals ask for on every step, worked out from the registers and the
  // time. It stays true until a register changes or time reaches the next change (a ready flag,
  // the clock switch): nothing it depends on moves in between.
  struct Derived {
    bool valid = false;
    uint64_t until_ns = 0;  // the next change; UINT64_MAX: none
    std::optional<uint64_t> next_change_ns;
    uint64_t uart_kernel_hz = 0, apb1_timer_hz = 0, axi_hz = 0;
    ClockTree tree;
  };
  const Derived& derived() const;
  void changed() { derived_.valid = false; }
  std::optional<uint64_t> compute_next_change() const;
  uint64_t compute_uart_kernel_hz() const;
  uint64_t compute_apb1_timer_hz() const;
  ClockTree compute_clock_tree() const;

  static std::optional<unsigned> plain_index(uint32_t offset);
  uint32_t plain(uint32_t offset) const;
  void write_cr(uint32_t value);
  void write_bdcr(uint32_t value);
  std::optional<uint64_t> ready_at(unsigned source) const;
  bool ready(unsigned source) const;
  std::optional<unsigned> pll_reference() const;
  std::optional<unsigned> system_source(uint32_t sw) const;
  std::optional<uint64_t> switch_at() const;
  uint64_t source_hz(unsigned source) const;
  std::optional<ClockTree::Pll> pll_state(unsigned pll) const;
  uint64_t pll_hz(unsigned pll, unsigned output) const;
  uint64_t sysclk_hz() const;
  uint64_t hclk_hz() const;
  uint64_t pclk1_hz() const;

  const Pwr& pwr_;
  Rtc& rtc_;
  uint64_t now_ns_ = 0;
  bool hse_dead_ = false;

  std::array<Running, kSources> running_{};
  uint32_t cr_;    // RCC_CR without the ready flags
  uint32_t cfgr_;  // RCC_CFGR without SWS
  uint32_t sws_;   // the system clock in use, SW's encoding
  uint64_t switch_asked_ns_;
  uint32_t csr_;   // RCC_CSR without LSIRDY
  uint32_t bdcr_;  // RCC_BDCR without LSERDY; backup domain
  uint32_t rsr_;   // the reset flags and RMVF
  std::array<uint32_t, kPlain> plain_{};
  mutable Derived derived_;
};

}  // namespace sim
