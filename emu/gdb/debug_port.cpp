// The debug probe's view of the board: registers and memory through the CPU emulator and the
// chip model, breakpoints and watchpoints as the CPU emulator's hooks.

#include "emu/gdb/debug_port.h"

#include <algorithm>
#include <cstring>

#include "emu/board_impl.h"
#include "emu/gdb/target_description.h"
#include "emu/ram_map.h"

namespace emu::gdb {

namespace {

constexpr std::array<uc_arm_reg, 40> UC_REGS = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_PC,
    UC_ARM_REG_XPSR,    UC_ARM_REG_D0,      UC_ARM_REG_D1,        UC_ARM_REG_D2,
    UC_ARM_REG_D3,      UC_ARM_REG_D4,      UC_ARM_REG_D5,        UC_ARM_REG_D6,
    UC_ARM_REG_D7,      UC_ARM_REG_D8,      UC_ARM_REG_D9,        UC_ARM_REG_D10,
    UC_ARM_REG_D11,     UC_ARM_REG_D12,     UC_ARM_REG_D13,       UC_ARM_REG_D14,
    UC_ARM_REG_D15,     UC_ARM_REG_FPSCR,   UC_ARM_REG_MSP,       UC_ARM_REG_PSP,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL,
};

constexpr uint32_t FLASH_WORD = 32;

bool in_flash(uint64_t addr) {
  return addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE;
}

}  // namespace

// The CPU emulator's hooks of one CPU, with what their callbacks need.
struct DebugPort::Hooks {
  DebugPort* port;
  std::vector<uc_hook> handles;

  static void on_step(uc_engine*, uint64_t addr, uint32_t, void* user) {
    DebugPort& p = *static_cast<Hooks*>(user)->port;
    if (!p.stepping_) return;  // stopped already; the hook goes once the run has returned
    if (p.step_from_ == addr) {
      p.step_from_.reset();
      return;
    }
    p.step_from_.reset();
    p.hit({DebugStop::Why::step});
  }
  static void on_access(uc_engine*, uc_mem_type type, uint64_t addr, int, int64_t, void* user) {
    DebugPort& p = *static_cast<Hooks*>(user)->port;
    const bool write = type == UC_MEM_WRITE;
    for (const Watchpoint& w : p.watchpoints_) {
      const bool kind = w.kind == Watch::access || (w.kind == Watch::write) == write;
      if (kind && addr - w.addr < w.length) {
        return p.hit({DebugStop::Why::watchpoint, w.kind, static_cast<uint32_t>(addr)});
      }
    }
  }
};

DebugPort::DebugPort(Board& board) : impl_(*board.impl_), hooks_(std::make_unique<Hooks>()) {
  hooks_->port = this;
  impl_.on_cpu_start = [this] {
    hooks_->handles.clear();  // they went with the CPU
    install();
  };
  impl_.on_cpu_exit = [this] {
    const auto pc = static_cast<uint32_t>(read_register(REG_PC));
    if (!breakpoints_.contains(pc) && !hardware_breakpoints_.contains(pc)) return false;
    stop_ = DebugStop{hardware_breakpoints_.contains(pc) ? DebugStop::Why::hardware_breakpoint
                                                         : DebugStop::Why::breakpoint};
    impl_.result = RunResult{Stop::debug, impl_.now_ns(), {}, {}};
    return true;
  };
}

DebugPort::~DebugPort() {
  clear();
  impl_.on_cpu_start = nullptr;
  impl_.on_cpu_exit = nullptr;
}

uint64_t DebugPort::read_register(unsigned n) const {
  uint64_t v = 0;
  uc_reg_read(impl_.uc, UC_REGS.at(n), &v);
  return REGISTERS.at(n).bits == 64 ? v : v & 0xFFFFFFFF;
}

void DebugPort::write_register(unsigned n, uint64_t value) {
  if (REGISTERS.at(n).bits == 64) {
    uc_reg_write(impl_.uc, UC_REGS.at(n), &value);
  } else {
    uint32_t v = static_cast<uint32_t>(value);
    // The CPU library takes EPSR.T from bit 0 of the PC written: it keeps its value.
    if (n == REG_PC) v = (v & ~1u) | ((impl_.get(UC_ARM_REG_XPSR) & XPSR_T) ? 1 : 0);
    uc_reg_write(impl_.uc, UC_REGS.at(n), &v);
  }
  if (n >= REG_D0 && n <= REG_FPSCR) impl_.fp_regs.reset();  // its copy is stale now
}

size_t DebugPort::read_memory(uint32_t addr, std::span<uint8_t> out) {
  impl_.restore_flash_word();
  size_t done = 0;
  while (done < out.size()) {
    const uint64_t a = uint64_t{addr} + done;
    if (a > 0xFFFFFFFF) break;
    const auto at = static_cast<uint32_t>(a);
    if (const uint8_t* p = impl_.memory.host_code(at, 1)) {
      out[done++] = *p;
      continue;
    }
    const uint32_t word = at & ~3u;
    if (!Board::Impl::in_block(word, 4)) break;
    uint32_t v = 0;
    if (SysTick::owns(word)) {
      v = impl_.systick.peek(word, impl_.ps);
    } else if (Nvic::owns(word)) {
      v = impl_.nvic().read(word);
    } else if (FpContext::owns(word)) {
      v = impl_.fp_context.read(word);
    } else {
      try {
        v = impl_.chip.peek(word);
      } catch (const std::out_of_range&) {
        break;
      }
    }
    for (uint32_t b = at - word; b < 4 && done < out.size(); ++b) {
      out[done++] = static_cast<uint8_t>(v >> (8 * b));
    }
  }
  return done;
}

bool DebugPort::write_memory(uint32_t addr, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return true;
  if (uint8_t* p = impl_.memory.host_ram(addr, static_cast<uint32_t>(bytes.size()))) {
    std::memcpy(p, bytes.data(), bytes.size());
    // Translated code of what was written is dropped: it may be code.
    uc_ctl_remove_cache(impl_.uc, addr, uint64_t{addr} + bytes.size());
    return true;
  }
  if (addr % 4 != 0 || bytes.size() % 4 != 0) return false;
  for (uint32_t i = 0; i < bytes.size(); i += 4) {
    if (!Board::Impl::in_block(addr + i, 4)) return false;
  }
  for (uint32_t i = 0; i < bytes.size(); i += 4) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + i, 4);
    impl_.bus_write(addr + i, 4, v);
  }
  return true;
}

bool DebugPort::flash_erase(uint32_t addr, uint32_t length) {
  const uint64_t end = uint64_t{addr} + length;
  if (!in_flash(addr) || end > FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE ||
      addr % FLASH_SECTOR_SIZE != 0 || end % FLASH_SECTOR_SIZE != 0) {
    return false;
  }
  impl_.restore_flash_word();
  for (uint64_t a = addr; a < end; a += FLASH_SECTOR_SIZE) {
    impl_.chip.probe_erase_sector(
        static_cast<uint32_t>((a - FLASH_ARRAY_BASE) / FLASH_SECTOR_SIZE));
  }
  std::erase_if(flash_words_, [&](const auto& w) { return w.first >= addr && w.first < end; });
  impl_.code.flash_changing(addr, static_cast<uint32_t>(end));
  impl_.caches.icache.invalidate_all();
  impl_.caches.dcache.invalidate_all();
  return true;
}

bool DebugPort::flash_write(uint32_t addr, std::span<const uint8_t> bytes) {
  if (!in_flash(addr) || addr + uint64_t{bytes.size()} > FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) {
    return false;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t a = addr + static_cast<uint32_t>(i);
    const auto [it, fresh] = flash_words_.try_emplace(a & ~(FLASH_WORD - 1));
    if (fresh) it->second.fill(0xFF);
    it->second[a % FLASH_WORD] = bytes[i];
  }
  return true;
}

bool DebugPort::flash_done() {
  impl_.restore_flash_word();
  bool all = true;
  for (const auto& [addr, bytes] : flash_words_) {
    std::array<uint32_t, 8> words;
    std::memcpy(words.data(), bytes.data(), bytes.size());
    all = impl_.chip.probe_program_flash_word(addr, words) && all;
    impl_.code.flash_changing(addr, addr + FLASH_WORD);
  }
  flash_words_.clear();
  impl_.caches.icache.invalidate_all();
  impl_.caches.dcache.invalidate_all();
  return all;
}

void DebugPort::insert_breakpoint(uint32_t addr, bool hardware) {
  auto& set = hardware ? hardware_breakpoints_ : breakpoints_;
  if (set.insert(addr & ~1u).second) install();
}

void DebugPort::remove_breakpoint(uint32_t addr, bool hardware) {
  auto& set = hardware ? hardware_breakpoints_ : breakpoints_;
  if (set.erase(addr & ~1u) != 0) install();
}

bool DebugPort::insert_watchpoint(Watch kind, uint32_t addr, uint32_t length) {
  const uint64_t end = uint64_t{addr} + length;
  const bool ram = impl_.memory.host_ram(addr, length) != nullptr;
  const bool flash = in_flash(addr) && end <= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE;
  if (length == 0 || (!ram && !flash)) return false;
  Watchpoint w{kind, addr, length, flash ? flash_bytes(addr, length) : std::vector<uint8_t>{}};
  if (std::ranges::find(watchpoints_, w) == watchpoints_.end()) {
    watchpoints_.push_back(std::move(w));
    install();
  }
  return true;
}

void DebugPort::remove_watchpoint(Watch kind, uint32_t addr, uint32_t length) {
  if (std::erase(watchpoints_, Watchpoint{kind, addr, length, {}}) != 0) install();
}

void DebugPort::clear() {
  breakpoints_.clear();
  hardware_breakpoints_.clear();
  watchpoints_.clear();
  stepping_ = false;
  install();
}

void DebugPort::step() {
  stepping_ = true;
  step_from_ = static_cast<uint32_t>(read_register(REG_PC));
  install();
}

void DebugPort::cancel_step() {
  if (!stepping_) return;
  stepping_ = false;
  install();
}

void DebugPort::resume() {
  const auto pc = static_cast<uint32_t>(read_register(REG_PC));
  skip_.reset();
  if (breakpoints_.contains(pc) || hardware_breakpoints_.contains(pc)) {
    skip_ = pc;
    install();
  }
  impl_.real_origin = clock::now();
  impl_.virtual_origin_ns = impl_.now_ns();
}

DebugPort::FaultStatus DebugPort::fault_status() const {
  return {impl_.nvic().read(SCB_CFSR), impl_.nvic().read(SCB_HFSR)};
}

std::optional<DebugStop> DebugPort::take_stop() {
  install();
  return std::exchange(stop_, std::nullopt);
}

std::optional<DebugStop> DebugPort::after_run() {
  if (skip_) {
    skip_.reset();
    install();
  }
  for (Watchpoint& w : watchpoints_) {
    if (w.kind == Watch::read || w.seen.empty()) continue;
    std::vector<uint8_t> now = flash_bytes(w.addr, w.length);
    if (now == w.seen) continue;
    w.seen = std::move(now);
    return DebugStop{DebugStop::Why::watchpoint, w.kind, w.addr};
  }
  return std::nullopt;
}

void DebugPort::hit(DebugStop why) {
  // Hooks are not changed from inside one: the step's hook goes when the stop is taken.
  stepping_ = false;
  stop_ = why;
  impl_.result = RunResult{Stop::debug, impl_.now_ns(), {}, {}};
  impl_.stop();
}

std::vector<uint8_t> DebugPort::flash_bytes(uint32_t addr, uint32_t length) const {
  const auto flash = impl_.chip.flash().subspan(addr - FLASH_ARRAY_BASE, length);
  return {flash.begin(), flash.end()};
}

void DebugPort::install() {
  uc_engine* uc = impl_.uc;
  if (uc == nullptr) return;
  for (const uc_hook h : hooks_->handles) uc_hook_del(uc, h);
  hooks_->handles.clear();
  const auto add = [&](int type, void* callback, uint64_t begin, uint64_t end) {
    uc_hook h;
    Board::Impl::check(uc_hook_add(uc, &h, type, callback, hooks_.get(), begin, end),
                       "hook for the debugger");
    hooks_->handles.push_back(h);
  };
  // Breakpoints are the CPU emulator's exit addresses, which cost nothing per instruction; a
  // breakpoint the CPU resumes on is left out until the next install (after the next run).
  std::vector<uint64_t> exits;
  for (const auto* set : {&breakpoints_, &hardware_breakpoints_}) {
    for (const uint32_t a : *set) {
      if (a != skip_) exits.push_back(a);
    }
  }
  if (exits.empty()) {
    uc_ctl_exits_disable(uc);
  } else {
    uc_ctl_exits_enable(uc);
    uc_ctl_set_exits(uc, exits.data(), exits.size());
  }
  if (stepping_) add(UC_HOOK_CODE, reinterpret_cast<void*>(&Hooks::on_step), 1, 0);
  for (const Watchpoint& w : watchpoints_) {
    const uint64_t last = uint64_t{w.addr} + w.length - 1;
    const bool flash = !w.seen.empty();
    if (w.kind != Watch::write) {
      add(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Hooks::on_access), w.addr, last);
    }
    if (w.kind != Watch::read && !flash) {
      add(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Hooks::on_access), w.addr, last);
    }
  }
  flash_watches_ = static_cast<unsigned>(std::ranges::count_if(
      watchpoints_, [](const Watchpoint& w) { return w.kind != Watch::read && !w.seen.empty(); }));
  // Hooks and exits take effect in code translated after them: the translated code of every
  // place code runs from goes (the library's own flush of everything clears all its tables and
  // costs as much as a second of emulation).
  uc_ctl_remove_cache(uc, FLASH_ARRAY_BASE, uint64_t{FLASH_ARRAY_BASE} + FLASH_ARRAY_SIZE);
  for (const RamSpec& r : RAMS) uc_ctl_remove_cache(uc, r.base, uint64_t{r.base} + r.size);
}

}  // namespace emu::gdb
