/*
 * Plays a decoded scenario against the firmware's main and turns whatever breaks an invariant into
 * a line of text. The chip model outlives the firmware run, so flash contents carry over a power
 * cut, while the statics and the Host are renewed for the second start. The chip, the host model
 * and the bus wrapper meet in run_board, and findings from the bus, the model and the final
 * judgement collect in one vector that belongs to the Outcome.
 */
#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "bootloader/board_info.h"
#include "bootloader/host_entry.h"
#include "crc_oracle.h"
#include "firmware_statics.h"
#include "hw/regs.h"
#include "scenario.h"
#include "sim/chip.h"
#include "watched_chip.h"

namespace h7fuzz {

namespace {

using kit::host::Ended;
using kit::host::ms;
using kit::host::sec;
using kit::host::us;

// An offset into the flash array, as chip.flash() is indexed; the fault hooks for programming take
// absolute addresses instead.
constexpr uint32_t AREA_START = APP_BASE - FLASH_ARRAY_BASE;
// The flash behind the area: the last 256 KiB, and more when the build's area is smaller.
constexpr uint32_t RESERVED_END = FLASH_ARRAY_SIZE - AREA_START - board_info.fw_size;
// The firmware area must be at least this long, since an old image is copied to its start without
// a bounds check.
constexpr uint32_t OLD_IMAGE_SIZE = 0x10000;
// Fast flash (the firmware's time limits are not the subject here): a run costs little time.
constexpr sim::FlashTimings TIMINGS{us(1), ms(1)};
// No scenario takes this long: the host settles every frame within seconds.
constexpr uint64_t RUN_LIMIT_PER_FRAME_NS = sec(15);
constexpr uint64_t RUN_LIMIT_NS = sec(60);

// The seed fixes the bytes, so an input that gave a finding meets the same flash when it is run
// again.
std::vector<uint8_t> seeded(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The bootloader's sector and the flash behind the area hold these bytes; nothing may change them.
const std::vector<uint8_t>& reserved_bytes() {
  // One buffer serves two regions: the first AREA_START bytes belong at the start of flash, the
  // remaining RESERVED_END bytes at its very end.
  static const std::vector<uint8_t> bytes = seeded(AREA_START + RESERVED_END, 3);
  return bytes;
}

// What the firmware area holds at power-on; the rest of the area is erased.
const std::vector<uint8_t>& old_image(OldImage kind) {
  static const std::vector<uint8_t> none;
  static const std::vector<uint8_t> valid = [] {
    std::vector<uint8_t> b = seeded(OLD_IMAGE_SIZE, 4);
    // The first 32 bytes are the new image's vectors, so this image has a plausible stack pointer
    // and handlers, which the garbage one lacks.
    for (uint32_t i = 0; i < 32; ++i) b[i] = new_image_byte(i);
    b[4] = 0x41;  // another reset handler than the new image's: the images differ at once
    return b;
  }();
  static const std::vector<uint8_t> garbage = seeded(OLD_IMAGE_SIZE, 5);
  switch (kind) {
    case OldImage::valid:
      return valid;
    case OldImage::garbage:
      return garbage;
    default:
      return none;
  }
}

std::span<uint8_t> area(sim::Chip& chip) {
  return chip.flash().subspan(AREA_START, board_info.fw_size);
}

void prepare(sim::Chip& chip, const Start& start) {
  auto flash = chip.flash();
  const auto& reserved = reserved_bytes();
  std::copy_n(reserved.begin(), AREA_START, flash.begin());
  std::copy(reserved.begin() + AREA_START, reserved.end(), flash.end() - RESERVED_END);
  const auto& image = old_image(start.image);
  std::copy(image.begin(), image.end(), area(chip).begin());

  // As the bring-up leaves the board for main: backup-domain writes allowed.
  chip.poke(PWR_CR1, chip.peek(PWR_CR1) | PWR_CR1_DBP);
  chip.set_backup_register(0, start.boot_flag);
  chip.set_reset_flags(RCC_RSR_PINRSTF | (start.watchdog ? RCC_RSR_IWDG1RSTF : 0));
  // A scenario arms at most one fault, after the flash has been filled.
  switch (start.fault) {
    case FlashFault::fail_program:
      chip.fail_program(APP_BASE + start.fault_offset);
      break;
    case FlashFault::fail_erase:
      chip.fail_erase(start.fault_page);
      break;
    case FlashFault::cut_before:
      chip.cut_power_before(start.fault_operation);
      break;
    case FlashFault::cut_inside:
      chip.cut_power_before(start.fault_operation, start.fault_stores);
      break;
    case FlashFault::none:
      break;
  }
}

// The order matters: the statics go back before the Host exists, and the model needs the Host
// before the run, because it queues its first frame then and later stops the board through it.
Ended run_board(sim::Chip& chip, HostModel& model, std::vector<std::string>& findings,
                uint64_t limit_ns, uint64_t& end_ns) {
  restore_firmware_statics();
  WatchedChip bus(chip, model, findings);
  kit::host::Host host(bus, model);
  model.board_started(host);
  host.stop_at(limit_ns);
  const Ended ended = host.run([] { h7boot_main(); });
  end_ns = host.now_ns();
  return ended;
}

// With an empty old image the first comparison holds trivially and the whole area must read 0xFF.
bool is_power_on_image(sim::Chip& chip, OldImage kind) {
  static const std::vector<uint8_t> erased(board_info.fw_size, 0xFF);
  const auto& image = old_image(kind);
  auto a = area(chip);
  const auto rest = static_cast<std::ptrdiff_t>(image.size());
  return std::equal(image.begin(), image.end(), a.begin()) &&
         std::equal(a.begin() + rest, a.end(), erased.begin() + rest);
}

void judge_board(sim::Chip& chip, const Scenario& scenario, const HostModel& model, Ended ended,
                 std::vector<std::string>& findings) {
  for (const auto& e : chip.firmware_errors()) findings.push_back("firmware error: " + e);

  auto flash = chip.flash();
  const auto& reserved = reserved_bytes();
  if (!std::equal(reserved.begin(), reserved.begin() + AREA_START, flash.begin())) {
    findings.push_back("the bootloader's sector changed");
  }
  if (!std::equal(reserved.begin() + AREA_START, reserved.end(), flash.end() - RESERVED_END)) {
    findings.push_back("the flash behind the area changed");
  }

  switch (ended) {
    case Ended::handoff:
      if (!is_power_on_image(chip, scenario.start.image)) {
        // The CRC spans the whole area, erased tail included, as the host's expected value does.
        // Without a verified checksum the optional is empty and differs from any CRC, so a changed
        // image is then reported.
        const uint32_t crc = oracle::crc_of_flash(0, area(chip));
        if (model.record().verified_crc != crc) {
          char buf[160];
          std::snprintf(buf, sizeof buf,
                        "started an image (CRC %08X) that is neither the power-on image nor an "
                        "update the host verified",
                        crc);
          findings.push_back(buf);
        }
      }
      break;
    case Ended::stopped:
      // A run stops both when the host is done and when the limit passes; finished() tells the two
      // apart.
      if (!model.finished()) findings.push_back("the host was still waiting at the run's limit");
      break;
    case Ended::returned:
      findings.push_back("main returned");
      break;
    case Ended::power_lost:
      findings.push_back("the power was cut a second time");
      break;
    case Ended::hard_fault:
      findings.push_back("a bus error the core did not ignore: the firmware took a HardFault");
      break;
  }
}

}  // namespace

Outcome run_input(std::span<const uint8_t> input, bool keep_flash) {
  save_firmware_statics();
  const Scenario scenario = decode(input);
  // Declared before the model, which keeps a reference to its findings.
  Outcome out;
  sim::Chip chip(TIMINGS);
  prepare(chip, scenario.start);
  HostModel model(scenario, chip.peek(DBGMCU_IDC), out.findings);

  // Four frames give 60 + 4 * 15 = 120 s of virtual time. A restart gets the full limit again, as
  // its clock begins at 0.
  const uint64_t limit = RUN_LIMIT_NS + RUN_LIMIT_PER_FRAME_NS * scenario.frames.size();
  out.ended = run_board(chip, model, out.findings, limit, out.end_ns);
  if (out.ended == Ended::power_lost) {
    // The cut is used up; the board comes back as from a power-on.
    model.board_lost_power();
    // prepare is not repeated here: it would overwrite the flash the cut left behind, which the
    // second start has to cope with.
    chip.power_on();
    chip.poke(PWR_CR1, chip.peek(PWR_CR1) | PWR_CR1_DBP);
    out.ended = run_board(chip, model, out.findings, limit, out.end_ns);
  }
  judge_board(chip, scenario, model, out.ended, out.findings);
  out.sent = model.sent();
  if (keep_flash) out.flash.assign(chip.flash().begin(), chip.flash().end());
  return out;
}

}  // namespace h7fuzz
