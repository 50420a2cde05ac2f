// The protocol engine of the resident loader, the status LED mode and the millisecond tick.
#pragma once

#include <cstdint>

enum led_state : uint8_t { LED_BLINK = 0, LED_ON = 1, LED_OFF = 2 };

// Millisecond countdowns: [0] the resident timeout, [1] the LED blink countdown.
extern volatile uint32_t timer[2];

void led_set(led_state state);

// Serves the host until the timeout (ms, 0 = none) runs out before a host has taken control,
// or until a reboot command succeeds.
void bootloader(uint32_t timeout);

// Starts the application at APP_BASE when its image is startable; otherwise returns having
// changed nothing.
void jump_to_app();
