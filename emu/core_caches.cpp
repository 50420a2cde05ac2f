// The Cortex-M7's L1 caches on the paths from the core to flash, and the wait of a flash read
// while its bank programs or erases.
//
// - What is cached: under the default memory map (ARMv7-M, "The system address map") flash, in
//   the Code region, is Normal memory, write-through, read-allocate, no write-allocate; the
//   TCMs are never cached (Cortex-M7 TRM, "Level 1 memory system"); peripherals and the system
//   control space are Device memory. The SRAMs outside the TCMs (write-back, read- and
//   write-allocate) are not modelled: nothing another master reads is kept there.
// - Instruction fetches from flash go through the instruction cache a block of code at a time;
//   it keeps tags only, as translated code follows the array. Data reads of flash (loads, and
//   the vector read at exception entry) go through the data cache, whose lines keep the bytes
//   they were filled with: a hit reads them, however the array changed since. A store updates
//   a line that holds its address and allocates none. CCR.IC and CCR.DC enable them; the
//   maintenance registers the firmware writes act on them (cleaning: nothing is ever dirty).
// - Read while write on the same bank (RM0433, "Embedded flash memory", read-while-write): a
//   read of a bank that is programming or erasing, missed by the cache or made with it off, waits
//   until the operation ends. Time and peripherals go on (bytes arriving on a UART overrun as on
//   the chip); exceptions are taken after the access.
#include "emu/core_caches.h"

#include "emu/board_impl.h"

namespace emu {

namespace {

constexpr uint32_t LINE_MASK = L1Cache::LINE - 1;

}  // namespace

void CoreCaches::reset() {
  icache.invalidate_all();
  dcache.invalidate_all();
}

void CoreCaches::note_ccr(uint32_t ccr) {
  icache_enabled_ = modelled_ && (ccr & SCB_CCR_IC) != 0;
  dcache_enabled_ = modelled_ && (ccr & SCB_CCR_DC) != 0;
  bus_faults_ignored_ = (ccr & SCB_CCR_BFHFNMIGN) != 0;
}

void Board::Impl::wait_for_bank(uint32_t addr) {
  if (!opt.caches_and_stalls) return;
  const std::optional<uint64_t> until = chip.flash_bank_busy_until(addr);
  if (!until || *until <= now_ns()) return;
  // The access completes only when the operation has ended, past the run's limit if need be; a
  // stuck bank, which never ends it, holds the CPU to the end of the run.
  advance_to(*until == UINT64_MAX ? run_limit_ns : *until);
  chip_time();
  request_stop();
}

bool Board::Impl::fetch_flash_code(BlockInfo& block) {
  const bool cached = caches.icache_on();
  L1Cache& icache = caches.icache;
  for (uint32_t line = block.addr & ~LINE_MASK; line < block.addr + block.size;
       line += L1Cache::LINE) {
    if (cached && icache.find(line) != nullptr) continue;
    wait_for_bank(line);
    if (opt.caches_and_stalls && chip.flash_word_broken(line)) {
      // An instruction fetch error is never ignored; it faults when the code is executed.
      chip.flash_read_error(line);
      bus_fault = FaultCause{EXC_BUSFAULT, CFSR_IBUSERR, 0, line,
                             "instruction fetch from flash with broken ECC at " + hex(line)};
      return false;
    }
    // A corrected word delivers its data; the flash records the correction.
    if (chip.flash_word_corrected(line)) chip.flash_read_error(line);
    if (cached) icache.fill(line, flash_array.data() + (line - FLASH_ARRAY_BASE));
  }
  if (cached) block.cached_at = icache.changes();
  return true;
}

const uint8_t* Board::Impl::read_flash_data(uint32_t addr) {
  const bool cached = caches.dcache_on();
  L1Cache& dcache = caches.dcache;
  if (cached) {
    if (const uint8_t* line = dcache.find(addr)) return line + (addr & LINE_MASK);
  }
  wait_for_bank(addr);
  const uint8_t* array = flash_array.data() + (addr - FLASH_ARRAY_BASE);
  if (opt.caches_and_stalls && chip.flash_word_broken(addr)) {
    // The flash records the error either way. The core ignores it under CCR.BFHFNMIGN at a
    // negative execution priority (ARMv7-M, CCR.BFHFNMIGN): the load then returns the data, and
    // the line is not allocated.
    chip.flash_read_error(addr);
    if (caches.bus_faults_ignored() && nvic().execution_priority(masks()) < 0) return array;
    bus_fault = FaultCause{EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, addr,
                           "read of flash with broken ECC at " + hex(addr)};
    return nullptr;
  }
  if (chip.flash_word_corrected(addr)) chip.flash_read_error(addr);
  if (cached) dcache.fill(addr & ~LINE_MASK, array - (addr & LINE_MASK));
  return array;
}

bool Board::Impl::on_flash_read(void* impl, uint32_t addr, unsigned size) {
  Impl& b = *static_cast<Impl*>(impl);
  b.restore_flash_word();
  const uint8_t* seen = b.read_flash_data(addr);
  if (seen == nullptr) {
    uc_emu_stop(b.uc);
    return false;
  }
  uint8_t* array = b.flash_array.data() + (addr - FLASH_ARRAY_BASE);
  // A load is aligned to its size, at most 8 bytes, so it lies inside one line.
  const uint32_t n = std::min(size, 8u);
  if (seen != array && std::memcmp(seen, array, n) != 0) {
    b.flash_patch.keep(addr - FLASH_ARRAY_BASE, n);
    std::memcpy(array, seen, n);
  }
  return true;
}

void Board::Impl::on_flash_load(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t,
                                void* user) {
  on_flash_read(user, static_cast<uint32_t>(addr), static_cast<unsigned>(size));
}

void CoreCaches::note_flash_store(uint32_t addr, uint32_t value) {
  if (!dcache_on()) return;
  if (uint8_t* line = dcache.find(addr)) std::memcpy(line + (addr & LINE_MASK), &value, 4);
}

bool CoreCaches::maintenance(uint32_t word, uint32_t value) {
  switch (word) {
    case SCB_ICIALLU:
      icache.invalidate_all();
      return true;
    case SCB_ICIMVAU:
      icache.invalidate(value);
      return true;
    case SCB_DCIMVAC:
    case SCB_DCCIMVAC:
      dcache.invalidate(value);
      return true;
    case SCB_DCISW:
    case SCB_DCCISW:
      dcache.invalidate_set_way(value);
      return true;
    case SCB_DCCMVAU:
    case SCB_DCCMVAC:
    case SCB_DCCSW:
    case SCB_BPIALL:
      return true;  // cleaning: a write-through line is never dirty; no branch predictor kept
    default:
      return false;
  }
}

}  // namespace emu
