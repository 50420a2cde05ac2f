// Bad inputs to the three host programs, one row each: every one ends within a limit with one
// clear line naming what is wrong (and, for h7load and h7sim, a line saying what to try), its
// documented exit status, and nothing written to the files it was given.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>

#include "support.h"
#include "target_build.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Program { h7load, h7emu, h7sim };

const char* path_of(Program p) {
  switch (p) {
    case Program::h7load:
      return H7LOAD_PATH;
    case Program::h7emu:
      return H7EMU_PATH;
    case Program::h7sim:
      return H7SIM_PATH;
  }
  return "";
}

std::string name_of(Program p) {
  return fs::path(path_of(p)).filename().string();
}

// How an ELF image is spoiled.
enum class Spoil {
  none,
  machine_x86,
  relocatable,
  phentsize_zero,
  memsz_short,
  class_64,
  class_bad
};

// A 32-bit ARM executable with one loadable segment at `base` holding a startable vector table,
// spoiled as asked.
std::vector<uint8_t> elf_image(uint32_t base, Spoil spoil) {
  std::vector<uint8_t> data = h7test::make_app(256, 5);
  Elf32_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = EM_ARM;
  h.e_version = EV_CURRENT;
  h.e_entry = base + 0x201;
  h.e_phoff = sizeof h;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf32_Phdr);
  h.e_phnum = 1;
  Elf32_Phdr ph{};
  ph.p_type = PT_LOAD;
  ph.p_offset = sizeof h + sizeof ph;
  ph.p_vaddr = ph.p_paddr = base;
  ph.p_filesz = ph.p_memsz = uint32_t(data.size());
  ph.p_flags = PF_R | PF_X;
  switch (spoil) {
    case Spoil::none:
      break;
    case Spoil::machine_x86:
      h.e_machine = EM_X86_64;
      break;
    case Spoil::relocatable:
      h.e_type = ET_REL;
      break;
    case Spoil::phentsize_zero:
      h.e_phentsize = 0;
      break;
    case Spoil::memsz_short:
      ph.p_memsz = 16;
      break;
    case Spoil::class_64:
      h.e_ident[EI_CLASS] = ELFCLASS64;
      break;
    case Spoil::class_bad:
      h.e_ident[EI_CLASS] = 7;
      break;
  }
  std::vector<uint8_t> file(sizeof h + sizeof ph + data.size());
  std::memcpy(file.data(), &h, sizeof h);
  std::memcpy(file.data() + sizeof h, &ph, sizeof ph);
  std::copy(data.begin(), data.end(), file.begin() + sizeof h + sizeof ph);
  return file;
}

struct BadInput {
  std::string label;
  Program program;
  // In the arguments, "@NAME" stands for the input file NAME (see Inputs below).
  std::vector<std::string> args;
  int exit;
  std::string says;
  std::map<std::string, std::optional<std::string>> env = {};
  friend void PrintTo(const BadInput& c, std::ostream* os) { *os << c.label; }
};

// The files the rows name, in a folder of their own whose listing must not change.
class Inputs {
 public:
  explicit Inputs(const fs::path& dir) : dir_(dir) {
    fs::create_directory(dir_);
    h7test::write_file(dir_ / "app.bin", h7test::make_app(512, 3));
    h7test::write_file(dir_ / "short.bin", std::vector<uint8_t>(10, 0xFF));
    fs::create_directory(dir_ / "folder");
    ::mkfifo((dir_ / "fifo").c_str(), 0644);
    fs::create_symlink(dir_ / "loop2", dir_ / "loop1");
    fs::create_symlink(dir_ / "loop1", dir_ / "loop2");
    const std::pair<const char*, Spoil> spoils[] = {
        {"x86", Spoil::machine_x86},       {"rel", Spoil::relocatable},
        {"phent0", Spoil::phentsize_zero}, {"memsz", Spoil::memsz_short},
        {"class64", Spoil::class_64},      {"classbad", Spoil::class_bad}};
    for (auto [name, spoil] : spoils) {
      h7test::write_file(dir_ / (std::string("app-") + name + ".elf"),
                         elf_image(0x08020000, spoil));
      h7test::write_file(dir_ / (std::string("fw-") + name + ".elf"), elf_image(0x08000000, spoil));
    }
  }

  std::string arg(const std::string& a) const {
    if (!a.starts_with("@")) return a;
    if (a.starts_with("@/")) return a.substr(1);  // a path outside the folder: @/dev/zero
    return (dir_ / a.substr(1)).string();
  }

  // Every entry's name, kind and size.
  std::map<std::string, std::pair<int, uintmax_t>> listing() const {
    std::map<std::string, std::pair<int, uintmax_t>> all;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      std::error_code ec;
      auto status = e.symlink_status(ec);
      uintmax_t size = fs::is_regular_file(status) ? fs::file_size(e.path(), ec) : 0;
      all[e.path().string()] = {int(status.type()), size};
    }
    return all;
  }

 private:
  fs::path dir_;
};

class Refused : public testing::TestWithParam<BadInput> {};

TEST_P(Refused, OneClearLineAndNothingWritten) {
  const BadInput& c = GetParam();
  h7test::TempDir dir;
  Inputs inputs(dir / "inputs");
  const auto before = inputs.listing();
  std::vector<std::string> argv{path_of(c.program)};
  for (const auto& a : c.args) argv.push_back(inputs.arg(a));
  if (c.program == Program::h7emu) {
    auto given = [&c](const char* option) { return std::ranges::count(c.args, option) > 0; };
    if (!given("--firmware"))
      argv.insert(argv.end(), {"--firmware", (h7test::target_dir() / "h7boot.elf").string()});
    if (!given("--uid")) argv.insert(argv.end(), {"--uid", "1,2,3"});
    argv.insert(argv.end(), {"--speed", "fast", "--duration", "1"});
  }
  auto env = c.env;
  env.try_emplace("H7LOAD_PORT", std::nullopt);
  h7test::Process p(argv, dir / "out", dir / "err", env);
  auto status = p.wait_for(30s);
  ASSERT_TRUE(status) << "still runs after 30 s";
  const std::string err = h7test::read_text(dir / "err");
  EXPECT_EQ(*status, c.exit) << err;
  const std::string program = name_of(c.program);
  const std::string first = err.substr(0, err.find('\n'));
  EXPECT_TRUE(first.starts_with(program + ": ")) << err;
  EXPECT_NE(first.find(c.says), std::string::npos) << err;
  std::string rest = err.substr(std::min(err.size(), first.size() + 1));
  EXPECT_TRUE(rest.starts_with("  try: ")) << err;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << err;
  EXPECT_EQ(inputs.listing(), before) << "the inputs were changed";
}

const std::string missing_port = "/no/such/port";

std::vector<BadInput> cases() {
  using P = Program;
  std::vector<BadInput> all = {
      {"h7load_empty_port_list",
       P::h7load,
       {"info"},
       2,
       "H7LOAD_PORT names no port",
       {{"H7LOAD_PORT", ","}}},
      {"h7load_blank_port_list",
       P::h7load,
       {"info"},
       2,
       "H7LOAD_PORT names no port",
       {{"H7LOAD_PORT", " , , "}}},
      {"h7load_port_folder",
       P::h7load,
       {"-p", "@folder", "info"},
       2,
       "not a serial port (a directory)"},
      {"h7load_port_fifo", P::h7load, {"-p", "@fifo", "info"}, 2, "not a serial port (a FIFO)"},
      {"h7load_port_file", P::h7load, {"-p", "@app.bin", "info"}, 2, "not a serial port (a file)"},
      {"h7load_port_loop", P::h7load, {"-p", "@loop1", "info"}, 2, "a loop of symbolic links"},
      {"h7load_port_null", P::h7load, {"-p", "@/dev/null", "info"}, 2, "not a serial port"},
      {"h7load_read_into_fifo",
       P::h7load,
       {"-p", missing_port, "read", "@fifo"},
       2,
       "is not a regular file or a terminal"},
      {"h7load_read_into_loop",
       P::h7load,
       {"-p", missing_port, "read", "@loop1"},
       2,
       "a loop of symbolic links"},
      {"h7load_read_into_folder",
       P::h7load,
       {"-p", missing_port, "read", "@folder"},
       2,
       "is a directory"},
      {"h7sim_timeout_empty", P::h7sim, {"--timeout", ""}, 2, "--timeout: '' is not a number"},
      {"h7sim_timeout_word", P::h7sim, {"--timeout", "x"}, 2, "--timeout: 'x' is not a number"},
      {"h7sim_timeout_negative", P::h7sim, {"--timeout", "-1"}, 2, "from 0 to 4294967295"},
      {"h7sim_timeout_too_big", P::h7sim, {"--timeout", "4294967296"}, 2, "from 0 to 4294967295"},
      {"h7sim_unknown_option", P::h7sim, {"--frob"}, 2, "--frob"},
      {"h7emu_empty_boot_flag", P::h7emu, {"--boot-flag", ""}, 2, "--boot-flag: ''"},
      {"h7emu_empty_idcode", P::h7emu, {"--idcode", ""}, 2, "--idcode: ''"},
      {"h7emu_empty_uid", P::h7emu, {"--uid", ""}, 2, "--uid: ''"},
      {"h7emu_events_full",
       P::h7emu,
       {"--events", "@/dev/full"},
       2,
       "/dev/full: cannot write the events: No space left on device"},
  };
  // Each file that is no image, for each program that reads one.
  struct Unusable {
    std::string label, file, says;
  };
  const Unusable unusable[] = {
      {"fifo", "@fifo", "is a FIFO, not a regular file"},
      {"folder", "@folder", "is a directory, not a file"},
      {"loop", "@loop1", "a loop of symbolic links"},
      {"zero_device", "@/dev/zero", "is a device, not a regular file"},
      {"missing", "@missing.bin", "no such file"},
  };
  for (const auto& u : unusable) {
    all.push_back(
        {"h7load_flash_" + u.label, P::h7load, {"-p", missing_port, "flash", u.file}, 2, u.says});
    all.push_back(
        {"h7load_verify_" + u.label, P::h7load, {"-p", missing_port, "verify", u.file}, 2, u.says});
    all.push_back({"h7emu_firmware_" + u.label, P::h7emu, {"--firmware", u.file}, 2, u.says});
  }
  // Each file of the wrong kind, for each program that keeps its state in one.
  const Unusable no_state_file[] = {
      {"fifo", "@fifo", "not a regular file"}, {"folder", "@folder", "a directory"},
      {"loop", "@loop1", "symbolic links"},    {"zero_device", "@/dev/zero", "not a regular file"},
      {"short", "@short.bin", "10 bytes"},
  };
  for (const auto& u : no_state_file) {
    all.push_back({"h7emu_flash_" + u.label, P::h7emu, {"--flash", u.file}, 2, u.says});
    all.push_back({"h7emu_backup_" + u.label, P::h7emu, {"--backup", u.file}, 2, u.says});
    all.push_back({"h7sim_flash_" + u.label, P::h7sim, {"--flash", u.file}, 2, u.says});
  }
  // Each spoilt ELF image, for h7load (at the area) and h7emu (at sector 0).
  const Unusable elves[] = {
      {"x86", "x86", "built for x86-64, not ARM"},
      {"relocatable", "rel", "a relocatable object (.o), not an executable"},
      {"phentsize_zero", "phent0", "program header entries of 0 bytes, not 32"},
      {"memsz_short", "memsz", "file data"},
      {"class_64", "class64", "a 64-bit ELF file, not a 32-bit one"},
      {"class_bad", "classbad", "ELF class byte 7 is not 32-bit"},
  };
  for (const auto& e : elves) {
    all.push_back({"h7load_elf_" + e.label,
                   P::h7load,
                   {"-p", missing_port, "flash", "@app-" + e.file + ".elf"},
                   2,
                   e.says});
    all.push_back(
        {"h7emu_elf_" + e.label, P::h7emu, {"--firmware", "@fw-" + e.file + ".elf"}, 2, e.says});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Refused, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.label; });

}  // namespace
