// The vector table at the start of flash (section "startup", symbol _vectors): the initial main
// stack pointer, then 183 handlers, every one not listed here being _unhandled_exception.
#include <cstdint>

#include "hw/irq.h"
#include "kit/core/timers.h"
#include "kit/cortexm7/kit_chip.h"
#include "kit/kernel.h"
#include "kit/placement.h"
#include "kit/serial.h"

using handler_t = void (*)();

// Counts words, the initial stack pointer included. startup_finish copies only the first
// RAM_VECTOR_COUNT of them to ITCM.
constexpr uint32_t VECTOR_COUNT = 184;

extern "C" {
extern uint32_t __main_stack_end__[];

[[noreturn]] void Reset_Handler();
[[noreturn]] void _unhandled_exception();
void SVC_Handler();
void EXTI0_IRQHandler();
void EXTI1_IRQHandler();
void EXTI2_IRQHandler();
void EXTI3_IRQHandler();
void EXTI4_IRQHandler();
void EXTI9_5_IRQHandler();
void EXTI15_10_IRQHandler();
void TIM5_IRQHandler();
void UART7_IRQHandler();
void UART8_IRQHandler();
}

// Every fault and every interrupt without a handler of its own ends here.
extern "C" [[noreturn]] void _unhandled_exception() {
  // Never returning keeps the exception active, so interrupts of equal or lower priority stay
  // blocked.
  for (;;) {
  }
}

// The only thread never switches context, so a supervisor call has nothing to do.
extern "C" void SVC_Handler() {}

extern "C" void EXTI0_IRQHandler() {
  exti_serve_interrupt(1u << 0);
}
extern "C" void EXTI1_IRQHandler() {
  exti_serve_interrupt(1u << 1);
}
extern "C" void EXTI2_IRQHandler() {
  exti_serve_interrupt(1u << 2);
}
extern "C" void EXTI3_IRQHandler() {
  exti_serve_interrupt(1u << 3);
}
extern "C" void EXTI4_IRQHandler() {
  exti_serve_interrupt(1u << 4);
}
extern "C" void EXTI9_5_IRQHandler() {
  exti_serve_interrupt(0x3E0);
}
extern "C" void EXTI15_10_IRQHandler() {
  exti_serve_interrupt(0xFC00);
}

extern "C" KIT_ITCM_CODE void TIM5_IRQHandler() {
  // The flag is cleared before the timers are served, so an alarm that fires during serving raises
  // a new interrupt.
  if (st_lld_take_alarm()) vt_serve_alarm();
}

extern "C" KIT_ITCM_CODE void UART7_IRQHandler() {
  sd_serve_interrupt(&SD7);
}
extern "C" KIT_ITCM_CODE void UART8_IRQHandler() {
  sd_serve_interrupt(&SD8);
}

struct vector_table {
  const uint32_t* initial_sp;
  handler_t handlers[VECTOR_COUNT - 1];
};

namespace {

// entry is the exception number, 1 to VECTOR_COUNT - 1. Word 0 is the stack pointer, held outside
// the array, so entry 1 (reset) lands in handlers[0].
constexpr void set_entry(vector_table& t, uint32_t entry, handler_t h) {
  t.handlers[entry - 1] = h;
}

constexpr vector_table make_vectors() {
  vector_table t{};
  t.initial_sp = __main_stack_end__;
  // Must come before the set_entry calls, which overwrite single slots; it leaves no null handler.
  for (handler_t& h : t.handlers) h = _unhandled_exception;
  set_entry(t, 1, Reset_Handler);
  set_entry(t, EXC_SVCALL, SVC_Handler);
  set_entry(t, EXC_IRQ0 + EXTI0_IRQn + 0, EXTI0_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI0_IRQn + 1, EXTI1_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI0_IRQn + 2, EXTI2_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI0_IRQn + 3, EXTI3_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI0_IRQn + 4, EXTI4_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI9_5_IRQn, EXTI9_5_IRQHandler);
  set_entry(t, EXC_IRQ0 + EXTI15_10_IRQn, EXTI15_10_IRQHandler);
  set_entry(t, EXC_IRQ0 + TIM5_IRQn, TIM5_IRQHandler);
  set_entry(t, EXC_IRQ0 + UART7_IRQn, UART7_IRQHandler);
  set_entry(t, EXC_IRQ0 + UART8_IRQn, UART8_IRQHandler);
  return t;
}

}  // namespace

// Built at compile time because the core fetches the stack pointer and reset handler from it
// before any code runs.
extern "C" __attribute__((section("startup"), used)) constexpr vector_table _vectors =
    make_vectors();

// Fails if padding or a pointer size other than 4 bytes would shift the entries.
static_assert(sizeof(vector_table) == VECTOR_COUNT * 4);
