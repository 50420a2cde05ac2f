// The scheduler example: brings up the console, the tick and the core's exception settings, then
// hands the core to its threads (threads.cpp).
//
// It relies on the state the bootloader leaves: the clock tree running (core 400 MHz, UART7's
// kernel clock 100 MHz, TIM5 at 200 MHz), PE7/PE8 in UART7's alternate function.
#include <cstdint>

#include "console.h"
#include "core_regs.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kernel.h"
#include "threads.h"
#include "tick.h"

namespace rtos {
namespace {

constexpr char BANNER[] = "h7boot scheduler example: running";

constexpr uint32_t PRIORITY_FAULTS = 0x00;
constexpr uint32_t PRIORITY_SYSTICK = 0x40;
constexpr uint32_t PRIORITY_SVCALL = 0x80;
constexpr uint32_t PRIORITY_PENDSV = 0xF0;

// Every priority bit a group priority (PRIGROUP 0), so each level above preempts the next. The
// MemManage, BusFault and UsageFault handlers are enabled; the MPU stays off, so the default
// memory map holds for privileged and unprivileged code alike. Lazy FP context saving is on, as
// FPCCR comes out of reset.
void core_start() {
  mmio_write32(SCB_AIRCR, SCB_AIRCR_VECTKEY);
  mmio_write32(SCB_SHPR1, PRIORITY_FAULTS);
  mmio_write32(SCB_SHPR2, PRIORITY_SVCALL << SHPR2_SVCALL_Pos);
  mmio_write32(SCB_SHPR3,
               PRIORITY_SYSTICK << SHPR3_SYSTICK_Pos | PRIORITY_PENDSV << SHPR3_PENDSV_Pos);
  mmio_set_bits(SCB_SHCSR, SHCSR_ENABLES);
  mmio_write32(MPU_CTRL, 0);
  mmio_set_bits(FPU_FPCCR, FPCCR_ASPEN_LSPEN);
  mmio_dsb();
  mmio_isb();
}

[[noreturn]] void start() {
  console_start();
  console_line(BANNER, sizeof BANNER - 1);
  core_start();
  threads_create();
  tick_start();
  kernel_start();
}

}  // namespace
}  // namespace rtos

int main() {
  rtos::start();
}
