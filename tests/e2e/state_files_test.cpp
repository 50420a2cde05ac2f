// The emulated board's flash and backup files hold the chip's flash and backup registers at
// every moment of a run, and the reset button keeps both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "hw/regs.h"
#include "tests/e2e/session.h"

namespace e2e {
namespace {

class StateFiles : public ::testing::Test {
 protected:
  StateFiles()
      : dir(std::filesystem::temp_directory_path() /
            ("h7emu-files-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(dir);
  }
  ~StateFiles() override { std::filesystem::remove_all(dir); }

  emu::Options options() const {
    emu::Options o = board_options();
    o.flash_file = dir / "flash.bin";
    o.backup_file = dir / "backup.bin";
    return o;
  }
  static std::vector<uint8_t> image(size_t size) {
    std::mt19937 draw(7);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(draw());
    return bytes;
  }
  // The flash file holds exactly what the chip's flash holds now.
  void expect_file_is_flash(emu::Board& board, const std::string& after) {
    const std::vector<uint8_t> file = read_file(dir / "flash.bin");
    const auto flash = board.chip().flash();
    ASSERT_EQ(file.size(), flash.size()) << after;
    const auto diff = std::mismatch(file.begin(), file.end(), flash.begin());
    EXPECT_TRUE(diff.first == file.end())
        << "after " << after << ": the file differs from flash at offset 0x" << std::hex
        << (diff.first - file.begin());
  }
  uint32_t backup_in_file(unsigned index) {
    const std::vector<uint8_t> file = read_file(dir / "backup.bin");
    EXPECT_EQ(file.size(), RTC_BKP_COUNT * 4);
    uint32_t v = 0;
    std::memcpy(&v, file.data() + 4 * index, 4);
    return v;
  }

  std::filesystem::path dir;
};

TEST_F(StateFiles, FlashFileHoldsEveryFlashOperationAsItCompletes) {
  emu::Board board(options());
  Session client(board);
  client.run_for(20ms);
  expect_file_is_flash(board, "power-on");
  client.identify();
  ASSERT_EQ(client.erase(), Status::ok);
  expect_file_is_flash(board, "the erase");
  const std::vector<uint8_t> bytes = image(20 * MAX_PROGRAM);
  for (size_t at = 0; at < bytes.size(); at += MAX_PROGRAM) {
    ASSERT_EQ(client.program(std::span(bytes).subspan(at, MAX_PROGRAM)), Status::ok);
    expect_file_is_flash(board, "program command at " + std::to_string(at));
  }
  ASSERT_TRUE(client.checksum());
  expect_file_is_flash(board, "the checksum");
  // The first 32 bytes are held back until the reboot; the rest is programmed.
  const std::vector<uint8_t> file = read_file(dir / "flash.bin");
  EXPECT_TRUE(std::equal(bytes.begin() + 32, bytes.end(), file.begin() + AREA_IN_FLASH + 32));
}

// A power cut in the middle of a flash word leaves the torn word in the file, as in the chip.
TEST_F(StateFiles, FlashFileHoldsWhatAPowerCutLeft) {
  emu::Board board(options());
  Session client(board);
  client.run_for(20ms);
  client.identify();
  ASSERT_EQ(client.erase(), Status::ok);
  board.chip().cut_power_before(board.chip().flash_operations() + 3, 5);
  client.program(image(MAX_PROGRAM));
  ASSERT_FALSE(board.chip().powered());
  expect_file_is_flash(board, "the power cut");
}

// The ECC side file keeps every flash word's state across a restart; the flash file stays the
// raw 2 MiB image.
TEST_F(StateFiles, EccStateSurvivesARestart) {
  const uint32_t broken = APP_BASE + 0x20000;
  const uint32_t corrected = APP_BASE + 0x100020;
  const uint32_t torn_clean = APP_BASE + 0x80;  // the fourth flash word programmed
  {
    emu::Board board(options());
    Session client(board);
    client.run_for(20ms);
    client.identify();
    ASSERT_EQ(client.erase(), Status::ok);
    board.chip().break_flash_word(broken);
    board.chip().flip_flash_bit(corrected);
    board.chip().cut_power_before(board.chip().flash_operations() + 3, 4);
    client.program(image(MAX_PROGRAM));
    ASSERT_FALSE(board.chip().powered());
  }
  EXPECT_EQ(std::filesystem::file_size(dir / "flash.bin"), FLASH_ARRAY_SIZE);
  emu::Board board(options());
  EXPECT_TRUE(board.chip().flash_word_broken(broken));
  EXPECT_TRUE(board.chip().flash_word_corrected(corrected));
  EXPECT_FALSE(board.chip().flash_word_broken(torn_clean)) << "torn after two parts: clean";
  const uint32_t sound = std::ranges::count(board.chip().flash_ecc(), sim::FlashEcc::good);
  EXPECT_EQ(sound, FLASH_ARRAY_SIZE / 32 - 2);
}

constexpr uint32_t kGoneWord = APP_BASE + 0x20;
constexpr uint32_t kGoneSector = 1;

// A board gone (its process killed) with a flash operation under way leaves it recorded in the
// ECC file; the next start tears it as a power cut would: the program's word broken, the erase's
// sector half erased. The bootloader then still answers.
struct GoneCase {
  const char* name;
  std::function<void(sim::Chip&)> start;
  std::function<void(const sim::Chip&)> expect_torn;
};

class BoardGone : public StateFiles, public ::testing::WithParamInterface<GoneCase> {};

void unlock_bank1(sim::Chip& chip) {
  chip.write32(FLASH_KEYR1, FLASH_KEY1);
  chip.write32(FLASH_KEYR1, FLASH_KEY2);
}

TEST_P(BoardGone, DuringAFlashOperationLeavesItTornAtTheNextStart) {
  {
    emu::Board board(options());
    board.power_on();  // the firmware never runs: the test drives the flash controller
    GetParam().start(board.chip());
    ASSERT_TRUE(board.chip().flash_bank_busy_until(FLASH_ARRAY_BASE)) << "under way";
  }
  emu::Board board(options());
  GetParam().expect_torn(board.chip());
  Session client(board);
  client.run_for(20ms);
  EXPECT_EQ(client.sync(), Status::ok) << "the bootloader answers";
  expect_file_is_flash(board, "the restart");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, BoardGone,
    ::testing::Values(
        GoneCase{"Program",
                 [](sim::Chip& chip) {
                   unlock_bank1(chip);
                   chip.write32(FLASH_CR1, FLASH_CR_PG);
                   for (uint32_t i = 0; i < 8; ++i) chip.write32(kGoneWord + 4 * i, 0x12345678);
                 },
                 [](const sim::Chip& chip) {
                   EXPECT_TRUE(chip.flash_word_broken(kGoneWord));
                   const auto word = chip.flash().subspan(kGoneWord - FLASH_ARRAY_BASE, 32);
                   EXPECT_TRUE(std::ranges::all_of(word, [](uint8_t b) { return b == 0xFF; }))
                       << "none of its stores ";
                 }},
        GoneCase{"Erase",
                 [](sim::Chip& chip) {
                   for (uint32_t a = 0; a < FLASH_SECTOR_SIZE; a += 32)
                     chip.probe_program_flash_word(
                         FLASH_ARRAY_BASE + kGoneSector * FLASH_SECTOR_SIZE + a, {});
                   unlock_bank1(chip);
                   chip.write32(FLASH_CR1,
                                FLASH_CR_SER | (kGoneSector << FLASH_CR_SNB_Pos) | FLASH_CR_START);
                 },
                 [](const sim::Chip& chip) {
                   const auto sector =
                       chip.flash().subspan(kGoneSector * FLASH_SECTOR_SIZE, FLASH_SECTOR_SIZE);
                   const auto half = sector.begin() + FLASH_SECTOR_SIZE / 2;
                   EXPECT_TRUE(
                       std::all_of(sector.begin(), half, [](uint8_t b) { return b == 0xFF; }));
                   EXPECT_TRUE(std::all_of(half, sector.end(), [](uint8_t b) { return b == 0; }));
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StateFiles, BackupFileHoldsEachChangeAsItHappens) {
  {
    std::array<uint32_t, RTC_BKP_COUNT> regs{};
    regs[0] = 0x12345678;  // no request: the bootloader clears it at start
    regs[5] = 0xCAFEF00D;
    std::ofstream(dir / "backup.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(regs.data()), sizeof regs);
  }
  emu::Board board(options());
  Session client(board);
  client.run_for(20ms);
  EXPECT_EQ(board.chip().backup_register(0), 0u);
  EXPECT_EQ(backup_in_file(0), 0u);
  EXPECT_EQ(backup_in_file(5), 0xCAFEF00Du);
}

// The reset button: a system reset with PINRSTF added; flash and backup registers are kept and
// the bootloader serves again.
TEST_F(StateFiles, ResetButtonKeepsFlashAndBackupAndSetsPinFlag) {
  emu::Board board(options());
  Session client(board);
  const std::vector<uint8_t> app = read_file(target_file("example-app.bin"));
  client.run_for(20ms);
  client.update(app);
  ASSERT_EQ(client.run_for(100ms).stop, emu::Stop::handoff);
  ASSERT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
  board.chip().set_backup_register(5, 0xCAFEF00D);
  board.chip().set_reset_flags(0);

  board.pin_reset();
  const auto& resets = client.events();
  ASSERT_FALSE(resets.empty());
  ASSERT_TRUE(std::holds_alternative<emu::Reset>(resets.back().what));
  EXPECT_EQ(std::get<emu::Reset>(resets.back().what).cause, "pin");
  EXPECT_EQ(board.chip().peek(RCC_RSR) & (RCC_RSR_PINRSTF | RCC_RSR_PORRSTF), RCC_RSR_PINRSTF);
  EXPECT_EQ(board.chip().backup_register(5), 0xCAFEF00Du);
  EXPECT_TRUE(std::equal(app.begin(), app.end(), area(board.chip()).begin()));
  // An ordinary start: the bootloader waits for a host, then starts the kept image.
  client.run_for(20ms);
  EXPECT_EQ(client.sync(), Status::ok);
  EXPECT_EQ(client.reboot(), Status::ok);
  ASSERT_EQ(client.run_for(200ms).stop, emu::Stop::handoff);
  EXPECT_TRUE(client.wait_for_text(APP_BANNER, 50ms)) << client.text();
}

}  // namespace
}  // namespace e2e
