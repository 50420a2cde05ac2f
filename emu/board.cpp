// The Board facade, the virtual clock and the run loop, with the outside end of UART7.

#include "emu/board_impl.h"
#include "emu/image.h"
#include "emu/v7m_helpers.h"

namespace emu {

namespace {

constexpr uint64_t MAX_SLICE_PS = 20'000'000;  // 20 us between looks at interrupts and I/O
constexpr uint32_t UNTIL_NEVER = 0xFFFFFFFE;   // no Thumb code lives at this address

}  // namespace

Board::Impl::Impl(Options o) : opt(std::move(o)), chip(opt.flash_timings) {
  chip.set_hse_dead(opt.hse == Hse::dead);
  const std::vector<uint8_t> image =
      opt.image.empty() ? load_sector0_image(opt.firmware) : opt.image;
  if (image.size() > SECTOR0_SIZE) throw std::runtime_error("image larger than sector 0");
  open_files();
  auto flash = chip.flash();
  std::fill_n(flash.begin(), SECTOR0_SIZE, 0xFF);
  std::copy(image.begin(), image.end(), flash.begin());
  keep_files();
}

std::optional<uint64_t> Board::Impl::next_event_ns() const {
  std::optional<uint64_t> next = chip.next_change_ns();
  const auto earliest = [&next](uint64_t t) { next = next ? std::min(*next, t) : t; };
  if (const auto due = uart.next_due_ns()) earliest(*due);
  if (const auto wrap = systick.next_wrap_ps()) earliest((*wrap + 999) / 1000);
  return next;
}

uint64_t Board::Impl::real_now_ns() const {
  return virtual_origin_ns +
         static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - real_origin)
                 .count());
}

void Board::Impl::deliver_due() {
  chip_time();
  systick_now();
  uart.deliver(now_ns());
  note_overruns();
  if (!chip.firmware_errors().empty()) {
    const std::vector<std::string> errors = chip.firmware_errors();
    chip.clear_firmware_errors();
    for (const std::string& e : errors) emit(ChipError{e});
  }
}

void Board::Impl::note_overruns() {
  if (const auto o = uart.new_overruns()) emit(UartOverrun{UART7_PORT, o->lost, o->total});
}

bool Board::Impl::idle_until(uint64_t limit, RunResult* idle) {
  const uint64_t target = std::min(next_event_ns().value_or(FOREVER), limit);
  if (opt.speed == Speed::realtime) {
    const uint64_t real = real_now_ns();
    if (target > real) {
      advance_to(real);
      *idle = RunResult{Stop::idle,
                        now_ns(),
                        target == FOREVER ? std::chrono::nanoseconds::max()
                                          : std::chrono::nanoseconds(target - real),
                        {}};
      return false;
    }
  }
  advance_to(target);
  return true;
}

void Board::Impl::plan_slice(uint64_t limit) {
  uint64_t end =
      std::min({limit, next_event_ns().value_or(FOREVER), now_ns() + MAX_SLICE_PS / 1000});
  slice_end_ps = end == FOREVER ? FOREVER : end * 1000;
  // An interrupt held back only by PRIMASK or BASEPRI (which change without a bus access, and
  // end their block): one block at a time, so it is taken right after the unmasking block.
  if (const auto e = nvic().best_pending();
      e && would_preempt(*e, false) && !would_preempt(*e, true)) {
    slice_end_ps = ps + 1;
  }
  slice_end_ps = std::max(slice_end_ps, ps + 1);
}

void Board::Impl::run_slice(uint64_t limit) {
  plan_slice(limit);
  stop_requested = false;
  // The library takes EPSR.T from bit 0 of the start address.
  const auto [pc, xpsr] = get(std::array{UC_ARM_REG_PC, UC_ARM_REG_XPSR});
  if (translation_stale) {
    uc_ctl_flush_tlb(uc);
    translation_stale = false;
  }
  const RunningCpu running(uc);
  const ServingFp serving(fp_server);
  const ServingMpu serving_mpu(mpu_server);
  const uc_err err = uc_emu_start(uc, pc | ((xpsr & XPSR_T) ? 1 : 0), UNTIL_NEVER, 0, 0);
  restore_flash_word();
  handle_slice_end(err);
  note_exceptions();
}

RunResult Board::Impl::run_until(uint64_t limit) {
  if (!started) power_on();
  run_limit_ns = limit;
  chip_now_ns = FOREVER;
  for (;;) {
    if (file_error) throw std::runtime_error(*file_error);
    deliver_due();
    if (result) {
      RunResult r = *result;
      result.reset();
      return r;
    }
    if (!chip.powered()) {
      cpu = Cpu::dead;
      if (!power_reported) {
        power_reported = true;
        emit(PowerLost{});
        return {Stop::power_lost, now_ns(), {}, {}};
      }
    } else if (chip.reset_requested()) {
      system_reset(RCC_RSR_SFTRSTF, ResetCause::sw);
      continue;
    } else if (chip.watchdog_expired()) {
      system_reset(RCC_RSR_IWDG1RSTF, ResetCause::iwdg);
      continue;
    }
    if (now_ns() >= limit) return {Stop::time, now_ns(), {}, {}};
    code.refresh(chip);

    if (cpu != Cpu::dead && cpu != Cpu::stuck) {
      nvic().sample_lines();
      if (cpu == Cpu::sleeping) {
        const auto e = nvic().best_pending();
        if (e && would_preempt(*e, false)) cpu = Cpu::running;
      }
      if (cpu != Cpu::sleeping && exceptions.take_pending(*this, get(UC_ARM_REG_PC)))
        cpu = Cpu::running;
      note_exceptions();
      if (result) continue;
    }
    if (cpu == Cpu::running) {
      run_slice(limit);
      continue;
    }
    RunResult idle{Stop::idle, 0, {}, {}};
    if (!idle_until(limit, &idle)) return idle;
    if (cpu == Cpu::polling) cpu = Cpu::running;
  }
}

Board::Board(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Board::~Board() = default;

void Board::power_on() {
  impl_->power_on();
}

void Board::pin_reset() {
  if (impl_->started && impl_->chip.powered())
    impl_->system_reset(RCC_RSR_PINRSTF, ResetCause::pin);
}

RunResult Board::run_until(uint64_t t_ns) {
  return impl_->run_until(t_ns);
}

RunResult Board::run_for(std::chrono::nanoseconds dt) {
  return impl_->run_until(impl_->now_ns() + static_cast<uint64_t>(dt.count()));
}

uint64_t Board::now_ns() const {
  return impl_->now_ns();
}

uint64_t Board::instructions() const {
  return impl_->insns;
}

uint64_t Board::uart7_overruns() const {
  return impl_->chip.uart_overruns(UART7_PORT);
}

void Board::uart7_send(std::span<const uint8_t> bytes) {
  impl_->uart.send(impl_->now_ns(), bytes);
}

void Board::on_uart7(std::function<void(uint64_t, uint8_t)> sink) {
  impl_->uart.on_byte(std::move(sink));
}

void Board::on_event(std::function<void(const Event&)> sink) {
  impl_->event_sink = std::move(sink);
}

void Board::on_waves(Waves waves) {
  impl_->chip.on_uart_line(UART7_PORT, std::move(waves.uart7));
  impl_->chip.on_flash_busy(std::move(waves.flash));
  impl_->watched.clear();
  for (const unsigned e : waves.exceptions) impl_->watched.push_back({e, false, false});
  impl_->exception_sink = std::move(waves.exception);
}

void Board::Impl::note_exceptions() {
  if (!exception_sink) return;
  for (Watched& w : watched) {
    const bool pending = nvic().is_pending(w.exception), active = nvic().is_active(w.exception);
    if (pending == w.pending && active == w.active) continue;
    w.pending = pending;
    w.active = active;
    exception_sink(now_ns(), w.exception, pending, active);
  }
}

uint32_t Board::read32(uint32_t addr) const {
  const uint8_t* p = impl_->memory.host_code(addr, 4);
  if (p == nullptr) throw std::out_of_range("read32: no memory at " + hex(addr));
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

sim::Chip& Board::chip() {
  return impl_->chip;
}

}  // namespace emu
