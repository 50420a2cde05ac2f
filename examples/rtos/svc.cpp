// The kernel side of the thread calls (svc.h). SVCall is entered from thread code only, privileged
// or not; the call number is the immediate of the SVC instruction before the stacked PC.
#include "svc.h"

#include "console.h"
#include "core_regs.h"
#include "hw/mmio.h"
#include "hw/regs.h"
#include "kernel.h"
#include "tick.h"

namespace rtos {
namespace {

constexpr uint32_t APP_FLASH_BASE = 0x08020000;
constexpr uint32_t APP_FLASH_END = 0x081C0000;

bool inside(uint32_t addr, uint32_t len, uint32_t base, uint32_t end) {
  return addr >= base && addr <= end && len <= end - addr;
}

// An unprivileged thread may have the kernel read its own stack and the application's flash,
// nothing else.
bool readable_by(const Thread& t, uint32_t addr, uint32_t len) {
  if (t.npriv == 0) return true;
  return inside(addr, len, t.stack_base, t.stack_top) ||
         inside(addr, len, APP_FLASH_BASE, APP_FLASH_END);
}

void switch_soon() {
  mmio_write32(SCB_ICSR, ICSR_PENDSVSET);
}

}  // namespace

extern "C" [[gnu::used]] void svc_dispatch(uint32_t* frame) {
  const auto* pc = reinterpret_cast<const uint16_t*>(frame[FRAME_PC]);
  const uint32_t number = pc[-1] & 0xFFu;
  Thread& self = thread_current();
  uint32_t& r0 = frame[FRAME_R0];
  switch (number) {
    case SVC_WRITE_LINE:
      if (!readable_by(self, r0, frame[FRAME_R1])) {
        r0 = SVC_REFUSED;
        break;
      }
      console_line(reinterpret_cast<const char*>(r0), frame[FRAME_R1]);
      r0 = 0;
      break;
    case SVC_TICKS:
      r0 = tick_count();
      break;
    case SVC_SLEEP_UNTIL:
      self.wake_tick = r0;
      self.state = State::sleeping;
      switch_soon();
      break;
    case SVC_YIELD:
      switch_soon();
      break;
    case SVC_EXIT:
      self.state = State::dead;
      switch_soon();
      break;
    default:
      r0 = SVC_REFUSED;
      break;
  }
}

extern "C" [[gnu::naked]] void SVC_Handler() {
  __asm__ volatile(
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r0, msp\n\t"
      "mrsne r0, psp\n\t"
      "b svc_dispatch\n\t");
}

}  // namespace rtos
