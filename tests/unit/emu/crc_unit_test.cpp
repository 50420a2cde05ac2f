// The CRC unit reached by a program's stores: DR written by words, half-words and bytes gives
// the protocol's CRC of the data, and a byte store to any other register stays a bus error.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "crc_oracle.h"
#include "emu/board.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t REV_IN_BYTE = 1u << CRC_CR_REV_IN_Pos;
constexpr uint32_t REV_IN_HALF = 2u << CRC_CR_REV_IN_Pos;
constexpr uint32_t REV_IN_WORD = 3u << CRC_CR_REV_IN_Pos;

constexpr std::array<uint32_t, 3> kWords{0x04030201, 0xDEADBEEF, 0x89ABCDEF};
constexpr std::array<uint8_t, 3> kBytes{0x5A, 0x00, 0xFF};
constexpr std::array<uint16_t, 2> kHalves{0x1234, 0xFEDC};

// Little-endian, as the stores leave the data in memory.
std::vector<uint8_t> fed_bytes() {
  std::vector<uint8_t> bytes;
  for (const uint32_t w : kWords) {
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  for (const uint8_t b : kBytes) bytes.push_back(b);
  for (const uint16_t h : kHalves) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  return bytes;
}

struct Outcome {
  uint32_t result;
  std::vector<emu::Fault> faults;
  std::vector<std::string> chip_errors;
};

Outcome run(Program& p) {
  p.spin();
  p.pool();
  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  Outcome r{};
  board.on_event([&](const emu::Event& e) {
    if (const auto* f = std::get_if<emu::Fault>(&e.what)) r.faults.push_back(*f);
    if (const auto* c = std::get_if<emu::ChipError>(&e.what)) r.chip_errors.push_back(c->message);
  });
  board.run_for(1ms);
  r.result = board.read32(RESULTS);
  return r;
}

TEST(CrcUnit, StoresByWordHalfWordAndByteGiveTheProtocolsCrc) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(RCC_C1_AHB4ENR, RCC_AHB4ENR_CRCEN);
  p.store(CRC_CR, REV_IN_WORD | CRC_CR_REV_OUT);
  p.store(CRC_INIT, 0);
  p.ldr_const(1, CRC_DR);
  for (const uint32_t w : kWords) {
    p.ldr_const(0, w);
    p.str(0, 1, 0);
  }
  p.store(CRC_CR, REV_IN_BYTE | CRC_CR_REV_OUT);
  for (const uint8_t b : kBytes) {
    p.movs(0, b);
    p.strb(0, 1, 0);
  }
  p.store(CRC_CR, REV_IN_HALF | CRC_CR_REV_OUT);
  for (const uint16_t h : kHalves) {
    p.ldr_const(0, h);
    p.strh(0, 1, 0);
  }
  p.ldr(2, 1, 0);
  p.ldr_const(4, RESULTS);
  p.str(2, 4, 0);
  const Outcome r = run(p);
  EXPECT_TRUE(r.faults.empty());
  EXPECT_TRUE(r.chip_errors.empty());
  EXPECT_EQ(r.result, oracle::crc_bitwise(0, fed_bytes()));
}

TEST(CrcUnit, AByteStoreToItsControlRegisterIsABusError) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(RCC_C1_AHB4ENR, RCC_AHB4ENR_CRCEN);
  p.ldr_const(1, CRC_CR);
  p.movs(0, CRC_CR_REV_OUT);
  p.strb(0, 1, 0);
  const Outcome r = run(p);
  ASSERT_FALSE(r.faults.empty());
  EXPECT_NE(r.faults[0].what.find("8-bit write to the 32-bit register 0x58024C08"),
            std::string::npos)
      << r.faults[0].what;
}

}  // namespace
