// The exception model on a CPU of plain values: the frames it pushes and pops, the exception it
// takes, and the fault status it records, by the rules of the ARMv7-M exception model.
#include "emu/exception_model.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hw/regs.h"

namespace {

using emu::ExceptionModel;
using emu::FaultCause;

constexpr uint32_t RAM = 0x20000000;
constexpr uint32_t RAM_END = 0x20010000;
constexpr uint32_t MSP = 0x20008000;
constexpr uint32_t PSP = 0x2000C000;
constexpr uint32_t HANDLER = 0x08001000;  // exception e's handler is at HANDLER + 0x100 * e

// Registers as values, memory as words in [RAM, RAM_END), the vector table at VTOR.
class FakeCore final : public ExceptionModel::Core {
 public:
  explicit FakeCore(uint32_t vtor) : vtor_(vtor) {
    regs.msp = MSP;
    regs.psp = PSP;
    regs.xpsr = XPSR_T;
    for (unsigned e = 1; e < 32; ++e) vectors[vtor + 4 * e] = (HANDLER + 0x100 * e) | 1;
  }

  ExceptionModel::Registers registers() override { return regs; }
  emu::Masks masks() override { return {regs.basepri, regs.primask, regs.faultmask}; }
  void set_registers(const ExceptionModel::Registers& r) override { regs = r; }
  emu::FpRegs fp_registers() override { return fp; }
  void set_fp_registers(const emu::FpRegs& s) override { fp = s; }
  bool write_words(uint32_t addr, std::span<const uint32_t> words) override {
    if (addr < RAM || addr + 4 * words.size() > RAM_END) return false;
    for (const uint32_t w : words) mem[addr] = w, addr += 4;
    return true;
  }
  bool read_words(uint32_t addr, std::span<uint32_t> words) override {
    if (addr < RAM || addr + 4 * words.size() > RAM_END) return false;
    for (uint32_t& w : words) w = mem[addr], addr += 4;
    return true;
  }
  bool mpu_allows(uint32_t, uint32_t, bool, bool, bool) override { return true; }
  std::optional<uint32_t> read_vector(uint32_t addr) override {
    if (const auto it = vectors.find(addr); it != vectors.end()) return it->second;
    return std::nullopt;
  }
  void fault_taken(const FaultCause& f, uint32_t, const std::string&) override {
    faults.push_back(f.exception);
  }
  void locked_up(const std::string& line, uint32_t) override { lockup = line; }

  uint32_t word(uint32_t addr) { return mem[addr]; }
  unsigned ipsr() const { return regs.xpsr & 0x1FF; }

  ExceptionModel::Registers regs;
  emu::FpRegs fp{};
  std::map<uint32_t, uint32_t> mem, vectors;
  std::vector<unsigned> faults;
  std::optional<std::string> lockup;

 private:
  uint32_t vtor_;
};

class Model : public ::testing::Test {
 protected:
  Model() : core(chip.peek(SCB_VTOR)) { model.reset(); }

  // Handler mode in exception e, entered from Thread mode on the main stack.
  void enter_from_thread(unsigned e) {
    core.regs.pc = 0x08000200;
    model.enter(core, e, 0x08000200);
    ASSERT_FALSE(core.lockup);
  }
  uint32_t cfsr() { return model.nvic().read(SCB_CFSR); }
  uint32_t hfsr() { return model.nvic().read(SCB_HFSR); }
  void enable_faults() { model.nvic().write(SCB_SHCSR, SHCSR_ENABLES, 0xFFFFFFFF); }

  sim::Chip chip;
  ExceptionModel model{chip};
  FakeCore core;
};

TEST_F(Model, EntryFromThreadOnTheProcessStackPushesTheBasicFrameAndRealigns) {
  core.regs.control = CONTROL_SPSEL;
  core.regs.psp = PSP - 4;  // not 8-byte aligned: the frame is realigned, xPSR bit 9 says so
  core.regs.r = {1, 2, 3, 4};
  core.regs.r12 = 12;
  core.regs.lr = 0x08000101;
  core.regs.xpsr = XPSR_T | 0xF0000000;
  model.enter(core, EXC_SVCALL, 0x08000300);
  const uint32_t frame = PSP - 4 - 0x20 - 4;
  EXPECT_EQ(core.regs.psp, frame);
  EXPECT_EQ(core.regs.msp, MSP);
  const std::vector<uint32_t> want{1,  2,          3,          4,
                                   12, 0x08000101, 0x08000300, XPSR_T | 0xF0000000 | XPSR_SPALIGN};
  for (unsigned i = 0; i < want.size(); ++i) EXPECT_EQ(core.word(frame + 4 * i), want[i]) << i;
  EXPECT_EQ(core.regs.lr, 0xFFFFFFFDu);
  EXPECT_EQ(core.regs.pc, HANDLER + 0x100 * EXC_SVCALL);
  EXPECT_EQ(core.ipsr(), EXC_SVCALL);
  EXPECT_EQ(core.regs.control & CONTROL_SPSEL, 0u);

  model.exception_return(core, core.regs.lr);
  EXPECT_EQ(core.regs.psp, PSP - 4) << "the realignment undone";
  EXPECT_EQ(core.regs.pc, 0x08000300u);
  EXPECT_EQ(core.regs.control, CONTROL_SPSEL);
  EXPECT_EQ(core.ipsr(), 0u);
  EXPECT_FALSE(model.nvic().is_active(EXC_SVCALL));
}

// The INVPC cases of ExceptionReturn(): each a UsageFault on the same frame, LR holding the
// EXC_RETURN value, with the returning exception no longer active.
struct InvpcCase {
  const char* name;
  uint32_t exc_return;
  bool nested;          // a second exception (PendSV) active under the returning SVCall
                        // (after not_active's, the only one active)
  bool nonbasethrdena;  // CCR.NONBASETHRDENA
  bool deactivated;     // SVCall's active bit cleared through SHCSR before the return
  uint32_t stacked_ipsr;
  bool invpc;
};

class Invpc : public Model, public ::testing::WithParamInterface<InvpcCase> {};

TEST_P(Invpc, FollowsExceptionReturn) {
  const InvpcCase& c = GetParam();
  enable_faults();
  if (c.nonbasethrdena) chip.write32(SCB_CCR, chip.peek(SCB_CCR) | SCB_CCR_NONBASETHRDENA);
  if (c.nested) {
    // PendSV (priority 0xF0) active, SVCall (priority 0x80) preempting it.
    chip.write32(SCB_SHPR3, 0xF0u << 16);
    chip.write32(SCB_SHPR2, 0x80u << 24);
    enter_from_thread(EXC_PENDSV);
    core.regs.pc = 0x08000400;
  } else {
    chip.write32(SCB_SHPR2, 0x80u << 24);
  }
  model.enter(core, EXC_SVCALL, 0x08000400);
  const uint32_t frame = core.regs.msp;
  core.mem[frame + 0x1C] = (core.word(frame + 0x1C) & ~0x1FFu) | c.stacked_ipsr;
  if (c.deactivated) {
    const uint32_t shcsr = model.nvic().read(SCB_SHCSR);
    model.nvic().write(SCB_SHCSR, shcsr & ~SHCSR_SVCALLACT, 0xFFFFFFFF);
  }
  core.regs.faultmask = 1;
  model.exception_return(core, c.exc_return);
  ASSERT_FALSE(core.lockup) << *core.lockup;
  EXPECT_FALSE(model.nvic().is_active(EXC_SVCALL));
  EXPECT_EQ(core.regs.faultmask, 0u) << "DeActivate clears FAULTMASK";
  if (c.invpc) {
    EXPECT_EQ(cfsr(), CFSR_INVPC);
    EXPECT_EQ(core.ipsr(), EXC_USAGEFAULT);
    EXPECT_EQ(core.regs.lr, c.exc_return);
    EXPECT_EQ(core.regs.msp, frame) << "the frame stays for the UsageFault's handler";
  } else {
    EXPECT_EQ(cfsr(), 0u);
    EXPECT_EQ(core.regs.pc, 0x08000400u);
    EXPECT_EQ(core.ipsr(), c.stacked_ipsr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Emu, Invpc,
    ::testing::Values(
        InvpcCase{"valid", 0xFFFFFFF9, false, false, false, 0, false},
        InvpcCase{"reserved_value", 0xFFFFFFF5, false, false, false, 0, true},
        InvpcCase{"bits_27_5_not_ones", 0xFFFFFEF9, false, false, false, 0, true},
        InvpcCase{"not_active", 0xFFFFFFF9, true, false, true, 0, true},
        InvpcCase{"thread_while_nested", 0xFFFFFFF9, true, false, false, 0, true},
        InvpcCase{"thread_while_nested_nonbasethrdena", 0xFFFFFFF9, true, true, false, 0, false},
        InvpcCase{"handler_with_stacked_ipsr_0", 0xFFFFFFF1, true, false, false, 0, true},
        InvpcCase{"handler_with_stacked_ipsr", 0xFFFFFFF1, true, false, false, EXC_PENDSV, false},
        InvpcCase{"thread_with_stacked_ipsr", 0xFFFFFFF9, false, false, false, EXC_PENDSV, true}),
    [](const auto& info) { return std::string(info.param.name); });

// DeActivate(): FAULTMASK is cleared on the return from every exception but NMI.
TEST_F(Model, FaultmaskSurvivesOnlyTheReturnFromNmi) {
  for (const unsigned e : {unsigned{EXC_SVCALL}, unsigned{EXC_HARDFAULT}, unsigned{EXC_NMI}}) {
    enter_from_thread(e);
    core.regs.faultmask = 1;
    model.exception_return(core, 0xFFFFFFF9);
    ASSERT_FALSE(core.lockup);
    EXPECT_EQ(core.regs.faultmask, e == EXC_NMI ? 1u : 0u) << emu::exception_name(e);
    core.regs.faultmask = 0;
  }
}

// A fault on stacking is a BusFault STKERR taken (or escalated) in place of the entry, not a
// lockup; the exception being entered stays pending.
TEST_F(Model, StackingFaultIsABusFaultWithStkerr) {
  core.regs.control = CONTROL_SPSEL;
  core.regs.psp = 0x30000000;  // nothing there
  model.nvic().set_pending(EXC_SVCALL);
  ASSERT_TRUE(model.take_pending(core, 0x08000200));
  ASSERT_FALSE(core.lockup);
  EXPECT_EQ(cfsr(), CFSR_STKERR);
  EXPECT_EQ(hfsr(), HFSR_FORCED) << "BusFault is disabled: escalated";
  EXPECT_EQ(core.ipsr(), EXC_HARDFAULT);
  EXPECT_EQ(core.regs.lr, 0xFFFFFFFDu);
  EXPECT_TRUE(model.nvic().is_pending(EXC_SVCALL));
  EXPECT_EQ(core.regs.psp, 0x30000000u - 0x20);
}

TEST_F(Model, StackingFaultWithHardFaultActiveLocksUp) {
  enter_from_thread(EXC_HARDFAULT);
  core.regs.msp = 0x30000000;
  model.fault(core, {EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined"}, 0x08001300);
  EXPECT_TRUE(core.lockup);
  EXPECT_TRUE(model.locked());
}

TEST_F(Model, UnstackingFaultIsABusFaultWithUnstkerrOnTheSameExcReturn) {
  enable_faults();
  enter_from_thread(EXC_SVCALL);
  core.regs.msp = 0x30000000;
  model.exception_return(core, 0xFFFFFFF9);
  ASSERT_FALSE(core.lockup);
  EXPECT_EQ(cfsr(), CFSR_UNSTKERR);
  EXPECT_EQ(core.ipsr(), EXC_BUSFAULT);
  EXPECT_EQ(core.regs.lr, 0xFFFFFFF9u);
  EXPECT_FALSE(model.nvic().is_active(EXC_SVCALL));
}

TEST_F(Model, VectorWithoutBit0EntersTheHandlerInArmState) {
  core.vectors[chip.peek(SCB_VTOR) + 4 * EXC_SVCALL] = 0x08002000;
  enter_from_thread(EXC_SVCALL);
  EXPECT_EQ(core.regs.pc, 0x08002000u);
  EXPECT_EQ(core.regs.xpsr & XPSR_T, 0u) << "the first instruction faults INVSTATE";
  EXPECT_EQ(ExceptionModel::undefined(core.regs.xpsr).cfsr, CFSR_INVSTATE);
}

TEST_F(Model, VectorReadErrorIsAHardFaultWithVecttbl) {
  core.vectors.erase(chip.peek(SCB_VTOR) + 4 * EXC_SVCALL);
  enter_from_thread(EXC_SVCALL);
  EXPECT_EQ(hfsr(), HFSR_VECTTBL);
  EXPECT_EQ(core.ipsr(), EXC_HARDFAULT);
  EXPECT_TRUE(model.nvic().is_pending(EXC_SVCALL));
}

// The default memory map's execute-never regions (Table B3-1).
TEST(FetchFault, ExecuteNeverRegionsAreMemManageElsewhereBusFault) {
  for (const uint32_t a : {0x40000000u, 0x5FFFFFFEu, 0xA0000000u, 0xE0100000u, 0xFFFFFFFEu}) {
    const FaultCause f = ExceptionModel::fetch_fault(a);
    EXPECT_EQ(f.exception, unsigned{EXC_MEMMANAGE}) << std::hex << a;
    EXPECT_EQ(f.cfsr, CFSR_IACCVIOL) << "MMFAR not valid";
  }
  for (const uint32_t a : {0x3FFFFFFEu, 0x60000000u, 0x9FFFFFFEu}) {
    EXPECT_EQ(ExceptionModel::fetch_fault(a).cfsr, CFSR_IBUSERR) << std::hex << a;
  }
}

}  // namespace
