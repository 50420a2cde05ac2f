// The CPU emulator: a fresh CPU at each reset, and the hooks that count, time and stop its
// blocks.

#include "emu/access_pc.h"
#include "emu/board_impl.h"
#include "emu/flash_reads.h"
#include "emu/ram_store_check.h"
#include "emu/region_cache.h"
#include "emu/v7m_helpers.h"

namespace emu {

namespace {

constexpr uint32_t APP_BASE = 0x08020000;
constexpr uint32_t APP_END = 0x081C0000;

bool in_sector0(uint64_t addr) {
  return addr >= FLASH_ARRAY_BASE && addr < FLASH_ARRAY_BASE + FLASH_SECTOR_SIZE;
}
bool in_app(uint64_t addr) {
  return addr >= APP_BASE && addr < APP_END;
}
}  // namespace

void Board::Impl::close_cpu() {
  if (uc == nullptr) return;
  if (opt.cpu_library_interpositions) {
    forget_store_checks(uc);
    forget_regions(uc);
    forget_helpers(uc);
    if (opt.caches_and_stalls) unwatch_flash_reads(uc);
  }
  uc_close(uc);
  uc = nullptr;
}

void Board::Impl::start_cpu() {
  close_cpu();
  if (!fp_replacements_active()) {
    throw std::runtime_error(
        "the floating-point context model needs Unicorn 2.0.1 and an executable that exports "
        "its replacements of the library's functions (see emu/CMakeLists.txt)");
  }
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open the CPU");
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M7), "select the Cortex-M7");
  for (BoardMemory::Ram& r : memory.rams())
    check(uc_mem_map_ptr(uc, r.base, r.size, UC_PROT_ALL, r.mem.data()), "map RAM");
  check(uc_mem_map_ptr(uc, FLASH_ARRAY_BASE, FLASH_ARRAY_SIZE, UC_PROT_READ | UC_PROT_EXEC,
                       chip.flash().data()),
        "map flash");
  map_peripherals();
  uc_hook h;
  if (opt.cpu_library_interpositions) {
    if (opt.caches_and_stalls && !watch_flash_reads(uc, &on_flash_read, this)) {
      throw std::runtime_error(
          "the cache and flash stall model's fast path needs Unicorn 2.0.1 "
          "(cpu_library_interpositions off runs without it)");
    }
    skip_store_checks(uc);
    cache_regions(uc);
    correct_helpers(uc, chip.peek(SCB_CCR));
  } else if (opt.caches_and_stalls) {
    check(
        uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&on_flash_load), this,
                    uint64_t{FLASH_ARRAY_BASE}, uint64_t{FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE - 1}),
        "hook flash loads");
  }
  caches.reset();
  caches.note_ccr(chip.peek(SCB_CCR));
  reload_mpu();
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, uint64_t{1},
                    uint64_t{0}),
        "hook blocks");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_intr), this, uint64_t{1},
                    uint64_t{0}),
        "hook CPU exceptions");
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped), this,
                    uint64_t{1}, uint64_t{0}),
        "hook unmapped accesses");
  check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&on_flash_store), this,
                    uint64_t{FLASH_ARRAY_BASE}, uint64_t{FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE - 1}),
        "hook flash stores");

  exceptions.reset();
  systick.reset();
  clock_seen = std::nullopt;
  follow_core_clock();
  fp_context.reset();
  fp_regs.reset();
  code.start(uc);
  last_block = 0;
  wait.reset();
  cpu = Cpu::running;

  const uint32_t sp = chip.peek(FLASH_ARRAY_BASE);
  const uint32_t entry = chip.peek(FLASH_ARRAY_BASE + 4);
  set(UC_ARM_REG_MSP, sp);
  set(UC_ARM_REG_PC, entry);  // bit 0 is EPSR.T
  if ((entry & 1) == 0 || entry == 0xFFFFFFFF) {
    locked_up("no Thumb reset vector at 0x08000004 (" + hex(entry) + ")", entry);
  }
  if (on_cpu_start) on_cpu_start();
}

void Board::Impl::on_block(uc_engine*, uint64_t addr, uint32_t size, void* user) {
  Impl& b = *static_cast<Impl*>(user);
  b.restore_flash_word();
  BlockInfo& info = b.code.block(addr, size);  // translated, whether it runs now or not
  if (b.opt.caches_and_stalls && addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE &&
      !(b.caches.icache_on() && info.cached_at == b.caches.icache.changes()) &&
      !b.fetch_flash_code(info)) {
    return b.stop();
  }
  if (info.fp) b.fp_regs.reset();
  const unsigned insns = info.insns;
  const bool spin = info.spin;
  const bool unmasks = info.unmasks;
  if (b.ps >= b.slice_end_ps) {
    const Served s = b.serve_in_block(static_cast<uint32_t>(addr));
    if (s == Served::stop) return b.stop();
    if (s == Served::entered) return;
  }
  // The CPU emulator ends a block after CPS and after MSR to a mask: an exception they let
  // through is taken at the next block, before the next instruction.
  if (unmasks && b.nvic().any_pending()) b.request_stop();
  if (in_app(addr) && in_sector0(b.last_block)) {
    b.last_block = addr;
    return b.handoff(static_cast<uint32_t>(addr));
  }
  if (spin) {
    b.wait.spin_seen = true;
    return b.stop();
  }
  b.insns += insns;
  b.wait.count(insns, b.nvic().in_handler());
  b.ps += uint64_t{insns} * b.ps_per_insn;
  b.last_block = addr;
}

void Board::Impl::on_intr(uc_engine*, uint32_t intno, void* user) {
  Impl& b = *static_cast<Impl*>(user);
  const uint32_t pc = b.get(UC_ARM_REG_PC);
  if (intno == CPU_EXCEPTION_EXIT ||
      (intno == CPU_PREFETCH_ABORT && pc >= 0xFFFFFF00 && b.nvic().in_handler())) {
    b.exceptions.exception_return(b, pc | 1);
    if (!b.result) {
      b.chip_time();
      b.nvic().sample_lines();
      b.exceptions.take_pending(b, b.get(UC_ARM_REG_PC));
    }
    b.note_exceptions();
    if (b.result || b.cpu == Cpu::stuck) b.stop();
    return;
  }
  b.cpu_exception = intno;
  b.stop();
}

Board::Impl::Served Board::Impl::serve_in_block(uint32_t addr) {
  if (result || bus_fault || translation_stale) return Served::stop;
  for (;;) {
    if (now_ns() >= run_limit_ns) return Served::stop;
    deliver_due();
    if (!chip.powered() || chip.reset_requested() || chip.watchdog_expired()) return Served::stop;
    if (code.stale()) return Served::stop;
    nvic().sample_lines();
    const bool entered = exceptions.take_pending(*this, addr);
    note_exceptions();
    if (result || cpu == Cpu::stuck) return Served::stop;
    if (entered || !wait.poll_seen) {
      wait.poll_seen = false;
      plan_slice(run_limit_ns);
      return entered ? Served::entered : Served::go_on;
    }
    // A busy-wait with no exception to take first skips to the next change, unless the real
    // clock has to catch up with it.
    const uint64_t target = std::min(next_event_ns().value_or(FOREVER), run_limit_ns);
    if (target == FOREVER || (opt.speed == Speed::realtime && target > real_now_ns())) {
      return Served::stop;
    }
    advance_to(target);
    wait.poll_seen = false;
  }
}

bool Board::Impl::on_unmapped(uc_engine* uc, uc_mem_type type, uint64_t addr, int, int64_t,
                              void* user) {
  // A data access faults precisely: at its own instruction (an instruction fetch is at its
  // address already).
  if (type != UC_MEM_FETCH_UNMAPPED) sync_pc_to_access(uc);
  static_cast<Impl*>(user)->unmapped = std::make_pair(type, static_cast<uint32_t>(addr));
  return false;
}

}  // namespace emu
