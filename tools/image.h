// Firmware images for the board's firmware area: raw binary, Intel HEX, Motorola S-record and
// ELF, told apart by their content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace h7load {

// The firmware area: the application's vector table at app_base, at most area_limit bytes.
inline constexpr uint32_t app_base = 0x08020000;
inline constexpr uint32_t area_limit = 0x1A0000;
// The largest image file read at all: an ELF with debug information stays far below it.
inline constexpr uint64_t max_image_file = 64 << 20;

enum class ImageFormat { bin, hex, srec, elf };
std::string_view format_name(ImageFormat format);

struct Image {
  std::string file;  // the name it was read by
  ImageFormat format;
  // The area's content from offset 0 (address app_base), gaps filled with 0xFF, padded with
  // 0xFF to a multiple of 4 bytes. Never longer than area_limit.
  std::vector<uint8_t> bytes;
  // What is odd about the file but does not make it wrong, one line each, naming it.
  std::vector<std::string> warnings;
  // The address ranges the file gives data for, in address order, adjacent ones joined.
  struct Range {
    uint32_t address, size;
  };
  std::vector<Range> ranges;
};

// Reads an image; a file that cannot be read, is malformed, too big or puts data outside the
// area throws Failure with Exit::usage and a hint. `name` only labels messages and is checked
// against the content (a file named like HEX, S-record or ELF must be one). A raw binary is
// placed at `base` (inside the area; the other formats carry their addresses). read_image judges
// the file's size before it reads the content.
Image parse_image(std::span<const uint8_t> content, const std::string& name,
                  uint32_t base = app_base);
Image read_image(const std::filesystem::path& path, uint32_t base = app_base);

// Why the bootloader would refuse to start this image (one line per reason); empty when it
// would start it: none of the first eight words erased, the reset vector inside the area.
std::vector<std::string> start_problems(const Image& image);
// The refusal of such an image, and what to do about it.
inline const std::string not_startable = "the bootloader would not start this image";
inline const std::string not_startable_hint =
    "link the application for 0x08020000 with its vector table first; flash --force flashes it "
    "anyway";

}  // namespace h7load
