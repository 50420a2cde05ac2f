// Board::Impl, the emulated board's inside: the units that keep the board's state, and the code
// that ties them to the CPU emulator and the run loop: board.cpp (the facade, the virtual clock
// and the run loop), resets.cpp (power-on, system resets and the flash/backup files), cpu.cpp
// (the CPU emulator and its hooks; on_block() is where each translated block runs),
// memory_map.cpp (the peripheral windows and bus accesses), core_caches.cpp (flash through the
// L1 caches), exceptions.cpp (the exception model's view of the CPU emulator, and what a slice
// ran into, as faults), fp_core.cpp (the floating-point context on the CPU) and events.cpp
// (events).
//
// The units, each with its own state: ExceptionModel (exception entry and return, faults and
// lockup, with the Nvic: pending and active exceptions, priorities, the CPU's own system
// control registers), SysTick (the core's system timer), CodeTracking (what code ran
// where, stale flash code),
// WaitDetector (spins and busy-waits), UartQueues (UART7's outside end), CoreCaches and
// FlashPatch (the L1 caches and what the flash array shows the CPU), BoardMemory (RAM and
// flash as host bytes), FpContext (CPACR, FPCCR, FPCAR, FPDSCR and lazy FP stacking).
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "emu/board.h"
#include "emu/board_memory.h"
#include "emu/code_tracking.h"
#include "emu/core_caches.h"
#include "emu/core_clock.h"
#include "emu/exception_model.h"
#include "emu/flash_patch.h"
#include "emu/fp_context.h"
#include "emu/fp_library.h"
#include "emu/mpu.h"
#include "emu/mpu_library.h"
#include "emu/nvic.h"
#include "emu/state_file.h"
#include "emu/systick.h"
#include "emu/uart_queues.h"
#include "emu/wait_detect.h"
#include "hw/regs.h"
#include "util/hex.h"

namespace emu {

using clock = std::chrono::steady_clock;

inline constexpr uint64_t FOREVER = std::numeric_limits<uint64_t>::max();

// CPU exception numbers Unicorn reports through its interrupt hook.
enum : uint32_t {
  CPU_UDEF = 1,
  CPU_SWI = 2,
  CPU_PREFETCH_ABORT = 3,
  CPU_DATA_ABORT = 4,  // with no MPU in the library: an alignment fault of an exclusive access
  CPU_BKPT = 7,
  CPU_EXCEPTION_EXIT = 8,
  CPU_NOCP = 17,
  CPU_INVSTATE = 18,
  CPU_UNALIGNED = 22,
  CPU_DIVBYZERO = 23,
};

// S0 to S15 and FPSCR as the CPU library names them: what an extended exception frame holds
// after the basic one (one word after them is reserved).
inline constexpr std::array FP_FRAME_REGS{
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,  UC_ARM_REG_S4,   UC_ARM_REG_S5,
    UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10,  UC_ARM_REG_S11,
    UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR};
static_assert(FP_FRAME_REGS.size() == std::tuple_size_v<FpRegs>);

using util::hex;

struct Board::Impl final : ExceptionModel::Core {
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
  Options opt;
  sim::Chip chip;
  BoardMemory memory{chip};
  ExceptionModel exceptions{chip};
  SysTick systick;
  CodeTracking code{memory};
  WaitDetector wait;
  UartQueues uart{chip, opt.latency};
  CoreCaches caches{opt.caches_and_stalls};
  FpContext fp_context;
  // The chip's flash array, mapped for the CPU: the same bytes for the chip's whole life.
  const std::span<uint8_t> flash_array = chip.flash();
  FlashPatch flash_patch{flash_array};
  std::deque<Window> windows;
  uc_engine* uc = nullptr;

  uint64_t ps = 0;
  // The time of one instruction at the CPU clock of the last clock change the chip reported.
  uint64_t ps_per_insn = ps_per_cycle(RESET_CORE_HZ);
  std::optional<uint64_t> clock_seen;  // the chip's clock_changes() then
  uint64_t insns = 0;
  uint64_t slice_end_ps = 0;
  uint64_t run_limit_ns = 0;       // the time the current run_until() stops at
  uint64_t chip_now_ns = FOREVER;  // the time last given to the chip; FOREVER: not known
  bool stop_requested = false;
  // CCR.UNALIGN_TRP changed: the slice ends at the next block, and the translated code is
  // dropped before the next one.
  bool translation_stale = false;

  Cpu cpu = Cpu::running;
  // S0 to S15 and FPSCR as last read from or written to the CPU; empty once a block holding a
  // floating-point instruction has run since. Saves moving them at every exception entry and
  // return, as code without floating point leaves them alone.
  std::optional<FpRegs> fp_regs;

  // What the last slice ran into.
  std::optional<uint32_t> cpu_exception;
  std::optional<std::pair<uc_mem_type, uint32_t>> unmapped;
  std::optional<FaultCause> bus_fault;
  uint64_t last_block = 0;
  std::optional<RunResult> result;  // a stop produced while handling a slice

  bool led_lit = false;
  bool power_reported = false;
  bool started = false;  // the first run powers the board on unless power_on() came first

  std::function<void(const Event&)> event_sink;
  // The exceptions a waveform watches, their state as last told, and where it goes.
  struct Watched {
    unsigned exception;
    bool pending, active;
  };
  std::vector<Watched> watched;
  std::function<void(uint64_t, unsigned, bool, bool)> exception_sink;
  // Tells the waveform of the watched exceptions whose state changed since it was last told.
  void note_exceptions();
  // Called with every fresh CPU, before it runs: a debugger puts its hooks on it.
  std::function<void()> on_cpu_start;
  // Called when the CPU stopped with no cause of the board's own: true when it is a debugger's
  // exit address (a breakpoint) and the debugger has taken the stop.
  std::function<bool()> on_cpu_exit;

  clock::time_point real_origin = clock::now();
  uint64_t virtual_origin_ns = 0;

  explicit Impl(Options o);

  ~Impl() { close_cpu(); }

  Nvic& nvic() { return exceptions.nvic(); }
  const Nvic& nvic() const { return exceptions.nvic(); }

  void close_cpu();

  uint64_t now_ns() const { return ps / 1000; }

  // Brings the chip's clock to now. Its models do nothing more for a second call at the same
  // moment (events they start fall due later), so accesses in one block pay for it once.
  void chip_time() {
    if (chip_now_ns == now_ns()) return;
    chip_now_ns = now_ns();
    chip.set_time(chip_now_ns);
    follow_core_clock();
  }

  // The instruction time and SysTick's clock follow the chip's CPU clock: looked at again only
  // when RCC reports a change of its clocks (a switch completing at a set_time, a divider
  // written), so a block pays one comparison.
  void follow_core_clock() {
    if (clock_seen == chip.clock_changes()) return;
    clock_seen = chip.clock_changes();
    const uint64_t hz = chip.cpu_hz();
    if (hz == 0) return;
    systick_now();
    ps_per_insn = ps_per_cycle(hz);
    systick.set_cycle_ps(ps_per_insn);
  }

  // Brings SysTick to now, pending its exception for a wrap on the way.
  void systick_now() {
    if (systick.advance(ps)) nvic().set_pending(EXC_SYSTICK);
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
  // The flash file's ECC side file (ecc_file.h) follows the flash file: a kill leaves the
  // operation under way recorded in it, torn at the next start.
  std::optional<StateFile> flash_store, ecc_store, backup_store;
  std::optional<std::string> file_error;
  void open_files();
  void keep_files();
  std::array<uint8_t, RTC_BKP_COUNT * 4> backup_bytes() const;
  void keep(const std::function<void()>& write);

  // ---- resets (resets.cpp) ----------------------------------------------------------------------

  void apply_identity();
  void power_on();
  void system_reset(uint32_t flag, ResetCause cause);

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

  // ---- memory and peripherals (memory_map.cpp) --------------------------------------------------

  void map_peripherals();
  static bool in_block(uint32_t addr, unsigned size);
  void imprecise_bus_error(uint32_t addr, const std::string& what);
  // An access from unprivileged Thread mode the System Control Space refuses: the precise
  // BusFault is pending and the access is not carried out.
  bool unprivileged_scs_access(uint32_t addr, bool write);
  static uint64_t mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user);
  uint32_t bus_read(uint32_t addr, unsigned size);
  void bus_write(uint32_t addr, unsigned size, uint32_t value);
  void write_systick(uint32_t addr, unsigned size, uint32_t value);
  // scs_before: sim::Chip::scs_changes() before the write.
  void after_write(uint32_t word, uint32_t value, uint64_t scs_before);
  static bool on_flash_store(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                             void* user);
  // Undoes Unicorn's own copy of the last flash store, or the cached copy shown to the last
  // load: the array holds what the flash controller made of it.
  void restore_flash_word() { flash_patch.restore(); }

  // ---- the L1 caches and the flash banks behind them (core_caches.cpp) --------------------------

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
  // Every data read of flash, before the CPU emulator reads the array: false refuses the load.
  static bool on_flash_read(void* impl, uint32_t addr, unsigned size);
  // The same seen through a memory hook, where the CPU emulator library's internals are not
  // used (Options::cpu_library_interpositions off).
  static void on_flash_load(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t, void* user);
  // ---- exceptions (exceptions.cpp) --------------------------------------------------------------

  bool would_preempt(unsigned e, bool masked) {
    return exceptions.would_preempt(e, masked ? masks() : Masks{});
  }

  // ExceptionModel::Core. Frames and vectors go straight to the host memory behind RAM (and
  // flash, for reads): the CPU emulator's own memory access looks up the region and checks for
  // translated code on every call. Elsewhere the access goes through it, and fails where nothing
  // is mapped.
  ExceptionModel::Registers registers() override;
  Masks masks() override;
  void set_registers(const ExceptionModel::Registers& r) override;
  FpRegs fp_registers() override;
  void set_fp_registers(const FpRegs& s) override;
  bool write_words(uint32_t addr, std::span<const uint32_t> words) override;
  bool read_words(uint32_t addr, std::span<uint32_t> words) override;
  bool mpu_allows(uint32_t addr, uint32_t bytes, bool write, bool privileged,
                  bool negative_priority) override;
  std::optional<uint32_t> read_vector(uint32_t addr) override;
  void fault_taken(const FaultCause& f, uint32_t pc, const std::string& line) override;
  // The CPU cannot go on: stop the run with the fault, keep the CPU stuck until a reset.
  void locked_up(const std::string& what, uint32_t pc) override;

  // What the last slice ran into, in the order the CPU met it.
  void handle_slice_end(uc_err err);

  // ---- the floating-point context (fp_core.cpp) -------------------------------------------------

  // The extended frame at entry (CONTROL.FPCA = 1), before the exception is active: true when
  // S0-S15 and FPSCR are stacked with it, false when only their space is reserved (lazy).
  bool stack_fp_now(uint32_t frame, bool thread, uint32_t control) override;
  bool restore_fp_at_return() override { return fp_context.restore_at_return(); }
  // What the CPU library's floating-point decisions take from this board while a slice runs.
  const FpServer fp_server{&fp_context, this, &preserve_fp, &read_control};
  // The deferred push of S0-S15 and FPSCR to FPCAR's frame, before the first FP instruction of
  // a handler; false when the frame cannot be written.
  static bool preserve_fp(void* board);
  static uint32_t read_control(void* board);

  // ---- the MPU (mpu_core.cpp) ----------------------------------------------------------------

  Mpu mpu;
  const MpuServer mpu_server{&mpu, this, &negative_priority, &forget_rights};
  // The MPU's registers changed (or the chip was reset): the rights in the TLB are dropped.
  void reload_mpu();
  static bool negative_priority(void* board);
  static void forget_rights(void* board);

  // ---- time and I/O (board.cpp) -----------------------------------------------------------------

  std::optional<uint64_t> next_event_ns() const;

  void advance_to(uint64_t t_ns) { ps = std::max(ps, t_ns * 1000); }

  uint64_t real_now_ns() const;

  void deliver_due();
  // Announces the UART7 overruns since the last look.
  void note_overruns();

  // Lets time pass while the CPU does nothing of consequence; false with *idle filled when the
  // real clock has to catch up first.
  bool idle_until(uint64_t limit, RunResult* idle);

  void plan_slice(uint64_t limit);
  void run_slice(uint64_t limit);
  RunResult run_until(uint64_t limit);
};

}  // namespace emu
