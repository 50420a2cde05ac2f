// The 2 MiB flash image of h7sim kept in a file across runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace h7sim {

// Fills flash from the file; a missing file leaves flash as it is (erased) and is created on
// the first save. Throws std::runtime_error when the file is not a regular file, cannot be read
// or has another size.
void load_flash(const std::filesystem::path& path, std::span<uint8_t> flash);

// Writes flash to the file through a temporary file and a rename, so an interrupted save never
// leaves a truncated image. Throws std::runtime_error on failure.
void save_flash(const std::filesystem::path& path, std::span<const uint8_t> flash);

}  // namespace h7sim
