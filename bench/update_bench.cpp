// h7load's own `flash` (run_flash, verification by checksum, reboot) on the emulated board in
// virtual time, end to end, for three cases at 2,000,000 and at 6,250,000 baud: 1 MiB onto an
// erased board, 1 MiB over a previous 1 MiB, the whole area over a full one. Every phase is
// stamped with the board's clock and printed beside the limit it cannot beat:
// - erase: the sectors of the slower bank that hold data × the chip model's sector erase time;
// - program: the larger of the line (bytes on the wire × 10 bit times) and the flash (flash words
//   × the chip model's flash word program time);
// - checksum: one 32-bit flash read a word of the area, each (FLASH_ACR.LATENCY + 1) AXI clocks;
// - after the reboot: h7load's documented wait for the image (tools/operations.cpp).
// The total is taken at the hand-off to the image, the limit being the sum of the first three;
// h7load ends after its wait, beside that sum plus the wait.
// Whatever else the session takes (sync, identification, the rate switch, the replies) is
// "other". The figures do not depend on this machine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "board_port.h"
#include "hw/regs.h"
#include "image.h"
#include "operations.h"
#include "report.h"
#include "tests/e2e/session.h"

namespace {

using namespace h7load;

constexpr uint32_t kAreaSize = 0x1A0000;
constexpr uint32_t kAreaBase = 0x08020000;
constexpr uint32_t kSector = 0x20000;
constexpr uint32_t kBank2 = 0x08100000;
constexpr uint32_t kMiB = 1u << 20;
constexpr double kAxiHz = 200e6;        // the clock plan's AXI clock (board/board_config.h)
constexpr double kRebootWaitS = 0.150;  // after_reboot in tools/operations.cpp
constexpr unsigned kMaxProgram = 252;   // data bytes a program command carries
constexpr unsigned kCommandBytes = 3;   // command byte, length byte, EOC

// A startable image: stack pointer, reset vector at offset 0x200, which branches to itself;
// random bytes from `seed` elsewhere, the last one not erased.
std::vector<uint8_t> make_app(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> image(size);
  for (auto& b : image) b = static_cast<uint8_t>(rng());
  const auto put = [&](size_t at, uint32_t w) {
    for (unsigned i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(w >> (8 * i));
  };
  put(0, 0x20020000);
  put(4, kAreaBase + 0x201);
  image[0x200] = 0xFE;  // B .
  image[0x201] = 0xE7;
  image.back() = 0x5A;
  return image;
}

// The phases' times on the board's clock; everything else the report is told is dropped.
class Stamps final : public Report {
 public:
  explicit Stamps(const emu::Board& board) : board_(board) {}

  void start(Phase phase, uint64_t) override {
    current_ = phase;
    started_ns_ = board_.now_ns();
  }
  void update(uint64_t) override {}
  void finish() override {
    const double s = static_cast<double>(board_.now_ns() - started_ns_) * 1e-9;
    if (current_ == Phase::erase) erase_s += s;
    if (current_ == Phase::program) program_s += s;
    if (current_ == Phase::checksum || current_ == Phase::verify) checksum_s.push_back(s);
    last_finish_ns_ = board_.now_ns();
  }
  void info(const BoardInfo&) override {}
  void flashed(const Flashed& f) override {
    done_ns = board_.now_ns();
    after_last_phase_s = static_cast<double>(done_ns - last_finish_ns_) * 1e-9;
    started = f.started;
  }
  void verified(const Verified&) override {}
  void read(const ReadDone&) override {}
  void erased() override {}
  void rebooted(const Rebooted&) override {}
  void identified(const ChipIdentity&) override {}
  void failed(const Failure&) override {}

  double erase_s = 0, program_s = 0, after_last_phase_s = 0;
  std::vector<double> checksum_s;
  uint64_t done_ns = 0;
  bool started = false;

 protected:
  void note(const std::string&) override {}
  void warning(const std::string&) override {}

 private:
  const emu::Board& board_;
  Phase current_ = Phase::checksum;
  uint64_t started_ns_ = 0, last_finish_ns_ = 0;
};

struct Case {
  const char* name;
  size_t image_bytes;
  size_t previous_bytes;  // programmed in the area before the update, by the probe
};

// Sectors of the area holding anything but erased bytes, per bank: the erase's work.
std::pair<unsigned, unsigned> sectors_to_erase(const sim::Chip& chip) {
  unsigned bank1 = 0, bank2 = 0;
  for (uint32_t a = kAreaBase; a < kAreaBase + kAreaSize; a += kSector) {
    const auto s = chip.flash().subspan(a - FLASH_ARRAY_BASE, kSector);
    if (std::all_of(s.begin(), s.end(), [](uint8_t b) { return b == 0xFF; })) continue;
    ++(a < kBank2 ? bank1 : bank2);
  }
  return {bank1, bank2};
}

void fill_area(sim::Chip& chip, size_t bytes) {
  if (bytes == 0) return;
  const std::vector<uint8_t> data = make_app(bytes, 99);
  for (size_t at = 0; at < bytes; at += 32) {
    std::array<uint32_t, 8> word{};
    for (unsigned i = 0; i < 32; ++i) word[i / 4] |= uint32_t{data[at + i]} << (8 * (i % 4));
    chip.probe_program_flash_word(static_cast<uint32_t>(kAreaBase + at), word);
  }
}

void run_case(const Case& c, uint32_t fast_baud) {
  emu::Board board(e2e::board_options());
  fill_area(board.chip(), c.previous_bytes);
  const auto [bank1, bank2] = sectors_to_erase(board.chip());
  const Image image = parse_image(make_app(c.image_bytes, 7), "app.bin");
  Stamps stamps(board);
  uint64_t handoff_ns = 0;
  board.on_event([&handoff_ns](const emu::Event& e) {
    if (std::holds_alternative<emu::Handoff>(e.what) && handoff_ns == 0) handoff_ns = e.at_ns;
  });
  Settings settings;
  if (fast_baud != default_baud) settings.fast_baud = fast_baud;
  const uint64_t t0 = board.now_ns();
  {
    Session session(std::make_unique<BoardPort>(board), settings, stamps);
    run_flash(session, FlashRequest{image});
  }
  const double total_s = static_cast<double>(stamps.done_ns - t0) * 1e-9;
  const double runs_at_s = static_cast<double>(handoff_ns - t0) * 1e-9;
  const double reboot_s =
      stamps.after_last_phase_s - static_cast<double>(stamps.done_ns - handoff_ns) * 1e-9;
  const double wait_s = stamps.after_last_phase_s - reboot_s;

  const sim::FlashTimings timings;
  const double erase_limit =
      std::max(bank1, bank2) * static_cast<double>(timings.sector_erase_ns) * 1e-9;
  const double bytes = static_cast<double>(image.bytes.size());
  const double commands = std::ceil(bytes / kMaxProgram);
  const double line_s = (bytes + kCommandBytes * commands) * 10 / fast_baud;
  const double flash_s = bytes / 32 * static_cast<double>(timings.word_program_ns) * 1e-9;
  const double program_limit = std::max(line_s, flash_s);
  const uint32_t latency = board.chip().peek(FLASH_ACR) & FLASH_ACR_LATENCY_Msk;
  const double checksum_limit = kAreaSize / 4.0 * (latency + 1) / kAxiHz;
  double checksums = 0;
  for (const double s : stamps.checksum_s) checksums += s;
  const double limit =
      erase_limit + program_limit + static_cast<double>(stamps.checksum_s.size()) * checksum_limit;
  const double other =
      total_s - stamps.erase_s - stamps.program_s - checksums - stamps.after_last_phase_s;

  std::printf(
      "%-32s %9u baud: the image runs at %.3f s (limit %.3f s, %.3f x); h7load done at "
      "%.3f s (limit %.3f s)%s\n",
      c.name, fast_baud, runs_at_s, limit, runs_at_s / limit, total_s, limit + kRebootWaitS,
      stamps.started ? "" : "  NOT STARTED");
  std::printf("  erase     %8.3f s  limit %8.3f s  (bank 1: %u sectors, bank 2: %u, x %.1f s)\n",
              stamps.erase_s, erase_limit, bank1, bank2,
              static_cast<double>(timings.sector_erase_ns) * 1e-9);
  std::printf("  program   %8.3f s  limit %8.3f s  (line %.3f s, flash %.3f s; %.3f x)\n",
              stamps.program_s, program_limit, line_s, flash_s, stamps.program_s / program_limit);
  for (const double s : stamps.checksum_s) {
    std::printf("  checksum  %8.3f s  limit %8.3f s  (%u words at LATENCY %u, %.0f MHz AXI)\n", s,
                checksum_limit, kAreaSize / 4, latency, kAxiHz * 1e-6);
  }
  std::printf(
      "  reboot    %8.3f s  (the command, the held-back flash word, the reset, the hand-off)\n",
      reboot_s);
  std::printf(
      "  wait      %8.3f s  limit %8.3f s  (h7load's wait for the image after the reboot)\n",
      wait_s, kRebootWaitS);
  std::printf("  other     %8.3f s  (sync, identification, rate switch, replies)\n", other);
  std::printf("  UART7 overruns: %llu\n", static_cast<unsigned long long>(board.uart7_overruns()));
}

}  // namespace

int main() {
  const Case cases[] = {
      {"1 MiB onto an erased board", kMiB, 0},
      {"1 MiB over a previous 1 MiB", kMiB, kMiB},
      {"the whole area over a full one", kAreaSize, kAreaSize},
  };
  for (const uint32_t baud : {default_baud, 6'250'000u}) {
    for (const Case& c : cases) run_case(c, baud);
  }
}
