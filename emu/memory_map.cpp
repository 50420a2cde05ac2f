// RAM, flash and the peripheral windows as the CPU sees them: bus accesses, flash stores and
// the translated code that flash changes make stale.

#include "emu/board_impl.h"
#include "sim/lookup_memo.h"

namespace emu {

namespace {

// A peripheral register read this often with the same value, each read within POLL_GAP_INSNS
// of the last, is a busy-wait: time skips to the next change.
constexpr unsigned POLL_REPEATS = 8;
constexpr uint64_t POLL_GAP_INSNS = 64;

// The chip model's register blocks; an address in a mapped page but in none of these is a bus
// error, as on the chip.
struct BlockSpec {
  uint32_t base, size;
};
constexpr BlockSpec BLOCKS[] = {
    {UID_BASE, 12},         {TIM5_BASE, 0x400},
    {UART7_BASE, 0x400},    {UART8_BASE, 0x400},
    {RNG_BASE, 0x400},      {0x51000000, 0x00100000},  // AXI interconnect
    {FLASH_R_BASE, 0x1000}, {0x58000000, 0x400},       // EXTI
    {SYSCFG_BASE, 0x400},   {RTC_BASE, 0x400},
    {IWDG1_BASE, 0x400},    {GPIOA_BASE, GPIO_PORT_COUNT* GPIO_PORT_STRIDE},
    {RCC_BASE, 0x400},      {PWR_BASE, 0x400},
    {DBGMCU_BASE, 0x400},   {SCS_BASE, 0x1000},
};

// The bytes left in the chip model's block from addr; 0 in none.
uint32_t bytes_left_in_block(uint32_t addr) {
  for (const BlockSpec& b : BLOCKS) {
    if (addr >= b.base && addr - b.base < b.size) return b.base + b.size - addr;
  }
  return 0;
}

}  // namespace

void Board::Impl::map_peripherals() {
  std::vector<uint32_t> pages;
  for (const BlockSpec& b : BLOCKS) {
    for (uint32_t p = b.base & ~(PAGE - 1); p < b.base + b.size; p += PAGE) pages.push_back(p);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  windows.clear();
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + PAGE) ++j;
    windows.push_back({this, pages[i]});
    Window* w = &windows.back();
    check(uc_mmio_map(uc, pages[i], (j - i) * PAGE, &mmio_read, w, &mmio_write, w),
          "map peripherals");
    i = j;
  }
}

const uint8_t* Board::Impl::host_code(uint64_t addr, uint32_t size) const {
  if (addr >= FLASH_ARRAY_BASE && addr + size <= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) {
    return chip.flash().data() + (addr - FLASH_ARRAY_BASE);
  }
  for (const Ram& r : rams) {
    if (addr >= r.base && addr + size <= uint64_t{r.base} + r.size)
      return r.mem.data() + (addr - r.base);
  }
  return nullptr;
}

// The table never changes: what was found for an address is kept, per thread.
bool Board::Impl::in_block(uint32_t addr, unsigned size) {
  thread_local sim::LookupMemo<uint32_t> left;
  return size <= left.get(addr, bytes_left_in_block);
}

bool Board::Impl::cpu_owned(uint32_t word) {
  return word == SCB_ICSR || (word >= SCB_SHCSR && word <= SCB_AFSR) || word == NVIC_STIR;
}

void Board::Impl::imprecise_bus_error(uint32_t addr, const std::string& what) {
  if (!bus_fault) bus_fault = PendingFault{EXC_BUSFAULT, CFSR_IMPRECISERR, 0, addr, what};
  request_stop();
}

uint64_t Board::Impl::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  const Window* w = static_cast<Window*>(user);
  w->impl->restore_flash_word();
  return w->impl->bus_read(w->base + static_cast<uint32_t>(offset), size);
}

void Board::Impl::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                             void* user) {
  const Window* w = static_cast<Window*>(user);
  w->impl->restore_flash_word();
  w->impl->bus_write(w->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
}

uint32_t Board::Impl::bus_read(uint32_t addr, unsigned size) {
  const uint32_t word = addr & ~3u;
  const unsigned shift = 8 * (addr & 3);
  const uint32_t mask = size >= 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
  if ((addr & 3) + size > 4 || !in_block(addr, size)) {
    imprecise_bus_error(addr, "read of unmapped address " + hex(addr));
    return 0;
  }
  if (cpu_owned(word)) return (cpu_register(word) >> shift) & mask;
  chip_time();
  const uint32_t v = chip.read32(word);
  if (!chip.powered()) request_stop();
  note_poll(word, v);
  return (v >> shift) & mask;
}

void Board::Impl::bus_write(uint32_t addr, unsigned size, uint32_t value) {
  const uint32_t word = addr & ~3u;
  const unsigned shift = 8 * (addr & 3);
  if ((addr & 3) + size > 4 || !in_block(addr, size)) {
    imprecise_bus_error(addr, "write to unmapped address " + hex(addr));
    return;
  }
  if (cpu_owned(word)) {
    set_cpu_register(word, value << shift,
                     size >= 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift);
    request_stop();
    return;
  }
  chip_time();
  if (size < 4) {
    // Byte and halfword stores are architectural only for priority bytes.
    const bool priority_bytes =
        (word >= NVIC_IPR0 && word < NVIC_IPR0 + 0xF0) || (word >= SCB_SHPR1 && word <= SCB_SHPR3);
    if (!priority_bytes) {
      imprecise_bus_error(
          addr, std::to_string(8 * size) + "-bit write to the 32-bit register " + hex(word));
      return;
    }
    const uint32_t lanes = ((1u << (8 * size)) - 1) << shift;
    value = (chip.read32(word) & ~lanes) | ((value << shift) & lanes);
  }
  chip.write32(word, value);
  after_write(word, value);
}

void Board::Impl::after_write(uint32_t word, uint32_t value) {
  if (!chip.powered()) return request_stop();
  if (word >= SCS_BASE) {
    // Cache maintenance changes nothing the run loop looks at.
    if (cache_maintenance(word, value)) return;
    if (word == SCB_CCR) note_ccr();
    return request_stop();  // enables, pending bits, priorities, reset
  }
  if ((word == FLASH_CR1 || word == FLASH_CR2) && (value & FLASH_CR_START)) {
    const uint32_t bank = word == FLASH_CR2 ? FLASH_BANK2_BASE : FLASH_ARRAY_BASE;
    if (value & FLASH_CR_SER) {
      const uint32_t sector = (value & FLASH_CR_SNB_Msk) >> FLASH_CR_SNB_Pos;
      flash_changing.emplace_back(bank + sector * SECTOR_SIZE, bank + (sector + 1) * SECTOR_SIZE);
    } else {
      flash_changing.emplace_back(bank, bank + FLASH_BANK_SIZE);
    }
  }
  if (word >= GPIOA_BASE && word < GPIOA_BASE + GPIO_PORT_COUNT * GPIO_PORT_STRIDE) note_led();
  // Only the timed blocks start events or raise lines on a write; RCC sets their clocks.
  const bool timed = (word >= TIM5_BASE && word < TIM5_BASE + 0x400) ||
                     (word >= RCC_BASE && word < RCC_BASE + 0x400) ||
                     (word >= UART7_BASE && word < UART8_BASE + 0x400) ||
                     (word >= IWDG1_BASE && word < IWDG1_BASE + 0x400) ||
                     (word >= FLASH_R_BASE && word < FLASH_R_BASE + 0x1000);
  if (!timed) return;
  if (const auto next = chip.next_change_ns(); next && *next * 1000 < slice_end_ps) {
    slice_end_ps = std::max(*next * 1000, ps);
  }
  // A line that is already pending or whose handler runs is taken no sooner for stopping.
  const sim::Chip::IrqLines lines = chip.raised_irq_lines();
  const NvicView& n = nvic();
  for (unsigned w = 0; w < IRQ_WORDS; ++w) {
    for (uint32_t bits = lines[w] & ~n.pending[w]; bits != 0; bits &= bits - 1) {
      if (!is_active(EXC_IRQ0 + 32 * w + static_cast<unsigned>(__builtin_ctz(bits))))
        return request_stop();
    }
  }
}

void Board::Impl::note_poll(uint32_t word, uint32_t value) {
  const bool in_handler = !active.empty();
  const uint64_t now = in_handler ? insns : insns - handler_insns;
  PollTrack* slot = &polls[0];
  for (PollTrack& p : polls) {
    if (p.addr == word) {
      slot = &p;
      break;
    }
    if (p.last_insns < slot->last_insns) slot = &p;
  }
  if (slot->addr == word && slot->value == value && slot->in_handler == in_handler &&
      (!in_handler || slot->entry == entries) && now - slot->last <= POLL_GAP_INSNS) {
    if (++slot->repeats >= POLL_REPEATS) {
      for (PollTrack& p : polls) p.repeats = 0;
      // A wait that an interrupt broke into is taken up again after two more looks at the
      // register: one for the loop to see what the handler changed, one to be sure.
      slot->repeats = POLL_REPEATS - 2;
      poll_seen = true;
      request_stop();
    }
  } else {
    *slot = PollTrack{word, value, 0, now, insns, in_handler, entries};
  }
  slot->last = now;
  slot->last_insns = insns;
}

bool Board::Impl::on_flash_store(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                                 void* user) {
  Impl& b = *static_cast<Impl*>(user);
  const auto a = static_cast<uint32_t>(addr);
  if (size != 4 || (a & 3) != 0) {
    b.bus_fault = PendingFault{EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, a,
                               std::to_string(8 * size) + "-bit store to flash at " + hex(a)};
    return false;
  }
  b.restore_flash_word();
  b.chip_time();
  b.chip.write32(a, static_cast<uint32_t>(value));
  b.note_flash_store(a, static_cast<uint32_t>(value));
  b.keep_flash_bytes(a - FLASH_ARRAY_BASE, 4);
  const std::pair<uint32_t, uint32_t> word{a & ~31u, (a & ~31u) + 32};
  if (b.flash_changing.empty() || b.flash_changing.back() != word) b.flash_changing.push_back(word);
  if (!b.chip.powered()) b.request_stop();
  return true;
}

void Board::Impl::note_flash_code(uint64_t addr, uint32_t size) {
  for (const uint64_t a : {addr, addr + std::max(size, 1u) - 1}) {
    if (a < FLASH_ARRAY_BASE || a >= FLASH_ARRAY_BASE + FLASH_ARRAY_SIZE) continue;
    const uint64_t page = (a - FLASH_ARRAY_BASE) / PAGE;
    flash_code_pages[page / 64] |= uint64_t{1} << (page % 64);
  }
}

bool Board::Impl::flash_code_stale() const {
  for (const auto& [begin, end] : flash_changing) {
    for (uint32_t page = (begin - FLASH_ARRAY_BASE) / PAGE;
         page < (end - FLASH_ARRAY_BASE + PAGE - 1) / PAGE; ++page) {
      if (flash_code_pages[page / 64] & (uint64_t{1} << (page % 64))) return true;
    }
  }
  return false;
}

void Board::Impl::refresh_flash_code() {
  if (flash_changing.empty()) return;
  for (const auto& [begin, end] : flash_changing) {
    for (uint32_t page = (begin - FLASH_ARRAY_BASE) / PAGE;
         page < (end - FLASH_ARRAY_BASE + PAGE - 1) / PAGE; ++page) {
      uint64_t& pages = flash_code_pages[page / 64];
      const uint64_t bit = uint64_t{1} << (page % 64);
      if ((pages & bit) == 0) continue;
      pages &= ~bit;
      const uint32_t at = FLASH_ARRAY_BASE + page * PAGE;
      uc_ctl_remove_cache(uc, at, at + PAGE);
      block_cache = {};
    }
  }
  const uint32_t busy = FLASH_SR_BSY | FLASH_SR_QW | FLASH_SR_WBNE;
  if (!chip.powered() || ((chip.peek(FLASH_SR1) | chip.peek(FLASH_SR2)) & busy) == 0) {
    flash_changing.clear();
  }
}

uint8_t* Board::Impl::host_ram(uint32_t addr, uint32_t size) {
  for (Ram& r : rams) {
    if (addr >= r.base && uint64_t{addr} + size <= uint64_t{r.base} + r.size)
      return r.mem.data() + (addr - r.base);
  }
  return nullptr;
}

}  // namespace emu
