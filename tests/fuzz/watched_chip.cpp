/*
 * Lets the chip model's clock lag behind the firmware's and reports a forbidden flash write.
 * set_time only notes the time until the chip's next change is due; catch_up passes it on before
 * an access that could see the difference. Register accesses then call changed, since they may
 * move the cached next change.
 */
#include "watched_chip.h"

#include "bootloader/board_info.h"
#include "hw/regs.h"
#include "kit/serial.h"

namespace h7fuzz {

void WatchedChip::set_time(uint64_t now_ns) {
  now_ = now_ns;
  if (now_ >= next_change()) catch_up();
}

std::optional<uint64_t> WatchedChip::next_change_ns() const {
  catch_up();
  if (next_change() == NEVER) return std::nullopt;
  return next_change_;
}

uint32_t WatchedChip::read32(uint32_t addr) {
  // Unsigned subtraction wraps for addresses below the base, so one comparison checks both ends of
  // the range.
  if (addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) return ChipBus::read32(addr);
  catch_up();
  const uint32_t value = ChipBus::read32(addr);
  changed();
  return value;
}

void WatchedChip::write32(uint32_t addr, uint32_t value) {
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

const uint8_t* WatchedChip::view(uint32_t addr, uint32_t len) {
  catch_up();
  return ChipBus::view(addr, len);
}

uint32_t WatchedChip::peek(uint32_t addr) const {
  catch_up();
  return ChipBus::peek(addr);
}

void WatchedChip::catch_up() const {
  if (chip_time_ == now_) return;
  chip().set_time(now_);
  chip_time_ = now_;
  changed();
}

uint64_t WatchedChip::next_change() const {
  if (!next_change_known_) {
    next_change_ = chip().next_change_ns().value_or(NEVER);
    next_change_known_ = true;
  }
  return next_change_;
}

bool WatchedChip::after_reboot_command() const {
  const auto& in = host_.delivered();
  // Bytes still queued are not yet taken: with 10 delivered and 3 queued, taken is 7 and indices 5
  // and 6 are compared.
  const size_t taken = in.size() - SD7.iqueue.count;
  return taken >= 2 && in[taken - 2] == 0x30 && in[taken - 1] == 0x20;
}

}  // namespace h7fuzz
