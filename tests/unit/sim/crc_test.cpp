// The CRC unit's model against the test oracle's CRC-32 (the protocol's settings) and against a
// polynomial long division written here for every other setting, with data fed by bytes,
// half-words and words.
#include <random>
#include <vector>

#include "chip_fixture.h"
#include "crc_oracle.h"

namespace {

using simtest::ChipFixture;
using simtest::mentions;

constexpr uint32_t kEthernetPoly = 0x04C11DB7;
constexpr uint32_t REV_IN_BYTE = 1u << CRC_CR_REV_IN_Pos;
constexpr uint32_t REV_IN_HALF = 2u << CRC_CR_REV_IN_Pos;
constexpr uint32_t REV_IN_WORD = 3u << CRC_CR_REV_IN_Pos;
constexpr unsigned kPolyBits[] = {32, 16, 8, 7};  // by POLYSIZE
constexpr unsigned kUnitBits[] = {0, 8, 16, 32};  // by REV_IN

struct Settings {
  unsigned polysize;  // CR.POLYSIZE
  uint32_t pol;
  uint32_t init;
  unsigned rev_in;  // CR.REV_IN
  bool rev_out;
  uint32_t cr() const {
    return polysize << CRC_CR_POLYSIZE_Pos | rev_in << CRC_CR_REV_IN_Pos |
           (rev_out ? CRC_CR_REV_OUT : 0);
  }
};

struct Write {
  unsigned bytes;
  uint32_t value;
};

// The message's bits in the order the unit takes them: writes in turn; within one, its reversal
// units from the most significant down, each unit's bits from its lowest up (from its highest
// without reversal).
std::vector<bool> message_bits(const std::vector<Write>& writes, unsigned unit) {
  std::vector<bool> bits;
  for (const Write& w : writes) {
    const unsigned width = 8 * w.bytes;
    const unsigned u = unit == 0 ? width : unit;
    for (unsigned top = width; top >= u; top -= u) {
      for (unsigned k = 0; k < u; ++k) {
        const unsigned bit = unit == 0 ? top - 1 - k : top - u + k;
        bits.push_back(((w.value >> bit) & 1u) != 0);
      }
      if (top == u) break;
    }
  }
  return bits;
}

// (INIT·x^L + M(x)·x^n) mod P(x), P = x^n + POL, by long division over the coefficients; the
// result reversed over n bits under REV_OUT.
uint32_t reference_crc(const Settings& s, const std::vector<Write>& writes) {
  const unsigned n = kPolyBits[s.polysize];
  const std::vector<bool> m = message_bits(writes, kUnitBits[s.rev_in]);
  const size_t length = m.size();
  std::vector<bool> a(length + n, false);  // a[i]: the coefficient of x^i
  for (size_t k = 0; k < length; ++k) a[n + length - 1 - k] = m[k];
  for (unsigned i = 0; i < n; ++i) a[length + i] = a[length + i] ^ (((s.init >> i) & 1u) != 0);
  for (size_t d = a.size(); d-- > n;) {
    if (!a[d]) continue;
    a[d] = false;
    for (unsigned i = 0; i < n; ++i) a[d - n + i] = a[d - n + i] ^ (((s.pol >> i) & 1u) != 0);
  }
  uint32_t crc = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (a[i]) crc |= 1u << (s.rev_out ? n - 1 - i : i);
  }
  return crc;
}

std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Little-endian writes of `bytes` bytes each, as a CPU storing the data from memory makes them.
std::vector<Write> writes_of(const std::vector<uint8_t>& data, unsigned bytes) {
  std::vector<Write> writes;
  for (size_t at = 0; at + bytes <= data.size(); at += bytes) {
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint32_t{data[at + i]} << (8 * i);
    writes.push_back({bytes, v});
  }
  return writes;
}

class CrcUnit : public ChipFixture {
 protected:
  void SetUp() override { chip.write32(RCC_C1_AHB4ENR, RCC_AHB4ENR_CRCEN); }

  void configure(const Settings& s) {
    chip.write32(CRC_POL, s.pol);
    chip.write32(CRC_CR, s.cr());
    chip.write32(CRC_INIT, s.init);
  }

  void feed(const std::vector<Write>& writes) {
    for (const Write& w : writes) {
      if (w.bytes == 4) {
        chip.write32(CRC_DR, w.value);
      } else {
        ASSERT_TRUE(chip.write_narrow(CRC_DR, w.bytes, w.value));
      }
    }
  }
};

// The protocol's CRC (reflected CRC-32, start 0, no final XOR) by each feed width, reversed by
// the unit of that width.
struct ProtocolFeed {
  const char* name;
  unsigned bytes;
  uint32_t rev_in;
};

class CrcProtocol : public CrcUnit, public ::testing::WithParamInterface<ProtocolFeed> {};

TEST_P(CrcProtocol, GivesTheOraclesCrc) {
  std::mt19937 rng(42);
  for (const size_t length : {4u, 64u, 1000u, 4096u}) {
    const std::vector<uint8_t> data = random_bytes(rng, length);
    chip.write32(CRC_POL, kEthernetPoly);
    chip.write32(CRC_CR, GetParam().rev_in | CRC_CR_REV_OUT);
    chip.write32(CRC_INIT, 0);
    feed(writes_of(data, GetParam().bytes));
    EXPECT_EQ(chip.read32(CRC_DR), oracle::crc_bitwise(0, data)) << length << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Feeds, CrcProtocol,
                         ::testing::Values(ProtocolFeed{"Words", 4, REV_IN_WORD},
                                           ProtocolFeed{"HalfWords", 2, REV_IN_HALF},
                                           ProtocolFeed{"Bytes", 1, REV_IN_BYTE}),
                         [](const auto& info) { return std::string(info.param.name); });

// Random polynomial sizes, odd polynomials, start values, reversals and mixed feed widths.
TEST_F(CrcUnit, MatchesTheLongDivisionForRandomSettings) {
  std::mt19937 rng(7);
  for (unsigned round = 0; round < 400; ++round) {
    Settings s{static_cast<unsigned>(rng() % 4), static_cast<uint32_t>(rng()) | 1u,
               static_cast<uint32_t>(rng()), 0, (rng() & 1) != 0};
    const unsigned n = kPolyBits[s.polysize];
    if (n < 32) s.pol &= (1u << n) - 1;
    s.rev_in = static_cast<unsigned>(rng() % 4);
    const unsigned min_bytes = s.rev_in == 0 ? 1 : kUnitBits[s.rev_in] / 8;
    std::vector<Write> writes;
    for (unsigned i = rng() % 12; i > 0; --i) {
      unsigned bytes = 1u << (rng() % 3);
      if (bytes < min_bytes) bytes = min_bytes;
      const uint32_t value = bytes == 4 ? static_cast<uint32_t>(rng())
                                        : static_cast<uint32_t>(rng()) & ((1u << (8 * bytes)) - 1);
      writes.push_back({bytes, value});
    }
    configure(s);
    feed(writes);
    ASSERT_EQ(chip.read32(CRC_DR), reference_crc(s, writes))
        << "round " << round << ": POLYSIZE " << s.polysize << " POL 0x" << std::hex << s.pol
        << " INIT 0x" << s.init << " REV_IN " << s.rev_in << " REV_OUT " << s.rev_out;
  }
}

TEST_F(CrcUnit, ResetsToItsResetValuesAndTheEthernetPolynomial) {
  EXPECT_EQ(chip.read32(CRC_DR), 0xFFFFFFFFu);
  EXPECT_EQ(chip.read32(CRC_INIT), 0xFFFFFFFFu);
  EXPECT_EQ(chip.read32(CRC_POL), kEthernetPoly);
  EXPECT_EQ(chip.read32(CRC_CR), 0u);
  EXPECT_EQ(chip.read32(CRC_IDR), 0u);
}

TEST_F(CrcUnit, ResetAndInitReloadTheStartValueAndLeaveIdr) {
  chip.write32(CRC_INIT, 0x12345678);
  EXPECT_EQ(chip.read32(CRC_DR), 0x12345678u) << "an INIT write loads the CRC";
  chip.write32(CRC_IDR, 0xCAFEF00D);
  chip.write32(CRC_DR, 0xDEADBEEF);
  ASSERT_NE(chip.read32(CRC_DR), 0x12345678u);
  chip.write32(CRC_CR, REV_IN_WORD | CRC_CR_RESET);
  EXPECT_EQ(chip.read32(CRC_DR), 0x12345678u);
  EXPECT_EQ(chip.read32(CRC_CR), REV_IN_WORD) << "RESET clears itself";
  EXPECT_EQ(chip.read32(CRC_IDR), 0xCAFEF00Du);
  chip.write32(CRC_CR, 2u << CRC_CR_POLYSIZE_Pos | CRC_CR_RESET);
  EXPECT_EQ(chip.read32(CRC_DR), 0x78u) << "an 8-bit CRC starts from INIT's low byte";
}

TEST_F(CrcUnit, TakesSizedWritesAtDrOnly) {
  struct Narrow {
    uint32_t addr;
    unsigned bytes;
  };
  for (const Narrow n : {Narrow{CRC_IDR, 1}, Narrow{CRC_CR, 1}, Narrow{CRC_INIT, 1},
                         Narrow{CRC_POL, 1}, Narrow{CRC_DR + 1, 1}, Narrow{CRC_CR, 2},
                         Narrow{CRC_INIT + 2, 2}, Narrow{CRC_DR + 2, 2}, Narrow{CRC_DR + 1, 2}}) {
    EXPECT_FALSE(chip.write_narrow(n.addr, n.bytes, 0x0101)) << std::hex << n.addr;
  }
  EXPECT_FALSE(chip.write_narrow(RCC_C1_AHB4ENR, 1, 0)) << "RCC's registers are 32-bit only";
  EXPECT_EQ(chip.read32(CRC_CR), 0u);
  EXPECT_EQ(chip.read32(CRC_INIT), 0xFFFFFFFFu);
}

TEST_F(CrcUnit, RefusesWhatTheUnitDoesNotDo) {
  chip.write32(CRC_POL, 0x04C11DB6);
  EXPECT_TRUE(mentions(take_errors(), "even polynomial"));
  chip.write32(CRC_CR, REV_IN_WORD);
  ASSERT_TRUE(chip.write_narrow(CRC_DR, 1, 0x5A));
  EXPECT_TRUE(mentions(take_errors(), "8-bit write to CRC_DR with REV_IN reversing by 32 bits"));
  chip.write32(CRC_CR, REV_IN_HALF);
  ASSERT_TRUE(chip.write_narrow(CRC_DR, 1, 0x5A));
  EXPECT_TRUE(mentions(take_errors(), "reversing by 16 bits"));
}

TEST_F(CrcUnit, IsAFirmwareErrorWithoutItsClock) {
  chip.write32(CRC_DR, 0x11223344);
  const uint32_t crc = chip.read32(CRC_DR);
  chip.write32(RCC_C1_AHB4ENR, 0);
  chip.write32(CRC_DR, 0x55667788);
  EXPECT_TRUE(chip.write_narrow(CRC_DR, 1, 0x99));
  EXPECT_EQ(chip.read32(CRC_DR), 0u);
  const auto errors = take_errors();
  EXPECT_EQ(errors.size(), 3u);
  EXPECT_TRUE(mentions(errors, "write to CRC at 0x58024C00 while RCC_C1_AHB4ENR.CRCEN is clear"));
  EXPECT_TRUE(mentions(errors, "read of CRC at 0x58024C00 while RCC_C1_AHB4ENR.CRCEN is clear"));
  chip.write32(RCC_AHB4ENR, RCC_AHB4ENR_CRCEN);  // the enable's other view
  EXPECT_EQ(chip.read32(CRC_DR), crc) << "nothing was fed while the clock was off";
}

}  // namespace
