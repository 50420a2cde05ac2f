/*
 * Gives the startup hook an empty body, so its caller still links.
 */
#include "bootloader/custom.h"

void custom_startup() {}
