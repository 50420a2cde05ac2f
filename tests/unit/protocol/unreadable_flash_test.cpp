// Flash words with broken ECC (writes torn by a power cut) under the flash commands: the erase
// erases their sectors and the area comes out blank, while read back, checksum and device
// information never present them as data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hw/regs.h"
#include "protocol_test.h"

namespace h7test {
namespace {

// An established host; each test adds its commands after that.
class UnreadableFlash : public ::testing::Test {
 protected:
  UnreadableFlash() : board(FAST), host(board) {
    host.add(establish_cmds(), establish_replies().size());
  }

  void run() {
    host.start(ms(1));
    EXPECT_NE(board.run_bootloader(0, sec(5)), kit::host::Ended::hard_fault);
    EXPECT_TRUE(host.finished());
  }

  // Replies of the commands added by the test.
  std::vector<Bytes> replies() const { return {host.replies().begin() + 1, host.replies().end()}; }

  Bytes area(uint32_t offset, uint32_t n) const {
    auto f = board.chip.flash().subspan(AREA_BASE - FLASH_BASE + offset, n);
    return {f.begin(), f.end()};
  }
  void store(uint32_t offset, const Bytes& data) {
    std::memcpy(board.chip.flash().data() + (AREA_BASE - FLASH_BASE + offset), data.data(),
                data.size());
  }

  TestBoard board;
  Conversation host;
};

struct EraseCase {
  const char* name;
  uint32_t offset;  // of the broken flash word in the area; its data reads erased
  Bytes erase;
};

class BrokenWordErase : public UnreadableFlash, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(BrokenWordErase, IsErasedAndTheNextUpdateTakes) {
  board.chip.break_flash_word(AREA_BASE + GetParam().offset);
  const Bytes image = random_bytes(64, 11);
  host.add(GetParam().erase, 2);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, cat({le32(area_crc(image)), OK}), OK}));
  EXPECT_FALSE(board.chip.flash_word_broken(AREA_BASE + GetParam().offset));
  EXPECT_EQ(area(0, 64), image);
}

INSTANTIATE_TEST_SUITE_P(Offsets, BrokenWordErase,
                         ::testing::Values(EraseCase{"first_word", 0, erase_cmd()},
                                           EraseCase{"inside_bank_1", 0x3F0A0, erase_cmd()},
                                           EraseCase{"first_of_bank_2", 0xE0000, erase_cmd()},
                                           EraseCase{"last_of_the_area", AREA_SIZE - 32,
                                                     erase_cmd()},
                                           EraseCase{"erase_all", 0x3F0A0, erase_all_cmd()}),
                         [](const auto& info) { return std::string(info.param.name); });

// An installed image with a broken second flash word: the first reads back, the broken one
// fails read back and checksum with no data sent, and the device-information words in it read
// as erased.
TEST_F(UnreadableFlash, InstalledImageFailsReadBackAndChecksum) {
  const Bytes image = random_bytes(96, 12);
  store(0, image);
  board.chip.break_flash_word(AREA_BASE + 32);
  host.add(read_back_cmd(32), 34);
  host.add(read_back_cmd(32), 2);
  host.add(checksum_cmd(), 2);
  host.add(info_cmd(5), 18);
  run();
  EXPECT_EQ(replies(),
            (std::vector<Bytes>{
                cat({Bytes(image.begin(), image.begin() + 32), OK}), FAILED, FAILED,
                cat({Bytes(image.begin() + 28, image.begin() + 32), Bytes(12, 0xFF), OK})}));
}

// The checksum reads the area in runs of words: a broken flash word in any run, at either end
// of one or in the last, fails it with no CRC sent.
class BrokenWordChecksum : public UnreadableFlash,
                           public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BrokenWordChecksum, FailsWithNoCrcSent) {
  store(0, random_bytes(512, 14));
  board.chip.break_flash_word(AREA_BASE + GetParam());
  host.add(checksum_cmd(), 2);
  host.add(checksum_cmd(), 2);
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{FAILED, FAILED}));
}

// Flash words of the area in a run of the checksum at either end of one, or in the last.
const uint32_t checksum_offsets[] = {0, 224, 256, 0xFFFE0, 0x100000, AREA_SIZE - 32};

std::string offset_name(const ::testing::TestParamInfo<uint32_t>& info) {
  char name[16];
  std::snprintf(name, sizeof(name), "offset_%05X", info.param);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Offsets, BrokenWordChecksum, ::testing::ValuesIn(checksum_offsets),
                         offset_name);

// A flash word with a single bit in error reads corrected: the checksum answers the CRC of the
// data, and the flash records the correction.
class CorrectedWordChecksum : public UnreadableFlash,
                              public ::testing::WithParamInterface<uint32_t> {};

TEST_P(CorrectedWordChecksum, AnswersTheDataCrc) {
  const Bytes image = random_bytes(512, 14);
  store(0, image);
  board.chip.flip_flash_bit(AREA_BASE + GetParam());
  host.add(checksum_cmd(), 6);
  host.add(checksum_cmd(), 6);
  run();
  const Bytes answer = cat({le32(area_crc(image)), OK});
  EXPECT_EQ(replies(), (std::vector<Bytes>{answer, answer}));
  const uint32_t sr = AREA_BASE + GetParam() < FLASH_BANK2_BASE ? FLASH_SR1 : FLASH_SR2;
  EXPECT_NE(board.chip.peek(sr) & FLASH_SR_SNECCERR, 0u) << "the flash records the correction";
}

INSTANTIATE_TEST_SUITE_P(Offsets, CorrectedWordChecksum, ::testing::ValuesIn(checksum_offsets),
                         offset_name);

// A word that turns unreadable during an upload loses the image: the checksum fails and the
// held-back first 32 bytes are dropped, so the reboot, which gets the failed pair, leaves the
// image unstartable.
TEST_F(UnreadableFlash, ChecksumFailureDropsTheHeldWords) {
  const Bytes image = random_bytes(64, 13);
  host.add(erase_cmd(), 2);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 2);
  host.add(reboot_cmd(), 2);
  host.on_reply = [&](size_t i, uint64_t) {
    if (i == 2) board.chip.break_flash_word(AREA_BASE + 32);
  };
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, FAILED, FAILED}));
  EXPECT_EQ(area(0, 32), Bytes(32, 0xFF));
}

}  // namespace
}  // namespace h7test
