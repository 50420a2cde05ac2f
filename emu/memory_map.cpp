// The peripheral windows as the CPU sees them (the register blocks of sim's memory map), bus
// accesses, and flash stores.

#include "sim/memory_map.h"

#include "emu/access_pc.h"
#include "emu/board_impl.h"
#include "emu/v7m_helpers.h"

namespace emu {

namespace {

// The bytes left in the chip model's register block from addr; 0 in none.
uint32_t bytes_left_in_block(uint32_t addr) {
  const sim::Block* b = sim::find_block(addr);
  return b != nullptr && b->registers() ? b->base + b->size - addr : 0;
}

}  // namespace

void Board::Impl::map_peripherals() {
  std::vector<uint32_t> pages;
  for (const sim::Block& b : sim::kMemoryMap) {
    if (!b.registers()) continue;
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

bool Board::Impl::in_block(uint32_t addr, unsigned size) {
  return size <= bytes_left_in_block(addr);
}

void Board::Impl::imprecise_bus_error(uint32_t addr, const std::string& what) {
  if (!bus_fault) bus_fault = FaultCause{EXC_BUSFAULT, CFSR_IMPRECISERR, 0, addr, what};
  request_stop();
}

bool Board::Impl::unprivileged_scs_access(uint32_t addr, bool write) {
  // B3.2 (ARMv7-M): unprivileged code has no access to the System Control Space, but a write
  // to STIR when CCR.USERSETMPEND is set (B3.3.2); its access is a precise BusFault and is not
  // carried out.
  if (addr - SCS_BASE >= SCS_SIZE || nvic().in_handler()) return false;
  if ((get(UC_ARM_REG_CONTROL) & CONTROL_NPRIV) == 0) return false;
  if (write && (addr & ~3u) == NVIC_STIR && (chip.peek(SCB_CCR) & SCB_CCR_USERSETMPEND)) {
    return false;
  }
  bus_fault = FaultCause{EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, addr,
                         std::string("unprivileged ") + (write ? "write to " : "read of ") +
                             "the System Control Space at " + hex(addr)};
  fault_access(uc);
  request_stop();  // the library could not end the access at its instruction
  return true;
}

uint64_t Board::Impl::mmio_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
  const Window* w = static_cast<Window*>(user);
  w->impl->restore_flash_word();
  const uint32_t addr = w->base + static_cast<uint32_t>(offset);
  if (w->impl->unprivileged_scs_access(addr, false)) return 0;
  return w->impl->bus_read(addr, size);
}

void Board::Impl::mmio_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value,
                             void* user) {
  const Window* w = static_cast<Window*>(user);
  w->impl->restore_flash_word();
  const uint32_t addr = w->base + static_cast<uint32_t>(offset);
  if (w->impl->unprivileged_scs_access(addr, true)) return;
  w->impl->bus_write(addr, size, static_cast<uint32_t>(value));
}

uint32_t Board::Impl::bus_read(uint32_t addr, unsigned size) {
  const uint32_t word = addr & ~3u;
  const unsigned shift = 8 * (addr & 3);
  const uint32_t mask = size >= 4 ? 0xFFFFFFFF : (1u << (8 * size)) - 1;
  if ((addr & 3) + size > 4 || !in_block(addr, size)) {
    imprecise_bus_error(addr, "read of unmapped address " + hex(addr));
    return 0;
  }
  if (SysTick::owns(word)) {
    systick_now();
    const uint32_t v = systick.read(word);
    if (wait.note_read(word, v, nvic().in_handler(), nvic().entries())) request_stop();
    return (v >> shift) & mask;
  }
  if (Nvic::owns(word)) {
    systick_now();  // ICSR shows a tick that is due
    return (nvic().read(word) >> shift) & mask;
  }
  if (FpContext::owns(word)) return (fp_context.read(word) >> shift) & mask;
  chip_time();
  const uint32_t v = chip.read32(word);
  if (!chip.powered()) request_stop();
  if (wait.note_read(word, v, nvic().in_handler(), nvic().entries())) request_stop();
  return (v >> shift) & mask;
}

void Board::Impl::bus_write(uint32_t addr, unsigned size, uint32_t value) {
  const uint32_t word = addr & ~3u;
  const unsigned shift = 8 * (addr & 3);
  if ((addr & 3) + size > 4 || !in_block(addr, size)) {
    imprecise_bus_error(addr, "write to unmapped address " + hex(addr));
    return;
  }
  wait.note_write(nvic().in_handler(), nvic().entries());
  if (SysTick::owns(word)) return write_systick(addr, size, value);
  if (Nvic::owns(word)) {
    systick_now();  // a PENDSTCLR clears a tick that fell due before it
    nvic().write(word, value << shift, size >= 4 ? 0xFFFFFFFF : ((1u << (8 * size)) - 1) << shift);
    request_stop();
    return;
  }
  chip_time();
  if (size < 4) {
    // Byte and halfword stores are architectural only for priority bytes.
    const bool priority_bytes =
        (word >= NVIC_IPR0 && word < NVIC_IPR0 + 0xF0) || (word >= SCB_SHPR1 && word <= SCB_SHPR3);
    if (!priority_bytes) {
      // A register that takes sized writes (CRC_DR) is written as it is; any other is 32-bit only.
      if (!chip.write_narrow(addr, size, value & ((1u << (8 * size)) - 1))) {
        imprecise_bus_error(
            addr, std::to_string(8 * size) + "-bit write to the 32-bit register " + hex(word));
      }
      return;
    }
    const uint32_t lanes = ((1u << (8 * size)) - 1) << shift;
    value = (chip.read32(word) & ~lanes) | ((value << shift) & lanes);
  }
  if (FpContext::owns(word)) return fp_context.write(word, value);
  const uint64_t scs_before = chip.scs_changes();
  chip.write32(word, value);
  follow_core_clock();
  after_write(word, value, scs_before);
}

void Board::Impl::write_systick(uint32_t addr, unsigned size, uint32_t value) {
  const uint32_t word = addr & ~3u;
  if (size < 4) {
    return imprecise_bus_error(
        addr, std::to_string(8 * size) + "-bit write to the 32-bit register " + hex(word));
  }
  systick_now();
  systick.write(word, value);
  // The slice was planned without the wrap the write may have brought closer.
  if (const auto wrap = systick.next_wrap_ps(); wrap && *wrap < slice_end_ps) {
    slice_end_ps = std::max(*wrap, ps);
  }
}

void Board::Impl::after_write(uint32_t word, uint32_t value, uint64_t scs_before) {
  if (!chip.powered()) return request_stop();
  if (word >= SCS_BASE) {
    // Cache maintenance changes nothing the run loop looks at.
    if (caches.maintenance(word, value)) return;
    // Nor does CCR, which the firmware writes around every fault-masked flash read: its bits
    // are looked at when a cache or a fault needs them.
    if (word == SCB_CCR) {
      caches.note_ccr(chip.peek(SCB_CCR));
      if (note_ccr_traps(uc, chip.peek(SCB_CCR))) {
        translation_stale = true;
        request_stop();
      }
      nvic().unmirrored_change(scs_before);
      return;
    }
    if (word >= MPU_CTRL && word <= MPU_RASR) reload_mpu();
    return request_stop();  // enables, pending bits, priorities, reset
  }
  if ((word == FLASH_CR1 || word == FLASH_CR2) && (value & FLASH_CR_START)) {
    const uint32_t bank = word == FLASH_CR2 ? FLASH_BANK2_BASE : FLASH_ARRAY_BASE;
    if (value & FLASH_CR_SER) {
      const uint32_t sector = (value & FLASH_CR_SNB_Msk) >> FLASH_CR_SNB_Pos;
      code.flash_changing(bank + sector * FLASH_SECTOR_SIZE,
                          bank + (sector + 1) * FLASH_SECTOR_SIZE);
    } else {
      code.flash_changing(bank, bank + FLASH_BANK_SIZE);
    }
  }
  if (word >= GPIOA_BASE && word < GPIOA_BASE + GPIO_PORT_COUNT * GPIO_PORT_STRIDE) note_led();
  // Only the timed blocks start events or raise lines on a write.
  if (const sim::Block* b = sim::find_block(word); b == nullptr || !b->timed()) return;
  if (const auto next = chip.next_change_ns(); next && *next * 1000 < slice_end_ps) {
    slice_end_ps = std::max(*next * 1000, ps);
  }
  // A line that is already pending or whose handler runs is taken no sooner for stopping.
  if (nvic().line_to_take(chip.raised_irq_lines())) request_stop();
}

bool Board::Impl::on_flash_store(uc_engine*, uc_mem_type, uint64_t addr, int size, int64_t value,
                                 void* user) {
  Impl& b = *static_cast<Impl*>(user);
  const auto a = static_cast<uint32_t>(addr);
  if (size != 4 || (a & 3) != 0) {
    b.bus_fault = FaultCause{EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, a,
                             std::to_string(8 * size) + "-bit store to flash at " + hex(a)};
    return false;
  }
  b.restore_flash_word();
  b.wait.note_write(b.nvic().in_handler(), b.nvic().entries());
  b.chip_time();
  b.chip.write32(a, static_cast<uint32_t>(value));
  b.caches.note_flash_store(a, static_cast<uint32_t>(value));
  b.flash_patch.keep(a - FLASH_ARRAY_BASE, 4);
  b.code.flash_changing(a & ~31u, (a & ~31u) + 32);
  if (!b.chip.powered()) b.request_stop();
  return true;
}

}  // namespace emu
