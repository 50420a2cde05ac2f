// The kernel start: priority grouping and the kernel's exception priorities, then interrupts
// opened under the lock level (BASEPRI, then PRIMASK cleared), then the lock released.
#include "board/board_config.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kit/core/port.h"
#include "kit/cpu.h"
#include "kit/hal.h"

namespace {

constexpr uint32_t PRIGROUP_ALL_PREEMPTION = 3;  // four priority bits, all preemption

}  // namespace

void chSysInit() {
  mmio_write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | (PRIGROUP_ALL_PREEMPTION << SCB_AIRCR_PRIGROUP_Pos));
  mmio_write32(SCB_SHPR2, (IRQ_PRIORITY_SVCALL << 4) << 24);
  mmio_write32(SCB_SHPR3, (IRQ_PRIORITY_PENDSV << 4) << 16);
  cpu_set_basepri(KERNEL_LOCK_BASEPRI);
  cpu_enable_irq();
  cpu_set_basepri(0);
}
