// Board::Impl, the emulated board's inside, shared by the units that build it: board.cpp (the
// facade, the virtual clock and the run loop), resets.cpp (power-on, system resets and the
// flash/backup files), cpu.cpp (the CPU emulator and its hooks), memory_map.cpp (RAM, flash and
// the peripheral windows), exceptions.cpp (the exception engine) and events.cpp (events).
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/regs.h"
#include "emu/board.h"
#include "emu/flash_reads.h"
#include "emu/l1_cache.h"
#include "emu/ram_map.h"
#include "emu/ram_store_check.h"
#include "emu/region_cache.h"
#include "emu/state_file.h"

namespace emu {

using clock = std::chrono::steady_clock;

inline constexpr uint64_t FOREVER = std::numeric_limits<uint64_t>::max();
inline constexpr uint32_t SECTOR_SIZE = 0x20000;

// Exception numbers.
enum : unsigned {
  EXC_NMI = 2,
  EXC_HARDFAULT = 3,
  EXC_MEMMANAGE = 4,
  EXC_BUSFAULT = 5,
  EXC_USAGEFAULT = 6,
  EXC_SVCALL = 11,
  EXC_PENDSV = 14,
  EXC_SYSTICK = 15,
  EXC_IRQ0 = 16,
};
inline constexpr unsigned IRQ_COUNT = 150;
inline constexpr unsigned IRQ_WORDS = (IRQ_COUNT + 31) / 32;
inline constexpr unsigned UART7_PORT = 7;

// System control space registers the CPU itself provides (the chip model keeps the rest).
inline constexpr uint32_t SCB_SHCSR = 0xE000ED24;
inline constexpr uint32_t SCB_CFSR = 0xE000ED28;
inline constexpr uint32_t SCB_HFSR = 0xE000ED2C;
inline constexpr uint32_t SCB_DFSR = 0xE000ED30;
inline constexpr uint32_t SCB_MMFAR = 0xE000ED34;
inline constexpr uint32_t SCB_BFAR = 0xE000ED38;
inline constexpr uint32_t SCB_AFSR = 0xE000ED3C;
inline constexpr uint32_t NVIC_STIR = 0xE000EF00;
inline constexpr uint32_t SCS_BASE = 0xE000E000;

inline constexpr uint32_t ICSR_NMIPENDSET = 1u << 31;
inline constexpr uint32_t ICSR_PENDSVSET = 1u << 28;
inline constexpr uint32_t ICSR_PENDSVCLR = 1u << 27;
inline constexpr uint32_t ICSR_PENDSTSET = 1u << 26;
inline constexpr uint32_t ICSR_PENDSTCLR = 1u << 25;
inline constexpr uint32_t ICSR_ISRPENDING = 1u << 22;
inline constexpr uint32_t ICSR_RETTOBASE = 1u << 11;
inline constexpr uint32_t SHCSR_ENABLES = 0x00070000;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA
inline constexpr uint32_t CFSR_IBUSERR = 1u << 8;
inline constexpr uint32_t CFSR_PRECISERR = 1u << 9;
inline constexpr uint32_t CFSR_IMPRECISERR = 1u << 10;
inline constexpr uint32_t CFSR_BFARVALID = 1u << 15;
inline constexpr uint32_t CFSR_UNDEFINSTR = 1u << 16;
inline constexpr uint32_t CFSR_INVSTATE = 1u << 17;
inline constexpr uint32_t CFSR_INVPC = 1u << 18;
inline constexpr uint32_t CFSR_NOCP = 1u << 19;
inline constexpr uint32_t CFSR_UNALIGNED = 1u << 24;
inline constexpr uint32_t CFSR_DIVBYZERO = 1u << 25;
inline constexpr uint32_t HFSR_VECTTBL = 1u << 1;
inline constexpr uint32_t HFSR_FORCED = 1u << 30;
inline constexpr uint32_t HFSR_DEBUGEVT = 1u << 31;

inline constexpr uint32_t CONTROL_SPSEL = 1u << 1;
inline constexpr uint32_t CONTROL_FPCA = 1u << 2;
// The ARMv7-M bits; the CPU emulator also sets the v8-M SFPA bit 3 on FP instructions.
inline constexpr uint32_t CONTROL_V7M = 0x7;
inline constexpr uint32_t XPSR_T = 1u << 24;
inline constexpr uint32_t XPSR_SPALIGN = 1u << 9;
inline constexpr uint32_t XPSR_KEPT = 0xFE0FFC00;  // flags, IT/ICI, GE: what a frame carries back

// CPU exception numbers Unicorn reports through its interrupt hook.
enum : uint32_t {
  CPU_UDEF = 1,
  CPU_SWI = 2,
  CPU_BKPT = 7,
  CPU_EXCEPTION_EXIT = 8,
  CPU_NOCP = 17,
  CPU_INVSTATE = 18,
  CPU_UNALIGNED = 22,
  CPU_DIVBYZERO = 23,
};

inline constexpr uint32_t PAGE = 0x1000;

// S0 to S15 and FPSCR: what an extended exception frame holds after the basic one.
using FpRegs = std::array<uint32_t, 17>;

inline std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

struct Board::Impl {
  // What the CPU is doing between slices.
  enum class Cpu {
    running,
    sleeping,  // in WFI: wakes on an exception that would preempt with PRIMASK clear
    spinning,  // a branch to itself in thread mode: nothing changes until an exception
    polling,   // busy-polling a register: skip to the next change, then go on
    stuck,     // an unhandled fault or lockup: nothing but a reset helps
    dead,      // the power is cut
  };

  struct Window {
    Impl* impl;
    uint32_t base;
  };
  struct Ram {
    uint32_t base, size;
    std::vector<uint8_t> mem;
  };
  struct Inbound {
    uint64_t at_ns;
    std::vector<uint8_t> bytes;
  };
  struct Outbound {
    uint64_t at_ns;
    uint8_t byte;
  };
  struct PendingFault {
    unsigned exc;
    uint32_t cfsr, hfsr;
    std::optional<uint32_t> address;
    std::string what;
  };
  Options opt;
  sim::Chip chip;
  std::vector<Ram> rams;
  std::deque<Window> windows;
  uc_engine* uc = nullptr;

  uint64_t ps = 0;
  uint64_t insns = 0;
  uint64_t slice_end_ps = 0;
  uint64_t run_limit_ns = 0;       // the time the current run_until() stops at
  uint64_t chip_now_ns = FOREVER;  // the time last given to the chip; FOREVER: not known
  bool stop_requested = false;

  Cpu cpu = Cpu::running;
  std::vector<unsigned> active;  // active exceptions, oldest first
  // S0 to S15 and FPSCR as last read from or written to the CPU; empty once a block holding a
  // floating-point instruction has run since. Saves moving them at every exception entry and
  // return, as code without floating point leaves them alone.
  std::optional<FpRegs> fp_regs;
  uint32_t sys_pending = 0;  // pending system exceptions, bit = number
  uint32_t shcsr = 0, cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;

  // What the last slice ran into.
  std::optional<uint32_t> cpu_exception;
  std::optional<std::pair<uc_mem_type, uint32_t>> unmapped;
  std::optional<PendingFault> bus_fault;
  bool spin_seen = false;
  bool poll_seen = false;
  uint64_t last_block = 0;
  std::optional<RunResult> result;  // a stop produced while handling a slice
  std::string last_fault;           // the message of the last fault taken

  // Instructions run in handler mode: those of interrupts taken in between do not count against
  // a busy-wait in thread mode.
  uint64_t handler_insns = 0;
  // Exceptions entered so far: a busy-wait in a handler lies within one activation, while a
  // handler that reads a register once at each of many interrupts waits for nothing.
  uint64_t entries = 0;
  struct PollTrack {
    uint32_t addr, value, repeats;
    uint64_t last;        // when it was last read, in instructions of its own mode
    uint64_t last_insns;  // the same in all instructions, for the least recently read
    bool in_handler;
    uint64_t entry;  // entries when it was first read
  };
  std::array<PollTrack, 8> polls{};

  // The NVIC and system-handler priority registers and VTOR the exception engine consults, mirrored
  // from the chip's SCS so that looking at them costs no register lookups. Reloaded when the
  // SCS has changed since (a firmware write, a reset, a change made through chip()); the pending
  // bits the engine sets and clears go to both.
  struct NvicView {
    std::array<uint32_t, IRQ_WORDS> enabled{}, pending{};
    std::array<uint8_t, 32 * IRQ_WORDS> priority{};  // NVIC_IPR bytes by IRQ
    std::array<uint8_t, 16> system{};                // SHPR1..3 bytes by exception number
    uint32_t group_mask = 0;                         // the group bits under AIRCR.PRIGROUP
    uint32_t vtor = 0;
    uint64_t scs_changes = ~uint64_t{0};  // sim::Chip::scs_changes() it was read at
  };
  mutable NvicView nvic_view;

  std::vector<std::pair<uint32_t, uint32_t>> flash_changing;  // ranges whose code may be stale
  // Bytes of the mapped flash array that show the CPU something other than the array for one
  // access, put back at the next callback: Unicorn carries a flash store out into the array
  // itself once the store hook returns, and a load that hits a stale cache line reads the line's
  // copy from there.
  struct FlashPatch {
    uint32_t offset;  // in the array
    uint32_t size;
    std::array<uint8_t, 8> kept;  // what the array holds
  };
  std::optional<FlashPatch> flash_to_restore;
  // Flash pages the CPU has run code from since their translated code was last dropped: only
  // these can hold stale code when the flash under them changes.
  std::array<uint64_t, FLASH_ARRAY_SIZE / PAGE / 64> flash_code_pages{};
  struct BlockInfo {
    uint32_t addr = 0, size = 0;  // addr 0: empty (no flash there)
    unsigned insns = 0;
    bool spin = false;  // a branch to itself
    bool fp = false;    // holds a floating-point instruction (or its code is not known)
    // L1Cache::changes() of the instruction cache when all its lines were last found there.
    uint64_t cached_at = ~uint64_t{0};
  };
  std::array<BlockInfo, 4096> block_cache{};
  bool led_lit = false;
  bool power_reported = false;
  bool started = false;  // the first run powers the board on unless power_on() came first

  std::deque<Inbound> inbound;
  std::deque<Outbound> outbound;
  std::function<void(uint64_t, uint8_t)> uart_sink;
  std::function<void(const Event&)> event_sink;

  clock::time_point real_origin = clock::now();
  uint64_t virtual_origin_ns = 0;

  explicit Impl(Options o);

  ~Impl() { close_cpu(); }

  void close_cpu() {
    if (uc == nullptr) return;
    if (!ram_code_pages.empty()) forget_store_checks(uc);
    if (opt.caches_and_stalls) unwatch_flash_reads(uc);
    uc_close(uc);
    uc = nullptr;
    forget_regions();
  }

  uint64_t now_ns() const { return ps / 1000; }

  // Brings the chip's clock to now. Its models do nothing more for a second call at the same
  // moment (events they start fall due later), so accesses in one block pay for it once.
  void chip_time() {
    if (chip_now_ns == now_ns()) return;
    chip_now_ns = now_ns();
    chip.set_time(chip_now_ns);
  }

  // ---- events (events.cpp) ----------------------------------------------------------------------

  void emit(decltype(Event::what) what);
  void note_led();
  void handoff(uint32_t pc);

  // ---- files (resets.cpp) -----------------------------------------------------------------------

  // The flash and backup files hold the chip's flash and backup registers at every moment:
  // read at construction, written whole once the firmware is in sector 0, then written through
  // as the chip changes them. A write that fails (inside the CPU emulator's callbacks) ends the
  // run, and run_until() throws it.
  std::optional<StateFile> flash_store, backup_store;
  std::optional<std::string> file_error;
  void open_files();
  void keep_files();
  std::array<uint8_t, RTC_BKP_COUNT * 4> backup_bytes() const;
  void keep(const std::function<void()>& write);

  // ---- resets (resets.cpp) ----------------------------------------------------------------------

  void apply_identity();
  void power_on();
  void system_reset(uint32_t flag, const char* cause);

  // ---- the CPU (cpu.cpp) ------------------------------------------------------------------------

  // A fresh CPU (all its state, translated code included) on the board's memories, started
  // from the vector table at the boot address.
  void start_cpu();

  static void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK)
      throw std::runtime_error(std::string("CPU: cannot ") + what + ": " + uc_strerror(e));
  }

  uint32_t get(int reg) const {
    uint32_t v = 0;
    uc_reg_read(uc, reg, &v);
    return v;
  }
  void set(int reg, uint32_t v) { uc_reg_write(uc, reg, &v); }
  // Several registers in one call of the CPU emulator, in the order given.
  template <size_t N>
  std::array<uint32_t, N> get(const std::array<uc_arm_reg, N>& regs) const {
    std::array<uint32_t, N> v{};
    auto [ids, p] = batch(regs, v);
    uc_reg_read_batch(uc, ids.data(), p.data(), static_cast<int>(N));
    return v;
  }
  template <size_t N>
  void set(const std::array<uc_arm_reg, N>& regs, std::array<uint32_t, N> v) {
    auto [ids, p] = batch(regs, v);
    uc_reg_write_batch(uc, ids.data(), p.data(), static_cast<int>(N));
  }
  // The register numbers and value pointers a batch call takes.
  template <size_t N>
  static std::pair<std::array<int, N>, std::array<void*, N>> batch(
      const std::array<uc_arm_reg, N>& regs, std::array<uint32_t, N>& v) {
    std::pair<std::array<int, N>, std::array<void*, N>> b;
    for (size_t i = 0; i < N; ++i) {
      b.first[i] = regs[i];
      b.second[i] = &v[i];
    }
    return b;
  }

  // Only from the block hook: stopping elsewhere would leave the PC at the start of a block
  // that has partly run.
  void stop() {
    stop_requested = true;
    uc_emu_stop(uc);
  }
  // From memory callbacks: the slice ends before the next block.
  void request_stop() { slice_end_ps = 0; }

  // ---- memory and peripherals (memory_map.cpp) --------------------------------------------------

  // Host memory behind CPU memory (flash and RAM), for reading code and data.
  const uint8_t* host_code(uint64_t addr, uint32_t size) const;
  void map_peripherals();
  static bool in_block(uint32_t addr, unsigned size);
  static bool cpu_owned(uint32_t word);
  void imprecise_bus_error(uint32_t addr, const std::string& what);
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
  uint32_t bus_read(uint32_t addr, unsigned size);

  void bus_write(uint32_t addr, unsigned size, uint32_t value);
  void after_write(uint32_t word, uint32_t value);

  // A busy-wait reads one register over and over with the same value, perhaps between reads of
  // others (a timer for a time limit): the last few registers read are followed separately.
  void note_poll(uint32_t word, uint32_t value);

  static bool on_flash_store(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                             void* user);

  // Undoes Unicorn's own copy of the last flash store, or the cached copy shown to the last
  // load: the array holds what the flash controller made of it.
  void restore_flash_word() {
    if (!flash_to_restore) return;
    std::memcpy(chip.flash().data() + flash_to_restore->offset, flash_to_restore->kept.data(),
                flash_to_restore->size);
    flash_to_restore.reset();
  }
  // Keeps what the array holds at offset, to be put back by restore_flash_word().
  void keep_flash_bytes(uint32_t offset, uint32_t size) {
    FlashPatch p{offset, size, {}};
    std::memcpy(p.kept.data(), chip.flash().data() + offset, size);
    flash_to_restore = p;
  }

  // ---- the L1 caches and the flash banks behind them (core_caches.cpp) --------------------------

  // Cortex-M7 TRM, "Level 1 memory system": 16 KiB each here, 32-byte lines.
  L1Cache icache{16 * 1024, 2};
  L1Cache dcache{16 * 1024, 4};
  uint64_t overruns_reported = 0;  // UART7 overruns already announced as events

  // CCR.IC and CCR.DC, kept from the last CPU write of CCR (and the reset): looked at for
  // every flash block and flash load.
  bool icache_enabled = false, dcache_enabled = false;
  bool bus_faults_ignored = false;  // CCR.BFHFNMIGN
  void note_ccr() {
    const uint32_t ccr = chip.peek(SCB_CCR);
    icache_enabled = opt.caches_and_stalls && (ccr & SCB_CCR_IC) != 0;
    dcache_enabled = opt.caches_and_stalls && (ccr & SCB_CCR_DC) != 0;
    bus_faults_ignored = (ccr & SCB_CCR_BFHFNMIGN) != 0;
  }
  bool icache_on() const { return icache_enabled; }
  bool dcache_on() const { return dcache_enabled; }
  // A read of the flash bank holding addr waits while the bank programs or erases; time goes on
  // meanwhile, and the slice ends after the access so that what fell due is served.
  void wait_for_bank(uint32_t addr);
  // The fetch of a block of flash code through the instruction cache; false when a line it reads
  // from flash has broken ECC (a bus error is then pending). The caller skips it while the cache
  // is on and has not changed since the block's lines were all found there.
  bool fetch_flash_code(BlockInfo& block);
  // A data read of flash through the data cache (flash is write-through, read-allocate, no
  // write-allocate under the default memory map): the bytes the CPU reads, the line's copy on a
  // hit, else the array once the bank is idle; nullptr when the flash word has broken ECC and
  // the bus error is not ignored (it is then pending as a precise BusFault).
  const uint8_t* read_flash_data(uint32_t addr);
  static bool on_flash_read(void* impl, uint32_t addr, unsigned size);
  // A store to flash updates a line that holds its address (write-through).
  void note_flash_store(uint32_t addr, uint32_t value);
  // A write to the system control space: false when word is not a cache maintenance register.
  bool cache_maintenance(uint32_t word, uint32_t value);
  // Announces the UART7 overruns since the last look.
  void note_overruns();

  void note_flash_code(uint64_t addr, uint32_t size);

  // Whether translated code may have to be dropped: a changing flash range holds a page code
  // ran from.
  bool flash_code_stale() const;

  // Drops translated code of flash that a program or erase may have changed (of the pages code
  // ran from); a range is let go once both banks are idle.
  void refresh_flash_code();

  // ---- CPU hooks (cpu.cpp) ----------------------------------------------------------------------

  // What a block of code is, for flash blocks kept until translated flash code is dropped (an
  // entry implies its pages are already noted as holding code). The fast path, a kept entry,
  // is inline: it runs before every block.
  BlockInfo& block_info(uint64_t addr, uint32_t size) {
    if (addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) {
      BlockInfo& slot = block_cache[(addr >> 1) % block_cache.size()];
      if (slot.addr == addr && slot.size == size) return slot;
      return slot = examine_block(addr, size);
    }
    return outside_flash_block = examine_block(addr, size);
  }
  BlockInfo outside_flash_block;   // the last block examined outside flash (those are not kept)
  std::vector<uint64_t> ram_code_pages;  // RAM pages this CPU has run code from (ram_store_check.h)
  BlockInfo examine_block(uint64_t addr, uint32_t size);
  static unsigned count_instructions(const uint8_t* code, uint32_t size);
  static bool is_self_branch(const uint8_t* code, uint32_t size);
  static bool has_fp_instruction(const uint8_t* code, uint32_t size);

  // Runs before each block. A block the slice stops at is not executed (the CPU resumes there),
  // so it is counted only when it runs.
  static void on_block(uc_engine*, uint64_t addr, uint32_t size, void* user);

  // An exception return is performed on the spot, followed by the exceptions that are now
  // taken, without leaving the CPU emulator (it resumes at the PC written here); other CPU
  // exceptions end the slice.
  static void on_intr(uc_engine*, uint32_t intno, void* user);

  // At a block boundary the slice has reached its end: what the run loop would do between
  // slices, done here when nothing in it needs the loop itself (a run limit, a reset, a power
  // cut, a fault, a busy-wait the real clock has to catch up with, translated code to drop). An
  // exception taken here is entered at addr and the block is not run; a busy-wait skips time only
  // when no exception is to be taken first.
  enum class Served { stop, go_on, entered };
  Served serve_in_block(uint32_t addr);
  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int, int64_t, void* user);
  // ---- the system control space registers the CPU provides (exceptions.cpp) ---------------------

  uint32_t cpu_register(uint32_t word);

  void set_cpu_register(uint32_t word, uint32_t value, uint32_t lanes);

  // ---- exception priorities (exceptions.cpp) ----------------------------------------------------

  const NvicView& nvic() const {
    if (nvic_view.scs_changes != chip.scs_changes()) {
      NvicView& n = nvic_view;
      for (unsigned w = 0; w < IRQ_WORDS; ++w) {
        n.enabled[w] = chip.peek(NVIC_ISER0 + 4 * w);
        n.pending[w] = chip.peek(NVIC_ISPR0 + 4 * w);
      }
      const auto bytes = [](uint32_t word, uint8_t* out) {
        for (unsigned b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(word >> (8 * b));
      };
      for (unsigned i = 0; i < n.priority.size(); i += 4)
        bytes(chip.peek(NVIC_IPR0 + i), &n.priority[i]);
      for (unsigned r = 0; r < 3; ++r) bytes(chip.peek(SCB_SHPR1 + 4 * r), &n.system[4 + 4 * r]);
      const uint32_t prigroup = (chip.peek(SCB_AIRCR) >> SCB_AIRCR_PRIGROUP_Pos) & 7;
      n.group_mask = (0xFFu << (prigroup + 1)) & 0xFF;
      n.vtor = chip.peek(SCB_VTOR);
      n.scs_changes = chip.scs_changes();
    }
    return nvic_view;
  }

  int priority(unsigned e) const { return priority(nvic(), e); }
  static int priority(const NvicView& n, unsigned e) {
    if (e == EXC_NMI) return -2;
    if (e == EXC_HARDFAULT) return -1;
    return e >= EXC_IRQ0 ? n.priority[e - EXC_IRQ0] : n.system[e];
  }

  // The group (preemption) part of a priority under AIRCR.PRIGROUP.
  int group(int p) const {
    if (p < 0) return p;
    return p & static_cast<int>(nvic().group_mask);
  }

  // The execution priority: what an exception's group priority must be below to preempt.
  int execution_priority(bool masks) const;

  bool is_active(unsigned e) const {
    return std::find(active.begin(), active.end(), e) != active.end();
  }

  void set_irq_pending(unsigned irq, bool on);

  // Raised device lines pend their interrupts (level-sensitive: again after each handler).
  void sample_lines();

  // The pending exception that would be taken next: lowest priority value, then number.
  std::optional<unsigned> best_pending() const;

  bool would_preempt(unsigned e, bool masks) const;

  // Takes every pending exception that preempts, highest first; true when one was taken.
  // pc: where the CPU would go on (an entry writes the CPU's PC; a later entry stacks that).
  bool take_pending(uint32_t pc);

  // ---- exception entry and return (exceptions.cpp) ----------------------------------------------

  // Frames and vectors go straight to the host memory behind RAM (and flash, for reads): the
  // CPU emulator's own memory access looks up the region and checks for translated code on
  // every call. Elsewhere the access goes through it, and fails where nothing is mapped.
  uint8_t* host_ram(uint32_t addr, uint32_t size);

  bool write_words(uint32_t addr, std::span<const uint32_t> words);

  bool read_words(uint32_t addr, std::span<uint32_t> words) const;

  void enter(unsigned e, uint32_t return_address);
  void exception_return(uint32_t exc_return);

  // ---- faults (exceptions.cpp) ------------------------------------------------------------------

  // The CPU cannot go on: stop the run with the fault, keep the CPU stuck until a reset.
  void lockup(const std::string& what, uint32_t pc);

  // A synchronous fault at pc: escalated to HardFault when its handler is disabled or cannot
  // preempt, a lockup when even HardFault cannot.
  void fault(unsigned e, uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> address,
             const std::string& what, uint32_t pc);

  // What the last slice ran into, in the order the CPU met it.
  void handle_slice_end(uc_err err);

  // ---- time and I/O (board.cpp) -----------------------------------------------------------------

  std::optional<uint64_t> next_event_ns() const;

  void advance_to(uint64_t t_ns) { ps = std::max(ps, t_ns * 1000); }

  uint64_t real_now_ns() const;

  void deliver_due();

  // Lets time pass while the CPU does nothing of consequence; false with *idle filled when the
  // real clock has to catch up first.
  bool idle_until(uint64_t limit, RunResult* idle);

  void plan_slice(uint64_t limit);
  void run_slice(uint64_t limit);
  RunResult run_until(uint64_t limit);
};

}  // namespace emu
