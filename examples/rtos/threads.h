// The application's threads, made ready for kernel_start().
#pragma once

namespace rtos {

void threads_create();

}  // namespace rtos
