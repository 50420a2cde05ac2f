// The entry of the bootloader's own logic: the start-up decision, then the resident loop.
#include <cstdint>

#include "bootloader/bl_protocol.h"
#include "bootloader/custom.h"
#include "bootloader/support.h"
#include "common/stm32_util.h"
#include "common/watchdog.h"
#include "kit/placement.h"

namespace {

// The ordinary cold start waits this long for a host before trying the application.
constexpr uint32_t RESIDENT_TIMEOUT_MS = 10000;

}  // namespace

// Kept whole under its own name, so that a debugger's `break main` finds it.
KIT_DEBUGGER_ENTRY int main() {
  custom_startup();

  const uint32_t flag = check_fast_reboot();
  const bool wd = stm32_was_watchdog_reset();

  bool try_boot;
  uint32_t timeout;
  if (wd) {
    try_boot = true;
    timeout = 0;
  } else if (flag == BOOT_FLAG_STAY) {
    try_boot = false;
    timeout = 0;
  } else if (flag == BOOT_FLAG_FAST) {
    try_boot = true;
    timeout = 0;
  } else {
    try_boot = false;
    timeout = RESIDENT_TIMEOUT_MS;
  }

  set_fast_reboot(0);

  if (try_boot) {
    jump_to_app();
  }

  init_uarts();
  flash_init();

  for (;;) {
    bootloader(timeout);
    jump_to_app();
  }
}
