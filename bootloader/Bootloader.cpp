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
  // RCC_RSR keeps the watchdog's flag through later resets until the application clears it. The
  // word this start leaves says that the flag has been served, so that the same flag does not
  // start the application at once again: a reset button or a later request still finds the
  // bootloader. A stay request was written after the last start, so it is newer than any flag
  // that start saw.
  const bool wd_flag = stm32_was_watchdog_reset();
  const bool wd = wd_flag && flag != BOOT_FLAG_WATCHDOG_SERVED;
  set_fast_reboot(wd_flag ? BOOT_FLAG_WATCHDOG_SERVED : 0);

  const bool stay = flag == BOOT_FLAG_STAY;
  const bool try_boot = !stay && (wd || flag == BOOT_FLAG_FAST);
  const uint32_t timeout = stay || try_boot ? 0 : RESIDENT_TIMEOUT_MS;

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
