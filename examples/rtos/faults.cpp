// The fault handlers. A MemManage fault of thread code is reported on the console and ends the
// thread that took it; every other fault is reported and stops the application, its handler
// spinning.
#include "console.h"
#include "core_regs.h"
#include "hw/irq.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kernel.h"
#include "line.h"

namespace rtos {
namespace {

[[noreturn]] void stop() {
  for (;;) {
  }
}

const char* fault_name(uint32_t exception) {
  switch (exception) {
    case EXC_NMI:
      return "nmi";
    case EXC_HARDFAULT:
      return "hardfault";
    case EXC_MEMMANAGE:
      return "memmanage";
    case EXC_BUSFAULT:
      return "busfault";
    case EXC_USAGEFAULT:
      return "usagefault";
    default:
      return "exception";
  }
}

uint32_t current_exception() {
  uint32_t ipsr;
  __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr & 0x1FF;
}

}  // namespace

// Reports CFSR and the stacked PC. A fault of thread code resumes that thread in thread_exit,
// which ends it: the stacked PC is replaced, and xPSR is T alone, so no IT block carries over.
extern "C" [[gnu::used]] void memmanage_isr(uint32_t* frame, uint32_t exc_return) {
  const uint32_t cfsr = mmio_read32(SCB_CFSR);
  const bool in_thread = (exc_return & EXC_RETURN_THREAD) != 0;
  Line line;
  line.text("memmanage cfsr 0x").hex(cfsr).text(" pc 0x").hex(frame[FRAME_PC]);
  if (in_thread) line.text(" thread ").text(thread_current().name);
  console_line(line.data(), line.size());
  if (!in_thread) stop();
  mmio_write32(SCB_CFSR, cfsr & CFSR_MMFSR_Msk);
  frame[FRAME_PC] = reinterpret_cast<uint32_t>(&thread_exit) & ~1u;
  frame[FRAME_XPSR] = XPSR_T;
}

// Every other fault: its name, CFSR, HFSR and the stacked PC, then the application stops.
extern "C" [[gnu::used]] void fault_isr(const uint32_t* frame) {
  Line line;
  line.text(fault_name(current_exception()))
      .text(" cfsr 0x")
      .hex(mmio_read32(SCB_CFSR))
      .text(" hfsr 0x")
      .hex(mmio_read32(SCB_HFSR))
      .text(" pc 0x")
      .hex(frame[FRAME_PC]);
  console_line(line.data(), line.size());
  stop();
}

extern "C" [[gnu::naked]] void MemManage_Handler() {
  __asm__ volatile(
      "mov r1, lr\n\t"
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r0, msp\n\t"
      "mrsne r0, psp\n\t"
      "b memmanage_isr\n\t");
}

extern "C" [[gnu::naked]] void Fault_Handler() {
  __asm__ volatile(
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r0, msp\n\t"
      "mrsne r0, psp\n\t"
      "b fault_isr\n\t");
}

}  // namespace rtos
