// Power-on and system resets, and the flash and backup files that keep what outlives them.

#include "emu/board_impl.h"
#include "emu/ecc_file.h"

namespace emu {

namespace {

uint32_t cause_flags(ResetCause c) {
  switch (c) {
    case ResetCause::por:
      return RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF;
    case ResetCause::pin:
      return RCC_RSR_PINRSTF;
    case ResetCause::sw:
      return RCC_RSR_SFTRSTF | RCC_RSR_PINRSTF;
    case ResetCause::iwdg:
      return RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF;
  }
  return 0;
}

}  // namespace

void Board::Impl::open_files() {
  if (opt.flash_file) {
    flash_store.emplace(*opt.flash_file, FLASH_ARRAY_SIZE, "2 MiB flash file",
                        "it holds the board's whole flash, not an image to upload (h7load "
                        "flash uploads one); name a new file to start with erased flash");
    flash_store->load(chip.flash());
    ecc_store.emplace(std::filesystem::path(*opt.flash_file) += ".ecc", ECC_FILE_SIZE,
                      "flash ECC file",
                      "it keeps the flash file's ECC state; remove it to start with sound ECC");
    std::vector<uint8_t> ecc(ECC_FILE_SIZE);
    if (ecc_store->load(ecc)) restore_from_ecc_file(chip, ecc);
  }
  if (opt.backup_file) {
    backup_store.emplace(*opt.backup_file, RTC_BKP_COUNT * 4, "backup-register file",
                         "name a new file to start with cleared registers");
    std::array<uint8_t, RTC_BKP_COUNT * 4> bytes{};
    if (backup_store->load(bytes)) {
      for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
        chip.set_backup_register(i, uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                                        uint32_t{bytes[4 * i + 2]} << 16 |
                                        uint32_t{bytes[4 * i + 3]} << 24);
      }
    }
  }
}

void Board::Impl::keep_files() {
  if (flash_store) {
    flash_store->replace(chip.flash());
    ecc_store->replace(ecc_file_bytes(chip));
    chip.on_flash_change([this](uint32_t offset, uint32_t size) {
      keep([&] {
        flash_store->write_at(offset, chip.flash().subspan(offset, size));
        const uint32_t first = offset / 32;
        const auto ecc = chip.flash_ecc().subspan(first, (offset + size - 1) / 32 + 1 - first);
        ecc_store->write_at(first, {reinterpret_cast<const uint8_t*>(ecc.data()), ecc.size()});
      });
    });
    chip.on_flash_operation([this](unsigned bank, const sim::FlashOperation& op) {
      keep([&] {
        ecc_store->write_at(ECC_FILE_WORDS + bank * ECC_FILE_RECORD, ecc_file_record(op));
      });
    });
  }
  if (backup_store) {
    backup_store->replace(backup_bytes());
    chip.on_backup_change([this] { keep([&] { backup_store->write_at(0, backup_bytes()); }); });
  }
}

std::array<uint8_t, RTC_BKP_COUNT * 4> Board::Impl::backup_bytes() const {
  std::array<uint8_t, RTC_BKP_COUNT * 4> bytes{};
  for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
    const uint32_t v = chip.backup_register(i);
    for (unsigned b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return bytes;
}

void Board::Impl::keep(const std::function<void()>& write) {
  if (file_error) return;
  try {
    write();
  } catch (const std::exception& e) {
    file_error = e.what();
    request_stop();
  }
}

void Board::Impl::apply_identity() {
  if (opt.idcode) chip.set_idcode(*opt.idcode);
  if (opt.uid) chip.set_uid((*opt.uid)[0], (*opt.uid)[1], (*opt.uid)[2]);
}

void Board::Impl::power_on() {
  started = true;
  chip.power_on();
  chip_now_ns = FOREVER;
  if (!opt.backup_file) {
    for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) chip.set_backup_register(i, 0);
  }
  if (opt.boot_flag) chip.set_backup_register(0, *opt.boot_flag);
  chip.set_reset_flags(cause_flags(opt.reset_cause));
  apply_identity();
  memory.clear();
  uart.clear();
  power_reported = false;
  led_lit = chip.led_lit();
  real_origin = clock::now();
  virtual_origin_ns = now_ns();
  emit(Reset{util::name_of(RESET_CAUSE_NAMES, opt.reset_cause)});
  start_cpu();
}

void Board::Impl::system_reset(uint32_t flag, ResetCause cause) {
  chip.system_reset(flag);
  chip_now_ns = FOREVER;
  apply_identity();
  led_lit = chip.led_lit();
  emit(Reset{util::name_of(RESET_CAUSE_NAMES, cause)});
  start_cpu();
}

}  // namespace emu
