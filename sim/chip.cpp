#include "sim/chip.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "hw/irq.h"
#include "hw/regs.h"
#include "sim/axi.h"
#include "sim/clock_limits.h"
#include "sim/crc.h"
#include "sim/dbgmcu.h"
#include "sim/device.h"
#include "sim/exti.h"
#include "sim/flash_ctrl.h"
#include "sim/flash_wait_states.h"
#include "sim/gpio.h"
#include "sim/iwdg.h"
#include "sim/memory_map.h"
#include "sim/pwr.h"
#include "sim/rcc.h"
#include "sim/rng.h"
#include "sim/rtc.h"
#include "sim/scb.h"
#include "sim/syscfg.h"
#include "sim/tim5.h"
#include "sim/uart.h"
#include "sim/uid.h"

namespace sim {

namespace {

// What the chip sets in RCC_RSR at power-on: the power-on, brown-out and pin reset flags.
constexpr uint32_t POWER_ON_RESET_FLAGS = RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF;

// Flash arrays of chips that are gone, for the next chips to take: a new 2 MiB array costs its
// page faults (about 2 ms with the sanitizers), a used one only the erase. Per thread, a few.
constexpr size_t MAX_SPARE_FLASH_ARRAYS = 4;
thread_local std::vector<std::vector<uint8_t>> spare_flash_arrays;

std::vector<uint8_t> erased_flash_array() {
  if (spare_flash_arrays.empty()) return std::vector<uint8_t>(FLASH_ARRAY_SIZE, 0xFF);
  std::vector<uint8_t> flash = std::move(spare_flash_arrays.back());
  spare_flash_arrays.pop_back();
  std::fill(flash.begin(), flash.end(), uint8_t{0xFF});
  return flash;
}

}  // namespace

struct Chip::State {
  explicit State(FlashTimings timings)
      : flash(erased_flash_array()),
        pwr(errors),
        rtc(errors, pwr),
        rcc(errors, pwr, rtc),
        flash_ctrl(errors, flash, timings, [this] { powered = false; }),
        dbgmcu(errors),
        uid(errors),
        scb(errors),
        tim5(errors, rcc),
        uart{Uart("UART7", UART7_BASE, RCC_APB1LENR_UART7EN, UART7_IRQn, errors, rcc),
             Uart("UART8", UART8_BASE, RCC_APB1LENR_UART8EN, UART8_IRQn, errors, rcc)},
        iwdg(errors),
        crc(errors, rcc) {
    for (unsigned port = 0; port < GPIO_PORT_COUNT; ++port)
      gpio.push_back(std::make_unique<Gpio>(errors, port));
    storage.push_back(make_rng(errors));
    storage.push_back(make_syscfg(errors));
    storage.push_back(make_axi(errors));
    storage.push_back(make_exti(errors));
  }
  ~State() {
    if (spare_flash_arrays.size() < MAX_SPARE_FLASH_ARRAYS) {
      spare_flash_arrays.push_back(std::move(flash));
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Device* device(const Block& b) {
    switch (b.model) {
      case Model::flash_ctrl:
        return &flash_ctrl;
      case Model::rcc:
        return &rcc;
      case Model::pwr:
        return &pwr;
      case Model::rtc:
        return &rtc;
      case Model::gpio:
        return gpio[b.index].get();
      case Model::dbgmcu:
        return &dbgmcu;
      case Model::uid:
        return &uid;
      case Model::scs:
        return &scb;
      case Model::tim5:
        return &tim5;
      case Model::uart:
        return &uart[b.index];
      case Model::iwdg:
        return &iwdg;
      case Model::crc:
        return &crc;
      case Model::storage:
        return storage[b.index].get();
      case Model::none:
      case Model::flash_array:
        return nullptr;
    }
    return nullptr;
  }

  void reset_all() {
    flash_ctrl.reset();
    pwr.reset();
    rtc.reset();
    rcc.reset();
    for (auto& port : gpio) port->reset();
    dbgmcu.reset();
    uid.reset();
    scb.reset();
    for (auto& d : storage) d->reset();
    tim5.reset();
    for (auto& u : uart) u.reset();
    iwdg.reset();
    crc.reset();
    powered = true;
    advance_timed(now_ns);
    checked_axi_hz = rcc.axi_hz();
    checked_clocks = {rcc.clock_tree(), pwr.voltage_scale()};
    ++clock_changes;
  }

  // At every change of the AXI clock (the system clock switch, D1CPRE, HPRE): FLASH_ACR must
  // already give the wait states and programming delay RM0433's table asks for at the new clock
  // and the voltage scale in force.
  void check_flash_wait_states() {
    const uint64_t axi = rcc.axi_hz();
    if (axi == checked_axi_hz) return;
    checked_axi_hz = axi;
    if (axi == 0) return;
    if (auto fault = flash_wait_state_fault(flash_ctrl.acr(), axi, pwr.voltage_scale()))
      errors.add(std::move(*fault));
  }

  // At every change of the clock tree or the voltage scale: a running PLL, a domain above its
  // limit is a chip error, reported once for each new setting that breaks it.
  void check_clock_limits() {
    const CheckedClocks now{rcc.clock_tree(), pwr.voltage_scale()};
    if (now == checked_clocks) return;
    checked_clocks = now;
    ++clock_changes;
    for (auto& fault : clock_limit_faults(now.tree, now.scale)) errors.add(std::move(fault));
  }

  // The clocks first: the timed peripherals run on what RCC gives them.
  void advance_timed(uint64_t t) {
    pwr.set_time(t);
    rcc.set_time(t);
    tim5.set_time(t);
    for (auto& u : uart) u.set_time(t);
    iwdg.set_time(t);
  }

  const Uart& uart_number(unsigned n) const {
    if (n != 7 && n != 8) {
      throw std::out_of_range(format("no UART%u: the model has UART7 and UART8", n));
    }
    return uart[n - 7];
  }
  Uart& uart_number(unsigned n) { return const_cast<Uart&>(std::as_const(*this).uart_number(n)); }

  uint32_t flash_word(uint32_t offset) const {
    return uint32_t{flash[offset]} | uint32_t{flash[offset + 1]} << 8 |
           uint32_t{flash[offset + 2]} << 16 | uint32_t{flash[offset + 3]} << 24;
  }

  void set_flash_word(uint32_t offset, uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) flash[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  void record(Access::Kind kind, uint32_t addr, uint32_t value) {
    if (trace) accesses.push_back(Access{now_ns, kind, addr, value});
  }

  // The block an access to addr reaches; nullptr (with a firmware error) when the access cannot
  // be served.
  const Block* target(bool write, uint32_t addr) {
    const char* what = write ? "write to" : "read of";
    if (addr % 4 != 0) {
      errors.add(format("unaligned 32-bit %s at 0x%08X", write ? "write" : "read", addr));
      return nullptr;
    }
    const Block* b = find_block(addr);
    if (b == nullptr) {
      errors.add(format("%s unmapped address 0x%08X", what, addr));
      return nullptr;
    }
    if (b->model == Model::none) {
      errors.add(format("%s unmodelled block %.*s at 0x%08X", what,
                        static_cast<int>(b->name.size()), b->name.data(), addr));
      return nullptr;
    }
    return b;
  }

  FirmwareErrors errors;
  std::vector<uint8_t> flash;
  std::function<void(uint32_t offset, uint32_t size)> flash_changed;
  Pwr pwr;
  Rtc rtc;
  Rcc rcc;
  FlashCtrl flash_ctrl;
  std::vector<std::unique_ptr<Gpio>> gpio;
  Dbgmcu dbgmcu;
  Uid uid;
  Scb scb;
  Tim5 tim5;
  std::array<Uart, 2> uart;  // UART7, UART8
  Iwdg iwdg;
  Crc crc;
  std::vector<std::unique_ptr<Device>> storage;

  bool powered = true;
  uint64_t now_ns = 0;
  uint64_t checked_axi_hz = 0;  // the AXI clock FLASH_ACR was last checked for
  struct CheckedClocks {
    ClockTree tree;
    unsigned scale = 0;
    bool operator==(const CheckedClocks&) const = default;
  } checked_clocks;  // the clock tree and voltage scale last checked against their limits
  uint64_t clock_changes = 0;
  bool trace = false;
  std::vector<Access> accesses;
  std::vector<uint8_t> refused_view;  // what view() hands out for memory it cannot show
};

Chip::Chip(FlashTimings timings) : s_(std::make_unique<State>(timings)) {
  power_on();
}

Chip::~Chip() = default;

void Chip::power_on() {
  s_->pwr.power_on();
  s_->reset_all();
  s_->rcc.set_reset_flags(POWER_ON_RESET_FLAGS);
}

void Chip::system_reset(uint32_t extra_rsr_flags) {
  if (!s_->powered) throw std::logic_error("system_reset of an unpowered chip");
  const uint32_t flags = s_->rcc.reset_flags();
  s_->reset_all();
  s_->rcc.set_reset_flags(flags | extra_rsr_flags);
}

bool Chip::reset_requested() const {
  return s_->scb.reset_requested();
}

std::span<uint8_t> Chip::flash() {
  return s_->flash;
}
std::span<const uint8_t> Chip::flash() const {
  return s_->flash;
}

void Chip::on_flash_change(std::function<void(uint32_t, uint32_t)> sink) {
  s_->flash_changed = std::move(sink);
  s_->flash_ctrl.on_change(s_->flash_changed);
}
void Chip::on_backup_change(std::function<void()> sink) {
  s_->rtc.on_change(std::move(sink));
}

uint64_t Chip::cpu_hz() const {
  return s_->checked_clocks.tree.cpu_hz;
}

uint64_t Chip::clock_changes() const {
  return s_->clock_changes;
}

uint64_t Chip::scs_changes() const {
  return s_->scb.changes();
}

std::pair<uint32_t, uint32_t> Chip::mpu_region(unsigned n) const {
  return s_->scb.mpu_region(n);
}

uint32_t Chip::peek(uint32_t addr) const {
  const Block* b = find_block(addr);
  if (b != nullptr && addr % 4 == 0) {
    if (b->model == Model::flash_array) return s_->flash_word(addr - b->base);
    if (const Device* d = s_->device(*b)) {
      if (const auto v = d->value(addr - b->base)) return *v;
    }
  }
  throw std::out_of_range(format("peek: no modelled register at 0x%08X", addr));
}

void Chip::poke(uint32_t addr, uint32_t value) {
  const Block* b = find_block(addr);
  if (b != nullptr && addr % 4 == 0) {
    if (b->model == Model::flash_array) {
      s_->set_flash_word(addr - b->base, value);
      if (s_->flash_changed) s_->flash_changed(addr - b->base, 4);
      return;
    }
    if (Device* d = s_->device(*b); d != nullptr && d->poke(addr - b->base, value)) return;
  }
  throw std::out_of_range(format("poke: no settable register at 0x%08X", addr));
}

uint32_t Chip::backup_register(unsigned index) const {
  return s_->rtc.backup(index);
}
void Chip::set_backup_register(unsigned index, uint32_t value) {
  s_->rtc.set_backup(index, value);
}
void Chip::set_reset_flags(uint32_t rcc_rsr) {
  s_->rcc.set_reset_flags(rcc_rsr);
}
void Chip::set_idcode(uint32_t dbgmcu_idc) {
  s_->dbgmcu.poke(DBGMCU_IDC - DBGMCU_BASE, dbgmcu_idc);
}

void Chip::set_uid(uint32_t w0, uint32_t w1, uint32_t w2) {
  s_->uid.poke(0, w0);
  s_->uid.poke(4, w1);
  s_->uid.poke(8, w2);
}

void Chip::set_hse_dead(bool dead) {
  s_->rcc.set_hse_dead(dead);
}

bool Chip::led_lit() const {
  return (s_->gpio[3]->odr() & (1u << 10)) == 0;
}

const std::vector<std::string>& Chip::firmware_errors() const {
  return s_->errors.list();
}
void Chip::clear_firmware_errors() {
  s_->errors.clear();
}

void Chip::set_trace(bool on) {
  s_->trace = on;
}
const std::vector<Access>& Chip::accesses() const {
  return s_->accesses;
}
void Chip::clear_accesses() {
  s_->accesses.clear();
}

uint32_t Chip::flash_operations() const {
  return s_->flash_ctrl.operations();
}

bool Chip::flash_word_broken(uint32_t addr) const {
  const uint32_t offset = addr - FLASH_ARRAY_BASE;
  return offset < FLASH_ARRAY_SIZE && s_->flash_ctrl.word_broken(offset);
}

bool Chip::flash_word_corrected(uint32_t addr) const {
  const uint32_t offset = addr - FLASH_ARRAY_BASE;
  return offset < FLASH_ARRAY_SIZE && s_->flash_ctrl.word_ecc(offset) == FlashCtrl::Ecc::corrected;
}

void Chip::flash_read_error(uint32_t addr) {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) {
    throw std::out_of_range(format("flash_read_error: 0x%08X is not in the flash array", addr));
  }
  s_->flash_ctrl.read_error(addr - FLASH_ARRAY_BASE);
}

void Chip::probe_erase_sector(uint32_t page) {
  if (page >= FLASH_ARRAY_SIZE / 0x20000) {
    throw std::out_of_range(format("probe_erase_sector: no sector %u", page));
  }
  s_->flash_ctrl.probe_erase(page);
}

bool Chip::probe_program_flash_word(uint32_t addr, const std::array<uint32_t, 8>& data) {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE || addr % 32 != 0) {
    throw std::out_of_range(
        format("probe_program_flash_word: 0x%08X is not a flash word of the array", addr));
  }
  return s_->flash_ctrl.probe_program(addr - FLASH_ARRAY_BASE, data);
}

void Chip::flip_flash_bit(uint32_t addr) {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE)
    throw std::out_of_range(format("flip_flash_bit: 0x%08X is not in the flash array", addr));
  s_->flash_ctrl.flip_bit(addr - FLASH_ARRAY_BASE);
  if (s_->flash_changed) s_->flash_changed((addr - FLASH_ARRAY_BASE) & ~31u, 32);
}

std::span<const FlashEcc> Chip::flash_ecc() const {
  return s_->flash_ctrl.ecc();
}

void Chip::set_flash_ecc(std::span<const FlashEcc> ecc) {
  if (ecc.size() != FLASH_ARRAY_SIZE / 32)
    throw std::invalid_argument("set_flash_ecc: not one state for each flash word");
  s_->flash_ctrl.set_ecc_all(ecc);
}

void Chip::on_flash_operation(FlashOperationSink sink) {
  s_->flash_ctrl.on_operation(std::move(sink));
}

void Chip::tear_flash_operation(const FlashOperation& op) {
  if ((op.kind == FlashOperation::Kind::program && op.target >= FLASH_ARRAY_SIZE) ||
      (op.kind == FlashOperation::Kind::erase && op.target >= FLASH_ARRAY_SIZE / FLASH_SECTOR_SIZE))
    throw std::out_of_range("tear_flash_operation: no such flash word or sector");
  s_->flash_ctrl.tear(op);
}

void Chip::break_flash_word(uint32_t addr) {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) {
    throw std::out_of_range(format("break_flash_word: 0x%08X is not in the flash array", addr));
  }
  s_->flash_ctrl.break_word(addr - FLASH_ARRAY_BASE);
  if (s_->flash_changed) s_->flash_changed((addr - FLASH_ARRAY_BASE) & ~31u, 32);
}

std::optional<uint64_t> Chip::flash_bank_busy_until(uint32_t addr) const {
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) {
    throw std::out_of_range(
        format("flash_bank_busy_until: 0x%08X is not in the flash array", addr));
  }
  if (!s_->powered) return std::nullopt;
  return s_->flash_ctrl.busy_until((addr - FLASH_ARRAY_BASE) < FLASH_BANK_SIZE ? 0 : 1);
}

void Chip::fail_erase(uint32_t page) {
  if (page >= FLASH_ARRAY_SIZE / 0x20000)
    throw std::out_of_range(format("fail_erase: no page %u", page));
  s_->flash_ctrl.fail_erase(page);
}

void Chip::fail_program(uint32_t address) {
  if (address - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) {
    throw std::out_of_range(format("fail_program: 0x%08X is not in the flash array", address));
  }
  s_->flash_ctrl.fail_program((address - FLASH_ARRAY_BASE) & ~31u);
}

void Chip::stick_busy(uint32_t bank) {
  if (bank != 1 && bank != 2) throw std::out_of_range(format("stick_busy: no bank %u", bank));
  s_->flash_ctrl.stick_busy(bank - 1);
}

void Chip::cut_power_before(uint32_t n, std::optional<uint32_t> stores_done) {
  if (stores_done && *stores_done > 8) {
    throw std::out_of_range(
        format("cut_power_before: %u stores of a flash word's eight", *stores_done));
  }
  s_->flash_ctrl.cut_power_before(n, stores_done);
}

void Chip::clear_faults() {
  s_->flash_ctrl.clear_faults();
}

void Chip::set_time(uint64_t now_ns) {
  s_->now_ns = now_ns;
  if (!s_->powered) return;
  s_->flash_ctrl.set_time(now_ns);
  s_->advance_timed(now_ns);
  s_->check_flash_wait_states();
  s_->check_clock_limits();
}

std::optional<uint64_t> Chip::next_change_ns() const {
  if (!s_->powered) return std::nullopt;
  std::optional<uint64_t> next = s_->flash_ctrl.next_change_ns();
  const auto fold = [&next](std::optional<uint64_t> t) {
    if (t) next = std::min(next.value_or(*t), *t);
  };
  fold(s_->pwr.next_change_ns());
  fold(s_->rcc.next_change_ns());
  fold(s_->tim5.next_change_ns());
  for (const auto& u : s_->uart) fold(u.next_change_ns());
  fold(s_->iwdg.next_change_ns());
  return next;
}

std::vector<unsigned> Chip::raised_irqs() const {
  std::vector<unsigned> irqs;
  const IrqLines lines = raised_irq_lines();
  for (unsigned w = 0; w < lines.size(); ++w) {
    for (uint32_t bits = lines[w]; bits != 0; bits &= bits - 1)
      irqs.push_back(32 * w + static_cast<unsigned>(__builtin_ctz(bits)));
  }
  return irqs;
}

Chip::IrqLines Chip::raised_irq_lines() const {
  IrqLines lines{};
  if (!s_->powered) return lines;
  const auto raise = [&lines](unsigned irq) { lines[irq / 32] |= 1u << (irq % 32); };
  if (s_->tim5.irq_raised()) raise(TIM5_IRQn);
  for (const auto& u : s_->uart) {
    if (u.irq_raised()) raise(u.irq());
  }
  return lines;
}

void Chip::uart_receive(unsigned uart, std::span<const uint8_t> bytes) {
  Uart& u = s_->uart_number(uart);
  if (s_->powered) u.receive(bytes);
}

uint64_t Chip::uart_overruns(unsigned uart) const {
  return s_->uart_number(uart).overruns();
}

void Chip::on_uart_transmit(unsigned uart, UartSink sink) {
  s_->uart_number(uart).on_transmit(std::move(sink));
}

void Chip::on_uart_line(unsigned uart, UartLineSink sink) {
  s_->uart_number(uart).on_line(std::move(sink));
}

void Chip::on_flash_busy(FlashBusySink sink) {
  s_->flash_ctrl.on_busy(std::move(sink));
}

bool Chip::watchdog_expired() const {
  return s_->powered && s_->iwdg.expired();
}

bool Chip::powered() const {
  return s_->powered;
}

uint32_t Chip::read32(uint32_t addr) {
  if (!s_->powered) return 0;
  uint32_t value = 0;
  // The flash array first: the firmware's walks over the area read it word by word.
  if (const uint32_t offset = addr - FLASH_ARRAY_BASE;
      offset < FLASH_ARRAY_SIZE && offset % 4 == 0) {
    value = s_->flash_word(offset);
    s_->flash_ctrl.read_error(offset);
  } else if (const Block* b = s_->target(false, addr)) {
    // A misaligned read of the array is refused by target().
    value = s_->device(*b)->read(addr - b->base);
  }
  s_->record(Access::Kind::read, addr, value);
  return value;
}

void Chip::write32(uint32_t addr, uint32_t value) {
  if (!s_->powered) return;
  s_->record(Access::Kind::write, addr, value);
  if (const Block* b = s_->target(true, addr)) {
    if (b->model == Model::flash_array) {
      s_->flash_ctrl.store(addr - b->base, value);
    } else {
      s_->device(*b)->write(addr - b->base, value);
      if (b->model == Model::rcc) s_->check_flash_wait_states();
      if (b->model == Model::rcc || b->model == Model::pwr) s_->check_clock_limits();
    }
  }
}

bool Chip::write_narrow(uint32_t addr, unsigned bytes, uint32_t value) {
  if (!s_->powered) return true;
  const Block* b = find_block(addr);
  Device* d = b != nullptr ? s_->device(*b) : nullptr;
  if (d == nullptr || addr % bytes != 0) return false;
  s_->record(Access::Kind::write, addr, value);
  return d->write_narrow(addr - b->base, bytes, value);
}

const uint8_t* Chip::view(uint32_t addr, uint32_t len) {
  const uint32_t offset = addr - FLASH_ARRAY_BASE;
  if (s_->powered && offset < FLASH_ARRAY_SIZE && len <= FLASH_ARRAY_SIZE - offset) {
    for (uint32_t word = offset & ~31u; word < offset + len; word += 32) {
      s_->flash_ctrl.read_error(word);
    }
    return s_->flash.data() + offset;
  }
  if (s_->powered)
    s_->errors.add(format("view of %u bytes at 0x%08X: not inside the flash array", len, addr));
  s_->refused_view.assign(len, 0);
  return s_->refused_view.data();
}

bool Chip::read_faults(uint32_t addr, uint32_t len) const {
  const uint32_t offset = addr - FLASH_ARRAY_BASE;
  if (!s_->powered || offset >= FLASH_ARRAY_SIZE || len > FLASH_ARRAY_SIZE - offset) return false;
  for (uint32_t word = offset & ~31u; word < offset + len; word += 32) {
    if (s_->flash_ctrl.word_broken(word)) return true;
  }
  return false;
}

void Chip::barrier(Access::Kind kind) {
  if (!s_->powered) return;
  s_->record(kind, 0, 0);
}

void Chip::core_op(uint32_t op, uint32_t value) {
  if (!s_->powered) return;
  s_->record(Access::Kind::core, op, value);
}

}  // namespace sim
