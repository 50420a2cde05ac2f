// The MPU on hand-assembled programs, by the PMSAv7 rules (ARMv7-M B3.5): the MemManage fault a
// refused access takes (DACCVIOL with MMFAR, IACCVIOL without), the stacked PC of the faulting
// instruction, and the accesses the regions, subregions, PRIVDEFENA and HFNMIENA allow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu/board.h"
#include "hw/irq.h"
#include "hw/regs.h"
#include "tests/unit/emu/thumb.h"
#include "util/hex.h"

namespace {

using namespace std::chrono_literals;
using emu_test::Program;

constexpr uint32_t MSP_TOP = 0x20001000;
constexpr uint32_t RESULTS = 0x20002000;
constexpr uint32_t DATA = 0x20004000;  // the regions under test start here
constexpr uint32_t AXI_SRAM = 0x24000000;
constexpr uint32_t NO_PC = 1;             // the stacked return address is not looked at
constexpr uint32_t GUARDED = 0x20003000;  // a 1 KiB stack region for the stacking cases
constexpr uint32_t USGFAULTENA = 1u << 18, MEMFAULTENA = 1u << 16;

constexpr uint32_t AP_NONE = 0, AP_PRIV_RW = 1, AP_RW = 3, AP_RO = 6;

// MPU_RASR of an enabled region of 2^size_bits bytes.
constexpr uint32_t rasr(unsigned size_bits, uint32_t ap, bool xn = false, uint32_t srd = 0) {
  return MPU_RASR_ENABLE | (size_bits - 1) << MPU_RASR_SIZE_Pos | srd << MPU_RASR_SRD_Pos |
         ap << MPU_RASR_AP_Pos | (xn ? MPU_RASR_XN : 0);
}

struct Region {
  unsigned n;
  uint32_t base;
  uint32_t rasr;
};
// Everything readable, writable and executable, as the lowest region.
constexpr Region EVERYTHING{0, 0, rasr(32, AP_RW)};
// The code (flash, read-only) and the stacks and results (DTCM 0x20000000, 16 KiB), for
// unprivileged code or without PRIVDEFENA.
constexpr Region FLASH_CODE{0, 0x08000000, rasr(21, AP_RO)};
constexpr Region STACKS{1, 0x20000000, rasr(14, AP_RW, true)};

// ldr r0, [addr]: returns the instruction's address.
uint32_t load(Program& p, uint32_t addr) {
  p.ldr_const(2, addr);
  const uint32_t at = p.here();
  p.ldr(0, 2, 0);
  return at;
}
uint32_t store(Program& p, uint32_t addr) {
  p.ldr_const(2, addr);
  const uint32_t at = p.here();
  p.str(0, 2, 0);
  return at;
}
// The access went through: an undefined instruction next.
uint32_t then_udf(Program& p) {
  const uint32_t at = p.here();
  p.udf();
  return at;
}
void drop_privilege(Program& p) {
  p.ldr_const(0, CONTROL_NPRIV);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
}

uint32_t read_data(Program& p) {
  return load(p, DATA + 0x10);
}
uint32_t read_then_store(Program& p) {
  load(p, DATA + 0x10);
  return store(p, DATA + 0x10);
}
uint32_t fetch_data(Program& p) {
  p.ldr_const(0, DATA + 1);
  p.blx(0);
  return DATA;
}
uint32_t read_beside(Program& p) {
  load(p, DATA + 0x10);
  return load(p, DATA + 0x800);
}
uint32_t read_subregions(Program& p) {
  load(p, DATA + 0x10);
  return load(p, DATA + 0x400);
}
uint32_t read_small_subregions(Program& p) {
  load(p, DATA + 0x10);
  return load(p, DATA + 0x100);
}
uint32_t read_axi(Program& p) {
  load(p, AXI_SRAM);
  return then_udf(p);
}
uint32_t read_axi_faulting(Program& p) {
  return load(p, AXI_SRAM);
}
uint32_t unprivileged_read_axi(Program& p) {
  drop_privilege(p);
  return load(p, AXI_SRAM);
}
uint32_t unprivileged_read_priv_only(Program& p) {
  drop_privilege(p);
  return load(p, DATA + 0x10);
}
uint32_t read_under_faultmask(Program& p) {
  p.h(0xB673);  // cpsid f
  load(p, DATA + 0x10);
  p.h(0xB663);  // cpsie f
  return then_udf(p);
}
uint32_t read_after_faultmask(Program& p) {
  p.h(0xB673);  // cpsid f
  load(p, DATA + 0x10);
  p.h(0xB663);  // cpsie f
  return load(p, DATA + 0x20);
}

// Stacking from unprivileged Thread mode onto a privileged-only process stack.
uint32_t unprivileged_svc_on_guarded_psp(Program& p) {
  p.ldr_const(0, GUARDED + 0x400);
  p.msr(emu_test::SYSM_PSP, 0);
  p.ldr_const(0, CONTROL_SPSEL | CONTROL_NPRIV);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.svc();
  return NO_PC;
}
// An SVC handler that makes its own frame's region no-access before returning.
uint32_t svc_closing_its_frame(Program& p) {
  p.ldr_const(0, GUARDED + 0x400);
  p.msr(emu_test::SYSM_PSP, 0);
  p.ldr_const(0, CONTROL_SPSEL);
  p.msr(emu_test::SYSM_CONTROL, 0);
  p.isb();
  p.svc();
  p.spin();
  p.pool();
  p.vector(EXC_SVCALL);
  p.store(MPU_RNR, 2);
  p.store(MPU_RASR, rasr(10, AP_NONE));
  p.bx_lr();
  return NO_PC;
}

struct MpuCase {
  const char* name;
  uint32_t ctrl;
  std::vector<Region> regions;
  uint32_t (*code)(Program&);  // returns the expected stacked PC
  unsigned ipsr;
  uint32_t cfsr, hfsr, mmfar;
};

constexpr uint32_t ON = MPU_CTRL_ENABLE, ON_PRIVDEF = MPU_CTRL_ENABLE | MPU_CTRL_PRIVDEFENA;
constexpr uint32_t DACC = CFSR_DACCVIOL | CFSR_MMARVALID;

class MpuRule : public ::testing::TestWithParam<MpuCase> {};

TEST_P(MpuRule, TakesTheArchitecturalFault) {
  const MpuCase& c = GetParam();
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, MEMFAULTENA | USGFAULTENA);
  for (const Region& r : c.regions) {
    p.store(MPU_RNR, r.n);
    p.store(MPU_RBAR, r.base);
    p.store(MPU_RASR, r.rasr);
  }
  p.store(MPU_CTRL, c.ctrl);
  p.isb();
  const uint32_t stacked_pc = c.code(p);
  p.spin();
  p.pool();
  for (unsigned e = EXC_HARDFAULT; e <= EXC_USAGEFAULT; ++e) p.vector(e);
  emu_test::record_fault(p, RESULTS);
  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS), c.ipsr);
  EXPECT_EQ(board.read32(RESULTS + 4), c.cfsr);
  EXPECT_EQ(board.read32(RESULTS + 8), c.hfsr);
  EXPECT_EQ(board.read32(RESULTS + 12), c.mmfar);
  if (stacked_pc != NO_PC) {
    EXPECT_EQ(board.read32(RESULTS + 20), stacked_pc);
  }
}

// Without HFNMIENA a HardFault handler reads past the MPU; once it has returned, the same read
// from Thread mode is refused (what the handler was let do is not kept).
TEST(Mpu, AppliesAgainAfterAHardFaultReturns) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(SCB_SHCSR, MEMFAULTENA);
  p.store(MPU_RNR, 1);
  p.store(MPU_RBAR, DATA);
  p.store(MPU_RASR, rasr(10, AP_NONE));
  p.store(MPU_CTRL, ON_PRIVDEF);
  p.isb();
  p.udf();  // UsageFault disabled: a HardFault, whose handler returns past it
  const uint32_t at = load(p, DATA + 0x10);
  p.spin();
  p.pool();
  p.vector(EXC_HARDFAULT);
  load(p, DATA + 0x10);
  p.ldr_sp(0, 24);
  p.adds(0, 2);
  p.str_sp(0, 24);
  p.bx_lr();
  p.pool();
  p.vector(EXC_MEMMANAGE);
  emu_test::record_fault(p, RESULTS);
  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  board.run_for(1ms);
  EXPECT_EQ(board.read32(RESULTS), EXC_MEMMANAGE);
  EXPECT_EQ(board.read32(RESULTS + 4), DACC | CFSR_UNDEFINSTR);
  EXPECT_EQ(board.read32(RESULTS + 12), DATA + 0x10);
  EXPECT_EQ(board.read32(RESULTS + 20), at);
}

// With HFNMIENA set the MPU applies under FAULTMASK too, where a MemManage fault cannot be taken
// or escalated (B1.5.15): the refused read locks the core up.
TEST(Mpu, AppliesUnderFaultmaskWithHfnmiena) {
  Program p(MSP_TOP);
  p.vector(1);
  p.store(MPU_RNR, 1);
  p.store(MPU_RBAR, DATA);
  p.store(MPU_RASR, rasr(10, AP_NONE));
  p.store(MPU_CTRL, MPU_CTRL_ENABLE | MPU_CTRL_HFNMIENA | MPU_CTRL_PRIVDEFENA);
  p.isb();
  p.h(0xB673);  // cpsid f
  const uint32_t at = load(p, DATA + 0x10);
  p.spin();
  p.pool();
  emu::Options o;
  o.image = p.image();
  emu::Board board(o);
  const emu::RunResult r = board.run_for(1ms);
  EXPECT_EQ(r.stop, emu::Stop::fault);
  EXPECT_NE(r.message.find("Lockup"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find("refused by the MPU"), std::string::npos) << r.message;
  EXPECT_NE(r.message.find(util::hex(at)), std::string::npos) << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    Regions, MpuRule,
    ::testing::Values(MpuCase{"no_access_read",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(10, AP_NONE)}},
                              read_data,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x10},
                      MpuCase{"read_only_store",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(10, AP_RO)}},
                              read_then_store,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x10},
                      MpuCase{"execute_never_fetch",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(10, AP_RW, true)}},
                              fetch_data,
                              EXC_MEMMANAGE,
                              CFSR_IACCVIOL,
                              0,
                              0},
                      MpuCase{
                          "higher_region_wins",
                          ON,
                          {EVERYTHING, {1, DATA, rasr(12, AP_NONE)}, {2, DATA, rasr(11, AP_RW)}},
                          read_beside,
                          EXC_MEMMANAGE,
                          DACC,
                          0,
                          DATA + 0x800},
                      MpuCase{"lower_region_loses",
                              ON_PRIVDEF,
                              {{2, DATA, rasr(12, AP_NONE)}, {1, DATA, rasr(11, AP_RW)}},
                              read_data,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x10},
                      MpuCase{"disabled_subregion_falls_through",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(13, AP_NONE, false, 0x01)}},
                              read_subregions,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x400},
                      MpuCase{"subregion_smaller_than_a_page",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(11, AP_NONE, false, 0x01)}},
                              read_small_subregions,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x100},
                      MpuCase{"privileged_background",
                              ON_PRIVDEF,
                              {FLASH_CODE, STACKS},
                              read_axi,
                              EXC_USAGEFAULT,
                              CFSR_UNDEFINSTR,
                              0,
                              0},
                      MpuCase{"privileged_without_background",
                              ON,
                              {FLASH_CODE, STACKS},
                              read_axi_faulting,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              AXI_SRAM},
                      MpuCase{"unprivileged_no_background",
                              ON_PRIVDEF,
                              {FLASH_CODE, STACKS},
                              unprivileged_read_axi,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              AXI_SRAM},
                      MpuCase{"unprivileged_privileged_only_region",
                              ON_PRIVDEF,
                              {FLASH_CODE, STACKS, {2, DATA, rasr(10, AP_PRIV_RW)}},
                              unprivileged_read_priv_only,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x10},
                      MpuCase{"stacking_refused",
                              ON_PRIVDEF,
                              {FLASH_CODE, STACKS, {2, GUARDED, rasr(10, AP_PRIV_RW)}},
                              unprivileged_svc_on_guarded_psp,
                              EXC_MEMMANAGE,
                              CFSR_MSTKERR,
                              0,
                              0},
                      MpuCase{"unstacking_refused",
                              ON_PRIVDEF,
                              {FLASH_CODE, STACKS, {2, GUARDED, rasr(10, AP_RW)}},
                              svc_closing_its_frame,
                              EXC_MEMMANAGE,
                              CFSR_MUNSTKERR,
                              0,
                              0},
                      MpuCase{"off_under_faultmask",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(10, AP_NONE)}},
                              read_under_faultmask,
                              EXC_USAGEFAULT,
                              CFSR_UNDEFINSTR,
                              0,
                              0},
                      MpuCase{"on_again_after_faultmask",
                              ON,
                              {EVERYTHING, {1, DATA, rasr(10, AP_NONE)}},
                              read_after_faultmask,
                              EXC_MEMMANAGE,
                              DACC,
                              0,
                              DATA + 0x20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
