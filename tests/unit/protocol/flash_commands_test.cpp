// The flash commands against the chip model: the held-back first flash word, what an erase
// drops, failures and where they are reported, and the LED through erase and program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hw/regs.h"
#include "protocol_test.h"

namespace h7test {
namespace {

// An established host that has erased the area; each test adds its commands after that.
class FlashCommands : public ::testing::Test {
 protected:
  FlashCommands() : board(FAST), host(board) {
    host.add(establish_cmds(), establish_replies().size());
    host.add(erase_cmd(), 2);
  }

  void run(uint64_t until = sec(5)) {
    host.start(ms(1));
    board.run_bootloader(0, until);
    ASSERT_GE(host.replies().size(), 2u);
    EXPECT_EQ(host.replies()[1], OK) << "erase";
  }

  // Replies of the commands added by the test.
  std::vector<Bytes> replies() const { return {host.replies().begin() + 2, host.replies().end()}; }

  Bytes area(uint32_t offset, uint32_t n) const {
    auto f = board.chip.flash().subspan(AREA_BASE - FLASH_BASE + offset, n);
    return {f.begin(), f.end()};
  }

  TestBoard board;
  Conversation host;
};

TEST_F(FlashCommands, FirstBytesAreHeldNotWritten) {
  const Bytes d = {0x01, 0x02, 0x03, 0x04};
  host.add(program_cmd(d), 2);
  host.add(read_back_cmd(4), 6);
  host.add(checksum_cmd(), 6);
  run();
  EXPECT_EQ(replies(),
            (std::vector<Bytes>{OK, cat({Bytes(4, 0xFF), OK}), cat({le32(area_crc(d)), OK})}));
  EXPECT_EQ(area(0, 32), Bytes(32, 0xFF));
}

// The first flash word stays erased until the reboot writes it, after everything else.
TEST_F(FlashCommands, HeldWordIsWrittenLastByReboot) {
  const Bytes image = random_bytes(64, 7);
  host.add(program_cmd(std::span(image).first(32)), 2);
  host.add(program_cmd(std::span(image).subspan(32)), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  Bytes before_reboot;
  host.on_reply = [&](size_t i, uint64_t) {
    if (i == 4) before_reboot = area(0, 64);
  };
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, cat({le32(area_crc(image)), OK}), OK}));
  EXPECT_EQ(before_reboot, cat({Bytes(32, 0xFF), Bytes(image.begin() + 32, image.end())}));
  EXPECT_EQ(area(0, 64), image);
}

// An image whose first word reads erased holds nothing back: its first 32 bytes are taken
// from flash, which keeps them erased.
TEST_F(FlashCommands, ErasedFirstWordHoldsNothing) {
  Bytes image = random_bytes(64, 9);
  std::fill_n(image.begin(), 4, 0xFF);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  Bytes stored = cat({Bytes(32, 0xFF), Bytes(image.begin() + 32, image.end())});
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, cat({le32(area_crc(stored)), OK}), OK}));
  EXPECT_EQ(area(0, 64), stored);
}

// A second erase drops what the earlier image left held back or still gathering, so neither
// lands in the freshly erased area.
TEST_F(FlashCommands, SecondEraseDropsEarlierImage) {
  host.add(program_cmd(random_bytes(40, 1)), 2);
  host.add(erase_cmd(), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, cat({le32(area_crc({})), OK}), OK}));
  EXPECT_EQ(area(0, 64), Bytes(64, 0xFF));
}

TEST_F(FlashCommands, NewImageAfterSecondEraseIsExact) {
  const Bytes image = random_bytes(100, 2);
  host.add(program_cmd(random_bytes(40, 1)), 2);
  host.add(erase_cmd(), 2);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, OK, cat({le32(area_crc(image)), OK}), OK}));
  EXPECT_EQ(area(0, 100), image);
  EXPECT_EQ(area(100, 60), Bytes(60, 0xFF));
}

// A flash word is written when it fills, so the command that completes it reports its failure.
// The image is then incomplete: a reboot must not make it startable.
TEST_F(FlashCommands, WriteFailureShowsWhenWordCompletes) {
  board.chip.fail_program(AREA_BASE + 32);
  host.add(program_cmd(random_bytes(32, 1)), 2);
  host.add(program_cmd(random_bytes(28, 2)), 2);
  host.add(program_cmd(random_bytes(4, 3)), 2);
  host.add(reboot_cmd(), 2);
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, OK, FAILED, FAILED}));
  EXPECT_EQ(area(0, 32), Bytes(32, 0xFF));
}

// A failed flush refuses the checksum and drops the held words, so neither a later checksum
// nor a reboot presents the incomplete image as a whole one.
TEST_F(FlashCommands, ChecksumRefusedWhenFlushFails) {
  const Bytes image = random_bytes(36, 4);
  board.chip.fail_program(AREA_BASE + 32);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  run();
  const uint32_t stored_crc = area_crc({});
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, INVALID, cat({le32(stored_crc), OK}), FAILED}));
  EXPECT_NE(stored_crc, area_crc(image));
  EXPECT_EQ(area(0, 32), Bytes(32, 0xFF));
}

// A reboot without a checksum after the last program command writes nothing: neither the data
// still gathered nor the held words. It answers with the failed pair and the call goes on, so
// the host learns that nothing would start; a checksum then verifies the update and a reboot
// completes it.
TEST_F(FlashCommands, UnverifiedRebootFailsAndTheCallGoesOn) {
  const Bytes image = random_bytes(36, 5);
  host.add(program_cmd(image), 2);
  host.add(reboot_cmd(), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  host.on_reply = [&](size_t i, uint64_t) {
    if (i == 1) {
      EXPECT_EQ(area(0, 64), Bytes(64, 0xFF)) << "the failed reboot wrote nothing";
    }
  };
  run();
  EXPECT_EQ(replies(), (std::vector<Bytes>{OK, FAILED, cat({le32(area_crc(image)), OK}), OK}));
  EXPECT_EQ(area(0, 36), image);
}

// A program command refused after the gate leaves its data, or the command after it, to be read
// as command bytes. A reboot among them must not start the partial image.
struct Misframed {
  const char* name;
  std::vector<Bytes> sends;  // each sent once the previous one's reply has arrived
  std::vector<Bytes> replies;
};

class StrayReboot : public FlashCommands, public ::testing::WithParamInterface<Misframed> {};

TEST_P(StrayReboot, LeavesImageUnstartable) {
  const Bytes image = random_bytes(64, 8);
  host.add(program_cmd(std::span(image).first(32)), 2);
  for (const auto& b : GetParam().sends) host.add(b, 2);
  run();
  std::vector<Bytes> expected = {OK};
  expected.insert(expected.end(), GetParam().replies.begin(), GetParam().replies.end());
  EXPECT_EQ(replies(), expected);
  EXPECT_EQ(area(0, 32), Bytes(32, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(
    Framing, StrayReboot,
    ::testing::Values(
        // The data stops arriving; the rest comes later, a reboot in it.
        Misframed{
            "data_cut_short", {{0x27, 8, 1, 2, 3, 4}, {0x30, 0x20, 7, 8, 0x20}}, {INVALID, FAILED}},
        // A data byte lost on the line: the command takes its EOC and the next command byte as
        // data and EOC; the next command's data holds a reboot.
        Misframed{"byte_lost",
                  {{0x27, 8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 0x27},
                   {8, 0xFF, 0xFF, 0xFF, 0xFF, 0x30, 0x20}},
                  {INVALID, FAILED}},
        // A corrupted length byte: the whole data is read as commands.
        Misframed{"length_corrupted", {{0x27, 7}, {0x30, 0x20}}, {INVALID, FAILED}}),
    [](const auto& info) { return std::string(info.param.name); });

// The held words stay held after a failed write, so a later reboot writes them.
TEST_F(FlashCommands, RebootRetriesHeldWords) {
  const Bytes image = random_bytes(32, 6);
  board.chip.fail_program(AREA_BASE);
  host.add(program_cmd(image), 2);
  host.add(checksum_cmd(), 6);
  host.add(reboot_cmd(), 2);
  host.add(reboot_cmd(), 2);
  host.add(reboot_cmd(), 2);
  host.on_reply = [&](size_t i, uint64_t) {
    if (i == 5) board.chip.clear_faults();
  };
  run();
  EXPECT_EQ(replies(),
            (std::vector<Bytes>{OK, cat({le32(area_crc(image)), OK}), FAILED, FAILED, OK}));
  EXPECT_EQ(area(0, 32), image);
}

// A failed erase leaves nothing programmable in a call where no erase has succeeded, and the
// LED dark.
TEST(FailedErase, KeepsAreaClosed) {
  TestBoard board(FAST);
  // The page keeps its programmed byte: it does not read blank after the erase.
  board.chip.flash()[3 * 0x20000 + 64] = 0x00;
  board.chip.fail_erase(3);
  Conversation host(board);
  host.add(establish_cmds(), establish_replies().size());
  host.add(erase_all_cmd(), 2);
  host.add(program_cmd(Bytes(4, 0x00)), 2);
  host.start(ms(1));
  board.run_bootloader(0, sec(5));
  // The refused program's data bytes and EOC are then read as (ignored) command bytes.
  EXPECT_EQ(host.replies(), (std::vector<Bytes>{establish_replies(), FAILED, INVALID}));
  EXPECT_FALSE(board.chip.led_lit());
}

// Erase leaves blank sectors alone, erase-all erases each; neither touches flash outside the area.
struct EraseCase {
  const char* name;
  Bytes command;
  uint32_t erases;
};

class Erase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(Erase, ErasesAreaOnly) {
  TestBoard board(FAST);
  auto flash = board.chip.flash();
  const Bytes outside = random_bytes(0x20000, 11);
  std::copy(outside.begin(), outside.end(), flash.begin());          // bootloader
  std::copy(outside.begin(), outside.end(), flash.end() - 0x20000);  // last page
  std::fill_n(flash.begin() + 5 * 0x20000 + 100, 8, 0x00);           // sector 4
  Conversation host(board);
  host.add(establish_cmds(), establish_replies().size());
  host.add(GetParam().command, 2);
  host.start(ms(1));
  board.run_bootloader(0, sec(5));
  ASSERT_EQ(host.replies().size(), 2u);
  EXPECT_EQ(host.replies()[1], OK);
  EXPECT_EQ(board.chip.flash_operations(), GetParam().erases);
  EXPECT_TRUE(std::all_of(flash.begin() + 0x20000, flash.end() - 0x40000,
                          [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(std::equal(outside.begin(), outside.end(), flash.begin()));
  EXPECT_TRUE(std::equal(outside.begin(), outside.end(), flash.end() - 0x20000));
}

INSTANTIATE_TEST_SUITE_P(Commands, Erase,
                         ::testing::Values(EraseCase{"erase", erase_cmd(), 1},
                                           EraseCase{"erase_all", erase_all_cmd(), 13}),
                         [](const auto& info) { return std::string(info.param.name); });

// The LED through an erase: dark while sectors are erased, lit for the blank check, blinking
// again once the erase has succeeded; a program command darkens it for good.
TEST(FlashLed, FollowsEraseAndProgram) {
  TestBoard board(FAST);
  Conversation host(board, ms(180));
  host.add(establish_cmds(), establish_replies().size());
  host.add(erase_all_cmd(), 2);
  host.add(program_cmd(Bytes(8, 0x00)), 2);
  uint64_t erase_done = 0;
  host.on_reply = [&](size_t i, uint64_t at) {
    if (i == 0) board.chip.set_trace(true);
    if (i == 1) erase_done = at;
  };
  host.start(ms(1));
  board.run_bootloader(0, sec(2));
  ASSERT_EQ(host.replies().size(), 3u);

  std::vector<sim::Access> bsrr, toggles, erase_starts;
  for (const auto& a : board.chip.accesses()) {
    if (a.kind != sim::Access::Kind::write) continue;
    if (a.addr == GPIOD_BSRR) bsrr.push_back(a);
    if (a.addr == GPIOD_ODR) toggles.push_back(a);
    if ((a.addr == FLASH_CR1 || a.addr == FLASH_CR2) && (a.value & FLASH_CR_START))
      erase_starts.push_back(a);
  }
  ASSERT_EQ(erase_starts.size(), 13u);
  // Off before the first sector, on after the last, off again for the program command.
  ASSERT_EQ(bsrr.size(), 3u);
  EXPECT_EQ(bsrr[0].value, 1u << 10);
  EXPECT_LT(bsrr[0].at_ns, erase_starts.front().at_ns);
  EXPECT_EQ(bsrr[1].value, 1u << 26);
  EXPECT_GT(bsrr[1].at_ns, erase_starts.back().at_ns);
  EXPECT_LT(bsrr[1].at_ns, erase_done);
  EXPECT_EQ(bsrr[2].value, 1u << 10);
  EXPECT_GT(bsrr[2].at_ns, erase_done);
  // The tick leaves the LED alone from the erase's start to its reply and after the program
  // command; in between it blinks, from the first tick on.
  auto blinks_in = [&](uint64_t from, uint64_t to) {
    return std::count_if(toggles.begin(), toggles.end(),
                         [&](const auto& a) { return a.at_ns >= from && a.at_ns < to; });
  };
  EXPECT_EQ(blinks_in(bsrr[0].at_ns, erase_done), 0);
  EXPECT_EQ(blinks_in(erase_done, erase_done + ms(1)), 1);
  EXPECT_EQ(blinks_in(erase_done, bsrr[2].at_ns), 4);
  EXPECT_EQ(blinks_in(bsrr[2].at_ns, sec(2)), 0);
}

}  // namespace
}  // namespace h7test
