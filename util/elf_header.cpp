#include "util/elf_header.h"

#include <elf.h>

#include <cstring>

namespace util {
namespace {

std::string machine_name(uint16_t machine) {
  switch (machine) {
    case EM_386:
      return "x86";
    case EM_X86_64:
      return "x86-64";
    case EM_AARCH64:
      return "AArch64";
    case EM_RISCV:
      return "RISC-V";
    default:
      return "machine " + std::to_string(machine);
  }
}

std::string type_name(uint16_t type) {
  switch (type) {
    case ET_NONE:
      return "of no type";
    case ET_REL:
      return "a relocatable object (.o), not an executable: link it first";
    case ET_DYN:
      return "a shared object, not an executable";
    case ET_CORE:
      return "a core dump, not an executable";
    default:
      return "of type " + std::to_string(type) + ", not an executable";
  }
}

}  // namespace

std::string arm_executable_problem(std::span<const uint8_t> file) {
  if (file.size() < EI_NIDENT) return "truncated: shorter than an ELF identification";
  const uint8_t elf_class = file[EI_CLASS];
  if (elf_class == ELFCLASS64) return "a 64-bit ELF file, not a 32-bit one";
  if (elf_class != ELFCLASS32)
    return "ELF class byte " + std::to_string(elf_class) + " is not 32-bit";
  if (file[EI_DATA] != ELFDATA2LSB) return "not a little-endian ELF file";
  Elf32_Ehdr header;
  if (file.size() < sizeof header) return "truncated: shorter than an ELF header";
  std::memcpy(&header, file.data(), sizeof header);
  if (header.e_machine != EM_ARM)
    return "built for " + machine_name(header.e_machine) + ", not ARM";
  if (header.e_type != ET_EXEC) return type_name(header.e_type);
  if (header.e_phnum > 0 && header.e_phentsize != sizeof(Elf32_Phdr))
    return "program header entries of " + std::to_string(header.e_phentsize) + " bytes, not " +
           std::to_string(sizeof(Elf32_Phdr));
  return {};
}

}  // namespace util
