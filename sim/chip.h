// The STM32H743 chip model: the memory map as a table of blocks, each implemented peripheral a
// model of its own, and the flash array. Used by the host kit (firmware unit tests, h7sim) and
// by the emulator.
//
// An access the chip would not accept (an offset a model does not know, a write to a read-only
// register, an access to a block that is not modelled) is recorded as a firmware error; tests
// fail on any.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// One recorded bus event.
struct Access {
  enum class Kind { read, write, dsb, isb, core };
  uint64_t at_ns;
  Kind kind;
  uint32_t addr;   // 0 for barriers; the front end's code of the operation for core operations
  uint32_t value;  // value read or written
};

// The ECC state of a flash word: good, one bit in error (a read returns the corrected data) or
// broken (two or more: a read is a bus error).
enum class FlashEcc : uint8_t { good, corrected, broken };

// A flash operation of a bank: a flash word programmed (target: its offset in the array) or a
// sector erased (target: the sector, 0 to 15); none when the bank is idle.
struct FlashOperation {
  enum class Kind : uint8_t { none, program, erase } kind;
  uint32_t target;
};

// Flash timings of the model (datasheet typical, 32-bit parallelism).
struct FlashTimings {
  uint64_t word_program_ns = 130'000;
  uint64_t sector_erase_ns = 1'100'000'000;
};

class Chip final {
 public:
  explicit Chip(FlashTimings timings = {});
  ~Chip();

  // Power-on: every register and model state is rebuilt; the flash array and the backup domain
  // (RTC backup registers) keep their contents. Power-on reset flags are set in RCC_RSR.
  void power_on();
  // A system reset (software, watchdog, pin): like power_on(), but the supply configuration
  // (PWR_CR3) is kept and the reset flags accumulate: RCC_RSR keeps what it held and gains
  // extra_rsr_flags (e.g. RCC_RSR_SFTRSTF). The chip must be powered.
  void system_reset(uint32_t extra_rsr_flags);
  // The firmware asked for a system reset (SCB_AIRCR.SYSRESETREQ with its key); the front end
  // carries it out with system_reset(RCC_RSR_SFTRSTF).
  bool reset_requested() const;
  // Grows with every change to the system control space's registers (firmware writes, pokes,
  // resets): a front end keeping a copy of them can tell when it is stale.
  uint64_t scs_changes() const;
  // MPU region n's MPU_RBAR (without VALID and REGION) and MPU_RASR, n below 16.
  std::pair<uint32_t, uint32_t> mpu_region(unsigned n) const;
  // The CPU clock (sys_ck / D1CPRE) in Hz, and a count that grows with every change of RCC's
  // clocks or the voltage scale (firmware writes, a switch or lock completing, resets): a front
  // end timing the core by it looks again only when the count has moved.
  uint64_t cpu_hz() const;
  uint64_t clock_changes() const;

  // The 2 MiB flash array at 0x08000000.
  std::span<uint8_t> flash();
  std::span<const uint8_t> flash() const;

  // Called as soon as state that outlives power-off changes, so that a front end can keep it in
  // files: a range of the flash array (a flash word programmed, a sector erased, what a power cut
  // left of either, a poke) and the RTC backup registers (a write, a poke, a backup-domain reset).
  void on_flash_change(std::function<void(uint32_t offset, uint32_t size)> sink);
  void on_backup_change(std::function<void()> sink);

  // Direct state for tests and front ends (no firmware error, no trace); an address without a
  // modelled register or flash word throws std::out_of_range.
  uint32_t peek(uint32_t addr) const;        // a register's value as the firmware would read it
  void poke(uint32_t addr, uint32_t value);  // set a register's state as the hardware would
  uint32_t backup_register(unsigned index) const;
  void set_backup_register(unsigned index, uint32_t value);
  void set_reset_flags(uint32_t rcc_rsr);
  void set_idcode(uint32_t dbgmcu_idc);
  void set_uid(uint32_t w0, uint32_t w1, uint32_t w2);
  // A board whose crystal never starts (HSERDY never comes), through resets and power cycles.
  void set_hse_dead(bool dead);
  bool led_lit() const;  // PD10 driven low

  // Peripherals that act in time, for a front end that runs the real image (the emulator).
  // Time passes only through set_time(); next_change_ns() includes their next events.
  //
  // Device interrupt lines raised now, by IRQ number (TIM5 50, UART7 82, UART8 83). A line stays
  // raised while its source is set and enabled in the peripheral; pending, enabling, priority and
  // activation belong to the NVIC (the SCS registers of this model) and to the front end.
  std::vector<unsigned> raised_irqs() const;
  // The same lines without allocating: bit irq % 32 of word irq / 32, as the NVIC lays out its
  // enable and pending registers.
  using IrqLines = std::array<uint32_t, 5>;
  IrqLines raised_irq_lines() const;
  // UART7 (uart 7) or UART8 (uart 8), outside side: the bytes arrive one after another at the
  // line rate the UART's BRR sets (10 bit times a byte, on the kernel clock RCC gives it), after
  // any still on the way. A byte completing while RDR still holds the previous one sets ORE and
  // is lost. Bytes sent to a UART that is not enabled (bus and kernel clock, UE, RE) are lost.
  void uart_receive(unsigned uart, std::span<const uint8_t> bytes);
  // Called for every byte the firmware sends, when its stop bit has left the wire.
  using UartSink = std::function<void(uint64_t at_ns, uint8_t byte)>;
  void on_uart_transmit(unsigned uart, UartSink sink);
  // Each frame on the UART's wires as it starts, for a waveform: towards the board (rx) or from
  // it, its start bit's time, its bit time and its byte.
  using UartLineSink =
      std::function<void(bool to_board, uint64_t start_ns, uint64_t bit_ns, uint8_t byte)>;
  void on_uart_line(unsigned uart, UartLineSink sink);
  // Each change of a flash bank's busy state (bank 0 or 1), at its time, for a waveform.
  using FlashBusySink = std::function<void(unsigned bank, uint64_t at_ns, bool busy)>;
  void on_flash_busy(FlashBusySink sink);
  // Bytes lost to an overrun (ORE) on UART7 or UART8 over the chip's whole life.
  uint64_t uart_overruns(unsigned uart) const;
  // IWDG1 was started and not refreshed in time; the front end carries the reset out with
  // system_reset(RCC_RSR_IWDG1RSTF).
  bool watchdog_expired() const;

  const std::vector<std::string>& firmware_errors() const;
  void clear_firmware_errors();

  // Recording of every bus access (off by default).
  void set_trace(bool on);
  const std::vector<Access>& accesses() const;
  void clear_accesses();

  // Flash operations started so far: each sector erase and each flash word programmed (the
  // eighth store, or FW) counts as one; power-cut points are numbered by this count, from 0.
  // The count runs over the chip's whole life: power_on() does not restart it.
  uint32_t flash_operations() const;
  // The bank holding addr (an address in the flash array) programs or erases until the time
  // returned (UINT64_MAX: a stuck bank, never); nullopt while it is idle. A read of that bank
  // meanwhile waits until then (RM0433, embedded flash, read while write on the same bank).
  std::optional<uint64_t> flash_bank_busy_until(uint32_t addr) const;

  // Flash ECC, per 32-byte flash word. A word programmed over one that was not erased (with
  // other data than it holds) and a word torn by a power cut hold broken ECC until their sector
  // is erased; the state survives power_on(). A data read of a broken word is a bus error, and
  // the flash controller records it: DBECCERR in the bank's FLASH_SRx and the word's index
  // within the bank in FLASH_ECC_FAxR. A word with a single bit in error is corrected: a read
  // returns its data (the array holds the corrected data) and records SNECCERR and the word in
  // the same registers. read32() and view() of the array record both themselves; a front end
  // that reads the array directly calls flash_read_error() for such a read.
  //
  // Whether the flash word holding addr has broken ECC; false outside the flash array.
  bool flash_word_broken(uint32_t addr) const;
  // Whether it has a single bit in error, which a read corrects; false outside the flash array.
  bool flash_word_corrected(uint32_t addr) const;
  // Records a read of the flash word holding addr as the chip's read does: DBECCERR for a broken
  // word, SNECCERR for a corrected one, nothing for a good one; an address outside the flash
  // array throws std::out_of_range.
  void flash_read_error(uint32_t addr);
  // A debug probe's flash loader, with no time passing and the flash controller untouched:
  // erases sector page (0 to 15) and programs the 32-byte flash word at addr (aligned, in the
  // array) as the cells take it (see FlashCtrl::probe_program; false over a word that was not
  // erased). Reported through on_flash_change like the controller's own operations. Arguments out
  // of range throw std::out_of_range.
  void probe_erase_sector(uint32_t page);
  bool probe_program_flash_word(uint32_t addr, const std::array<uint32_t, 8>& data);
  // Breaks the ECC of the flash word holding addr, its data unchanged, as a torn write can leave
  // it; an address outside the flash array throws std::out_of_range.
  void break_flash_word(uint32_t addr);
  // One more bit in error in the cells of the flash word holding addr, its data as read
  // unchanged: a good word becomes corrected (SNECCERR on each read), a corrected one broken (a
  // second error is beyond correction). An erase of its sector clears it. An address outside the
  // flash array throws std::out_of_range.
  void flip_flash_bit(uint32_t addr);
  // Every flash word's ECC state, 65,536 of them from 0x08000000, for a front end that keeps it
  // beside the array; set_flash_ecc() takes as many (else std::invalid_argument).
  std::span<const FlashEcc> flash_ecc() const;
  void set_flash_ecc(std::span<const FlashEcc> ecc);
  // Called with bank 0 or 1 and the operation it starts, before the cells change, and with
  // kind none once it has ended or a power cut has dropped it (after its changes have been
  // reported through on_flash_change): what a front end must tear if it dies meanwhile.
  using FlashOperationSink = std::function<void(unsigned bank, const FlashOperation& op)>;
  void on_flash_operation(FlashOperationSink sink);
  // What a power cut leaves of an operation when how far it got is unknown: a program torn
  // after none of its stores (its word broken, data unchanged), an erase torn halfway (the
  // sector's first half erased). Reported through on_flash_change.
  void tear_flash_operation(const FlashOperation& op);

  // Fault injection. Faults persist across power_on() until cleared; a power cut is used up when
  // it strikes. Arguments out of range (a page above 15, an address outside the flash array,
  // a bank other than 1 or 2, more than eight stores) throw std::out_of_range.
  void fail_erase(uint32_t page);       // erases of this page leave it unchanged
  void fail_program(uint32_t address);  // the flash word at this address does not program
  void stick_busy(uint32_t bank);       // bank 1 or 2 stays BSY for ever once an operation starts
  // The power fails just before flash operation n starts (nothing of it happens), or, with
  // stores_done given, in the middle of it: a torn flash word with that many of its eight stores
  // in the array (a sector erase torn this way is left partly erased). A torn word's ECC is
  // broken, except after 2, 4 or 6 stores (whole 64-bit parts, not all four): it then reads
  // clean but holds only part of its data (the rule: sim/flash_ctrl.h). From then on the chip is
  // dead: powered() is false and every access is refused until power_on().
  void cut_power_before(uint32_t n, std::optional<uint32_t> stores_done = std::nullopt);
  void clear_faults();

  // The firmware's side, at the front end's virtual time (ns) set before each access.
  void set_time(uint64_t now_ns);
  std::optional<uint64_t> next_change_ns() const;  // a flash operation's end; nullopt if none
  bool powered() const;                            // false from a power cut to the next power-on
  uint32_t read32(uint32_t addr);
  void write32(uint32_t addr, uint32_t value);
  // An 8- or 16-bit write (bytes 1 or 2, the value in its low bits) at addr, aligned to its size.
  // Only a register that takes such writes (CRC_DR) is written; for any other, nothing is done
  // and false returned, for the front end to report as the chip's bus does. True when unpowered.
  bool write_narrow(uint32_t addr, unsigned bytes, uint32_t value);
  const uint8_t* view(uint32_t addr, uint32_t len);     // of the flash array only
  bool read_faults(uint32_t addr, uint32_t len) const;  // a broken flash word among the bytes
  // Recorded in order with the accesses: a barrier (kind dsb or isb), a core operation (op: the
  // front end's code for it).
  void barrier(Access::Kind kind);
  void core_op(uint32_t op, uint32_t value);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace sim
