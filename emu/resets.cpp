// Power-on and system resets, and the flash and backup files kept across them.

#include <filesystem>
#include <fstream>
#include <iterator>

#include "emu/board_impl.h"

namespace emu {

namespace {

const char* cause_name(ResetCause c) {
  switch (c) {
    case ResetCause::por:
      return "por";
    case ResetCause::pin:
      return "pin";
    case ResetCause::sw:
      return "sw";
    case ResetCause::iwdg:
      return "iwdg";
  }
  return "por";
}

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

void Board::Impl::load_flash_file() {
  if (!opt.flash_file || !std::filesystem::exists(*opt.flash_file)) return;
  std::ifstream in(*opt.flash_file, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() != FLASH_ARRAY_SIZE) {
    throw std::runtime_error(opt.flash_file->string() + ": not a 2 MiB flash file");
  }
  std::copy(bytes.begin(), bytes.end(), chip.flash().begin());
}

void Board::Impl::load_backup_file() {
  if (!opt.backup_file || !std::filesystem::exists(*opt.backup_file)) return;
  std::ifstream in(*opt.backup_file, std::ios::binary);
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  if (bytes.size() != RTC_BKP_COUNT * 4) {
    throw std::runtime_error(opt.backup_file->string() + ": not a backup-register file");
  }
  for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
    chip.set_backup_register(i, uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
                                    uint32_t{bytes[4 * i + 2]} << 16 |
                                    uint32_t{bytes[4 * i + 3]} << 24);
  }
}

void Board::Impl::save() {
  if (opt.flash_file) {
    std::ofstream out(*opt.flash_file, std::ios::binary | std::ios::trunc);
    const auto flash = chip.flash();
    out.write(reinterpret_cast<const char*>(flash.data()),
              static_cast<std::streamsize>(flash.size()));
    if (!out) throw std::runtime_error(opt.flash_file->string() + ": cannot write");
  }
  if (opt.backup_file) {
    std::vector<char> bytes;
    for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) {
      const uint32_t v = chip.backup_register(i);
      for (unsigned b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(v >> (8 * b)));
    }
    std::ofstream out(*opt.backup_file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(opt.backup_file->string() + ": cannot write");
  }
}

void Board::Impl::apply_identity() {
  if (opt.idcode) chip.set_idcode(*opt.idcode);
  if (opt.uid) chip.set_uid((*opt.uid)[0], (*opt.uid)[1], (*opt.uid)[2]);
}

void Board::Impl::power_on() {
  started = true;
  save();
  chip.power_on();
  chip_now_ns = FOREVER;
  if (!opt.backup_file) {
    for (unsigned i = 0; i < RTC_BKP_COUNT; ++i) chip.set_backup_register(i, 0);
  }
  if (opt.boot_flag) chip.set_backup_register(0, *opt.boot_flag);
  chip.set_reset_flags(cause_flags(opt.reset_cause));
  apply_identity();
  for (Ram& r : rams) std::fill(r.mem.begin(), r.mem.end(), 0);
  inbound.clear();
  outbound.clear();
  power_reported = false;
  led_lit = chip.led_lit();
  real_origin = clock::now();
  virtual_origin_ns = now_ns();
  emit(Reset{cause_name(opt.reset_cause)});
  start_cpu();
}

void Board::Impl::system_reset(uint32_t flag, const char* cause) {
  save();
  chip.system_reset(flag);
  chip_now_ns = FOREVER;
  apply_identity();
  led_lit = chip.led_lit();
  emit(Reset{cause});
  start_cpu();
}

}  // namespace emu
