// The application's threads: an unprivileged one making the kernel calls and taking a MemManage
// fault, one FP thread in single and one in double precision, one that reports when those have
// ended, and the idle thread.
#include "threads.h"

#include <bit>

#include "fp_work.h"
#include "kernel.h"
#include "kit/cpu.h"
#include "line.h"
#include "svc.h"
#include "tick.h"

extern "C" uint32_t __stack_end__[];

namespace rtos {
namespace {

constexpr uint32_t TICKS_PER_SECOND = 1000;
constexpr uint32_t SECONDS = 3;
constexpr uint32_t REPORT_POLL_TICKS = 10;
// A Thumb call into the peripheral region, which the default memory map makes execute-never.
constexpr uint32_t EXECUTE_NEVER_ENTRY = 0x40000001;

constexpr uint32_t THREADS = 5;
static_assert(THREADS <= MAX_THREADS);
constexpr uint32_t STACK_WORDS = 256;
// Bytes at the top of the handlers' stack the unprivileged thread asks the kernel to print.
constexpr uint32_t KERNEL_STACK_PROBE = 16;
// The report thread and the user thread, of the higher priority, run as soon as they are ready.
constexpr uint32_t PRIORITY_IDLE = 0;
constexpr uint32_t PRIORITY_WORK = 1;
constexpr uint32_t PRIORITY_USER = 2;

alignas(8) uint32_t stacks[THREADS][STACK_WORDS];
// The threads the report waits for.
const Thread* watched[3];

uint32_t control() {
  uint32_t v;
  __asm__ volatile("mrs %0, control" : "=r"(v));
  return v;
}

Line& switches(Line& line, const Thread& t) {
  return line.text(" ").text(t.name).text(" ").dec(t.switches).text(" fp ").dec(t.fp_switches);
}

void user_main() {
  Line hello;
  svc_write(hello.text("user: control 0x").hex(control()));
  const char* kernel_stack = reinterpret_cast<const char*>(__stack_end__) - KERNEL_STACK_PROBE;
  if (svc_write(kernel_stack, KERNEL_STACK_PROBE) == SVC_REFUSED) {
    Line refused;
    svc_write(refused.text("user: write from the kernel's stack refused"));
  }
  svc_yield();  // the report thread, of the same priority and ready, runs first
  svc_write("user: after yield");
  for (uint32_t s = 1; s <= SECONDS; s++) {
    svc_sleep_until(s * TICKS_PER_SECOND);
    Line line;
    svc_write(line.text("tick ").dec(svc_ticks()));
  }
  reinterpret_cast<void (*)()>(EXECUTE_NEVER_ENTRY)();
}

void single_main() {
  float lanes[SINGLE_LANES];
  fp_sums_single(lanes);
  Line line;
  line.text("single");
  for (float v : lanes) line.text(" ").hex(std::bit_cast<uint32_t>(v));
  svc_write(line);
}

void double_main() {
  double lanes[DOUBLE_LANES];
  fp_sums_double(lanes);
  Line line;
  line.text("double");
  for (double v : lanes) line.text(" ").hex(std::bit_cast<uint64_t>(v), 16);
  svc_write(line);
}

void report_main() {
  svc_write("report: waiting");
  for (const Thread* t : watched) {
    while (!thread_dead(*t)) svc_sleep_until(svc_ticks() + REPORT_POLL_TICKS);
  }
  const TickStats stats = tick_stats();
  Line spacing;
  svc_write(spacing.text("tick spacing min ")
                .dec(stats.spacing_min_us)
                .text(" max ")
                .dec(stats.spacing_max_us)
                .text(" us over ")
                .dec(svc_ticks())
                .text(" ticks"));
  Line lazy;
  svc_write(lazy.text("lazy fp frames ")
                .dec(stats.fp_frames)
                .text(" mismatches ")
                .dec(stats.lazy_mismatches));
  Line line;
  line.text("switches");
  for (const Thread* t : watched) switches(line, *t);
  svc_write(line);
  svc_write("done");
}

[[noreturn]] void idle_main() {
  for (;;) cpu_wfi();
}

}  // namespace

void threads_create() {
  watched[0] = &thread_create({"user", user_main, PRIORITY_USER, false, stacks[0], STACK_WORDS});
  watched[1] = &thread_create({"single", single_main, PRIORITY_WORK, true, stacks[1], STACK_WORDS});
  watched[2] = &thread_create({"double", double_main, PRIORITY_WORK, true, stacks[2], STACK_WORDS});
  thread_create({"report", report_main, PRIORITY_USER, true, stacks[3], STACK_WORDS});
  thread_create({"idle", idle_main, PRIORITY_IDLE, true, stacks[4], STACK_WORDS});
}

}  // namespace rtos
