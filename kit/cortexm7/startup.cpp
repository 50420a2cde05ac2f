// From reset to main: stacks, vector table base, floating point, caches, the board's early
// hook, stack fill, .data and .bss, the ITCM code and the vector table's copy there (VTOR then
// points at it), the late hook, constructors, main.
#include "kit/cortexm7/startup.h"

#include <bit>
#include <cstdint>

#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/hal.h"

extern "C" {
extern uint32_t __main_stack_base__[], __main_stack_end__[];
extern uint32_t __process_stack_base__[], __process_stack_end__[];
extern const uint32_t __textdata_base__[];
extern uint32_t __data_base__[], __data_end__[];
extern uint32_t __bss_base__[], __bss_end__[];
extern void (*const __init_array_base__[])();
extern void (*const __init_array_end__[])();
extern void (*const __fini_array_base__[])();
extern void (*const __fini_array_end__[])();
extern const uint32_t __flash_vectors__[];
extern const uint32_t __itcm_load__[];
extern uint32_t __itcm_base__[], __itcm_end__[];

[[noreturn]] void Reset_Handler();
[[noreturn]] void startup_finish();
[[noreturn]] void __default_exit();
// The firmware's main, which C++ code may not call by that name.
int firmware_main() __asm__("main");
}

namespace {

// The table VTOR points at while the bootloader runs, its first RAM_VECTOR_COUNT entries copied
// from flash. VTOR takes a table aligned to its size rounded up to a power of two.
constexpr uint32_t RAM_VECTOR_ALIGN = std::bit_ceil(RAM_VECTOR_COUNT * 4);
[[gnu::section(".ram_vectors")]] alignas(RAM_VECTOR_ALIGN) uint32_t ram_vectors[RAM_VECTOR_COUNT];

}  // namespace

// Until CONTROL selects the process stack nothing may live on a stack, and the stack fill
// overwrites the live top of the process stack: these steps are instructions only.
extern "C" [[noreturn]] __attribute__((naked)) void Reset_Handler() {
  __asm__ volatile(
      "cpsid i\n\t"
      "ldr r0, =__main_stack_end__\n\t"
      "msr msp, r0\n\t"
      "ldr r0, =__process_stack_end__\n\t"
      "msr psp, r0\n\t"
      "ldr r0, =_vectors\n\t"
      "bl startup_core_init\n\t"
      "movs r0, #6\n\t"  // privileged, thread mode on PSP, FP context active
      "msr control, r0\n\t"
      "isb\n\t"
      "bl __cpu_init\n\t"
      "bl __early_init\n\t"
      // Both stacks, main first, each from its base upward; they are adjacent.
      "ldr r0, =0x55555555\n\t"
      "ldr r1, =__main_stack_base__\n\t"
      "ldr r2, =__process_stack_end__\n"
      "1:\n\t"
      "cmp r1, r2\n\t"
      "itt lo\n\t"
      "strlo r0, [r1], #4\n\t"
      "blo 1b\n\t"
      "b startup_finish\n\t"
      ".ltorg\n\t");
}

// Called from the start-up assembly only: used, so that link-time optimization keeps it.
extern "C" [[noreturn, gnu::used]] void startup_finish() {
  const uint32_t* src = __textdata_base__;
  for (uint32_t* p = __data_base__; p < __data_end__;) *p++ = *src++;
  for (uint32_t* p = __bss_base__; p < __bss_end__;) *p++ = 0;
  // Interrupts are still disabled: none can be taken before the table and its handlers are in
  // place. Instruction fetches see the copied code: ITCM is not cached.
  const uint32_t* code = __itcm_load__;
  for (uint32_t* p = __itcm_base__; p < __itcm_end__;) *p++ = *code++;
  for (uint32_t i = 0; i < RAM_VECTOR_COUNT; i++) ram_vectors[i] = __flash_vectors__[i];
  mmio_dsb();
  mmio_write32(SCB_VTOR, reinterpret_cast<uintptr_t>(ram_vectors));
  mmio_dsb();
  mmio_isb();
  __init_ram_areas();
  __late_init();
  for (auto* f = __init_array_base__; f < __init_array_end__; f++) (*f)();
  firmware_main();
  for (auto* f = __fini_array_base__; f < __fini_array_end__; f++) (*f)();
  __default_exit();
}

extern "C" [[noreturn]] void __default_exit() {
  for (;;) {
  }
}
