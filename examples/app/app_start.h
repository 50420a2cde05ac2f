// The start of an example application, shared by the example applications: Reset_Handler takes
// the image from the bootloader's hand-off (or a reset) to main. Each application gives its own
// vector table and app_returned, what follows a return from main.
#pragma once

extern "C" {
[[noreturn]] void Reset_Handler();
[[noreturn]] void app_returned();
}
