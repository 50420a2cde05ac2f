// What h7emu uses when the command line does not say: where the firmware image is looked for,
// and a unique device identifier of the instance's own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace emu {

// Where the default firmware may be, in the order looked at: beside the executable in a build
// tree (build/host/emu/h7emu finds build/target/h7boot.elf) and in an install tree
// (PREFIX/bin/h7emu finds PREFIX/share/h7boot/h7boot.elf), then in the current folder.
std::vector<std::filesystem::path> firmware_candidates(const std::filesystem::path& executable);

// A plausible identifier (wafer coordinates, then wafer number and lot in ASCII) drawn afresh
// for each process, so that boards emulated side by side differ.
std::array<uint32_t, 3> unique_uid();

}  // namespace emu
