// The thread table and the choice of the next thread, made in PendSV (context_switch.cpp).
#include "core_regs.h"
#include "hw/regs.h"
#include "kernel.h"
#include "svc.h"
#include "tick.h"

namespace rtos {
namespace {

Thread threads[MAX_THREADS];
uint32_t thread_count;

constexpr uint32_t FRAME_WORDS = 8;  // R0-R3, R12, LR, PC, xPSR
constexpr uint32_t SAVED_WORDS = 8;  // R4-R11, below the frame
constexpr uint32_t STACK_ALIGN = 8;  // the frame's alignment at exception entry

}  // namespace

// The thread running now; nullptr until the first switch. Read by the context switch.
extern "C" {
[[gnu::used]] Thread* current_thread = nullptr;
}

void thread_exit() {
  svc_exit();
}

Thread& thread_create(const ThreadSpec& spec) {
  Thread& t = threads[thread_count++];
  const uint32_t base = reinterpret_cast<uint32_t>(spec.stack);
  const uint32_t top = (base + 4 * spec.stack_words) & ~(STACK_ALIGN - 1);
  uint32_t* frame = reinterpret_cast<uint32_t*>(top) - FRAME_WORDS;
  for (uint32_t i = 0; i < FRAME_WORDS; i++) frame[i] = 0;
  frame[FRAME_LR] = reinterpret_cast<uint32_t>(&thread_exit);
  frame[FRAME_PC] = reinterpret_cast<uint32_t>(spec.entry) & ~1u;
  frame[FRAME_XPSR] = XPSR_T;
  uint32_t* saved = frame - SAVED_WORDS;
  for (uint32_t i = 0; i < SAVED_WORDS; i++) saved[i] = 0;

  t.sp = reinterpret_cast<uint32_t>(saved);
  t.exc_return = EXC_RETURN_THREAD_PSP;
  t.npriv = spec.privileged ? 0 : CONTROL_NPRIV;
  t.name = spec.name;
  t.priority = spec.priority;
  t.state = State::ready;
  t.stack_base = base;
  t.stack_top = top;
  return t;
}

Thread& thread_current() {
  return *current_thread;
}

bool thread_dead(const Thread& t) {
  return t.state == State::dead;
}

// Wakes the sleepers whose tick has come, then takes the ready thread of the highest priority;
// among equals the first one after the current thread in the table, so that equals take turns.
// The idle thread is always ready.
extern "C" [[gnu::used]] Thread* sched_next() {
  const uint32_t now = tick_count();
  for (uint32_t i = 0; i < thread_count; i++) {
    Thread& t = threads[i];
    if (t.state == State::sleeping && static_cast<int32_t>(now - t.wake_tick) >= 0) {
      t.state = State::ready;
    }
  }
  Thread* prev = current_thread;
  const uint32_t first = prev == nullptr ? 0 : static_cast<uint32_t>(prev - threads) + 1;
  Thread* best = nullptr;
  for (uint32_t n = 0; n < thread_count; n++) {
    Thread& t = threads[(first + n) % thread_count];
    if (t.state == State::ready && (best == nullptr || t.priority > best->priority)) best = &t;
  }
  if (prev != nullptr && best != prev) {
    prev->switches++;
    if ((prev->exc_return & EXC_RETURN_BASIC_FRAME) == 0) prev->fp_switches++;
  }
  current_thread = best;
  return best;
}

}  // namespace rtos
