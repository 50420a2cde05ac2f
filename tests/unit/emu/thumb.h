// A tiny Thumb assembler for test programs: a vector table at 0x08000000 and code after it,
// built as bytes for emu::Options::image.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "hw/regs.h"

namespace emu_test {

class Program {
 public:
  static constexpr uint32_t BASE = 0x08000000;
  static constexpr uint32_t CODE = 0x08000400;  // after a 256-entry vector table

  explicit Program(uint32_t initial_sp) : bytes_(CODE - BASE, 0xFF) {
    word_at(BASE, initial_sp);
    for (unsigned e = 1; e < 256; ++e) word_at(BASE + 4 * e, 0);
  }

  uint32_t here() const { return BASE + static_cast<uint32_t>(bytes_.size()); }
  // The vector of exception e points at the code that follows.
  void vector(unsigned e) { word_at(BASE + 4 * e, here() | 1); }

  void h(uint16_t hw) {
    bytes_.push_back(static_cast<uint8_t>(hw));
    bytes_.push_back(static_cast<uint8_t>(hw >> 8));
  }
  void w(uint16_t first, uint16_t second) {
    h(first);
    h(second);
  }

  void movs(unsigned rd, uint8_t imm) { h(static_cast<uint16_t>(0x2000 | rd << 8 | imm)); }
  void adds(unsigned rd, uint8_t imm) { h(static_cast<uint16_t>(0x3000 | rd << 8 | imm)); }
  void str(unsigned rt, unsigned rn, unsigned offset) {
    h(static_cast<uint16_t>(0x6000 | (offset / 4) << 6 | rn << 3 | rt));
  }
  void strb(unsigned rt, unsigned rn, unsigned offset) {
    h(static_cast<uint16_t>(0x7000 | offset << 6 | rn << 3 | rt));
  }
  void strh(unsigned rt, unsigned rn, unsigned offset) {
    h(static_cast<uint16_t>(0x8000 | (offset / 2) << 6 | rn << 3 | rt));
  }
  void ldr(unsigned rt, unsigned rn, unsigned offset) {
    h(static_cast<uint16_t>(0x6800 | (offset / 4) << 6 | rn << 3 | rt));
  }
  void mov_from(unsigned rd, unsigned rm) { h(static_cast<uint16_t>(0x4600 | rm << 3 | rd)); }
  // ldr rd, =value (from a pool that pool() emits).
  void ldr_const(unsigned rd, uint32_t value) {
    fixups_.push_back({static_cast<uint32_t>(bytes_.size()), rd, value});
    h(0);
  }
  void pool() {
    if (bytes_.size() % 4) h(0xBF00);  // nop
    for (const Fixup& f : fixups_) {
      const uint32_t lit = here();
      word_at(lit, f.value);
      const uint32_t pc = (BASE + f.at + 4) & ~3u;
      const auto hw = static_cast<uint16_t>(0x4800 | f.rd << 8 | (lit - pc) / 4);
      bytes_[f.at] = static_cast<uint8_t>(hw);
      bytes_[f.at + 1] = static_cast<uint8_t>(hw >> 8);
    }
    fixups_.clear();
  }
  void msr(unsigned sysm, unsigned rn) {
    w(static_cast<uint16_t>(0xF380 | rn), static_cast<uint16_t>(0x8800 | sysm));
  }
  void mrs(unsigned rd, unsigned sysm) {
    w(0xF3EF, static_cast<uint16_t>(0x8000 | rd << 8 | sysm));
  }
  void isb() { w(0xF3BF, 0x8F6F); }
  void svc() { h(0xDF00); }
  void bx_lr() { h(0x4770); }
  void blx(unsigned rm) { h(static_cast<uint16_t>(0x4780 | rm << 3)); }
  void spin() { h(0xE7FE); }
  void b(uint32_t target) {
    const int32_t offset = static_cast<int32_t>(target - (here() + 4));
    h(static_cast<uint16_t>(0xE000 | ((offset >> 1) & 0x7FF)));
  }
  void cpsid() { h(0xB672); }
  void cpsie() { h(0xB662); }
  void wfi() { h(0xBF30); }
  void udf() { h(0xDE00); }
  void vmov_s0_r0() { vmov_s_r(0, 0); }
  void vmov_r0_s0() { vmov_r_s(0, 0); }
  // Floating point (FPv5, D0-D15): moves, arithmetic, FPSCR, and the callee-saved S16-S31.
  void vmov_s_r(unsigned sn, unsigned rt) {
    w(static_cast<uint16_t>(0xEE00 | sn >> 1),
      static_cast<uint16_t>(0x0A10 | rt << 12 | (sn & 1) << 7));
  }
  void vmov_r_s(unsigned rt, unsigned sn) {
    w(static_cast<uint16_t>(0xEE10 | sn >> 1),
      static_cast<uint16_t>(0x0A10 | rt << 12 | (sn & 1) << 7));
  }
  // dm := rt2:rt (rt the low word)
  void vmov_d_rr(unsigned dm, unsigned rt, unsigned rt2) {
    w(static_cast<uint16_t>(0xEC40 | rt2), static_cast<uint16_t>(0x0B10 | rt << 12 | dm));
  }
  void vmov_rr_d(unsigned rt, unsigned rt2, unsigned dm) {
    w(static_cast<uint16_t>(0xEC50 | rt2), static_cast<uint16_t>(0x0B10 | rt << 12 | dm));
  }
  // dd := dn + dm, all below D8.
  void vadd_f64(unsigned dd, unsigned dn, unsigned dm) {
    w(static_cast<uint16_t>(0xEE30 | dn), static_cast<uint16_t>(0x0B00 | dd << 12 | dm));
  }
  void vmrs_fpscr(unsigned rt) { w(0xEEF1, static_cast<uint16_t>(0x0A10 | rt << 12)); }
  void vmsr_fpscr(unsigned rt) { w(0xEEE1, static_cast<uint16_t>(0x0A10 | rt << 12)); }
  void vstmdb_s16_s31(unsigned rn) { w(static_cast<uint16_t>(0xED20 | rn), 0x8A10); }  // rn!
  void vldmia_s16_s31(unsigned rn) { w(static_cast<uint16_t>(0xECB0 | rn), 0x8A10); }  // rn!
  // Integer pieces of a context switch.
  void stmdb(unsigned rn, uint16_t regs) { w(static_cast<uint16_t>(0xE920 | rn), regs); }  // rn!
  void ldmia(unsigned rn, uint16_t regs) { w(static_cast<uint16_t>(0xE8B0 | rn), regs); }  // rn!
  void tst(unsigned rn, uint8_t imm) {
    w(static_cast<uint16_t>(0xF010 | rn), static_cast<uint16_t>(0x0F00 | imm));
  }
  void it_eq() { h(0xBF08); }
  void lsls(unsigned rd, unsigned rm, unsigned imm) {
    h(static_cast<uint16_t>(imm << 6 | rm << 3 | rd));
  }
  void eors(unsigned rdn, unsigned rm) { h(static_cast<uint16_t>(0x4040 | rm << 3 | rdn)); }
  void str_reg(unsigned rt, unsigned rn, unsigned rm) {
    h(static_cast<uint16_t>(0x5000 | rm << 6 | rn << 3 | rt));
  }
  void ldr_reg(unsigned rt, unsigned rn, unsigned rm) {
    h(static_cast<uint16_t>(0x5800 | rm << 6 | rn << 3 | rt));
  }
  // ldr rt, [sp, #offset]
  void ldr_sp(unsigned rt, unsigned offset) {
    h(static_cast<uint16_t>(0x9800 | rt << 8 | offset / 4));
  }
  // str rt, [sp, #offset]
  void str_sp(unsigned rt, unsigned offset) {
    h(static_cast<uint16_t>(0x9000 | rt << 8 | offset / 4));
  }
  // *addr := value, with r6 and r7 as scratch.
  void store(uint32_t addr, uint32_t value) {
    ldr_const(6, addr);
    ldr_const(7, value);
    str(7, 6, 0);
  }

  std::vector<uint8_t> image() const { return bytes_; }

 private:
  struct Fixup {
    uint32_t at;
    unsigned rd;
    uint32_t value;
  };
  void word_at(uint32_t addr, uint32_t v) {
    const uint32_t at = addr - BASE;
    if (bytes_.size() < at + 4) bytes_.resize(at + 4, 0xFF);
    for (unsigned i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  std::vector<uint8_t> bytes_;
  std::vector<Fixup> fixups_;
};

// Special-register numbers for msr/mrs.
enum : unsigned {
  SYSM_IPSR = 5,
  SYSM_MSP = 8,
  SYSM_PSP = 9,
  SYSM_PRIMASK = 16,
  SYSM_BASEPRI = 17,
  SYSM_CONTROL = 20
};
enum : unsigned { SP = 13, LR = 14 };

// A fault handler that writes what it saw at `results` and spins: IPSR (+0), CFSR (+4), HFSR
// (+8), MMFAR (+12), BFAR (+16) and the stacked PC (+20). Uses r0, r1 and r4.
inline void record_fault(Program& p, uint32_t results) {
  p.ldr_const(4, results);
  p.mrs(0, SYSM_IPSR);
  p.str(0, 4, 0);
  p.ldr_const(1, SCB_CFSR);  // HFSR, DFSR, MMFAR and BFAR follow it
  for (unsigned i = 0; i < 4; ++i) {
    p.ldr(0, 1, 4 * i + (i >= 2 ? 4 : 0));  // CFSR, HFSR, MMFAR, BFAR (DFSR skipped)
    p.str(0, 4, 4 + 4 * i);
  }
  p.ldr_sp(0, 24);
  p.str(0, 4, 20);
  p.spin();
  p.pool();
}

}  // namespace emu_test
