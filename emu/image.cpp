#include "emu/image.h"

#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "util/elf_header.h"
#include "util/input_file.h"

namespace emu {

namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
  throw std::runtime_error(file.string() + ": " + why);
}

// Larger than any firmware ELF file with its debugging sections.
constexpr uint64_t MAX_FIRMWARE_FILE = 64ull << 20;

std::vector<uint8_t> read_file(const std::filesystem::path& file) {
  util::InputFile in(file);
  if (in.size() > MAX_FIRMWARE_FILE) {
    fail(file, std::to_string(in.size()) + " bytes, too big for a firmware image (at most " +
                   std::to_string(MAX_FIRMWARE_FILE) + ")");
  }
  return in.read(MAX_FIRMWARE_FILE);
}

bool is_elf(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
         bytes[3] == 'F';
}

struct ElfCloser {
  void operator()(Elf* e) const { elf_end(e); }
};

std::vector<uint8_t> from_elf(const std::filesystem::path& file, std::vector<uint8_t>& bytes) {
  if (const std::string problem = util::arm_executable_problem(bytes); !problem.empty()) {
    fail(file, "not a firmware image: " + problem);
  }
  if (elf_version(EV_CURRENT) == EV_NONE) fail(file, "libelf is not usable");
  std::unique_ptr<Elf, ElfCloser> elf(
      elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size()));
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail(file, "not a readable ELF file");
  GElf_Ehdr ehdr;
  if (!gelf_getehdr(elf.get(), &ehdr) || ehdr.e_ident[EI_CLASS] != ELFCLASS32 ||
      ehdr.e_machine != EM_ARM) {
    fail(file, "not a 32-bit ARM ELF file");
  }
  size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) fail(file, "no program headers");

  std::vector<uint8_t> image;
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (!gelf_getphdr(elf.get(), static_cast<int>(i), &ph)) fail(file, "bad program header");
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_memsz < ph.p_filesz) fail(file, "a segment with more file data than memory");
    if (ph.p_paddr < SECTOR0_BASE || ph.p_paddr + ph.p_filesz > SECTOR0_BASE + SECTOR0_SIZE) {
      fail(file, "loadable contents outside the bootloader's sector 0x08000000..0x0801FFFF");
    }
    if (ph.p_offset + ph.p_filesz > bytes.size()) fail(file, "truncated ELF file");
    const size_t at = ph.p_paddr - SECTOR0_BASE;
    if (image.size() < at + ph.p_filesz) image.resize(at + ph.p_filesz, 0xFF);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(ph.p_offset), ph.p_filesz,
                image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  if (image.empty()) fail(file, "no loadable contents");
  return image;
}

}  // namespace

std::vector<uint8_t> load_sector0_image(const std::filesystem::path& file) {
  std::vector<uint8_t> bytes = read_file(file);
  if (is_elf(bytes)) return from_elf(file, bytes);
  if (bytes.empty()) fail(file, "empty firmware image");
  if (bytes.size() > SECTOR0_SIZE) fail(file, "binary image larger than the 128 KiB sector 0");
  return bytes;
}

}  // namespace emu
