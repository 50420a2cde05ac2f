// Bytes of the mapped flash array that show the CPU something other than the array for one
// access, put back at the next callback: Unicorn carries a flash store out into the array itself
// once the store hook returns, and a load that hits a stale cache line reads the line's copy
// from there.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace emu {

class FlashPatch {
 public:
  // Keeps what the array holds at offset, to be put back by restore().
  void keep(std::span<const uint8_t> flash, uint32_t offset, uint32_t size) {
    Kept k{offset, size, {}};
    std::memcpy(k.bytes.data(), flash.data() + offset, size);
    kept_ = k;
  }
  // The array holds what the flash controller made of it again.
  void restore(std::span<uint8_t> flash) {
    if (!kept_) return;
    std::memcpy(flash.data() + kept_->offset, kept_->bytes.data(), kept_->size);
    kept_.reset();
  }

 private:
  struct Kept {
    uint32_t offset;  // in the array
    uint32_t size;
    std::array<uint8_t, 8> bytes;
  };
  std::optional<Kept> kept_;
};

}  // namespace emu
