#include "image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "failure.h"

namespace h7load {
namespace {

std::string hex32(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

[[noreturn]] void bad(const std::string& name, const std::string& what) {
  throw Failure(Exit::usage, name + ": " + what);
}

// Data at absolute addresses, gathered from records or segments, then laid into the area.
class Builder {
 public:
  explicit Builder(const std::string& name) : name_(name) {}

  void add(uint64_t address, std::span<const uint8_t> data) {
    if (data.empty()) return;
    uint64_t end = address + data.size();
    if (address < app_base || end > uint64_t{app_base} + area_limit) {
      bad(name_, "data at " + hex32(address) + ".." + hex32(end - 1) +
                     " lies outside the firmware area " + hex32(app_base) + ".." +
                     hex32(uint64_t{app_base} + area_limit - 1) + "; link the application for " +
                     hex32(app_base));
    }
    auto next = pieces_.lower_bound(address);
    bool overlaps =
        (next != pieces_.end() && next->first < end) || (next != pieces_.begin() && [&] {
          auto prev = std::prev(next);
          return prev->first + prev->second.size() > address;
        }());
    if (overlaps) bad(name_, "data at " + hex32(address) + " overlaps data given before");
    pieces_.emplace(address, std::vector<uint8_t>(data.begin(), data.end()));
  }

  Image finish(ImageFormat format) && {
    if (pieces_.empty()) bad(name_, "holds no data");
    auto& [last_address, last] = *pieces_.rbegin();
    size_t length = last_address + last.size() - app_base;
    Image image{format, std::vector<uint8_t>((length + 3) & ~size_t{3}, 0xFF)};
    for (auto& [address, data] : pieces_) {
      std::copy(data.begin(), data.end(), image.bytes.begin() + (address - app_base));
    }
    return image;
  }

 private:
  const std::string& name_;
  std::map<uint64_t, std::vector<uint8_t>> pieces_;
};

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

Image parse_hex(std::string_view text, const std::string& name) {
  Builder builder(name);
  uint64_t base = 0;
  bool ended = false;
  size_t line_no = 0;
  while (!text.empty() && !ended) {
    size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    auto where = [&] { return "line " + std::to_string(line_no) + ": "; };
    if (line[0] != ':') bad(name, where() + "a record must start with ':'");
    line.remove_prefix(1);
    if (line.size() % 2 != 0 || line.size() < 10) bad(name, where() + "truncated record");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < line.size(); i += 2) {
      auto hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
      if (!hi || !lo) bad(name, where() + "not a hexadecimal digit");
      bytes.push_back(uint8_t(*hi << 4 | *lo));
    }
    size_t count = bytes[0];
    if (bytes.size() != count + 5)
      bad(name, where() + "the record says " + std::to_string(count) + " data bytes but holds " +
                    std::to_string(int(bytes.size()) - 5));
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = uint8_t(sum + b);
    if (sum != 0) bad(name, where() + "bad checksum");
    uint32_t offset = uint32_t(bytes[1]) << 8 | bytes[2];
    std::span<const uint8_t> data = std::span(bytes).subspan(4, count);
    auto word16 = [&] {
      if (count != 2) bad(name, where() + "an address record holds 2 data bytes");
      return uint64_t(data[0]) << 8 | data[1];
    };
    switch (bytes[3]) {
      case 0x00:
        builder.add(base + offset, data);
        break;
      case 0x01:
        ended = true;
        break;
      case 0x02:
        base = word16() << 4;
        break;  // extended segment address
      case 0x04:
        base = word16() << 16;
        break;  // extended linear address
      case 0x03:
      case 0x05:
        break;  // start address: the vector table's reset entry decides the start
      default:
        bad(name, where() + "unknown record type " + std::to_string(bytes[3]));
    }
  }
  if (!ended) bad(name, "truncated: the end-of-file record is missing");
  return std::move(builder).finish(ImageFormat::hex);
}

Image parse_elf(std::span<const uint8_t> content, const std::string& name) {
  if (elf_version(EV_CURRENT) == EV_NONE) bad(name, "libelf cannot be initialised");
  std::vector<char> copy(content.begin(), content.end());
  std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(copy.data(), copy.size()), &elf_end);
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF)
    bad(name, std::string("not a valid ELF file: ") + elf_errmsg(-1));
  size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0)
    bad(name, std::string("no program headers: ") + elf_errmsg(-1));
  Builder builder(name);
  bool loadable = false;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), int(i), &ph))
      bad(name, std::string("bad program header: ") + elf_errmsg(-1));
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > content.size() || ph.p_filesz > content.size() - ph.p_offset)
      bad(name, "truncated: segment " + std::to_string(i) + " runs past the end of the file");
    builder.add(ph.p_paddr, content.subspan(ph.p_offset, ph.p_filesz));
    loadable = true;
  }
  if (!loadable) bad(name, "no loadable segment with data");
  return std::move(builder).finish(ImageFormat::elf);
}

bool looks_like_hex(std::span<const uint8_t> content) {
  auto first =
      std::find_if(content.begin(), content.end(), [](uint8_t c) { return !std::isspace(c); });
  if (first == content.end() || *first != ':') return false;
  return std::all_of(content.begin(), content.end(),
                     [](uint8_t c) { return std::isprint(c) || std::isspace(c); });
}

bool named(const std::string& name, std::initializer_list<std::string_view> extensions) {
  std::string ext = std::filesystem::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

uint32_t word_at(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i) {
    uint8_t b = offset + i < bytes.size() ? bytes[offset + i] : 0xFF;
    w |= uint32_t(b) << (8 * i);
  }
  return w;
}

}  // namespace

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::bin:
      return "binary";
    case ImageFormat::hex:
      return "Intel HEX";
    case ImageFormat::elf:
      return "ELF";
  }
  return "?";
}

Image parse_image(std::span<const uint8_t> content, const std::string& name) {
  static constexpr uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
  if (content.size() >= 4 &&
      std::equal(std::begin(elf_magic), std::end(elf_magic), content.begin()))
    return parse_elf(content, name);
  if (looks_like_hex(content))
    return parse_hex(
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), name);
  if (named(name, {".elf", ".axf", ".out"})) bad(name, "named like an ELF file, but it is not one");
  if (named(name, {".hex", ".ihex", ".ihx"}))
    bad(name, "named like an Intel HEX file, but it is not one");
  if (content.empty()) bad(name, "the file is empty");
  if (content.size() > area_limit)
    bad(name, "too big: " + std::to_string(content.size()) + " bytes, the firmware area holds " +
                  std::to_string(area_limit));
  Builder builder(name);
  builder.add(app_base, content);
  return std::move(builder).finish(ImageFormat::bin);
}

Image read_image(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure(Exit::usage, path.string() + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  if (in.bad())
    throw Failure(Exit::usage, path.string() + ": cannot read: " + std::strerror(errno));
  return parse_image(content, path.string());
}

std::vector<std::string> start_problems(const Image& image) {
  std::vector<std::string> problems;
  for (size_t i = 0; i < 8; ++i) {
    if (word_at(image.bytes, 4 * i) == 0xFFFFFFFF) {
      problems.push_back("word " + std::to_string(i) +
                         " of the vector table is 0xFFFFFFFF (erased flash)");
    }
  }
  uint32_t reset = word_at(image.bytes, 4);
  if (reset < app_base || reset - app_base >= area_limit) {
    problems.push_back("the reset vector " + hex32(reset) + " lies outside the firmware area");
  }
  return problems;
}

}  // namespace h7load
