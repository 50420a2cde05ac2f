// The scheduler: a fixed table of threads, each on its own process stack, run by priority and,
// among equal priorities, in turn at every SysTick tick. The PendSV handler switches threads;
// SVCall serves the threads' calls (svc.h); SysTick counts the ticks (tick.h).
//
// Handler priorities: faults 0, SysTick 0x40, SVCall 0x80, PendSV 0xF0. PendSV and SVCall never
// run at once (SVCall comes only from thread code, PendSV only preempts threads), so the thread
// table is changed by them alone; SysTick only counts and pends PendSV, so no critical section
// is needed anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rtos {

enum class State : uint32_t { ready, sleeping, dead };

struct Thread {
  // Read and written by the context switch: the stack pointer after R4-R11 (and S16-S31 when
  // the frame is extended) were pushed, the EXC_RETURN to resume with, CONTROL.nPRIV.
  uint32_t sp;
  uint32_t exc_return;
  uint32_t npriv;

  const char* name;
  uint32_t priority;  // higher runs first
  State state;
  uint32_t wake_tick;  // while sleeping: the tick it becomes ready at
  uint32_t stack_base, stack_top;
  // Times it was switched out for another thread, and how many of those with FP context.
  uint32_t switches, fp_switches;
};

static_assert(offsetof(Thread, sp) == 0 && offsetof(Thread, exc_return) == 4 &&
              offsetof(Thread, npriv) == 8);

struct ThreadSpec {
  const char* name;
  void (*entry)();
  uint32_t priority;
  bool privileged;
  uint32_t* stack;
  uint32_t stack_words;
};

inline constexpr uint32_t MAX_THREADS = 6;

// Adds a thread whose first run enters `spec.entry` in Thread mode on its stack; returning from
// it ends the thread. Called before kernel_start() only.
Thread& thread_create(const ThreadSpec& spec);
// Starts the first thread and never returns; the caller's stack is given up to the handlers.
[[noreturn]] void kernel_start();

// Ends the calling thread; where a thread's entry returns to.
[[noreturn]] void thread_exit();
// The thread running now.
Thread& thread_current();
bool thread_dead(const Thread& t);

}  // namespace rtos
