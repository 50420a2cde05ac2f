// The scheduler example (examples/rtos) uploaded through h7load's client onto the emulated board
// and started by the real bootloader: its SysTick tick against virtual time, its FP results
// after preemptive switches between a single- and a double-precision thread, the calls of its
// unprivileged thread, and the MemManage fault that ends that thread. One run serves every case.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "examples/rtos/fp_sums.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

constexpr auto RUN_LIMIT = 5s;  // the example says done after about 3 s
constexpr auto AFTER_DONE = 100ms;
constexpr uint64_t MS = 1'000'000;

template <class Rep, class Period>
std::chrono::nanoseconds ns(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

struct Heard {
  uint64_t at_ns;  // when the line's first byte left the board
  std::string text;
};

struct ExampleRun {
  std::vector<Heard> lines;
  std::vector<emu::Event> events;
  emu::Stop last_stop = emu::Stop::time;
  std::string stop_message;
  std::string errors;

  // The first line that starts with `prefix`.
  const Heard* find(std::string_view prefix) const {
    for (const Heard& h : lines) {
      if (h.text.starts_with(prefix)) return &h;
    }
    return nullptr;
  }
  size_t index(std::string_view prefix) const {
    const Heard* h = find(prefix);
    return h == nullptr ? lines.size() : static_cast<size_t>(h - lines.data());
  }
  std::string all() const {
    std::string s;
    for (const Heard& h : lines) s += std::to_string(h.at_ns) + " " + h.text + "\n";
    return s + errors + stop_message;
  }
};

// Uploads the example, lets the bootloader start it and collects its lines until "done" and a
// while after, or until the time limit or a stop other than time.
ExampleRun run_example() {
  ExampleRun run;
  emu::Board board(board_options());
  Session client(board);
  client.run_for(20ms);
  try {
    client.update(read_file(target_file("example-rtos.bin")));
  } catch (const std::exception& e) {
    run.errors = e.what();
    return run;
  }
  if (client.run_for(1s).stop != emu::Stop::handoff) {
    run.errors = "no hand-off after the update";
    return run;
  }
  std::string partial;
  uint64_t partial_at = 0;
  bool done = false;
  board.on_uart7([&](uint64_t at, uint8_t b) {
    if (partial.empty()) partial_at = at;
    if (b == '\n') {
      if (!partial.empty() && partial.back() == '\r') partial.pop_back();
      done = done || partial == "done";
      run.lines.push_back({partial_at, partial});
      partial.clear();
      return;
    }
    partial += static_cast<char>(b);
  });
  const uint64_t deadline = board.now_ns() + static_cast<uint64_t>(ns(RUN_LIMIT).count());
  std::optional<uint64_t> stop_at;
  while (board.now_ns() < (stop_at ? *stop_at : deadline)) {
    const emu::RunResult r = board.run_until(std::min(deadline, board.now_ns() + 10 * MS));
    run.last_stop = r.stop;
    if (r.stop != emu::Stop::time) {
      run.stop_message = r.message;
      break;
    }
    if (done && !stop_at) stop_at = board.now_ns() + static_cast<uint64_t>(ns(AFTER_DONE).count());
  }
  if (!partial.empty()) run.lines.push_back({partial_at, partial});
  run.events = client.events();
  return run;
}

// The sums the FP threads compute, by this machine's FPU: the lanes' starts and addends as the
// example has them, built to nearest, then the additions under `rounding`. The addends are read
// through volatile, so that no addition is folded at build time under another rounding.
template <class T>
std::string sums_line(const char* name, uint32_t lanes, uint32_t rounds, int rounding) {
  std::vector<T> start, step;
  for (uint32_t k = 0; k < lanes; k++) {
    start.push_back(rtos::lane_start<T>(k));
    step.push_back(rtos::lane_step<T>(k));
  }
  const int saved = std::fegetround();
  std::fesetround(rounding);
  std::string line = name;
  for (uint32_t k = 0; k < lanes; k++) {
    const volatile T& add = step[k];
    T acc = start[k];
    for (uint32_t r = 0; r < rounds; r++) acc = acc + add;
    char word[20];
    if constexpr (sizeof(T) == 4) {
      std::snprintf(word, sizeof word, " %08x", std::bit_cast<uint32_t>(acc));
    } else {
      std::snprintf(word, sizeof word, " %016llx",
                    static_cast<unsigned long long>(std::bit_cast<uint64_t>(acc)));
    }
    line += word;
  }
  std::fesetround(saved);
  return line;
}

class RtosExample : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { run_ = new ExampleRun(run_example()); }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  const ExampleRun& run() const { return *run_; }
  const Heard& line(std::string_view prefix) const {
    const Heard* h = run_->find(prefix);
    if (h == nullptr) {
      throw std::runtime_error("no line \"" + std::string(prefix) + "\" in:\n" + run_->all());
    }
    return *h;
  }

 private:
  static ExampleRun* run_;
};

ExampleRun* RtosExample::run_ = nullptr;

TEST_F(RtosExample, RunsToDoneWithoutLockup) {
  ASSERT_NE(run().find("done"), nullptr) << run().all();
  EXPECT_EQ(run().lines.front().text, "h7boot scheduler example: running") << run().all();
  EXPECT_EQ(run().last_stop, emu::Stop::time) << run().stop_message;
  for (const emu::Event& e : run().events) {
    if (const auto* f = std::get_if<emu::Fault>(&e.what)) {
      EXPECT_EQ(f->name, "MemManage") << f->what;
    }
    EXPECT_FALSE(std::holds_alternative<emu::ChipError>(e.what)) << e.json();
    EXPECT_FALSE(std::holds_alternative<emu::Reset>(e.what) && e.at_ns > run().lines[0].at_ns)
        << e.json();
  }
}

// The unprivileged thread prints the count SVC returns after sleeping until each second's tick.
// By then the FP threads have ended and the report thread polls every 10 ticks, so the path from
// the tick to the line is the same each second, and the lines are whole seconds of virtual time
// apart to within 1 us: a reload off by one core cycle (2.5 ns a tick) is 5 us after 2000 ticks.
TEST_F(RtosExample, TickCountsMillisecondsOfVirtualTime) {
  ASSERT_NE(run().find("done"), nullptr) << run().all();
  const uint64_t first = line("tick 1000").at_ns;
  for (uint64_t s : {2, 3}) {
    const std::string text = "tick " + std::to_string(1000 * s);
    ASSERT_NE(run().find(text), nullptr) << run().all();
    EXPECT_EQ(line(text).text, text);
    const auto apart = static_cast<int64_t>(line(text).at_ns - first);
    EXPECT_NEAR(apart, static_cast<int64_t>((s - 1) * 1000 * MS), 1'000) << text;
  }

  // The tick's own measure on TIM5 (1 MHz), and its count when the report was written.
  unsigned min_us = 0, max_us = 0, ticks = 0;
  const Heard& spacing = line("tick spacing");
  ASSERT_EQ(std::sscanf(spacing.text.c_str(), "tick spacing min %u max %u us over %u ticks",
                        &min_us, &max_us, &ticks),
            3)
      << spacing.text;
  EXPECT_GE(min_us, 999u) << spacing.text;
  EXPECT_LE(max_us, 1001u) << spacing.text;
  const double elapsed_ms = static_cast<double>(spacing.at_ns - first) / MS;
  EXPECT_NEAR(static_cast<double>(ticks), 1000.0 + elapsed_ms, 1.0) << spacing.text;
}

TEST_F(RtosExample, FpResultsHoldAcrossSwitches) {
  EXPECT_EQ(line("single").text,
            sums_line<float>("single", rtos::SINGLE_LANES, rtos::SINGLE_ROUNDS, FE_TONEAREST));
  EXPECT_EQ(line("double").text,
            sums_line<double>("double", rtos::DOUBLE_LANES, rtos::DOUBLE_ROUNDS, FE_TOWARDZERO));

  // Each FP thread was switched out with live FP context, and every tick that preempted FP
  // context found it lazily kept: FPCCR.LSPACT set and FPCAR at the frame's S0 slot.
  unsigned user = 0, user_fp = 0, single = 0, single_fp = 0, dbl = 0, dbl_fp = 0;
  const Heard& switches = line("switches");
  ASSERT_EQ(
      std::sscanf(switches.text.c_str(), "switches user %u fp %u single %u fp %u double %u fp %u",
                  &user, &user_fp, &single, &single_fp, &dbl, &dbl_fp),
      6)
      << switches.text;
  EXPECT_EQ(user_fp, 0u);
  EXPECT_GE(single_fp, 5u) << switches.text;
  EXPECT_GE(dbl_fp, 5u) << switches.text;
  unsigned frames = 0, mismatches = 0;
  const Heard& lazy = line("lazy fp frames");
  ASSERT_EQ(std::sscanf(lazy.text.c_str(), "lazy fp frames %u mismatches %u", &frames, &mismatches),
            2)
      << lazy.text;
  EXPECT_GE(frames, 10u) << lazy.text;
  EXPECT_EQ(mismatches, 0u) << lazy.text;
}

// Unprivileged, on its process stack; the kernel writes its lines but refuses to read the
// kernel's own stack for it.
TEST_F(RtosExample, UnprivilegedThreadCallsTheKernel) {
  EXPECT_EQ(line("user: control").text, "user: control 0x00000003") << run().all();
  EXPECT_NE(run().find("user: write from the kernel's stack refused"), nullptr) << run().all();
  // Its yield lets the report thread, of the same priority, run before it goes on.
  ASSERT_NE(run().find("user: after yield"), nullptr) << run().all();
  EXPECT_LT(run().index("report: waiting"), run().index("user: after yield")) << run().all();
}

// A call into the peripheral region, execute-never in the default memory map: MemManage with
// IACCVIOL alone (no MMFAR for a fetch), the stacked PC the target, and the thread ended.
TEST_F(RtosExample, ExecuteNeverFetchIsAMemManageFault) {
  EXPECT_EQ(line("memmanage").text, "memmanage cfsr 0x00000001 pc 0x40000000 thread user")
      << run().all();
  EXPECT_LT(run().index("tick 3000"), run().index("memmanage"));
  EXPECT_LT(run().index("memmanage"), run().index("done"));
  std::vector<emu::Fault> faults;
  for (const emu::Event& e : run().events) {
    if (const auto* f = std::get_if<emu::Fault>(&e.what)) faults.push_back(*f);
  }
  ASSERT_EQ(faults.size(), 1u) << run().all();
  EXPECT_EQ(faults[0].name, "MemManage") << faults[0].what;
  EXPECT_EQ(faults[0].pc, 0x40000000u) << faults[0].what;
}

}  // namespace
}  // namespace e2e
