// h7sim: the bootloader's resident loop running on this machine against the chip model, with
// UART7 on a pseudo-terminal and time paced to real time, so that a host tool can talk to the
// real protocol code without a board.
#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "bootloader/bl_protocol.h"
#include "bootloader/board_info.h"
#include "bootloader/support.h"
#include "chip_bus/chip_bus.h"
#include "flash_file.h"
#include "kit/host/host.h"
#include "kit/host/link.h"
#include "sim/chip.h"
#include "util/cli_errors.h"

namespace {

kit::host::Host* active_host = nullptr;
volatile std::sig_atomic_t reset_requested = 0;

extern "C" void on_signal(int) {
  if (active_host) active_host->stop();
}

extern "C" void on_hangup(int) {
  reset_requested = 1;
}

// The bootloader's rule for starting an image: none of its first eight words erased, its
// reset vector inside the firmware area.
bool image_startable() {
  for (uint32_t offset = 0; offset < 32; offset += 4) {
    if (flash_func_read_word(offset) == 0xFFFFFFFF) return false;
  }
  uint32_t reset = flash_func_read_word(4);
  return reset >= APP_BASE && reset - APP_BASE < board_info.fw_size;
}

// Stands for an application that never speaks the protocol: the line is read and ignored
// until a pin reset (SIGHUP) brings the bootloader back.
void run_silent_application() {
  reset_requested = 0;
  while (!reset_requested) {
    while (cin(0) >= 0) {
    }
  }
}

// Forwards every access to the chip and writes the flash file back while it changes: at most
// every half second of real time, once flash operations have run since the last save.
class SavingBus final : public chip_bus::ChipBus {
 public:
  SavingBus(sim::Chip& chip, std::optional<std::filesystem::path> path)
      : ChipBus(chip), path_(std::move(path)), saved_ops_(chip.flash_operations()) {}

  void save() {
    if (!path_) return;
    h7sim::save_flash(*path_, chip().flash());
    saved_ops_ = chip().flash_operations();
    saved_at_ = std::chrono::steady_clock::now();
  }

  void write32(uint32_t addr, uint32_t value) override {
    ChipBus::write32(addr, value);
    if (path_ && chip().flash_operations() != saved_ops_ &&
        std::chrono::steady_clock::now() - saved_at_ > std::chrono::milliseconds(500)) {
      save();
    }
  }

 private:
  std::optional<std::filesystem::path> path_;
  uint32_t saved_ops_;
  std::chrono::steady_clock::time_point saved_at_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"h7sim: the h7boot resident loop on this machine, with UART7 on a pseudo-terminal"};
  std::string flash_path;
  uint32_t timeout_ms = 0;
  app.add_option("--flash", flash_path,
                 "keep the 2 MiB flash image in this file (created erased when missing)");
  app.add_option("--timeout", timeout_ms, "resident timeout in ms; 0 stays resident")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const bool digits = !text.empty() && text.size() <= 10 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && std::stoull(text) <= UINT32_MAX) return {};
            return "'" + text + "' is not a number of milliseconds from 0 to 4294967295";
          },
          "MS"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return util::end_parse(app, e, "h7sim");
  }

  try {
    sim::Chip chip;
    std::optional<std::filesystem::path> path;
    if (!flash_path.empty()) {
      path = flash_path;
      try {
        h7sim::load_flash(*path, chip.flash());
      } catch (const std::exception& e) {
        return util::refuse_arguments("h7sim", e.what(),
                                      "give --flash a flash file h7sim kept, or a new name");
      }
    }
    SavingBus bus(chip, path);
    bus.save();

    auto pty = kit::host::Pty::open();
    kit::host::FdLink link(pty.master);
    kit::host::Host host(bus, link, {.paced = true});
    active_host = &host;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    struct sigaction hup {};
    hup.sa_handler = on_hangup;
    sigaction(SIGHUP, &hup, nullptr);

    std::cout << "uart7: " << pty.slave_path << std::endl;

    host.run([timeout_ms] {
      init_uarts();
      flash_init();
      for (;;) {
        bootloader(timeout_ms);
        if (image_startable()) {
          std::cerr << "h7sim: the image is startable: the line stays silent, as under an "
                       "application, until SIGHUP (a pin reset)"
                    << std::endl;
          run_silent_application();
          std::cerr << "h7sim: reset: the bootloader serves again" << std::endl;
        } else {
          std::cerr << "h7sim: the resident loop ended (reboot or timeout) and the image is not "
                       "startable, so it serves again"
                    << std::endl;
        }
      }
    });
    active_host = nullptr;
    bus.save();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "h7sim: " << e.what() << std::endl;
    return 1;
  }
}
