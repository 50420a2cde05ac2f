// The firmware's main as tests and tools with a main of their own call it: the host build renames
// the library's main to this name (bootloader/CMakeLists.txt).
#pragma once

extern "C" int h7boot_main();
