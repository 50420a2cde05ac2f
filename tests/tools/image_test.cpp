// Image reading: every format by content, and every kind of bad file.
#include "image.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "crc32.h"
#include "crc_oracle.h"
#include "failure.h"

namespace {

using h7load::Exit;
using h7load::Failure;
using h7load::Image;
using h7load::ImageFormat;
using Bytes = std::vector<uint8_t>;

std::string hex_record(uint8_t type, uint16_t address, const Bytes& data) {
  Bytes r{uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = uint8_t(sum + b);
  r.push_back(uint8_t(-sum));
  std::string line = ":";
  char two[3];
  for (uint8_t b : r) {
    std::snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  return line + "\r\n";
}

std::string hex_eof() {
  return hex_record(0x01, 0, {});
}

// An S-record of `type` with an address of `width` bytes; `sum_delta` spoils the checksum.
std::string srec(char type, size_t width, uint64_t address, const Bytes& data,
                 uint8_t sum_delta = 0) {
  Bytes r{uint8_t(width + data.size() + 1)};
  for (size_t i = width; i-- > 0;) r.push_back(uint8_t(address >> (8 * i)));
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = uint8_t(sum + b);
  r.push_back(uint8_t(~sum + sum_delta));
  std::string line = std::string("S") + type;
  char two[3];
  for (uint8_t b : r) {
    std::snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  return line + "\n";
}

// The file header of an executable with `segments` program headers right behind it.
template <class Ehdr, class Phdr>
Ehdr elf_header(unsigned char elf_class, uint16_t machine, size_t segments) {
  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = elf_class;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_EXEC;
  eh.e_machine = machine;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Phdr);
  eh.e_phnum = uint16_t(segments);
  return eh;
}

// An ELF64 file with one loadable segment at `paddr`.
Bytes elf64_file(uint64_t paddr, const Bytes& data) {
  auto eh = elf_header<Elf64_Ehdr, Elf64_Phdr>(ELFCLASS64, EM_AARCH64, 1);
  Elf64_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_offset = sizeof eh + sizeof ph;
  ph.p_vaddr = ph.p_paddr = paddr;
  ph.p_filesz = ph.p_memsz = data.size();
  Bytes out(sizeof eh + sizeof ph);
  std::memcpy(out.data(), &eh, sizeof eh);
  std::memcpy(out.data() + sizeof eh, &ph, sizeof ph);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct Segment {
  uint32_t type, paddr, vaddr;
  Bytes data;
  uint32_t memsz;
};

Bytes elf_file(const std::vector<Segment>& segments) {
  auto eh = elf_header<Elf32_Ehdr, Elf32_Phdr>(ELFCLASS32, EM_ARM, segments.size());
  Bytes out(sizeof eh + segments.size() * sizeof(Elf32_Phdr));
  std::memcpy(out.data(), &eh, sizeof eh);
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    Elf32_Phdr ph{};
    ph.p_type = s.type;
    ph.p_offset = uint32_t(out.size());
    ph.p_vaddr = s.vaddr;
    ph.p_paddr = s.paddr;
    ph.p_filesz = uint32_t(s.data.size());
    ph.p_memsz = s.memsz;
    ph.p_flags = PF_R;
    std::memcpy(out.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    out.insert(out.end(), s.data.begin(), s.data.end());
  }
  return out;
}

Bytes text(const std::string& s) {
  return {s.begin(), s.end()};
}

Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// The extended linear address record of the area's first 64 KiB.
const std::string ela = hex_record(0x04, 0, {0x08, 0x02});

// The expected area content: `pieces` at their offsets, 0xFF between, padded to 4 bytes.
Bytes area(std::initializer_list<std::pair<size_t, Bytes>> pieces) {
  size_t end = 0;
  for (auto& [at, data] : pieces) end = std::max(end, at + data.size());
  Bytes out((end + 3) & ~size_t{3}, 0xFF);
  for (auto& [at, data] : pieces) std::copy(data.begin(), data.end(), out.begin() + at);
  return out;
}

struct GoodCase {
  const char* label;
  std::string name;
  std::function<Bytes()> content;
  ImageFormat format;
  std::function<Bytes()> expected;
  const char* warning = nullptr;  // a part of the one warning the file gets; none when null
  uint32_t base = h7load::app_base;
  friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.label; }
};

class ImageReads : public testing::TestWithParam<GoodCase> {};

TEST_P(ImageReads, PlacesEveryByteAtItsOffset) {
  const auto& c = GetParam();
  Image image = h7load::parse_image(c.content(), c.name, c.base);
  EXPECT_EQ(image.format, c.format);
  EXPECT_EQ(image.bytes, c.expected());
  if (c.warning == nullptr) {
    EXPECT_TRUE(image.warnings.empty()) << image.warnings.front();
  } else {
    ASSERT_EQ(image.warnings.size(), 1u);
    EXPECT_NE(image.warnings[0].find(c.name + ": "), std::string::npos) << image.warnings[0];
    EXPECT_NE(image.warnings[0].find(c.warning), std::string::npos) << image.warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ImageReads,
    testing::Values(
        GoodCase{"bin", "app.bin", [] { return filled(10, 1); }, ImageFormat::bin,
                 [] {
                   return area({{0, filled(10, 1)}});
                 }},
        // Content decides: an ELF file named .bin is read as ELF.
        GoodCase{"elf_named_bin", "app.bin",
                 [] {
                   return elf_file({{PT_LOAD, 0x08020000, 0x08020000, filled(8, 3), 8}});
                 },
                 ImageFormat::elf,
                 [] {
                   return area({{0, filled(8, 3)}});
                 }},
        GoodCase{"hex_linear", "app.hex",
                 [] {
                   return text(hex_record(0x04, 0, {0x08, 0x02}) +
                               hex_record(0x00, 0x0000, filled(16, 0x10)) +
                               hex_record(0x00, 0x0100, filled(3, 0x40)) +
                               hex_record(0x05, 0, {8, 2, 2, 1}) + hex_eof());
                 },
                 ImageFormat::hex,
                 [] {
                   return area({{0, filled(16, 0x10)}, {0x100, filled(3, 0x40)}});
                 }},
        // A second extended linear address record moves on to the next 64 KiB.
        GoodCase{"hex_crossing_64k", "app.ihex",
                 [] {
                   return text(hex_record(0x04, 0, {0x08, 0x02}) +
                               hex_record(0x00, 0xFFFC, filled(4, 0x50)) +
                               hex_record(0x04, 0, {0x08, 0x03}) +
                               hex_record(0x00, 0x0000, filled(4, 0x60)) + hex_eof());
                 },
                 ImageFormat::hex,
                 [] {
                   return area({{0xFFFC, filled(4, 0x50)}, {0x10000, filled(4, 0x60)}});
                 }},
        // Flash content by physical address: .data's load image sits behind the code; a
        // segment without file data and a non-loadable one add nothing.
        GoodCase{"elf_segments", "app.elf",
                 [] {
                   return elf_file({{PT_LOAD, 0x08020000, 0x08020000, filled(12, 0x20), 12},
                                    {PT_LOAD, 0x08020010, 0x24000000, filled(6, 0x70), 64},
                                    {PT_LOAD, 0x24000100, 0x24000100, {}, 256},
                                    {PT_NOTE, 0x08030000, 0x08030000, filled(4, 0x90), 4}});
                 },
                 ImageFormat::elf,
                 [] {
                   return area({{0, filled(12, 0x20)}, {0x10, filled(6, 0x70)}});
                 }},
        // Every address width, a header, a count and an end record; named .bin.
        GoodCase{"srec_all_widths", "app.bin",
                 [] {
                   return text(
                       srec('0', 2, 0, text("app")) + srec('3', 4, 0x08020000, filled(16, 0x10)) +
                       srec('2', 3, 0x020000, {}) + srec('3', 4, 0x08020100, filled(3, 0x40)) +
                       srec('5', 2, 3, {}) + srec('7', 4, 0x08020201, {}));
                 },
                 ImageFormat::srec,
                 [] {
                   return area({{0, filled(16, 0x10)}, {0x100, filled(3, 0x40)}});
                 }},
        GoodCase{"srec_s6_count_s8_end", "app.s37",
                 [] {
                   return text(srec('3', 4, 0x08020004, filled(8, 1)) + srec('6', 3, 1, {}) +
                               srec('8', 3, 0, {}));
                 },
                 ImageFormat::srec,
                 [] {
                   return area({{4, filled(8, 1)}});
                 }},
        // As srec_cat writes them by default: a count record at the end, no end record.
        GoodCase{"srec_count_without_end", "app.srec",
                 [] {
                   return text(srec('3', 4, 0x08020000, filled(8, 1)) +
                               srec('3', 4, 0x08020008, filled(4, 9)) + srec('5', 2, 2, {}));
                 },
                 ImageFormat::srec,
                 [] {
                   return area({{0, filled(12, 1)}});
                 },
                 "no end record (S7, S8 or S9); the count record at the end matches the 2 data"},
        // Bytes given twice with the same values are taken once.
        GoodCase{"hex_identical_overlap", "app.hex",
                 [] {
                   return text(ela + hex_record(0, 0, filled(8, 1)) +
                               hex_record(0, 4, filled(8, 5)) + hex_eof());
                 },
                 ImageFormat::hex,
                 [] {
                   return area({{0, filled(12, 1)}});
                 },
                 "4 bytes are given more than once, with the same values (the first at "
                 "0x8020004)"},
        GoodCase{"bin_at_a_base", "app.bin", [] { return filled(10, 1); }, ImageFormat::bin,
                 [] {
                   return area({{0x40000, filled(10, 1)}});
                 },
                 nullptr, h7load::app_base + 0x40000}),
    [](const auto& info) { return std::string(info.param.label); });

struct BadCase {
  const char* label;
  std::string name;
  std::function<Bytes()> content;
  const char* message;  // a part of the error text
  uint32_t base = h7load::app_base;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }
};

class ImageRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(ImageRefuses, WithAUsageErrorNamingTheFile) {
  const auto& c = GetParam();
  try {
    h7load::parse_image(c.content(), c.name, c.base);
    FAIL() << "accepted";
  } catch (const Failure& f) {
    EXPECT_EQ(f.exit(), Exit::usage);
    EXPECT_NE(std::string(f.what()).find(c.name + ": "), std::string::npos) << f.what();
    EXPECT_NE(std::string(f.what()).find(c.message), std::string::npos) << f.what();
    EXPECT_FALSE(f.hint().empty()) << "every image error says what to try: " << f.what();
  }
}

// The size decides before the content is read: a sparse file far larger than any image is
// refused without reading gigabytes (the content would be all zero bytes, a raw binary).
TEST(ReadImage, JudgesTheSizeBeforeReading) {
  struct SizeCase {
    uint64_t size;
    const char* message;
  };
  for (auto [size, message] : {SizeCase{3ull << 30, "too big for an image file"},
                               SizeCase{h7load::area_limit + 4, "too big: 1703940 bytes"}}) {
    auto path = std::filesystem::temp_directory_path() /
                ("h7load-sparse-" + std::to_string(::getpid()) + ".bin");
    std::filesystem::resize_file((std::ofstream(path), path), size);
    try {
      h7load::read_image(path);
      ADD_FAILURE() << size << " bytes accepted";
    } catch (const Failure& f) {
      EXPECT_EQ(f.exit(), Exit::usage);
      EXPECT_NE(std::string(f.what()).find(message), std::string::npos) << f.what();
    }
    std::filesystem::remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BadFiles, ImageRefuses,
    testing::Values(
        BadCase{"empty", "app.bin", [] { return Bytes{}; }, "empty"},
        BadCase{"bin_too_big", "app.bin", [] { return Bytes(h7load::area_limit + 1, 0); },
                "too big"},
        BadCase{"hex_without_eof", "app.hex",
                [] { return text(ela + hex_record(0, 0, filled(4, 1))); },
                "end-of-file record is missing"},
        BadCase{"hex_cut_in_a_record", "app.hex",
                [] {
                  return text(ela + hex_record(0, 0, filled(16, 1)).substr(0, 20) + "\n" +
                              hex_eof());
                },
                "line 2: "},
        BadCase{"hex_bad_checksum", "app.hex",
                [] {
                  std::string r = hex_record(0, 0, filled(4, 1));
                  r[r.size() - 3] = r[r.size() - 3] == '0' ? '1' : '0';
                  return text(ela + r + hex_eof());
                },
                "line 2: bad checksum"},
        BadCase{"hex_bad_digit", "app.hex",
                [] { return text(ela + ":04000000GG01020300\n" + hex_eof()); },
                "not a hexadecimal digit"},
        // Segment addressing reaches the first MiB only: far below the area.
        BadCase{"hex_segment_address_below_area", "app.hex",
                [] {
                  return text(hex_record(0x02, 0, {0x10, 0x00}) +
                              hex_record(0, 0x0010, filled(4, 1)) + hex_eof());
                },
                "data at 0x10010..0x10013 lies outside the firmware area"},
        BadCase{"hex_past_the_area", "app.hex",
                [] {
                  return text(hex_record(0x04, 0, {0x08, 0x1B}) +
                              hex_record(0, 0xFFFE, filled(4, 1)) + hex_eof());
                },
                "outside the firmware area"},
        BadCase{"hex_overlap", "app.hex",
                [] {
                  return text(ela + hex_record(0, 0, filled(8, 1)) +
                              hex_record(0, 4, filled(8, 1)) + hex_eof());
                },
                "data at 0x8020004 overlaps data given before with another value (0x01, before "
                "0x05)"},
        BadCase{"hex_record_after_eof", "app.hex",
                [] { return text(ela + hex_eof() + hex_record(0, 0, filled(4, 1))); },
                "line 3: a record after the end record of line 2"},
        BadCase{"elf_linked_for_ram", "app.elf",
                [] {
                  return elf_file({{PT_LOAD, 0x24000000, 0x24000000, filled(8, 1), 8}});
                },
                "outside the firmware area"},
        BadCase{"elf_truncated", "app.elf",
                [] {
                  Bytes e = elf_file({{PT_LOAD, 0x08020000, 0x08020000, filled(64, 1), 64}});
                  e.erase(e.end() - 10, e.end());
                  return e;
                },
                "truncated"},
        BadCase{"elf_no_loadable_data", "app.elf",
                [] {
                  return elf_file({{PT_LOAD, 0x24000000, 0x24000000, {}, 64}});
                },
                "no loadable segment"},
        BadCase{"named_hex_but_binary", "app.hex", [] { return filled(16, 0); }, "not one"},
        // A 64-bit file is no image for the board, whatever its segments hold (here an address
        // plus size that wraps past 2^64).
        BadCase{"elf64_segment_wrapping", "app.elf",
                [] { return elf64_file(0xFFFFFFFFFFFFFFF0, filled(32, 1)); },
                "a 64-bit ELF file, not a 32-bit one"},
        BadCase{
            "srec_bad_checksum", "app.srec",
            [] { return text(srec('3', 4, 0x08020000, filled(4, 1), 1) + srec('7', 4, 0, {})); },
            "line 1: bad checksum"},
        BadCase{"srec_without_end", "app.srec",
                [] { return text(srec('3', 4, 0x08020000, filled(4, 1))); },
                "end record (S7, S8 or S9) is missing"},
        BadCase{"srec_record_after_end", "app.srec",
                [] {
                  return text(srec('3', 4, 0x08020000, filled(16, 1)) + srec('7', 4, 0, {}) + "\n" +
                              srec('3', 4, 0x08020010, filled(32, 1)));
                },
                "line 4: a record after the end record of line 2; the file is not what it seems"},
        BadCase{"srec_without_end_or_matching_count", "app.srec",
                [] {
                  return text(srec('3', 4, 0x08020000, filled(4, 1)) + srec('5', 2, 1, {}) +
                              srec('3', 4, 0x08020004, filled(4, 1)));
                },
                "end record (S7, S8 or S9) is missing"},
        BadCase{"bin_based_below_the_area", "app.bin", [] { return filled(16, 1); },
                "data at 0x8000000..0x800000F lies outside the firmware area", 0x08000000},
        BadCase{"srec_wrong_count", "app.srec",
                [] {
                  return text(srec('3', 4, 0x08020000, filled(4, 1)) + srec('5', 2, 2, {}) +
                              srec('7', 4, 0, {}));
                },
                "line 2: the count record says 2 data records, the file holds 1"},
        BadCase{"srec_s1_below_area", "app.s19",
                [] { return text(srec('1', 2, 0x1000, filled(4, 1)) + srec('9', 2, 0, {})); },
                "data at 0x1000..0x1003 lies outside the firmware area"},
        BadCase{"named_srec_but_binary", "app.srec", [] { return filled(16, 0); }, "not one"}),
    [](const auto& info) { return std::string(info.param.label); });

struct StartCase {
  const char* label;
  std::function<Bytes()> bytes;
  const char* problem;  // nullptr: startable
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }
};

Bytes vectors(uint32_t sp, uint32_t reset, size_t size = 64) {
  Bytes b = filled(size, 0);
  std::memcpy(b.data(), &sp, 4);
  std::memcpy(b.data() + 4, &reset, 4);
  return b;
}

class StartCheck : public testing::TestWithParam<StartCase> {};

TEST_P(StartCheck, FindsWhatTheBootloaderRefuses) {
  const auto& c = GetParam();
  auto problems = h7load::start_problems(Image{{}, ImageFormat::bin, c.bytes(), {}, {}});
  if (!c.problem) {
    EXPECT_TRUE(problems.empty()) << problems.front();
    return;
  }
  ASSERT_FALSE(problems.empty());
  std::string all;
  for (auto& p : problems) all += p + "\n";
  EXPECT_NE(all.find(c.problem), std::string::npos) << all;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, StartCheck,
    testing::Values(StartCase{"startable", [] { return vectors(0x20020000, 0x08020201); }, nullptr},
                    StartCase{"last_reset_address", [] { return vectors(0x20020000, 0x081BFFFF); },
                              nullptr},
                    StartCase{"reset_past_area", [] { return vectors(0x20020000, 0x081C0000); },
                              "reset vector 0x81C0000"},
                    StartCase{"reset_in_bootloader", [] { return vectors(0x20020000, 0x08000201); },
                              "reset vector"},
                    StartCase{"erased_word_7",
                              [] {
                                Bytes b = vectors(0x20020000, 0x08020201);
                                std::fill(b.begin() + 28, b.begin() + 32, 0xFF);
                                return b;
                              },
                              "word 7"},
                    // A short image leaves the rest of its first flash word erased.
                    StartCase{"shorter_than_32_bytes",
                              [] { return vectors(0x20020000, 0x08020201, 16); }, "word 4"}),
    [](const auto& info) { return std::string(info.param.label); });

struct CrcCase {
  const char* name;
  std::string data;
  uint32_t crc;
  friend void PrintTo(const CrcCase& c, std::ostream* os) { *os << c.data.size() << " bytes"; }
};

class Crc : public testing::TestWithParam<CrcCase> {};

TEST_P(Crc, MatchesTheBootloadersCheckValues) {
  const auto& c = GetParam();
  Bytes b(c.data.begin(), c.data.end());
  EXPECT_EQ(h7load::crc32_update(0, b), c.crc);
}

INSTANTIATE_TEST_SUITE_P(CheckValues, Crc,
                         testing::Values(CrcCase{"digits", "123456789", 0x2DFD2D88},
                                         CrcCase{"abc", "abc", 0xCA6598D0},
                                         CrcCase{"four_ff", "\xFF\xFF\xFF\xFF", 0xDEBB20E3},
                                         CrcCase{"empty", "", 0},
                                         CrcCase{"seven_zeros", std::string(7, '\0'), 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AreaCrc, CountsTheRestOfTheAreaAsErased) {
  Bytes image = filled(1000, 7);
  Bytes padded = image;
  padded.resize(0x3000, 0xFF);
  EXPECT_EQ(h7load::area_crc(image, 0x3000), oracle::crc_bitwise(0, padded));
}

// srec_cat (Debian's srecord), the reference tool for these formats, writes files of each kind
// from sparse data; its own conversion of each back to a binary, gaps filled with 0xFF, must be
// what h7load reads out of them.
class SrecCat : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::system("srec_cat --version >/dev/null 2>&1") != 0) GTEST_FAIL() << "no srec_cat";
  }
  static Bytes file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(SrecCat, ConvertsEveryFormatToTheBytesH7loadReads) {
  const std::string format = GetParam();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("h7load-srec-cat-" + std::to_string(getpid()) + "-" + format.substr(1));
  std::filesystem::create_directories(dir);
  // Two pieces with a gap, neither ending on a record's boundary.
  const std::string image = (dir / "image").string(), back = (dir / "back.bin").string();
  const std::string make =
      "srec_cat -generate 0x08020000 0x08020307 -repeat-data 1 2 3 5 8 13 "
      "-generate 0x08021001 0x08021100 -constant 0x5A -o " +
      image + " " + format + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string to_binary = "srec_cat " + image + " " + format +
                                " -fill 0xFF 0x08020000 0x08021100 -offset -0x08020000 -o " + back +
                                " -binary";
  ASSERT_EQ(std::system(to_binary.c_str()), 0) << to_binary;

  const Image read = h7load::read_image(image);
  EXPECT_EQ(read.bytes, file(back));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, SrecCat, testing::Values("-motorola", "-intel"),
                         [](const auto& info) {
                           std::string name = info.param + 1;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
