// The CRC calculation unit (RM0433, "Cyclic redundancy check calculation unit (CRC)": its
// functional description and its registers):
// - CRC_DR written by 32, 16 or 8 bits feeds that many bits into the CRC, most significant bit
//   first, after the input reversal CR.REV_IN asks for (bit order reversed within each byte,
//   half-word or word); a read returns the CRC, its POLYSIZE bits reversed under CR.REV_OUT.
// - CR.POLYSIZE sets a polynomial of 32, 16, 8 or 7 bits, CRC_POL its coefficients (an even
//   polynomial is not supported: a firmware error), CRC_INIT the start value. CR.RESET and every
//   CRC_INIT write load INIT into the CRC; RESET reads 0. CRC_IDR is free storage.
// - Every access needs RCC_C1_AHB4ENR.CRCEN; one without it is a firmware error (a read gives 0,
//   a write is lost).
// - A reversal by a unit wider than the write (a byte written with REV_IN by half-word or word, a
//   half-word with REV_IN by word) is refused as unimplemented: the manual does not say what it
//   feeds.
#pragma once

#include "sim/device.h"
#include "sim/rcc.h"

namespace sim {

class Crc final : public Device {
 public:
  Crc(FirmwareErrors& errors, const Rcc& rcc);

  void reset() override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  bool write_narrow(uint32_t offset, unsigned bytes, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

 private:
  bool clocked(bool write, uint32_t offset);
  unsigned poly_bits() const;
  uint32_t poly_mask() const;
  void feed(uint32_t data, unsigned bits);
  void write_cr(uint32_t value);

  const Rcc& rcc_;
  uint32_t crc_ = 0, idr_ = 0, cr_ = 0, init_ = 0, pol_ = 0;
};

}  // namespace sim
