// The bootloader on the emulated board in fast virtual time: how long a full-area erase,
// programming a 1 MiB image at 2,000,000 baud and the checksum take on the board's clock, the
// instructions the checksum spends per byte, and how many emulated instructions per second this
// machine runs. The reported time is virtual time; the counters carry the rest.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "tests/e2e/client.h"

namespace {

using namespace std::chrono_literals;
using e2e::Client;
using e2e::Status;
using wall = std::chrono::steady_clock;

std::map<std::string, std::string> summary;

// A board with the host established, ready for flash commands.
struct Session {
  emu::Board board{e2e::board_options()};
  Client client{board};
  Session() {
    client.run_for(20ms);
    client.identify();
  }
};

// Runs `step` once per iteration on a fresh session, timing it on the board's clock.
template <class Prepare, class Step>
void measure(benchmark::State& state, const std::string& what, Prepare prepare, Step step) {
  double virtual_s = 0, wall_s = 0, insns = 0;
  for (auto _ : state) {
    Session s;
    prepare(s);
    const uint64_t t0 = s.board.now_ns(), i0 = s.board.instructions();
    const auto w0 = wall::now();
    if (!step(s)) state.SkipWithError((what + " did not succeed").c_str());
    wall_s = std::chrono::duration<double>(wall::now() - w0).count();
    virtual_s = static_cast<double>(s.board.now_ns() - t0) * 1e-9;
    insns = static_cast<double>(s.board.instructions() - i0);
    state.SetIterationTime(virtual_s);
  }
  state.counters["virtual_s"] = virtual_s;
  state.counters["insns"] = insns;
  state.counters["insns_per_s"] = insns / wall_s;
  char line[160];
  std::snprintf(line, sizeof line, "%.3f s virtual, %.0f instructions, %.1f M emulated insns/s",
                virtual_s, insns, insns / wall_s * 1e-6);
  summary[what] = line;
}

void erase_all(benchmark::State& state) {
  measure(
      state, "erase all (13 sectors)", [](Session&) {},
      [](Session& s) { return s.client.erase(true) == Status::ok; });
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
      state, "program 1 MiB, two commands in flight", [](Session& s) { s.client.erase(); },
      [&](Session& s) { return s.client.program_image(img, 2) == Status::ok; });
}

void checksum(benchmark::State& state) {
  measure(
      state, "checksum of the area", [](Session& s) { s.client.erase(); },
      [](Session& s) { return s.client.checksum() == e2e::area_crc({}); });
  state.counters["insns_per_byte"] = state.counters["insns"] / e2e::AREA_SIZE;
  char line[80];
  std::snprintf(line, sizeof line, "%.1f instructions per byte",
                static_cast<double>(state.counters["insns_per_byte"]));
  summary["checksum per byte"] = line;
}

BENCHMARK(erase_all)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(program_1mib)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(checksum)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nsummary (virtual time on the board's 400 MHz clock):\n");
  for (const auto& [what, line] : summary) std::printf("  %-40s %s\n", what.c_str(), line.c_str());
}
