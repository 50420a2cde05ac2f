// Register and memory access for the firmware.
//
// Every access the firmware makes to a peripheral register or to the flash array goes through
// these helpers. On the chip they are plain volatile accesses; in the host build they reach the
// chip model through the host kit, so the same driver code runs on both.
#pragma once

#include <cstdint>

#if defined(H7_ON_CHIP)

inline uint32_t mmio_read32(uint32_t addr) {
  return *reinterpret_cast<volatile const uint32_t*>(addr);
}

inline void mmio_write32(uint32_t addr, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(addr) = value;
}

// A direct view of len bytes of memory-like address space (the flash array), for comparisons.
inline const void* mmio_view(uint32_t addr, uint32_t /*len*/) {
  return reinterpret_cast<const void*>(addr);
}

inline void mmio_dsb() {
  __asm__ volatile("dsb 0xF" ::: "memory");
}
inline void mmio_isb() {
  __asm__ volatile("isb 0xF" ::: "memory");
}

#else

uint32_t mmio_read32(uint32_t addr);
void mmio_write32(uint32_t addr, uint32_t value);
const void* mmio_view(uint32_t addr, uint32_t len);
void mmio_dsb();
void mmio_isb();

#endif

inline void mmio_set_bits(uint32_t addr, uint32_t bits) {
  mmio_write32(addr, mmio_read32(addr) | bits);
}
inline void mmio_clear_bits(uint32_t addr, uint32_t bits) {
  mmio_write32(addr, mmio_read32(addr) & ~bits);
}
