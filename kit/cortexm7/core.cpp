// Core set-up steps of the start-up code that are register writes: vector table base and
// floating-point unit, then both caches.
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/cortexm7/startup.h"
#include "kit/cpu.h"

namespace {

// Writes every set/way of the level-1 data cache to one of the by-set/way operations.
void dcache_by_set_way(uint32_t op_reg) {
  mmio_write32(SCB_CSSELR, 0);
  mmio_dsb();
  const uint32_t ccsidr = mmio_read32(SCB_CCSIDR);
  const uint32_t sets = (ccsidr >> CCSIDR_SETS_Pos) & CCSIDR_SETS_Msk;
  const uint32_t ways = (ccsidr >> CCSIDR_WAYS_Pos) & CCSIDR_WAYS_Msk;
  for (uint32_t set = sets + 1; set-- > 0;) {
    for (uint32_t way = ways + 1; way-- > 0;) {
      mmio_write32(op_reg,
                   ((set << SCB_DCISW_SET_Pos) & SCB_DCISW_SET_Msk) | (way << SCB_DCISW_WAY_Pos));
    }
  }
  mmio_dsb();
}

void icache_invalidate() {
  mmio_dsb();
  mmio_isb();
  mmio_write32(SCB_ICIALLU, 0);
  mmio_dsb();
  mmio_isb();
}

}  // namespace

// Called from the start-up assembly only: used, so that link-time optimization keeps it.
[[gnu::used]] void startup_core_init(uint32_t vectors) {
  mmio_write32(SCB_VTOR, vectors);
  mmio_write32(FPU_FPCCR, FPCCR_ASPEN_LSPEN);
  mmio_write32(SCB_CPACR, CPACR_CP10_CP11_FULL);
  mmio_dsb();
  mmio_isb();
  cpu_set_fpscr(0);
  mmio_write32(FPU_FPDSCR, 0);
}

// Called from the start-up assembly only: used, so that link-time optimization keeps it.
[[gnu::used]] void __cpu_init() {
  icache_invalidate();
  mmio_set_bits(SCB_CCR, SCB_CCR_IC);
  mmio_dsb();
  mmio_isb();

  // The data cache's contents are unknown after reset: invalidate every line, never clean.
  dcache_by_set_way(SCB_DCISW);
  mmio_set_bits(SCB_CCR, SCB_CCR_DC);
  mmio_dsb();
  mmio_isb();
}

void __init_ram_areas() {
  dcache_by_set_way(SCB_DCCISW);
  icache_invalidate();
}
