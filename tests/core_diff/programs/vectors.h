// The vector table VTOR points at, in RAM: a program installs its own handlers there.
#pragma once

enum { VECTORS = 16 + 32 };

extern void (*ram_vectors[VECTORS])(void);
