#include "firmware_statics.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" {
extern unsigned char h7_firmware_statics_begin[];
extern unsigned char h7_firmware_statics_end[];
}

namespace h7fuzz {

namespace {

std::vector<uint64_t>& saved() {
  static std::vector<uint64_t> copy;
  return copy;
}

volatile uint64_t* section_words() {
  return reinterpret_cast<volatile uint64_t*>(h7_firmware_statics_begin);
}

// The section holds AddressSanitizer's red zones between the globals: it is copied word by word
// without instrumentation, and through volatile accesses so that no library copy, which the
// sanitizer checks, takes the loop's place.
__attribute__((no_sanitize("address"))) void copy_out(uint64_t* to, size_t words) {
  const volatile uint64_t* from = section_words();
  for (size_t i = 0; i < words; ++i) to[i] = from[i];
}

__attribute__((no_sanitize("address"))) void copy_in(const uint64_t* from, size_t words) {
  volatile uint64_t* to = section_words();
  for (size_t i = 0; i < words; ++i) to[i] = from[i];
}

size_t section_words_count() {
  return firmware_statics_size() / sizeof(uint64_t);
}

}  // namespace

size_t firmware_statics_size() {
  return static_cast<size_t>(h7_firmware_statics_end - h7_firmware_statics_begin);
}

void save_firmware_statics() {
  if (!saved().empty()) return;
  if (firmware_statics_size() == 0) {
    std::fputs("h7 fuzz: the firmware statics section is empty: was firmware_statics.ld linked?\n",
               stderr);
    std::abort();
  }
  saved().resize(section_words_count());
  copy_out(saved().data(), saved().size());
}

void restore_firmware_statics() {
  if (saved().empty()) {
    std::fputs("h7 fuzz: firmware statics restored before they were saved\n", stderr);
    std::abort();
  }
  copy_in(saved().data(), saved().size());
}

}  // namespace h7fuzz
