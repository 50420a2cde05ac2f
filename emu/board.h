// The emulated board: the real firmware image on a Cortex-M7 CPU emulator, with the chip model
// (sim::Chip) as its flash, peripherals and system control space, all on one virtual clock.
//
// The CPU clock is 400 MHz of executed instructions (one instruction 2.5 ns). While the CPU
// sleeps in WFI, spins on a branch to itself, or busy-polls a peripheral register whose value
// does not change, the clock skips to the next event: a peripheral's next change
// (sim::Chip::next_change_ns()), SysTick's next wrap, a byte from the outside or to the outside
// falling due. In Speed::fast the skip never waits and a run is deterministic; in
// Speed::realtime virtual time never runs ahead of the real clock while the firmware waits
// (run_until() then returns Stop::idle with the time to wait), and runs as fast as the host
// allows while it works.
//
// Typical use, on the virtual clock:
//
//   emu::Board board({.firmware = "build/target/h7boot.elf"});
//   std::vector<uint8_t> got;
//   board.on_uart7([&](uint64_t, uint8_t b) { got.push_back(b); });
//   board.uart7_send(std::array<uint8_t, 2>{0x21, 0x20});
//   board.run_for(std::chrono::milliseconds(5));   // got == {0x12, 0x10}
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sim/chip.h"
#include "util/names.h"

namespace emu {

namespace gdb {
class DebugPort;
}

enum class Speed { realtime, fast };

// What RCC_RSR holds at power-on, and the cause of a reset.
enum class ResetCause { por, pin, sw, iwdg };
// The causes by the names h7emu's --reset-cause and the reset events give them.
inline constexpr util::Names<ResetCause, 4> RESET_CAUSE_NAMES{{{"por", ResetCause::por},
                                                               {"pin", ResetCause::pin},
                                                               {"sw", ResetCause::sw},
                                                               {"iwdg", ResetCause::iwdg}}};

// The board's 24 MHz crystal: starting as it should, or dead (HSERDY never comes).
enum class Hse { crystal, dead };
inline constexpr util::Names<Hse, 2> HSE_NAMES{{{"crystal", Hse::crystal}, {"dead", Hse::dead}}};

// Boot-flag words for RTC_BKP0R.
inline constexpr uint32_t BOOT_FLAG_STAY = 0xB0070001;
inline constexpr uint32_t BOOT_FLAG_FAST = 0xB0070002;

struct Options {
  // ELF (its loadable contents by physical address) or raw binary; either must fit sector 0.
  std::filesystem::path firmware = "build/target/h7boot.elf";
  // When not empty, used in place of the firmware file: raw bytes for 0x08000000.
  std::vector<uint8_t> image;
  // The whole 2 MiB flash kept in this file across runs (created erased when missing). It is
  // the chip's flash: every completed flash operation is in it at once, so a killed process
  // leaves it as a power cut leaves the chip.
  std::optional<std::filesystem::path> flash_file;
  // The 32 RTC backup registers kept in this file, written at every change, across runs and
  // across power_on(); without it power_on() clears them.
  std::optional<std::filesystem::path> backup_file;
  // Written to RTC_BKP0R at every power-on; nullopt keeps what the backup domain holds.
  std::optional<uint32_t> boot_flag;
  ResetCause reset_cause = ResetCause::por;
  std::optional<uint32_t> idcode;              // DBGMCU_IDC
  std::optional<std::array<uint32_t, 3>> uid;  // unique device identifier
  Speed speed = Speed::fast;
  std::chrono::nanoseconds latency{0};  // every UART7 byte, both directions, as a USB adapter
  sim::FlashTimings flash_timings{};
  Hse hse = Hse::crystal;
  // The Cortex-M7's L1 caches and the stall of a flash read while its bank programs or erases,
  // as on the chip. Off only to measure what modelling them costs.
  bool caches_and_stalls = true;
  // The CPU emulator library functions the emulator replaces with its own (emu/cpu_library.h),
  // so that flash loads, RAM stores and the region lookups behind peripheral accesses are fast.
  // Off, the library's own functions serve every CPU access and flash loads are seen through a
  // memory hook: several times slower, for testing that path. One difference remains: a load of
  // flash with broken ECC completes before its BusFault is taken.
  bool cpu_library_interpositions = true;
};

// The machine state the hand-off promises, taken when the CPU first executes application code
// (0x08020000..0x081BFFFF) coming from the bootloader's sector.
struct Handoff {
  uint32_t pc, msp, psp, control, primask, basepri, vtor;
  bool icache, dcache;
  uint32_t apb1lenr, apb1henr, apb2enr, apb1llpenr, apb1hlpenr, apb2lpenr;
  bool flash_locked;  // both banks' FLASH_CR LOCK set
  bool led_pin_high;  // PD10 output level (the LED is dark when high)
};

struct Fault {
  std::string name;  // HardFault, MemManage, BusFault, UsageFault, Lockup
  uint32_t pc;       // the faulting instruction; for a bus error, the start of its code block
  std::optional<uint32_t> address;  // the data or fetch address of a bus error
  std::string what;                 // one line: cause, address and PC
};

struct LedChange {
  bool lit;
};
struct Reset {
  std::string cause;  // por, pin, sw, iwdg
};
struct PowerLost {};
// Bytes received on a UART while RDR still held the one before (ORE), lost.
struct UartOverrun {
  unsigned uart;
  uint64_t lost;   // since the last such event
  uint64_t total;  // over the board's life
};
// An access the chip model refused or does not know (sim::Chip::firmware_errors()).
struct ChipError {
  std::string message;
};

struct Event {
  uint64_t at_ns;
  std::variant<LedChange, Reset, Fault, Handoff, PowerLost, ChipError, UartOverrun> what;
  // One JSON object, no newline: {"t_ns":...,"event":"led"|"reset"|"fault"|"handoff"|...}.
  std::string json() const;
};

enum class Stop {
  time,        // the time asked for was reached
  idle,        // realtime only: nothing happens before RunResult::wait of real time passes
  handoff,     // the hand-off happened (its event was emitted); running on enters the application
  fault,       // a fault the firmware does not handle: the CPU stays stuck until a reset
  power_lost,  // an injected power cut struck; the board is dead until power_on()
  debug,       // a debugger's breakpoint, watchpoint or single step (gdb::DebugPort)
};

struct RunResult {
  Stop stop;
  uint64_t now_ns;
  std::chrono::nanoseconds wait{0};  // Stop::idle: the longest real wait before running again
  std::string message;               // Stop::fault: what the fault event says
};

class Board {
 public:
  // Loads the firmware into sector 0 of the flash (and the flash/backup files). The board powers
  // on at the first run, or at power_on() called before it, so that sinks set in between see
  // its reset event. Errors a user can meet (missing or unfit firmware, bad flash file) throw
  // std::runtime_error with one line.
  explicit Board(Options options);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Power-on: everything is rebuilt but the flash and, with a backup file, the backup
  // registers; boot flag, reset cause and chip identity are applied; the CPU starts from the
  // vector table at 0x08000000.
  void power_on();

  // The board's reset button: a system reset that adds PINRSTF to RCC_RSR, with the flash and
  // the backup registers kept; it also revives a CPU stuck in a fault. Before power-on and
  // without power (after a power cut) it does nothing.
  void pin_reset();

  // Runs until virtual time t_ns, or earlier for the reasons of Stop.
  RunResult run_until(uint64_t t_ns);
  RunResult run_for(std::chrono::nanoseconds dt);
  uint64_t now_ns() const;
  // Instructions executed since the board was made.
  uint64_t instructions() const;
  // Bytes lost to overruns on UART7 since the board was made.
  uint64_t uart7_overruns() const;

  // Outside → UART7: the bytes start on the wire after the latency, at the line rate.
  void uart7_send(std::span<const uint8_t> bytes);
  // Each byte the firmware sends on UART7, at the outside (after the latency).
  void on_uart7(std::function<void(uint64_t at_ns, uint8_t byte)> sink);
  void on_event(std::function<void(const Event&)> sink);

  // What a waveform shows of the board as it changes: each UART7 frame on its wires, each flash
  // bank's busy state, and the pending and active state of the exceptions named in `exceptions`
  // (seen at the instruction-block boundaries where the board takes exceptions).
  struct Waves {
    sim::Chip::UartLineSink uart7;
    sim::Chip::FlashBusySink flash;
    std::vector<unsigned> exceptions;
    std::function<void(uint64_t at_ns, unsigned exception, bool pending, bool active)> exception;
  };
  void on_waves(Waves waves);

  // A word of memory as the CPU sees it now (RAM or flash); an address without memory throws
  // std::out_of_range.
  uint32_t read32(uint32_t addr) const;

  // The chip, for inspection and fault injection (power cuts, torn words, failing erases).
  sim::Chip& chip();

 private:
  friend class gdb::DebugPort;  // a debug probe's access to the CPU and the memories
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
