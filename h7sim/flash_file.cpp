#include "flash_file.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/input_file.h"

namespace h7sim {

void load_flash(const std::filesystem::path& path, std::span<uint8_t> flash) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found)
    return;
  // Only a regular file is read: a FIFO, a folder or a device would block, feed an endless read,
  // or be replaced by the first save.
  util::InputFile file(path);
  if (file.size() != flash.size()) {
    throw std::runtime_error(path.string() + ": " + std::to_string(file.size()) +
                             " bytes, not a flash file of h7sim (" + std::to_string(flash.size()) +
                             " bytes)");
  }
  const std::vector<uint8_t> bytes = file.read(flash.size());
  if (bytes.size() != flash.size()) throw std::runtime_error(path.string() + ": ended early");
  std::copy(bytes.begin(), bytes.end(), flash.begin());
}

void save_flash(const std::filesystem::path& path, std::span<const uint8_t> flash) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(flash.data()),
              static_cast<std::streamsize>(flash.size()));
    out.flush();
    if (!out) throw std::runtime_error(tmp.string() + ": cannot write");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) throw std::runtime_error(path.string() + ": cannot replace: " + ec.message());
}

}  // namespace h7sim
