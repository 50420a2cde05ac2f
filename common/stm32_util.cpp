// Cache maintenance shared by the drivers.
#include "common/stm32_util.h"

#include "hw/mmio.h"
#include "hw/regs.h"

namespace {
constexpr uint32_t DCACHE_LINE_SIZE = 32;
}

void stm32_cacheBufferInvalidate(uint32_t start, uint32_t size) {
  mmio_dsb();
  for (uint32_t a = start; a < start + size; a += DCACHE_LINE_SIZE) {
    // DCIMVAC drops a line without writing it back, so unsaved stores in that line are lost.
    mmio_write32(SCB_DCIMVAC, a);
  }
  mmio_dsb();
  mmio_isb();
}
