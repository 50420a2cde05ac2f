// The embedded flash controller: two banks with their key, control, status, clear-control and
// ECC fail-address registers, the shared access-control register, the 256-bit write buffer of
// each bank, the ECC state of every flash word and the modelled durations of programming and
// erasing, with fault injection.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "sim/chip.h"
#include "sim/device.h"

namespace sim {

// The model's rule for a program torn by a power cut with stores_done (0 to 8) of its eight
// 32-bit stores in the cells: true (2, 4 or 6, whole 64-bit parts, not all of them) when the
// word then reads clean but holds only part of its data; false when its ECC is broken.
bool torn_word_reads_clean(uint32_t stores_done);

class FlashCtrl final : public Device {
 public:
  // array: the flash array the controller programs and erases. power_cut: called when an
  // injected power cut strikes; the controller has then dropped whatever was under way.
  FlashCtrl(FirmwareErrors& errors, std::span<uint8_t> array, FlashTimings timings,
            std::function<void()> power_cut);

  void reset() override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  // A firmware store of one 32-bit word into the flash array (array_offset from its base).
  void store(uint32_t array_offset, uint32_t value);

  // Completes every operation due by now_ns.
  void set_time(uint64_t now_ns);
  std::optional<uint64_t> next_change_ns() const;
  // When the bank's program or erase ends (UINT64_MAX for a stuck bank); nullopt while it has
  // none under way.
  std::optional<uint64_t> busy_until(unsigned bank_index) const;

  // Called with the range of the array an operation has just changed: a programmed flash word,
  // an erased sector, or what an injected power cut left of either.
  void on_change(std::function<void(uint32_t offset, uint32_t size)> sink) {
    changed_ = std::move(sink);
  }
  void on_busy(Chip::FlashBusySink sink) { busy_sink_ = std::move(sink); }

  // FLASH_ACR as written.
  uint32_t acr() const { return acr_; }

  // Operations started over the model's life; a reset does not clear the count.
  uint32_t operations() const { return operations_; }

  // The ECC state of the flash word holding array_offset: good, one bit in error (a read returns
  // the corrected data) or broken (two or more, a read is a bus error). A reset keeps it: it
  // belongs to the array.
  using Ecc = FlashEcc;
  Ecc word_ecc(uint32_t array_offset) const { return ecc_[array_offset / kWordBytes]; }
  bool word_broken(uint32_t array_offset) const { return word_ecc(array_offset) == Ecc::broken; }
  // A read of the flash word holding array_offset met an ECC error: a corrected word sets
  // SNECCERR, a broken one DBECCERR, and the fail address of its bank records the word; a good
  // word records nothing.
  void read_error(uint32_t array_offset);
  void break_word(uint32_t array_offset) { ecc_[array_offset / kWordBytes] = Ecc::broken; }
  // One more bit of the word's cells in error, its data as read unchanged: a good word becomes
  // corrected, a corrected one broken (a second error is beyond correction).
  void flip_bit(uint32_t array_offset);
  std::span<const Ecc> ecc() const { return ecc_; }
  void set_ecc_all(std::span<const Ecc> ecc) { ecc_.assign(ecc.begin(), ecc.end()); }
  void on_operation(Chip::FlashOperationSink sink) { operation_sink_ = std::move(sink); }
  // See Chip::tear_flash_operation.
  void tear(const FlashOperation& op);

  // A debug probe's flash loader, beside the firmware's controller: the cells change at once.
  // Sector `page` erased (0xFF, ECC good); the flash word at word_offset (32-byte aligned)
  // programmed with data, over a word that was not erased only as the cells take it (bits
  // cleared, ECC broken unless the data was already there); false then.
  void probe_erase(uint32_t page) { erase_cells(page); }
  bool probe_program(uint32_t word_offset, const std::array<uint32_t, 8>& data) {
    return program_cells(word_offset, data);
  }

  // Fault injection; a reset keeps the faults.
  void fail_erase(uint32_t page) { failing_pages_.insert(page); }
  void fail_program(uint32_t word_offset) { failing_words_.insert(word_offset); }
  void stick_busy(unsigned bank_index) { stuck_.at(bank_index) = true; }
  void cut_power_before(uint32_t n, std::optional<uint32_t> stores_done) {
    cut_ = PowerCut{n, stores_done};
  }
  void clear_faults();

 private:
  enum class Op { none, program, erase };
  static constexpr unsigned kWords = 8;  // 32-bit words in a flash word
  static constexpr uint32_t kWordBytes = 4 * kWords;

  struct Bank {
    uint32_t cr;            // FLASH_CRx without the self-clearing START and FW
    uint32_t flags;         // FLASH_SRx event and error flags; BSY, WBNE and QW are derived
    uint32_t fail_address;  // FLASH_ECC_FAxR
    enum class Key { none, first_seen, locked_out } key;
    std::array<uint32_t, kWords> buffer;  // the write buffer, gathered by stores
    uint8_t filled;                       // one bit a word of the buffer
    uint32_t buffer_word;                 // array offset of the flash word being gathered
    Op op;
    std::optional<uint64_t> op_end_ns;  // nullopt: never ends (a stuck bank)
    uint32_t op_target;                 // program: array offset of the word; erase: page
    std::array<uint32_t, kWords> op_data;
  };

  struct PowerCut {
    uint32_t before;
    std::optional<uint32_t> stores_done;
  };

  Bank& bank_at(uint32_t array_offset) { return banks_[array_offset < kBankSize ? 0 : 1]; }
  unsigned index_of(const Bank& bank) const { return &bank == &banks_[0] ? 0 : 1; }
  uint32_t status(const Bank& bank) const;
  void write_key(Bank& bank, uint32_t key, uint32_t offset);
  void write_cr(Bank& bank, uint32_t value, uint32_t offset);
  void start_program(Bank& bank);
  void start_erase(Bank& bank, uint32_t sector);
  bool power_fails_now(std::optional<uint32_t>& torn_stores);
  // What a cut leaves: the word with its first `kept` stores in the cells, the sector with its
  // first `eighths` erased.
  void tear_program(uint32_t word, const std::array<uint32_t, kWords>& data, uint32_t kept);
  void tear_erase(uint32_t page, uint32_t eighths);
  void started(const Bank& bank, FlashOperation::Kind kind, uint32_t target) const;
  void finish(Bank& bank);
  void drop_buffer(Bank& bank);
  uint32_t word_at(uint32_t array_offset) const;
  void and_word(uint32_t array_offset, uint32_t value);
  void changed(uint32_t offset, uint32_t size) const {
    if (changed_) changed_(offset, size);
  }
  void set_ecc(uint32_t array_offset, uint32_t bytes, Ecc ecc);
  // What a program or an erase does to the cells (see probe_program, probe_erase).
  bool program_cells(uint32_t word_offset, const std::array<uint32_t, kWords>& data);
  void erase_cells(uint32_t page);

  static constexpr uint32_t kBankSize = 0x100000;
  static constexpr uint32_t kSectorSize = 0x20000;

  std::span<uint8_t> array_;
  FlashTimings timings_;
  std::function<void()> power_cut_;
  std::function<void(uint32_t, uint32_t)> changed_;
  Chip::FlashBusySink busy_sink_;
  Chip::FlashOperationSink operation_sink_;
  // Tells the busy sink that every bank with an operation under way is idle from now on.
  void all_banks_idle();

  uint32_t acr_;
  std::array<Bank, 2> banks_;
  uint64_t now_ns_ = 0;
  std::vector<Ecc> ecc_;  // one a flash word

  uint32_t operations_ = 0;
  std::set<uint32_t> failing_pages_;
  std::set<uint32_t> failing_words_;
  std::array<bool, 2> stuck_{};
  std::optional<PowerCut> cut_;
};

}  // namespace sim
