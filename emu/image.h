// Firmware images for the bootloader's sector: an ELF file's loadable contents by physical
// address, or a raw binary for 0x08000000.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace emu {

inline constexpr uint32_t SECTOR0_BASE = 0x08000000;
inline constexpr uint32_t SECTOR0_SIZE = 0x20000;

// The bytes from 0x08000000 on (gaps 0xFF, as erased flash). A file that cannot be read, is
// neither ELF nor fits, or has contents outside sector 0 throws std::runtime_error.
std::vector<uint8_t> load_sector0_image(const std::filesystem::path& file);

}  // namespace emu
