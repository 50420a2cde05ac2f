#include "flash_file.h"

#include <fstream>
#include <stdexcept>
#include <string>

namespace h7sim {

void load_flash(const std::filesystem::path& path, std::span<uint8_t> flash) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size != flash.size()) {
    throw std::runtime_error(path.string() + ": not a flash image of " +
                             std::to_string(flash.size()) + " bytes");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(flash.data()), static_cast<std::streamsize>(flash.size()))) {
    throw std::runtime_error(path.string() + ": cannot read");
  }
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
