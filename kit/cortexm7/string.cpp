// The byte copy and fill the firmware takes from the standard library, in a small form. The
// toolchain's own are unrolled for every alignment and take more than 400 bytes of the
// bootloader's sector; the firmware moves at most 256 bytes at a time, nearly always whole
// aligned words (flash words, the gathering buffer), which these move a word at a time. Kept
// (used) because the compiler may call them for copies of its own after link-time optimisation
// has looked for callers.
#include <cstddef>
#include <cstdint>

namespace {

using word [[gnu::may_alias]] = uint32_t;

bool words_apart(const void* a, const void* b, size_t n) {
  return ((reinterpret_cast<uintptr_t>(a) | reinterpret_cast<uintptr_t>(b) | n) & 3) == 0;
}

}  // namespace

extern "C" {

[[gnu::used]] void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (words_apart(d, s, n)) {
    for (; n > 0; n -= 4, d += 4, s += 4)
      *reinterpret_cast<word*>(d) = *reinterpret_cast<const word*>(s);
  }
  while (n-- > 0) *d++ = *s++;
  return dst;
}

[[gnu::used]] void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  if (words_apart(d, d, n)) {
    const uint32_t w = 0x01010101u * static_cast<uint8_t>(c);
    for (; n > 0; n -= 4, d += 4) *reinterpret_cast<word*>(d) = w;
  }
  while (n-- > 0) *d++ = static_cast<uint8_t>(c);
  return dst;
}
}
