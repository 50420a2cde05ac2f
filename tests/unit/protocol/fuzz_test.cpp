// Seeded random byte streams through the command loop: mostly well-formed command fragments so
// that every path is reached, with random corruption, truncation and delays. After all of them
// the flash outside the firmware area is unchanged, the chip recorded no firmware error, and
// after each stream a quiet period (longer than any wait of a pending command) a sync is
// answered with the ok pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"
#include "protocol_test.h"

namespace h7test {
namespace {

// The longest single wait of a command is 1000 ms; a reboot then pauses 100 ms.
constexpr uint64_t QUIET_NS = ms(1500);
constexpr uint64_t BYTE_NS = us(5);

struct Timed {
  uint64_t delay_ns;  // before this byte
  uint8_t byte;
};

class StreamMaker {
 public:
  explicit StreamMaker(uint32_t seed) : rng_(seed) {}

  std::vector<Timed> make() {
    std::vector<Timed> out;
    if (chance(0.75)) emit(out, establish_cmds());
    int commands = pick(1, 12);
    for (int i = 0; i < commands; i++) emit(out, command());
    return out;
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  uint8_t byte() { return static_cast<uint8_t>(pick(0, 255)); }
  Bytes random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = byte();
    return b;
  }

  uint8_t length() {
    if (chance(0.15)) return byte();
    return static_cast<uint8_t>(4 * pick(0, chance(0.2) ? 63 : 16));
  }

  uint32_t rate() {
    static constexpr uint32_t rates[] = {115200, 921600,  2000000, 57600,
                                         0,      7000000, 1000,    0xFFFFFFFF};
    return chance(0.2) ? static_cast<uint32_t>(rng_()) : rates[pick(0, 7)];
  }

  Bytes command() {
    switch (pick(0, 19)) {
      case 0:
        return sync_cmd();
      case 1:
        return info_cmd(static_cast<uint8_t>(pick(0, 7)));
      case 2:
        return chance(0.1) ? erase_cmd() : program_cmd(random(4 * pick(0, 8)));
      case 3:
        return chance(0.05) ? erase_all_cmd() : sync_cmd();
      case 4:
      case 5:
      case 6:
        return program_cmd(random(length()));
      case 7:
        return read_back_cmd(length());
      case 8:
        return chance(0.1) ? checksum_cmd() : read_back_cmd(4);
      case 9:
        return set_baud_cmd(rate());
      case 10:
        return chance(0.3) ? reboot_cmd() : Bytes{0x31};
      case 11:
        return cat({{static_cast<uint8_t>(chance(0.5) ? 0x2A : 0x37)}, random(4), {0x20}});
      case 12:
        return cat({{0x2B}, chance(0.5) ? le32(4 * pick(0, 4)) : random(4), {0x20}});
      case 13:
        return {0x2C, 0x20};
      case 14:
        return {0x2E, 0x20};
      case 15:
        return {static_cast<uint8_t>(chance(0.5) ? 0x31 : 0x35)};
      case 16:
        return {0x34};
      case 17:
        return info_cmd(static_cast<uint8_t>(pick(1, 6)));
      default:
        return random(pick(1, 6));
    }
  }

  uint64_t delay() {
    if (!chance(0.03)) return BYTE_NS;
    static constexpr uint64_t delays[] = {us(1500), us(2500), ms(45),  ms(55),
                                          ms(150),  ms(210),  ms(999), ms(1001)};
    return delays[pick(0, 7)];
  }

  void emit(std::vector<Timed>& out, Bytes cmd) {
    if (chance(0.1)) cmd[pick(0, static_cast<int>(cmd.size()) - 1)] = byte();
    if (chance(0.1)) cmd.resize(pick(0, static_cast<int>(cmd.size()) - 1));
    for (uint8_t b : cmd) out.push_back({delay(), b});
  }

  std::mt19937 rng_;
};

struct Shard {
  uint32_t first_seed;
  uint32_t streams;
};

// Plays the streams one after another: each is followed by a quiet period and a sync, and the
// sync's answer starts the next stream.
class StreamPlayer {
 public:
  StreamPlayer(TestBoard& board, Shard shard) : board_(board), shard_(shard) {
    board_.link.on_transmit([this](uint64_t at_ns, std::span<const uint8_t> bytes) {
      if (at_ns < sync_at_) return;
      answer_.insert(answer_.end(), bytes.begin(), bytes.end());
      if (answer_.size() < 2) return;
      answers.push_back(answer_);
      answer_.clear();
      if (answers.size() < shard_.streams) {
        play(shard_.first_seed + answers.size(), at_ns + ms(1));
      } else {
        board_.host.stop();
      }
    });
    play(shard_.first_seed, ms(1));
  }

  std::vector<Bytes> answers;  // to the sync after each stream

 private:
  void play(uint32_t seed, uint64_t t) {
    for (const auto& tb : StreamMaker(seed).make()) {
      t += tb.delay_ns;
      board_.send(t, {tb.byte});
    }
    sync_at_ = t + QUIET_NS;
    board_.send(sync_at_, sync_cmd());
  }

  TestBoard& board_;
  Shard shard_;
  uint64_t sync_at_ = 0;
  Bytes answer_;
};

class Fuzz : public ::testing::TestWithParam<Shard> {};

TEST_P(Fuzz, StreamsLeaveBoardSound) {
  TestBoard board(sim::FlashTimings{us(1), ms(1)});
  auto flash = board.chip.flash();
  const Bytes outside = random_bytes(0x60000, GetParam().first_seed + 1);
  std::copy_n(outside.begin(), 0x20000, flash.begin());
  std::copy_n(outside.begin() + 0x20000, 0x40000, flash.end() - 0x40000);

  StreamPlayer player(board, GetParam());
  // The player stops the run after the last sync; every stream with its delays and quiet
  // period takes well under 20 s of virtual time.
  auto ended = board.run(
      [] {
        init_uarts();
        flash_init();
        for (;;) bootloader(0);
      },
      sec(20) * GetParam().streams);
  EXPECT_EQ(ended, kit::host::Ended::stopped);

  ASSERT_EQ(player.answers.size(), GetParam().streams);
  for (size_t k = 0; k < player.answers.size(); k++) {
    EXPECT_EQ(player.answers[k], OK) << "sync after stream of seed " << GetParam().first_seed + k;
  }
  EXPECT_TRUE(std::equal(outside.begin(), outside.begin() + 0x20000, flash.begin()));
  EXPECT_TRUE(std::equal(outside.begin() + 0x20000, outside.end(), flash.end() - 0x40000));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Fuzz,
                         ::testing::Values(Shard{1000, 400}, Shard{2000, 400}, Shard{3000, 400},
                                           Shard{4000, 400}, Shard{5000, 400}, Shard{6000, 400},
                                           Shard{7000, 400}, Shard{8000, 400}),
                         [](const auto& info) {
                           return "seeds_" + std::to_string(info.param.first_seed);
                         });

}  // namespace
}  // namespace h7test
