// Chip support routines shared by the drivers.
#pragma once

#include <cstdint>

// Invalidates the data cache, line by line, over [start, start + size).
void stm32_cacheBufferInvalidate(uint32_t start, uint32_t size);
