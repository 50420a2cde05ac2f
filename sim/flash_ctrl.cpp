// The embedded flash controller as the model implements it.
//
// - Two banks, each with KEYR, CR, SR and CCR (bank 2's 0x100 above bank 1's), and ACR, which
//   also answers at its bank-2 alias. CR resets to LOCK | PSIZE = 0b11 (0x00000031).
// - While a bank's CR.LOCK is set, writes to its CR are ignored. KEY1 then KEY2 into KEYR
//   clears LOCK; any other key, or a key for a bank already unlocked, locks the bank out until
//   the next reset (the chip answers with a bus error, so it is also a firmware error).
// - Programming: with PG set and the bank unlocked and idle, each 32-bit store into the bank's
//   array goes into the 256-bit write buffer (WBNE set while it holds 1 to 7 words). The eighth
//   store starts the program: BSY and QW stay set for word_program_ns, then the array holds
//   old AND new. If the word was not erased, OPERR is set as well, so the array reads back
//   wrong wherever the data differs. FW in CR programs a partly filled buffer, missing words
//   0xFFFFFFFF.
// - Sequence errors (RM0433, embedded flash, "FLASH error management"), each also a firmware
//   error, with nothing written: a store without PG or while locked (PGSERR); a store while SER
//   is set as well, a program and an erase asked at once (PGSERR: the chip's behaviour is not
//   documented, so the model refuses); a store to another flash word than the one being
//   gathered (INCERR); a second store to one word of the buffer (STRBERR); a store while the
//   bank is busy. INCERR and STRBERR also drop the words gathered so far. WRPERR never arises:
//   the model has no write-protected sector (the option bytes' reset state).
// - Erasing: START with SER erases sector SNB of the bank: BSY and QW for sector_erase_ns,
//   then the whole sector reads 0xFF. START and FW read back 0; SER, SNB and PG stay as written.
//   START with PG also set erases nothing (PGSERR), nor does START while the write buffer holds
//   data (a firmware error).
// - CCR clears the SR flags written as 1. EOP is set when an operation completes.
// - ECC: every flash word carries ECC, kept through resets and power cuts. A word programmed
//   over one that was not erased, with data other than what it holds, and a word whose
//   programming a power cut tore, hold broken ECC; programming cannot mend it, an erase of its
//   sector does, except as the torn-word rule below says. A word with one bit in error (flip_bit)
//   reads its corrected data; a second error breaks it. A read of a word in error (read_error) sets
//   SNECCERR (corrected) or DBECCERR (broken) in its bank's SR and the word's index within the bank
//   in ECC_FAxR (read-only, the latest error's word); clearing DBECCERR or SNECCERR through CCR
//   clears ECC_FAxR. The error interrupt enables (SNECCERRIE, DBECCERRIE) are not modelled: CR
//   refuses them as unimplemented.
// - A torn program (torn_word_reads_clean): a cut between two of the word's four 64-bit parts,
//   with one to three of them in the cells, leaves an ECC that agrees with the cells: the word
//   reads clean, the first parts holding the new data and the rest what they held (0xFF when
//   erased). A cut inside a part, before the first or after the last leaves it broken. The rule
//   is the model's, chosen so that both outcomes arise deterministically; the chip promises
//   neither. A word broken before keeps its broken ECC either way.
// - Time moves only through set_time(); operations complete when their end time is reached.
// - Faults: a failing page keeps its contents through an erase; a failing flash word keeps its
//   contents and its ECC through programming, as if the program never reached the cells (no
//   flag: only a read-back shows it); a stuck bank never ends
//   an operation; a power cut strikes just before the n-th operation, optionally after some of
//   its stores (a program keeps that many words, an erase that many eighths of the sector).
#include "sim/flash_ctrl.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Register offsets from the controller's base (bank 1; bank 2 at + BANK2).
enum : uint32_t {
  ACR = 0x000,
  KEYR = 0x004,
  CR = 0x00C,
  SR = 0x010,
  CCR = 0x014,
  ECC_FA = 0x060,
  BANK2 = 0x100,
};

// FLASH_ACR
constexpr uint32_t ACR_LATENCY = 0xFu << 0;
constexpr uint32_t ACR_WRHIGHFREQ = 0x3u << 4;
constexpr uint32_t ACR_RESET = 0x00000037;

// FLASH_CRx
constexpr uint32_t CR_LOCK = 1u << 0;
constexpr uint32_t CR_PG = 1u << 1;
constexpr uint32_t CR_SER = 1u << 2;
constexpr uint32_t CR_PSIZE = 0x3u << 4;
constexpr uint32_t CR_FW = 1u << 6;
constexpr uint32_t CR_START = 1u << 7;
constexpr uint32_t CR_SNB_Pos = 8;
constexpr uint32_t CR_SNB = 0x7u << CR_SNB_Pos;
constexpr uint32_t CR_MODELLED = CR_LOCK | CR_PG | CR_SER | CR_PSIZE | CR_FW | CR_START | CR_SNB;
constexpr uint32_t CR_RESET = CR_LOCK | CR_PSIZE;

// FLASH_SRx
constexpr uint32_t SR_BSY = 1u << 0;
constexpr uint32_t SR_WBNE = 1u << 1;
constexpr uint32_t SR_QW = 1u << 2;
constexpr uint32_t SR_EOP = 1u << 16;
constexpr uint32_t SR_PGSERR = 1u << 18;
constexpr uint32_t SR_STRBERR = 1u << 19;
constexpr uint32_t SR_INCERR = 1u << 21;
constexpr uint32_t SR_OPERR = 1u << 22;
constexpr uint32_t SR_SNECCERR = 1u << 25;
constexpr uint32_t SR_DBECCERR = 1u << 26;
// FLASH_CCRx: every event and error flag, bits 16 to 28 (EOP to CRCRDERR) except the reserved
// bit 20.
constexpr uint32_t CCR_FLAGS = 0x1FEF0000;
// FLASH_ECC_FAxR: FAIL_ECC_ADDR, the flash word's index within the bank.
constexpr uint32_t ECC_FA_MASK = 0x7FFF;

constexpr uint32_t KEY1 = 0x45670123;
constexpr uint32_t KEY2 = 0xCDEF89AB;
constexpr uint32_t ERASED = 0xFFFFFFFF;
constexpr uint8_t FULL = 0xFF;

}  // namespace

bool torn_word_reads_clean(uint32_t stores_done) {
  return stores_done % 2 == 0 && stores_done > 0 && stores_done < 8;
}

FlashCtrl::FlashCtrl(FirmwareErrors& errors, std::span<uint8_t> array, FlashTimings timings,
                     std::function<void()> power_cut)
    : Device("FLASH", 0x52002000, errors),
      array_(array),
      timings_(timings),
      power_cut_(std::move(power_cut)),
      ecc_(array.size() / kWordBytes, Ecc::good) {
  reset();
}

void FlashCtrl::reset() {
  acr_ = ACR_RESET;
  for (auto& bank : banks_)
    bank = Bank{CR_RESET, 0, 0, Bank::Key::none, {}, 0, 0, Op::none, std::nullopt, 0, {}};
}

void FlashCtrl::clear_faults() {
  failing_pages_.clear();
  failing_words_.clear();
  stuck_ = {};
  cut_.reset();
}

uint32_t FlashCtrl::status(const Bank& bank) const {
  uint32_t sr = bank.flags;
  if (bank.filled != 0) sr |= SR_WBNE;
  if (bank.op != Op::none) sr |= SR_BSY | SR_QW;
  return sr;
}

std::optional<uint32_t> FlashCtrl::value(uint32_t offset) const {
  const Bank& bank = banks_[offset >= BANK2 ? 1 : 0];
  switch (offset & ~BANK2) {
    case ACR:
      return acr_;
    case KEYR:
      return 0;
    case CR:
      return bank.cr;
    case SR:
      return status(bank);
    case CCR:
      return 0;
    case ECC_FA:
      return bank.fail_address;
    default:
      return std::nullopt;
  }
}

void FlashCtrl::write(uint32_t offset, uint32_t value) {
  Bank& bank = banks_[offset >= BANK2 ? 1 : 0];
  switch (offset & ~BANK2) {
    case ACR:
      if (value & ~(ACR_LATENCY | ACR_WRHIGHFREQ))
        unimplemented(format("FLASH_ACR bits 0x%08X", value));
      acr_ = value & (ACR_LATENCY | ACR_WRHIGHFREQ);
      break;
    case KEYR:
      write_key(bank, value, offset);
      break;
    case CR:
      write_cr(bank, value, offset);
      break;
    case SR:
      read_only(offset >= BANK2 ? "SR2" : "SR1", offset);
      break;
    case CCR:
      bank.flags &= ~(value & CCR_FLAGS);
      if (value & (SR_SNECCERR | SR_DBECCERR)) bank.fail_address = 0;
      break;
    case ECC_FA:
      read_only(offset >= BANK2 ? "ECC_FA2R" : "ECC_FA1R", offset);
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool FlashCtrl::poke(uint32_t offset, uint32_t value) {
  Bank& bank = banks_[offset >= BANK2 ? 1 : 0];
  switch (offset & ~BANK2) {
    case ACR:
      acr_ = value & (ACR_LATENCY | ACR_WRHIGHFREQ);
      return true;
    case KEYR:
      return true;
    case CR:
      bank.cr = value & CR_MODELLED & ~(CR_START | CR_FW);
      return true;
    case SR:
      bank.flags = value & CCR_FLAGS;
      return true;
    case CCR:
      bank.flags &= ~(value & CCR_FLAGS);
      if (value & (SR_SNECCERR | SR_DBECCERR)) bank.fail_address = 0;
      return true;
    case ECC_FA:
      bank.fail_address = value & ECC_FA_MASK;
      return true;
    default:
      return false;
  }
}

void FlashCtrl::write_key(Bank& bank, uint32_t key, uint32_t offset) {
  const char* reg = offset >= BANK2 ? "FLASH_KEYR2" : "FLASH_KEYR1";
  if (bank.key == Bank::Key::locked_out) return;
  if (!(bank.cr & CR_LOCK)) {
    bank.key = Bank::Key::locked_out;
    bank.cr |= CR_LOCK;
    error(format("key 0x%08X written to %s of an unlocked bank: the bank is locked until reset",
                 key, reg));
    return;
  }
  if (bank.key == Bank::Key::none && key == KEY1) {
    bank.key = Bank::Key::first_seen;
  } else if (bank.key == Bank::Key::first_seen && key == KEY2) {
    bank.key = Bank::Key::none;
    bank.cr &= ~CR_LOCK;
  } else {
    bank.key = Bank::Key::locked_out;
    error(format("wrong key 0x%08X written to %s: the bank is locked until reset", key, reg));
  }
}

void FlashCtrl::write_cr(Bank& bank, uint32_t value, uint32_t offset) {
  const char* reg = offset >= BANK2 ? "FLASH_CR2" : "FLASH_CR1";
  if (bank.cr & CR_LOCK) return;
  if (value & ~CR_MODELLED) unimplemented(format("%s bits 0x%08X", reg, value & ~CR_MODELLED));
  if ((value & CR_START) && bank.op != Op::none) {
    error(format("START written to %s while the bank is busy", reg));
    value &= ~CR_START;
  }
  bank.cr = value & CR_MODELLED & ~(CR_START | CR_FW);
  if ((value & CR_FW) && bank.filled != 0) start_program(bank);
  if (value & CR_START) {
    if (!(value & CR_SER)) {
      unimplemented(format("%s START without SER (bank and option-byte operations)", reg));
    } else if (value & CR_PG) {
      bank.flags |= SR_PGSERR;
      error(format("%s erase started with PG and SER both set", reg));
    } else if (bank.filled != 0) {
      error(format("%s erase started while the write buffer holds data", reg));
    } else {
      start_erase(bank, (value & CR_SNB) >> CR_SNB_Pos);
    }
  }
}

void FlashCtrl::store(uint32_t array_offset, uint32_t value) {
  Bank& bank = bank_at(array_offset);
  const uint32_t addr = 0x08000000 + array_offset;
  const uint32_t word = array_offset & ~31u;
  const unsigned index = (array_offset & 31u) / 4;
  if (bank.op != Op::none) {
    error(format("store to flash at 0x%08X while bank %u is busy", addr, index_of(bank) + 1));
    return;
  }
  if ((bank.cr & CR_LOCK) || !(bank.cr & CR_PG)) {
    bank.flags |= SR_PGSERR;
    error(format("store to flash at 0x%08X with bank %u %s", addr, index_of(bank) + 1,
                 (bank.cr & CR_LOCK) ? "locked" : "not in programming mode (PG clear)"));
    return;
  }
  if (bank.cr & CR_SER) {
    bank.flags |= SR_PGSERR;
    error(format("store to flash at 0x%08X with PG and SER both set in FLASH_CR%u", addr,
                 index_of(bank) + 1));
    return;
  }
  if (bank.filled != 0 && word != bank.buffer_word) {
    bank.flags |= SR_INCERR;
    error(format("store to flash at 0x%08X while the flash word at 0x%08X is being gathered", addr,
                 0x08000000 + bank.buffer_word));
    drop_buffer(bank);
    return;
  }
  if (bank.filled & (1u << index)) {
    bank.flags |= SR_STRBERR;
    error(format("second store to flash at 0x%08X into one write buffer", addr));
    drop_buffer(bank);
    return;
  }
  if (bank.filled == 0) {
    bank.buffer.fill(ERASED);
    bank.buffer_word = word;
  }
  bank.buffer[index] = value;
  bank.filled |= static_cast<uint8_t>(1u << index);
  if (bank.filled == FULL) start_program(bank);
}

void FlashCtrl::drop_buffer(Bank& bank) {
  bank.filled = 0;
  bank.buffer.fill(ERASED);
}

// An injected power cut at the operation about to start: true when it strikes now, with the
// number of stores of the operation that still reach the array in torn_stores.
bool FlashCtrl::power_fails_now(std::optional<uint32_t>& torn_stores) {
  if (!cut_ || cut_->before != operations_) return false;
  torn_stores = cut_->stores_done;
  cut_.reset();
  return true;
}

void FlashCtrl::start_program(Bank& bank) {
  const uint32_t word = bank.buffer_word;
  const auto data = bank.buffer;
  drop_buffer(bank);
  std::optional<uint32_t> torn;
  if (power_fails_now(torn)) {
    if (torn) {
      ++operations_;
      tear_program(word, data, std::min(*torn, kWords));
    }
    all_banks_idle();
    power_cut_();
    return;
  }
  ++operations_;
  started(bank, FlashOperation::Kind::program, word);
  if (busy_sink_) busy_sink_(index_of(bank), now_ns_, true);
  bank.op = Op::program;
  bank.op_target = word;
  bank.op_data = data;
  bank.op_end_ns =
      stuck_[index_of(bank)] ? std::nullopt : std::optional(now_ns_ + timings_.word_program_ns);
}

void FlashCtrl::start_erase(Bank& bank, uint32_t sector) {
  const uint32_t page = index_of(bank) * 8 + sector;
  std::optional<uint32_t> torn;
  if (power_fails_now(torn)) {
    if (torn) {
      ++operations_;
      tear_erase(page, std::min(*torn, kWords));
    }
    all_banks_idle();
    power_cut_();
    return;
  }
  ++operations_;
  started(bank, FlashOperation::Kind::erase, page);
  if (busy_sink_) busy_sink_(index_of(bank), now_ns_, true);
  bank.op = Op::erase;
  bank.op_target = page;
  bank.op_end_ns =
      stuck_[index_of(bank)] ? std::nullopt : std::optional(now_ns_ + timings_.sector_erase_ns);
}

void FlashCtrl::started(const Bank& bank, FlashOperation::Kind kind, uint32_t target) const {
  if (operation_sink_) operation_sink_(index_of(bank), FlashOperation{kind, target});
}

void FlashCtrl::tear_program(uint32_t word, const std::array<uint32_t, kWords>& data,
                             uint32_t kept) {
  for (uint32_t i = 0; i < kept; ++i) and_word(word + 4 * i, data[i]);
  if (!torn_word_reads_clean(kept)) set_ecc(word, kWordBytes, Ecc::broken);
  changed(word, kWordBytes);
}

void FlashCtrl::tear_erase(uint32_t page, uint32_t eighths) {
  const uint32_t bytes = kSectorSize / kWords * eighths;
  std::fill_n(array_.begin() + page * kSectorSize, bytes, uint8_t{0xFF});
  set_ecc(page * kSectorSize, bytes, Ecc::good);
  changed(page * kSectorSize, bytes);
}

void FlashCtrl::tear(const FlashOperation& op) {
  if (op.kind == FlashOperation::Kind::program) tear_program(op.target & ~31u, {}, 0);
  if (op.kind == FlashOperation::Kind::erase) tear_erase(op.target, kWords / 2);
}

void FlashCtrl::set_time(uint64_t now_ns) {
  now_ns_ = now_ns;
  for (auto& bank : banks_) {
    if (bank.op != Op::none && bank.op_end_ns && *bank.op_end_ns <= now_ns) finish(bank);
  }
}

std::optional<uint64_t> FlashCtrl::next_change_ns() const {
  std::optional<uint64_t> next;
  for (const auto& bank : banks_) {
    if (bank.op != Op::none && bank.op_end_ns && (!next || *bank.op_end_ns < *next))
      next = bank.op_end_ns;
  }
  return next;
}

void FlashCtrl::all_banks_idle() {
  for (auto& b : banks_) {
    if (b.op != Op::none && busy_sink_) busy_sink_(index_of(b), now_ns_, false);
    if (b.op != Op::none) started(b, FlashOperation::Kind::none, 0);
    b.op = Op::none;
  }
}

std::optional<uint64_t> FlashCtrl::busy_until(unsigned bank_index) const {
  const Bank& bank = banks_.at(bank_index);
  if (bank.op == Op::none) return std::nullopt;
  return bank.op_end_ns.value_or(UINT64_MAX);
}

void FlashCtrl::finish(Bank& bank) {
  if (bank.op == Op::program && !failing_words_.contains(bank.op_target)) {
    if (!program_cells(bank.op_target, bank.op_data)) bank.flags |= SR_OPERR;
  } else if (bank.op == Op::erase && !failing_pages_.contains(bank.op_target)) {
    erase_cells(bank.op_target);
  }
  if (busy_sink_) busy_sink_(index_of(bank), *bank.op_end_ns, false);
  started(bank, FlashOperation::Kind::none, 0);
  bank.op = Op::none;
  bank.op_end_ns.reset();
  bank.flags |= SR_EOP;
}

bool FlashCtrl::program_cells(uint32_t word_offset, const std::array<uint32_t, kWords>& data) {
  bool erased = true;
  bool same = true;
  for (uint32_t i = 0; i < kWords; ++i) {
    const uint32_t old = word_at(word_offset + 4 * i);
    erased = erased && old == ERASED;
    same = same && old == data[i];
  }
  for (uint32_t i = 0; i < kWords; ++i) and_word(word_offset + 4 * i, data[i]);
  if (!erased && !same) set_ecc(word_offset, kWordBytes, Ecc::broken);
  changed(word_offset, kWordBytes);
  return erased;
}

void FlashCtrl::erase_cells(uint32_t page) {
  std::fill_n(array_.begin() + page * kSectorSize, kSectorSize, uint8_t{0xFF});
  set_ecc(page * kSectorSize, kSectorSize, Ecc::good);
  changed(page * kSectorSize, kSectorSize);
}

void FlashCtrl::read_error(uint32_t array_offset) {
  const Ecc ecc = word_ecc(array_offset);
  if (ecc == Ecc::good) return;
  Bank& bank = bank_at(array_offset);
  bank.flags |= ecc == Ecc::broken ? SR_DBECCERR : SR_SNECCERR;
  bank.fail_address = (array_offset % kBankSize) / kWordBytes;
}

void FlashCtrl::flip_bit(uint32_t array_offset) {
  Ecc& ecc = ecc_[array_offset / kWordBytes];
  ecc = ecc == Ecc::good ? Ecc::corrected : Ecc::broken;
}

void FlashCtrl::set_ecc(uint32_t array_offset, uint32_t bytes, Ecc ecc) {
  const auto first = ecc_.begin() + array_offset / kWordBytes;
  std::fill(first, first + bytes / kWordBytes, ecc);
}

uint32_t FlashCtrl::word_at(uint32_t array_offset) const {
  uint32_t w;
  std::memcpy(&w, array_.data() + array_offset, sizeof w);
  return w;
}

void FlashCtrl::and_word(uint32_t array_offset, uint32_t value) {
  const uint32_t w = word_at(array_offset) & value;
  std::memcpy(array_.data() + array_offset, &w, sizeof w);
}

}  // namespace sim
