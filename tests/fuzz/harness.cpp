#include "harness.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

#include "bootloader/board_info.h"
#include "bootloader/host_entry.h"
#include "chip_bus/chip_bus.h"
#include "crc_oracle.h"
#include "firmware_statics.h"
#include "hw/regs.h"
#include "kit/serial.h"
#include "scenario.h"
#include "sim/chip.h"

namespace h7fuzz {

namespace {

using kit::host::Ended;
using kit::host::ms;
using kit::host::sec;
using kit::host::us;

constexpr uint32_t AREA_START = APP_BASE - FLASH_ARRAY_BASE;
// The flash behind the area: the last 256 KiB, and more when the build's area is smaller.
constexpr uint32_t RESERVED_END = FLASH_ARRAY_SIZE - AREA_START - board_info.fw_size;
constexpr uint32_t OLD_IMAGE_SIZE = 0x10000;
// Fast flash (the firmware's time limits are not the subject here): a run costs little time.
constexpr sim::FlashTimings TIMINGS{us(1), ms(1)};
// No scenario takes this long: the host settles every frame within seconds.
constexpr uint64_t RUN_LIMIT_PER_FRAME_NS = sec(15);
constexpr uint64_t RUN_LIMIT_NS = sec(60);

std::vector<uint8_t> seeded(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The bootloader's sector and the flash behind the area hold these bytes; nothing may change them.
const std::vector<uint8_t>& reserved_bytes() {
  static const std::vector<uint8_t> bytes = seeded(AREA_START + RESERVED_END, 3);
  return bytes;
}

// What the firmware area holds at power-on; the rest of the area is erased.
const std::vector<uint8_t>& old_image(OldImage kind) {
  static const std::vector<uint8_t> none;
  static const std::vector<uint8_t> valid = [] {
    std::vector<uint8_t> b = seeded(OLD_IMAGE_SIZE, 4);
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

// The chip behind the firmware, watched: the first flash word of the area is written only by the
// reboot command, so the last bytes the firmware has taken from its port are 30 20.
//
// The chip's clock is brought up to date before every access that can see it. Reads of the
// flash array, cache maintenance, core operations and barriers cannot before the chip's next
// change (nothing completes, no timed register is touched), so inside that time they leave it
// behind: the walks over the area cost no timed-peripheral upkeep per word. The access trace is
// off here, so no recorded time is stale.
class WatchedChip final : public chip_bus::ChipBus {
 public:
  WatchedChip(sim::Chip& chip, const HostModel& host, std::vector<std::string>& findings)
      : ChipBus(chip), host_(host), findings_(findings) {}

  void set_time(uint64_t now_ns) override {
    now_ = now_ns;
    if (now_ >= next_change()) catch_up();
  }
  std::optional<uint64_t> next_change_ns() const override {
    catch_up();
    if (next_change() == NEVER) return std::nullopt;
    return next_change_;
  }
  uint32_t read32(uint32_t addr) override {
    if (addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) return ChipBus::read32(addr);
    catch_up();
    const uint32_t value = ChipBus::read32(addr);
    changed();
    return value;
  }
  void write32(uint32_t addr, uint32_t value) override {
    if (addr - APP_BASE < 32 && !reported_ && !after_reboot_command()) {
      reported_ = true;
      findings_.push_back("the first flash word of the area was written, not by a reboot command");
    }
    if (addr - SCB_ICIALLU <= SCB_BPIALL - SCB_ICIALLU) {
      ChipBus::write32(addr, value);
      return;
    }
    catch_up();
    ChipBus::write32(addr, value);
    changed();
  }
  const uint8_t* view(uint32_t addr, uint32_t len) override {
    catch_up();
    return ChipBus::view(addr, len);
  }
  uint32_t peek(uint32_t addr) const override {
    catch_up();
    return ChipBus::peek(addr);
  }

 private:
  static constexpr uint64_t NEVER = std::numeric_limits<uint64_t>::max();

  void catch_up() const {
    if (chip_time_ == now_) return;
    chip().set_time(now_);
    chip_time_ = now_;
    changed();
  }
  // The chip's next change as of chip_time_.
  uint64_t next_change() const {
    if (!next_change_known_) {
      next_change_ = chip().next_change_ns().value_or(NEVER);
      next_change_known_ = true;
    }
    return next_change_;
  }
  void changed() const { next_change_known_ = false; }

  bool after_reboot_command() const {
    const auto& in = host_.delivered();
    const size_t taken = in.size() - SD7.iqueue.count;
    return taken >= 2 && in[taken - 2] == 0x30 && in[taken - 1] == 0x20;
  }

  const HostModel& host_;
  std::vector<std::string>& findings_;
  bool reported_ = false;
  uint64_t now_ = 0;
  mutable uint64_t chip_time_ = 0;
  mutable bool next_change_known_ = false;
  mutable uint64_t next_change_ = 0;
};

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
  Outcome out;
  sim::Chip chip(TIMINGS);
  prepare(chip, scenario.start);
  HostModel model(scenario, out.findings);

  const uint64_t limit = RUN_LIMIT_NS + RUN_LIMIT_PER_FRAME_NS * scenario.frames.size();
  out.ended = run_board(chip, model, out.findings, limit, out.end_ns);
  if (out.ended == Ended::power_lost) {
    // The cut is used up; the board comes back as from a power-on.
    model.board_lost_power();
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
