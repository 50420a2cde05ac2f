// The bootloader on the emulated board in fast virtual time: how long a full-area erase,
// programming a 1 MiB image at 2,000,000 baud and the checksum take on the board's clock, the
// instructions the checksum spends per byte, the whole update of a 1 MiB image at the faster
// rates a host can switch to, a read of the whole area, and how many emulated instructions per
// second this machine runs. The reported time is virtual time; the counters carry the rest. Each
// phase is set beside the limit it cannot beat: the line (bytes on the wire x 10 bit times) or
// flash programming (130 us a 32-byte flash word in the chip model), and the UART overruns are
// counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tests/e2e/session.h"

namespace {

using namespace std::chrono_literals;
using e2e::Status;
using wall = std::chrono::steady_clock;

std::map<std::string, std::string> summary;

constexpr uint32_t BOOT_BAUD = 2000000;
constexpr double FLASH_WORD_S = 130e-6;
constexpr double COMMAND_BYTES = 3;  // command byte, length byte, EOC

double seconds_between(uint64_t t0_ns, uint64_t t1_ns) {
  return static_cast<double>(t1_ns - t0_ns) * 1e-9;
}

// This process's CPU time: what the emulator costs, which a loaded machine does not inflate
// as much as the wall time.
double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double line_s(double bytes, uint32_t baud) {
  return bytes * 10 / baud;
}

// Commands of up to 252 data bytes for `bytes` of data.
double commands_for(size_t bytes) {
  return static_cast<double>((bytes + e2e::MAX_PROGRAM - 1) / e2e::MAX_PROGRAM);
}

// A board with the host established, ready for flash commands.
struct Established {
  emu::Board board{e2e::board_options()};
  e2e::Session client{board};
  Established() {
    client.run_for(20ms);
    client.identify();
  }
};

// Runs `step` once per iteration on a fresh session, timing it on the board's clock.
template <class Prepare, class Step>
void measure(benchmark::State& state, const std::string& what, Prepare prepare, Step step) {
  double virtual_s = 0, wall_s = 0, insns = 0, overruns = 0;
  for (auto _ : state) {
    Established s;
    prepare(s);
    const uint64_t t0 = s.board.now_ns(), i0 = s.board.instructions();
    const auto w0 = wall::now();
    if (!step(s)) state.SkipWithError((what + " did not succeed").c_str());
    wall_s = std::chrono::duration<double>(wall::now() - w0).count();
    virtual_s = static_cast<double>(s.board.now_ns() - t0) * 1e-9;
    insns = static_cast<double>(s.board.instructions() - i0);
    overruns = static_cast<double>(s.board.uart7_overruns());
    state.SetIterationTime(virtual_s);
  }
  state.counters["virtual_s"] = virtual_s;
  state.counters["insns"] = insns;
  state.counters["insns_per_s"] = insns / wall_s;
  state.counters["uart7_overruns"] = overruns;
  char line[200];
  std::snprintf(line, sizeof line,
                "%.3f s virtual, %.0f instructions, %.1f M emulated insns/s, %.0f UART overruns",
                virtual_s, insns, insns / wall_s * 1e-6, overruns);
  summary[what] = line;
}

void erase_all(benchmark::State& state) {
  measure(
      state, "erase all (13 sectors)", [](Established&) {},
      [](Established& s) { return s.client.erase(true) == Status::ok; });
}

std::vector<uint8_t> mib_image() {
  std::vector<uint8_t> img(1 << 20);
  std::mt19937 rng(3);
  for (uint8_t& b : img) b = static_cast<uint8_t>(rng());
  return img;
}

void program_1mib(benchmark::State& state) {
  const std::vector<uint8_t> img = mib_image();
  measure(
      state, "program 1 MiB, two commands in flight", [](Established& s) { s.client.erase(); },
      [&](Established& s) { return s.client.program_image(img, 2) == Status::ok; });
}

void checksum(benchmark::State& state) {
  measure(
      state, "checksum of the area", [](Established& s) { s.client.erase(); },
      [](Established& s) { return s.client.checksum() == e2e::area_crc({}); });
  state.counters["insns_per_byte"] = state.counters["insns"] / e2e::AREA_SIZE;
  char line[80];
  std::snprintf(line, sizeof line, "%.1f instructions per byte",
                static_cast<double>(state.counters["insns_per_byte"]));
  summary["checksum per byte"] = line;
}

// A board holding an earlier 1 MiB image: the host switches to `baud`, erases the sectors that
// image used, programs the new one with two commands in flight, checks the CRC and reboots.
void update_1mib(benchmark::State& state) {
  const auto baud = static_cast<uint32_t>(state.range(0));
  const std::vector<uint8_t> img = mib_image();
  std::vector<uint8_t> earlier = img;
  std::ranges::reverse(earlier);
  double program_s = 0, program_host_s = 0, limit_s = 0, overruns = 0;
  for (auto _ : state) {
    Established s;
    e2e::install_image(s.board.chip(), earlier);
    if (s.client.set_baud(baud) != Status::ok) state.SkipWithError("set baud refused");
    const uint64_t t0 = s.board.now_ns();
    const bool erased = s.client.erase() == Status::ok;
    const uint64_t t1 = s.board.now_ns(), i1 = s.board.instructions();
    const double c1 = cpu_s();
    const bool programmed = erased && s.client.program_image(img, 2) == Status::ok;
    program_host_s = cpu_s() - c1;
    const uint64_t t2 = s.board.now_ns(), i2 = s.board.instructions();
    const bool checked = programmed && s.client.checksum() == e2e::area_crc(img);
    const uint64_t t3 = s.board.now_ns();
    const bool rebooted = checked && s.client.reboot() == Status::ok;
    const uint64_t t4 = s.board.now_ns();
    if (!rebooted) state.SkipWithError("the update did not succeed");
    state.SetIterationTime(seconds_between(t0, t4));

    program_s = seconds_between(t1, t2);
    overruns = static_cast<double>(s.board.uart7_overruns());
    const double line =
        line_s(static_cast<double>(img.size()) + COMMAND_BYTES * commands_for(img.size()), baud);
    const double flash = static_cast<double>(img.size()) / 32 * FLASH_WORD_S;
    limit_s = std::max(line, flash);
    char text[400];
    std::snprintf(text, sizeof text,
                  "program %.3f s = %.2f x its limit (line %.3f s, flash %.3f s), %.0f "
                  "instructions a byte, %.2f s of this machine's CPU time; erase %.3f s, checksum "
                  "%.3f s, reboot %.3f s; %.0f UART overruns",
                  program_s, program_s / limit_s, line, flash,
                  static_cast<double>(i2 - i1) / static_cast<double>(img.size()), program_host_s,
                  seconds_between(t0, t1), seconds_between(t2, t3), seconds_between(t3, t4),
                  overruns);
    summary["update 1 MiB at " + std::to_string(baud) + " baud"] = text;
  }
  state.counters["program_s"] = program_s;
  state.counters["program_host_s"] = program_host_s;
  state.counters["x_limit"] = program_s / limit_s;
  state.counters["uart7_overruns"] = overruns;
}

// The whole area read back at the boot rate with two commands in flight.
void read_area(benchmark::State& state) {
  double read_s = 0, limit_s = 0, overruns = 0;
  for (auto _ : state) {
    Established s;
    const uint64_t t0 = s.board.now_ns(), i0 = s.board.instructions();
    const auto w0 = wall::now();
    const bool read = s.client.read_area(e2e::AREA_SIZE, 2).has_value();
    const double wall_s = std::chrono::duration<double>(wall::now() - w0).count();
    const uint64_t t1 = s.board.now_ns(), i1 = s.board.instructions();
    if (!read) state.SkipWithError("a read-back command was not answered");
    read_s = seconds_between(t0, t1);
    overruns = static_cast<double>(s.board.uart7_overruns());
    state.SetIterationTime(read_s);
    limit_s = line_s(e2e::AREA_SIZE + 2 * commands_for(e2e::AREA_SIZE), BOOT_BAUD);
    char text[240];
    std::snprintf(text, sizeof text,
                  "%.3f s = %.2f x the line's %.3f s, %.0f instructions a byte, %.2f s of this "
                  "machine's time, %.0f UART overruns",
                  read_s, read_s / limit_s, limit_s, static_cast<double>(i1 - i0) / e2e::AREA_SIZE,
                  wall_s, overruns);
    summary["read of the whole area"] = text;
  }
  state.counters["read_s"] = read_s;
  state.counters["x_limit"] = read_s / limit_s;
  state.counters["uart7_overruns"] = overruns;
}

BENCHMARK(erase_all)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(program_1mib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(checksum)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(update_1mib)
    ->Arg(4000000)
    ->Arg(6250000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(read_area)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary (virtual time on the board's 400 MHz clock):\n");
  for (const auto& [what, line] : summary) std::printf("  %-34s %s\n", what.c_str(), line.c_str());
}
