#include "image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "failure.h"
#include "util/elf_header.h"
#include "util/hex.h"
#include "util/input_file.h"

namespace h7load {
namespace {

const std::string rebuild_hint =
    "check that this is the image your build produced; rebuild it if it was cut off or edited";

[[noreturn]] void bad(const std::string& name, const std::string& what,
                      const std::string& hint = rebuild_hint) {
  throw Failure(ErrorCode::bad_image, name + ": " + what, hint);
}

// Data at absolute addresses, gathered from records or segments, then laid into the area.
// Bytes given twice with the same value are taken once, with a warning (tools write some
// records twice); bytes given twice with different values are refused.
class Builder {
 public:
  explicit Builder(const std::string& name) : name_(name) {}

  void add(uint64_t address, std::span<const uint8_t> data) {
    if (data.empty()) return;
    // Compared without forming address + size, which can wrap past 2^64.
    constexpr uint64_t area_end = uint64_t{app_base} + area_limit;
    if (address < app_base || address >= area_end || data.size() > area_end - address) {
      uint64_t last = address + std::min<uint64_t>(data.size() - 1, UINT64_MAX - address);
      bad(name_,
          "data at " + util::hex(address, 0) + ".." + util::hex(last, 0) +
              " lies outside the firmware area " + util::hex(app_base, 0) + ".." +
              util::hex(area_end - 1, 0),
          "link the application for " + util::hex(app_base, 0));
    }
    pieces_.emplace_back(address, std::vector<uint8_t>(data.begin(), data.end()));
  }

  void warn(std::string text) { warnings_.push_back(name_ + ": " + std::move(text)); }

  Image finish(ImageFormat format) && {
    if (pieces_.empty()) bad(name_, "holds no data");
    size_t length = 0;
    for (const auto& [address, data] : pieces_) {
      length = std::max<size_t>(length, address + data.size() - app_base);
    }
    Image image{{}, format, std::vector<uint8_t>((length + 3) & ~size_t{3}, 0xFF), {}, {}};
    std::vector<bool> given(length);
    size_t twice = 0;
    uint64_t first_twice = 0;
    for (const auto& [address, data] : pieces_) {
      for (size_t i = 0; i < data.size(); ++i) {
        const size_t at = address - app_base + i;
        if (!given[at]) {
          given[at] = true;
          image.bytes[at] = data[i];
        } else if (image.bytes[at] != data[i]) {
          bad(name_, "data at " + util::hex(address + i, 0) + " overlaps data given before with " +
                         "another value (" + util::hex(data[i], 2) + ", before " +
                         util::hex(image.bytes[at], 2) + ")");
        } else if (twice++ == 0) {
          first_twice = address + i;
        }
      }
    }
    if (twice != 0) {
      warn(std::to_string(twice) + " bytes are given more than once, with the same values (the " +
           "first at " + util::hex(first_twice, 0) + ")");
    }
    image.warnings = std::move(warnings_);
    for (size_t at = 0; at < length;) {
      if (!given[at]) {
        ++at;
        continue;
      }
      const size_t from = at;
      while (at < length && given[at]) ++at;
      image.ranges.push_back({uint32_t(app_base + from), uint32_t(at - from)});
    }
    return image;
  }

 private:
  const std::string& name_;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces_;
  std::vector<std::string> warnings_;
};

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The records of a text image, one a line: `lead` and a type character (none for HEX) then
// hexadecimal bytes. Calls `record(where, type, bytes)` until it returns false (an end record);
// a record that is not whole, or whose last byte is not its checksum, is refused with its line
// number, and so is a record after the end. Returns whether an end record came.
template <class Record>
bool for_each_record(std::string_view text, const std::string& name, char lead, bool typed,
                     Record record) {
  size_t line_no = 0;
  while (!text.empty()) {
    size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (line.empty()) continue;
    std::string where = "line " + std::to_string(line_no) + ": ";
    if (line[0] != lead) bad(name, where + "a record must start with '" + lead + "'");
    line.remove_prefix(1);
    char type = 0;
    if (typed) {
      if (line.empty()) bad(name, where + "truncated record");
      type = line[0];
      line.remove_prefix(1);
    }
    if (line.size() % 2 != 0 || line.size() < (typed ? 4 : 10))
      bad(name, where + "truncated record");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < line.size(); i += 2) {
      auto hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
      if (!hi || !lo) bad(name, where + "not a hexadecimal digit");
      bytes.push_back(uint8_t(*hi << 4 | *lo));
    }
    // HEX counts the data bytes; S-records count address, data and checksum.
    size_t count = bytes[0], whole = typed ? count + 1 : count + 5;
    if (bytes.size() != whole)
      bad(name, where + "the record says " + std::to_string(count) + " bytes but holds " +
                    std::to_string(bytes.size() - (whole - count)));
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = uint8_t(sum + b);
    if (sum != (typed ? 0xFF : 0)) bad(name, where + "bad checksum");
    if (!record(where, type, std::span<const uint8_t>(bytes))) {
      const size_t end_line = line_no;
      while (!text.empty()) {
        cut = text.find('\n');
        line = text.substr(0, cut);
        text = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
        ++line_no;
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
          bad(name, "line " + std::to_string(line_no) + ": a record after the end record of line " +
                        std::to_string(end_line) + "; the file is not what it seems");
        }
      }
      return true;
    }
  }
  return false;
}

Image parse_hex(std::string_view text, const std::string& name) {
  Builder builder(name);
  uint64_t base = 0;
  const bool ended =
      for_each_record(text, name, ':', false, [&](const std::string& where, char, auto bytes) {
        size_t count = bytes[0];
        uint32_t offset = uint32_t(bytes[1]) << 8 | bytes[2];
        std::span<const uint8_t> data = bytes.subspan(4, count);
        auto word16 = [&] {
          if (count != 2) bad(name, where + "an address record holds 2 data bytes");
          return uint64_t(data[0]) << 8 | data[1];
        };
        switch (bytes[3]) {
          case 0x00:
            builder.add(base + offset, data);
            break;
          case 0x01:
            return false;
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
            bad(name, where + "unknown record type " + std::to_string(bytes[3]));
        }
        return true;
      });
  if (!ended) bad(name, "truncated: the end-of-file record is missing");
  return std::move(builder).finish(ImageFormat::hex);
}

// Motorola S-records: S1/S2/S3 data with 2-, 3- and 4-byte addresses, S5/S6 the number of data
// records so far, S7/S8/S9 the end (their start address is ignored, as for HEX), S0 a header.
// A file that ends with a count record that matches, without an end record (srec_cat writes
// them so by default), is taken with a warning.
Image parse_srec(std::string_view text, const std::string& name) {
  Builder builder(name);
  uint64_t data_records = 0;
  bool counted_last = false;  // the last record was a count record that matched
  const bool ended =
      for_each_record(text, name, 'S', true, [&](const std::string& where, char type, auto bytes) {
        counted_last = false;
        auto field = [&](size_t width) {
          if (bytes.size() < width + 2) bad(name, where + "truncated record");
          uint64_t v = 0;
          for (size_t i = 0; i < width; ++i) v = v << 8 | bytes[1 + i];
          return v;
        };
        switch (type) {
          case '0':
            return true;
          case '1':
          case '2':
          case '3': {
            size_t width = size_t(type - '0') + 1;
            uint64_t address = field(width);
            builder.add(address, bytes.subspan(1 + width, bytes.size() - width - 2));
            ++data_records;
            return true;
          }
          case '5':
          case '6': {
            uint64_t said = field(type == '5' ? 2 : 3);
            if (said != data_records)
              bad(name, where + "the count record says " + std::to_string(said) +
                            " data records, the file holds " + std::to_string(data_records));
            counted_last = true;
            return true;
          }
          case '7':
          case '8':
          case '9':
            field(size_t('9' - type) + 2);
            return false;
          default:
            bad(name, where + "unknown record type S" + std::string(1, type));
        }
      });
  if (!ended && !counted_last) bad(name, "truncated: the end record (S7, S8 or S9) is missing");
  if (!ended) {
    builder.warn("no end record (S7, S8 or S9); the count record at the end matches the " +
                 std::to_string(data_records) + " data records, so the file is taken as whole");
  }
  return std::move(builder).finish(ImageFormat::srec);
}

Image parse_elf(std::span<const uint8_t> content, const std::string& name) {
  if (std::string problem = util::arm_executable_problem(content); !problem.empty())
    bad(name, "not an image for the board: " + problem);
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
    if (ph.p_memsz < ph.p_filesz)
      bad(name, "segment " + std::to_string(i) + " holds " + std::to_string(ph.p_filesz) +
                    " bytes of file data in " + std::to_string(ph.p_memsz) + " bytes of memory");
    if (ph.p_offset > content.size() || ph.p_filesz > content.size() - ph.p_offset)
      bad(name, "truncated: segment " + std::to_string(i) + " runs past the end of the file");
    builder.add(ph.p_paddr, content.subspan(ph.p_offset, ph.p_filesz));
    loadable = true;
  }
  if (!loadable) bad(name, "no loadable segment with data");
  return std::move(builder).finish(ImageFormat::elf);
}

// Text whose first record starts with `lead` (followed by a digit for S-records).
bool looks_like_records(std::span<const uint8_t> content, char lead) {
  auto first =
      std::find_if(content.begin(), content.end(), [](uint8_t c) { return !std::isspace(c); });
  if (first == content.end() || *first != lead) return false;
  if (lead == 'S' && (first + 1 == content.end() || !std::isdigit(first[1]))) return false;
  // One unprintable byte is enough to reject the text formats, so a raw binary that merely begins
  // with the lead character is not taken for records.
  return std::all_of(content.begin(), content.end(),
                     [](uint8_t c) { return std::isprint(c) || std::isspace(c); });
}

bool is_elf(std::span<const uint8_t> content) {
  static constexpr uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
  return content.size() >= 4 &&
         std::equal(std::begin(elf_magic), std::end(elf_magic), content.begin());
}

[[noreturn]] void too_big_binary(const std::string& name, uint64_t size) {
  bad(name,
      "too big: " + std::to_string(size) + " bytes, the firmware area holds " +
          std::to_string(area_limit),
      "a raw binary is placed at " + util::hex(app_base, 0) +
          " as it is; build a smaller image or give the ELF, HEX or S-record file");
}

bool named(const std::string& name, std::initializer_list<std::string_view> extensions) {
  std::string ext = std::filesystem::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Reads a little-endian word: 01 00 02 08 gives 0x08020001. Bytes past the end count as 0xFF, as
// erased flash would read, so short images need no special case.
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
    case ImageFormat::srec:
      return "S-record";
  }
  return "?";
}

namespace {

// The image `content` holds, by its kind.
Image parse_by_content(std::span<const uint8_t> content, const std::string& name, uint32_t base) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  if (is_elf(content)) return parse_elf(content, name);
  if (looks_like_records(content, ':')) return parse_hex(text, name);
  if (looks_like_records(content, 'S')) return parse_srec(text, name);
  if (named(name, {".elf", ".axf", ".out"})) bad(name, "named like an ELF file, but it is not one");
  if (named(name, {".hex", ".ihex", ".ihx"}))
    bad(name, "named like an Intel HEX file, but it is not one");
  if (named(name, {".srec", ".s19", ".s28", ".s37", ".mot"}))
    bad(name, "named like an S-record file, but it is not one");
  if (content.empty()) bad(name, "the file is empty", "give the image your build produced");
  if (content.size() > area_limit) too_big_binary(name, content.size());
  Builder builder(name);
  builder.add(base, content);
  return std::move(builder).finish(ImageFormat::bin);
}

}  // namespace

Image parse_image(std::span<const uint8_t> content, const std::string& name, uint32_t base) {
  Image image = parse_by_content(content, name, base);
  image.file = name;
  return image;
}

Image read_image(const std::filesystem::path& path, uint32_t base) {
  const std::string name = path.string();
  try {
    util::InputFile file(path);
    // The size is judged before the content is read: a huge file is refused at once.
    if (file.size() > max_image_file)
      bad(name,
          "too big for an image file: " + std::to_string(file.size()) + " bytes (at most " +
              std::to_string(max_image_file) + ")",
          "give the image your build produced");
    std::vector<uint8_t> content = file.read(max_image_file);
    if (content.size() > area_limit && !is_elf(content) && !looks_like_records(content, ':') &&
        !looks_like_records(content, 'S'))
      too_big_binary(name, content.size());
    return parse_image(content, name, base);
  } catch (const util::InputFileError& e) {
    throw Failure(ErrorCode::bad_image, e.what(), "give the image file your build produced");
  }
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
  // The first comparison keeps the unsigned subtraction from wrapping. An erased reset vector
  // fails here as well, so it is reported twice: as word 1 and as outside the area.
  if (reset < app_base || reset - app_base >= area_limit) {
    problems.push_back("the reset vector " + util::hex(reset, 0) +
                       " lies outside the firmware area");
  }
  return problems;
}

}  // namespace h7load
