// Register and memory access of firmware running under the host kit: every access costs
// virtual time, lets due events happen first and then reaches the chip through the Bus.
#include "hw/mmio.h"

#include "hw/regs.h"
#include "kit/host/host_state.h"

using kit::host::detail::active;

namespace {

// The core's cache maintenance operations (SCB_ICIALLU to SCB_BPIALL) start nothing timed.
bool is_cache_maintenance(uint32_t addr) {
  return addr - SCB_ICIALLU <= SCB_BPIALL - SCB_ICIALLU;
}

}  // namespace

uint32_t mmio_read32(uint32_t addr) {
  auto& h = active("mmio_read32");
  h.before_read(addr);
  h.before_access();
  uint32_t value = h.bus().read32(addr);
  if (addr - FLASH_ARRAY_BASE >= FLASH_ARRAY_SIZE) h.bus_changed();
  h.after_data_read(addr, sizeof value);
  h.after_read(addr, value);
  return value;
}

void mmio_write32(uint32_t addr, uint32_t value) {
  auto& h = active("mmio_write32");
  h.before_access();
  h.other_access();
  h.bus().write32(addr, value);
  if (!is_cache_maintenance(addr)) h.bus_changed();
}

const void* mmio_view(uint32_t addr, uint32_t len) {
  auto& h = active("mmio_view");
  h.before_access();
  h.other_access();
  const void* view = h.bus().view(addr, len);
  h.after_data_read(addr, len);
  return view;
}

void mmio_dsb() {
  auto& h = active("mmio_dsb");
  h.before_access();
  h.other_access();
  h.bus().barrier(kit::host::Barrier::dsb);
}

void mmio_isb() {
  auto& h = active("mmio_isb");
  h.before_access();
  h.other_access();
  h.bus().barrier(kit::host::Barrier::isb);
}
