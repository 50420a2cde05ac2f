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
  // flash: the mapped array, for the patch's whole life.
  explicit FlashPatch(std::span<uint8_t> flash) : flash_(flash) {}

  // Keeps what the array holds at offset, to be put back by restore().
  void keep(uint32_t offset, uint32_t size) {
    Kept k{offset, size, {}};
    std::memcpy(k.bytes.data(), flash_.data() + offset, size);
    kept_ = k;
  }
  // The array holds what the flash controller made of it again.
  void restore() {
    if (!kept_) return;
    std::memcpy(flash_.data() + kept_->offset, kept_->bytes.data(), kept_->size);
    kept_.reset();
  }

 private:
  std::span<uint8_t> flash_;
  struct Kept {
    uint32_t offset;  // in the array
    uint32_t size;
    std::array<uint8_t, 8> bytes;
  };
  std::optional<Kept> kept_;
};

}  // namespace emu
