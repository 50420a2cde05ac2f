// The ARMv7-M exception model: entry, return, pending exceptions, faults and lockup, each rule
// beside the section and pseudocode function of DDI 0403E it follows.
#include "emu/exception_model.h"

#include "hw/regs.h"
#include "util/hex.h"

namespace emu {

namespace {

using util::hex;

constexpr uint32_t BASIC_FRAME = 0x20;
constexpr uint32_t EXTENDED_FRAME = 0x68;
constexpr unsigned BASIC_WORDS = BASIC_FRAME / 4;
constexpr unsigned EXTENDED_WORDS = EXTENDED_FRAME / 4;
constexpr uint32_t IPSR_MASK = 0x1FF;
// What PopStack restores of the stacked xPSR (B1.5.8): APSR<31:27>, GE<19:16>, EPSR<26:24,15:10>
// and IPSR<8:0>; bit 9 is the stack realignment.
constexpr uint32_t XPSR_RESTORED = 0xFF0FFC00 | IPSR_MASK;
// What ExceptionTaken keeps of the xPSR (B1.5.6): the flags and GE bits (UNKNOWN there).
constexpr uint32_t XPSR_FLAGS = 0xF80F0000;

// EXC_RETURN<3:0> (B1.5.8, Table B1-8).
constexpr uint32_t RETURN_HANDLER = 0x1;
constexpr uint32_t RETURN_THREAD_MSP = 0x9;
constexpr uint32_t RETURN_THREAD_PSP = 0xD;
constexpr uint32_t EXC_RETURN_BASIC = 0x10;  // EXC_RETURN<4>: no floating-point state

bool in_range(uint32_t a, uint32_t first, uint32_t last) {
  return a >= first && a <= last;
}

}  // namespace

FaultCause ExceptionModel::fetch_fault(uint32_t addr) {
  // The default memory map (B3.1.1, Table B3-1): Peripheral, Device and System are XN.
  if (in_range(addr, 0x40000000, 0x5FFFFFFF) || in_range(addr, 0xA0000000, 0xFFFFFFFF)) {
    return {EXC_MEMMANAGE, CFSR_IACCVIOL, 0, std::nullopt,
            "instruction fetch from the execute-never address " + hex(addr)};
  }
  return {EXC_BUSFAULT, CFSR_IBUSERR, 0, std::nullopt,
          "instruction fetch from unmapped address " + hex(addr)};
}

FaultCause ExceptionModel::undefined(uint32_t xpsr) {
  if ((xpsr & XPSR_T) == 0) {
    return {EXC_USAGEFAULT, CFSR_INVSTATE, 0, std::nullopt, "execution in ARM state"};
  }
  return {EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined instruction"};
}

unsigned ExceptionModel::escalate(unsigned e, const Masks& m, uint32_t& hfsr_bits) const {
  // B1.5.14: a configurable fault whose handler is disabled or cannot preempt becomes a HardFault
  // (HFSR.FORCED).
  if (e != EXC_HARDFAULT && (!nvic_.fault_enabled(e) || !would_preempt(e, m))) {
    hfsr_bits |= HFSR_FORCED;
    return EXC_HARDFAULT;
  }
  return e;
}

std::string ExceptionModel::describe(const FaultCause& f, unsigned taken) {
  std::string line = std::string(exception_name(f.exception)) + ": " + f.what;
  if (taken != f.exception) line += " (escalated to HardFault)";
  return line;
}

void ExceptionModel::lockup(Core& core, const std::string& line, uint32_t pc) {
  locked_ = true;
  core.locked_up(line, pc);
}

bool ExceptionModel::take_pending(Core& core, uint32_t pc) {
  bool taken = false;
  while (!locked_) {
    const auto e = nvic_.best_pending();
    if (!e || !would_preempt(*e, core.masks())) break;
    // A later entry (tail-chained by priority) stacks where the first one's handler starts.
    enter(core, *e, taken ? core.registers().pc : pc);
    taken = true;
  }
  return taken;
}

void ExceptionModel::push_fp_context(Core& core, std::span<uint32_t> frame_words) {
  const FpRegs s = core.fp_registers();
  std::copy(s.begin(), s.end(), frame_words.begin());
}

void ExceptionModel::pop_fp_context(Core& core, std::span<const uint32_t> frame_words) {
  FpRegs s;
  std::copy_n(frame_words.begin(), s.size(), s.begin());
  core.set_fp_registers(s);
}

uint32_t ExceptionModel::push_stack(Core& core, Registers& r, uint32_t return_address) {
  // PushStack (B1.5.6). CCR.STKALIGN is fixed at 1 on the Cortex-M7: frames are 8-byte aligned.
  const bool fp = extended_frame(r);
  const uint32_t framesize = fp ? EXTENDED_FRAME : BASIC_FRAME;
  const bool thread = !nvic_.in_handler();
  const bool on_psp = thread && (r.control & CONTROL_SPSEL);
  uint32_t& sp = on_psp ? r.psp : r.msp;
  const uint32_t frameptralign = sp & 4;
  sp = (sp - framesize) & ~7u;
  std::array<uint32_t, EXTENDED_WORDS> words{
      r.r[0],
      r.r[1],
      r.r[2],
      r.r[3],
      r.r12,
      r.lr,
      return_address & ~1u,
      (r.xpsr & ~XPSR_SPALIGN) | (frameptralign ? XPSR_SPALIGN : 0)};
  const bool fp_now = fp && core.stack_fp_now(sp, thread, r.control);
  if (fp_now) {
    push_fp_context(core, std::span(words).subspan(BASIC_WORDS, std::tuple_size_v<FpRegs>));
  }
  // LR = Ones(27):NOT(CONTROL.FPCA):'0001' from Handler mode, Ones(27):NOT(CONTROL.FPCA):'1':
  // CONTROL.SPSEL:'01' from Thread mode.
  r.lr = 0xFFFFFFE1 | (fp ? 0 : EXC_RETURN_BASIC) | (thread ? 8 : 0) | (on_psp ? 4 : 0);
  const auto frame = std::span(words).first(fp_now ? EXTENDED_WORDS : BASIC_WORDS);
  // The frame is written with the privilege and the priority of the code interrupted.
  const bool privileged = !thread || !(r.control & CONTROL_NPRIV);
  if (!core.mpu_allows(sp, framesize, true, privileged, nvic_.execution_priority(masks(r)) < 0)) {
    return CFSR_MSTKERR;
  }
  return core.write_words(sp, frame) ? 0 : CFSR_STKERR;
}

void ExceptionModel::exception_taken(Core& core, Registers& r, unsigned e) {
  // ExceptionTaken (B1.5.6). A bus error on the vector read is a HardFault with HFSR.VECTTBL
  // (B1.5.14), on the same frame; on HardFault's or NMI's own vector, a lockup (B1.5.15).
  const uint32_t vtor = nvic_.view().vtor;
  std::optional<uint32_t> vector = core.read_vector(vtor + 4 * e);
  if (!vector) {
    const FaultCause f{EXC_HARDFAULT, 0, HFSR_VECTTBL, std::nullopt,
                       std::string("bus error reading the vector of ") + exception_name(e) +
                           " at " + hex(vtor + 4 * e)};
    last_fault_ = describe(f, EXC_HARDFAULT);
    core.fault_taken(f, r.pc, last_fault_);
    if (e == EXC_HARDFAULT || e == EXC_NMI || !would_preempt(EXC_HARDFAULT, masks(r))) {
      return lockup(core, last_fault_, r.pc);
    }
    nvic_.record_fault(0, HFSR_VECTTBL, std::nullopt);
    nvic_.set_pending(e);  // still to be taken once HardFault's handler returns
    e = EXC_HARDFAULT;
    vector = core.read_vector(vtor + 4 * e);
    if (!vector) return lockup(core, last_fault_, r.pc);
  }
  // EPSR.T = tmp<0>: a vector without bit 0 faults INVSTATE on the handler's first instruction.
  r.pc = *vector & ~1u;
  r.xpsr = (r.xpsr & XPSR_FLAGS) | ((*vector & 1) ? XPSR_T : 0) | e;
  r.control &= ~(CONTROL_SPSEL | CONTROL_FPCA);
  nvic_.activate(e);
  core.set_registers(r);
}

bool ExceptionModel::pend_derived(Core& core, const FaultCause& f, const Registers& r,
                                  uint32_t pc) {
  uint32_t hfsr = f.hfsr;
  const unsigned taken = escalate(f.exception, masks(r), hfsr);
  last_fault_ = describe(f, taken);
  core.fault_taken(f, pc, last_fault_);
  // B1.5.15: a fault that not even HardFault can preempt for is a lockup.
  if (!would_preempt(taken, masks(r))) {
    lockup(core, last_fault_, pc);
    return false;
  }
  nvic_.record_fault(f.cfsr, hfsr, f.address);
  nvic_.set_pending(taken);
  return true;
}

void ExceptionModel::enter(Core& core, unsigned e, uint32_t return_address) {
  // ExceptionEntry (B1.5.6). A fault while stacking is a derived exception, escalated from the
  // execution priority before the entry: MemManage MSTKERR when the MPU refuses the frame,
  // BusFault STKERR for a bus error. The frame counts as pushed: of the
  // exception being entered and the derived one, the higher priority is taken first, the other
  // stays pending.
  Registers r = core.registers();
  if (const uint32_t failed = push_stack(core, r, return_address)) {
    const uint32_t frame = nvic_.in_handler() || !(r.control & CONTROL_SPSEL) ? r.msp : r.psp;
    const FaultCause f{failed == CFSR_MSTKERR ? EXC_MEMMANAGE : EXC_BUSFAULT, failed, 0,
                       std::nullopt,
                       std::string("stacking for ") + exception_name(e) + " at " + hex(frame) +
                           (failed == CFSR_MSTKERR ? " refused by the MPU" : " failed")};
    if (!pend_derived(core, f, r, return_address)) return;
    nvic_.set_pending(e);
    e = *nvic_.best_pending();
  }
  exception_taken(core, r, e);
}

void ExceptionModel::invalid_return(Core& core, Registers& r, uint32_t exc_return,
                                    const std::string& what) {
  // UFSR.INVPC = '1'; LR = '1111':EXC_RETURN; ExceptionTaken(UsageFault) (B1.5.8), escalated
  // as any fault (B1.5.14).
  const FaultCause f{EXC_USAGEFAULT, CFSR_INVPC, 0, std::nullopt,
                     what + " (EXC_RETURN " + hex(exc_return) + ")"};
  uint32_t hfsr = 0;
  const unsigned taken = escalate(f.exception, masks(r), hfsr);
  last_fault_ = describe(f, taken);
  core.fault_taken(f, exc_return, last_fault_);
  if (!would_preempt(taken, masks(r))) return lockup(core, last_fault_, exc_return);
  nvic_.record_fault(f.cfsr, hfsr, std::nullopt);
  r.lr = exc_return;
  exception_taken(core, r, taken);
}

void ExceptionModel::exception_return(Core& core, uint32_t exc_return) {
  // ExceptionReturn (B1.5.8).
  Registers r = core.registers();
  const unsigned returning = nvic_.current();
  const unsigned nested = nvic_.active_count();  // NestedActivation
  // DeActivate (B1.5.8): FAULTMASK is cleared on the return from any exception but NMI.
  const auto deactivate = [&] {
    nvic_.deactivate(returning);
    if (returning != EXC_NMI) r.faultmask = 0;
  };
  if (!nvic_.is_active(returning)) {
    deactivate();
    return invalid_return(core, r, exc_return, "return from an exception that is not active");
  }
  // With the FP extension EXC_RETURN<27:5> must be ones, else UNPREDICTABLE: treated as an
  // invalid value.
  const uint32_t kind = exc_return & 0xF;
  const bool ones = (exc_return & 0xFFFFFFE0) == 0xFFFFFFE0;
  if (!ones || (kind != RETURN_HANDLER && kind != RETURN_THREAD_MSP && kind != RETURN_THREAD_PSP)) {
    deactivate();
    return invalid_return(core, r, exc_return, "invalid EXC_RETURN value");
  }
  const bool to_thread = kind != RETURN_HANDLER;
  if (to_thread && nested != 1 && !(chip_.peek(SCB_CCR) & SCB_CCR_NONBASETHRDENA)) {
    deactivate();
    return invalid_return(core, r, exc_return,
                          "return to Thread mode with other exceptions active");
  }
  deactivate();
  const Registers before = r;

  // PopStack (B1.5.8). A fault while unstacking is a derived exception taken on the same frame
  // with LR holding the EXC_RETURN value: MemManage MUNSTKERR when the MPU refuses the frame
  // (read with the privilege and priority returned to), BusFault UNSTKERR for a bus error.
  const bool fp = (exc_return & EXC_RETURN_BASIC) == 0;
  const bool psp = kind == RETURN_THREAD_PSP;
  uint32_t& sp = psp ? r.psp : r.msp;
  std::array<uint32_t, EXTENDED_WORDS> frame{};
  const std::span<uint32_t> words = std::span(frame).first(fp ? EXTENDED_WORDS : BASIC_WORDS);
  const bool privileged = !to_thread || !(r.control & CONTROL_NPRIV);
  const bool refused = !core.mpu_allows(sp, static_cast<uint32_t>(words.size_bytes()), false,
                                        privileged, nvic_.execution_priority(masks(r)) < 0);
  if (refused || !core.read_words(sp, words)) {
    const FaultCause f{
        refused ? EXC_MEMMANAGE : EXC_BUSFAULT, refused ? CFSR_MUNSTKERR : CFSR_UNSTKERR, 0,
        std::nullopt, "unstacking from " + hex(sp) + (refused ? " refused by the MPU" : " failed")};
    if (!pend_derived(core, f, r, exc_return)) return;
    r.lr = exc_return;
    return exception_taken(core, r, *nvic_.best_pending());
  }
  std::copy_n(words.begin(), 4, r.r.begin());
  r.r12 = words[4];
  r.lr = words[5];
  r.pc = words[6] & ~1u;
  const uint32_t psr = words[7];
  if (fp && core.restore_fp_at_return()) {
    pop_fp_context(core, std::span(words).subspan(BASIC_WORDS, std::tuple_size_v<FpRegs>));
  }
  sp = (sp + static_cast<uint32_t>(words.size_bytes())) | ((psr & XPSR_SPALIGN) ? 4 : 0);
  r.xpsr = psr & XPSR_RESTORED;
  r.control = (r.control & ~(CONTROL_SPSEL | CONTROL_FPCA)) | (psp ? CONTROL_SPSEL : 0) |
              (fp ? CONTROL_FPCA : 0);

  // The mode returned to and the stacked IPSR must agree: else INVPC, on the frame left in place
  // (PushStack() to negate PopStack()).
  const unsigned ipsr = psr & IPSR_MASK;
  if (!to_thread && ipsr == 0) {
    r = before;
    return invalid_return(core, r, exc_return, "return to Handler mode with a stacked IPSR of 0");
  }
  if (to_thread && ipsr != 0) {
    r = before;
    return invalid_return(core, r, exc_return,
                          "return to Thread mode with a stacked IPSR of " + std::to_string(ipsr));
  }
  nvic_.set_current(ipsr);
  core.set_registers(r);
}

void ExceptionModel::fault(Core& core, const FaultCause& f, uint32_t pc) {
  const Masks m = core.masks();
  uint32_t hfsr = f.hfsr;
  const unsigned taken = escalate(f.exception, m, hfsr);
  FaultCause at = f;
  at.what += " at PC " + hex(pc);
  last_fault_ = describe(at, taken);
  core.fault_taken(f, pc, last_fault_);
  if (!would_preempt(taken, m)) return lockup(core, last_fault_, pc);
  nvic_.record_fault(f.cfsr, hfsr, f.address);
  enter(core, taken, pc);
}

void ExceptionModel::supervisor_call(Core& core, uint32_t pc) {
  if (!would_preempt(EXC_SVCALL, core.masks())) {
    return fault(
        core,
        {EXC_HARDFAULT, 0, HFSR_FORCED, std::nullopt, "SVC at a priority SVCall cannot preempt"},
        pc);
  }
  nvic_.set_pending(EXC_SVCALL);
}

}  // namespace emu
