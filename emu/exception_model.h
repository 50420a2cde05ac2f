// The ARMv7-M exception model (DDI 0403E, B1.5): exception entry (PushStack, ExceptionTaken),
// exception return (ExceptionReturn, DeActivate, PopStack), the taking of pending exceptions by
// priority, the classification and escalation of faults, and lockup. Its state is the Nvic's
// (pending and active exceptions, priorities, the fault status registers); the CPU is reached
// through Core, so that the rules hold whatever runs the instructions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "emu/nvic.h"
#include "sim/chip.h"

namespace emu {

// S0 to S15 and FPSCR: what an extended exception frame holds after the basic one.
using FpRegs = std::array<uint32_t, 17>;

// A synchronous fault as the CPU met it: the exception it raises (before escalation), the
// status bits it sets, and the address for MMFAR or BFAR when the bits say it is valid.
struct FaultCause {
  unsigned exception;
  uint32_t cfsr = 0, hfsr = 0;
  std::optional<uint32_t> address;
  std::string what;
};

class ExceptionModel {
 public:
  // The CPU as exception entry and return see it: the registers they save and load, with
  // privileged access whatever the CPU's mode, and memory as stacking sees it.
  struct Registers {
    std::array<uint32_t, 4> r{};  // R0..R3
    uint32_t r12 = 0, lr = 0, pc = 0, xpsr = 0;
    uint32_t msp = 0, psp = 0, control = 0;
    uint32_t primask = 0, basepri = 0, faultmask = 0;
  };
  class Core {
   public:
    virtual Registers registers() = 0;
    virtual Masks masks() = 0;
    virtual void set_registers(const Registers& r) = 0;
    // S0..S15 and FPSCR.
    virtual FpRegs fp_registers() = 0;
    virtual void set_fp_registers(const FpRegs& s) = 0;
    virtual bool write_words(uint32_t addr, std::span<const uint32_t> words) = 0;
    virtual bool read_words(uint32_t addr, std::span<uint32_t> words) = 0;
    // The MPU lets a frame's bytes at addr be written (or read) by code of that privilege at a
    // negative execution priority or not (B3.5.1).
    virtual bool mpu_allows(uint32_t addr, uint32_t bytes, bool write, bool privileged,
                            bool negative_priority) = 0;
    // The vector table entry at addr, as a data read; nothing on a bus error.
    virtual std::optional<uint32_t> read_vector(uint32_t addr) = 0;
    // A fault is taken (or locks the CPU up): line names it, its PC and escalation.
    virtual void fault_taken(const FaultCause& f, uint32_t pc, const std::string& line) = 0;
    // The CPU cannot go on (B1.5.15): it stays stuck until a reset.
    virtual void locked_up(const std::string& line, uint32_t pc) = 0;
    // An extended frame at entry: whether S0-S15 and FPSCR are stacked now, or only their space
    // kept for the lazy push (FPCCR.LSPEN; UpdateFPCCR() is the core's).
    virtual bool stack_fp_now(uint32_t, bool, uint32_t) { return true; }
    // An extended frame at return: whether S0-S15 and FPSCR come from it, or were never pushed
    // (FPCCR.LSPACT, which the return clears).
    virtual bool restore_fp_at_return() { return true; }

   protected:
    ~Core() = default;
  };

  explicit ExceptionModel(sim::Chip& chip) : chip_(chip), nvic_(chip) {}

  Nvic& nvic() { return nvic_; }
  const Nvic& nvic() const { return nvic_; }

  // A fresh CPU in Thread mode with nothing active or pending.
  void reset() {
    nvic_.reset();
    last_fault_.clear();
    locked_ = false;
  }
  bool locked() const { return locked_; }

  // Whether exception e preempts now (B1.5.4), with the masks of the moment.
  bool would_preempt(unsigned e, const Masks& m) const { return nvic_.would_preempt(e, m); }

  // Takes every pending exception that preempts, highest first; true when one was taken. pc:
  // where the CPU would go on.
  bool take_pending(Core& core, uint32_t pc);

  // ExceptionEntry (B1.5.6): PushStack, then ExceptionTaken, with the derived faults of both.
  void enter(Core& core, unsigned e, uint32_t return_address);

  // ExceptionReturn (B1.5.8), for an EXC_RETURN value loaded into the PC in Handler mode.
  void exception_return(Core& core, uint32_t exc_return);

  // A synchronous fault at pc (B1.5.14, B1.5.15): taken as its own exception, escalated to
  // HardFault, or a lockup.
  void fault(Core& core, const FaultCause& f, uint32_t pc);

  // The SVC instruction at pc, the return address after it (B1.5.6): SVCall is taken once it
  // preempts, else the SVC is escalated to HardFault (B1.5.14).
  void supervisor_call(Core& core, uint32_t pc);

  // What an instruction fetch fault at addr raises: in the default memory map's execute-never
  // regions (B3.1.1, Table B3-1) a MemManage fault IACCVIOL without MMFAR, elsewhere a BusFault
  // IBUSERR.
  static FaultCause fetch_fault(uint32_t addr);
  // An instruction the CPU cannot execute: INVSTATE when EPSR.T is 0 (B1.4.2: every instruction
  // executed in ARM state faults), else UNDEFINSTR.
  static FaultCause undefined(uint32_t xpsr);

  // The message of the last fault taken, for a handler that never returns.
  const std::string& last_fault() const { return last_fault_; }

 private:
  static Masks masks(const Registers& r) { return {r.basepri, r.primask, r.faultmask}; }

  // The exception a fault raises once escalated (B1.5.14): its own when enabled and it would
  // preempt, else HardFault with FORCED.
  unsigned escalate(unsigned e, const Masks& m, uint32_t& hfsr_bits) const;
  // The fault's message line: the fault, its cause, and the escalation.
  static std::string describe(const FaultCause& f, unsigned taken);

  // Whether an extended frame is saved (CONTROL.FPCA, B1.5.6); its S0..S15 and FPSCR are pushed
  // by push_fp_context() and popped by pop_fp_context().
  static bool extended_frame(const Registers& r) { return (r.control & CONTROL_FPCA) != 0; }
  static void push_fp_context(Core& core, std::span<uint32_t> frame_words);
  static void pop_fp_context(Core& core, std::span<const uint32_t> frame_words);

  void lockup(Core& core, const std::string& line, uint32_t pc);

  // PushStack (B1.5.6): 0, or the CFSR bit of the stacking fault when the frame could not be
  // written (MSTKERR when the MPU refused it, STKERR for a bus error; the stack pointer has moved
  // all the same).
  uint32_t push_stack(Core& core, Registers& r, uint32_t return_address);
  // ExceptionTaken (B1.5.6) for e on a frame already pushed; LR holds the EXC_RETURN value.
  void exception_taken(Core& core, Registers& r, unsigned e);
  // A fault derived from stacking or unstacking (B1.5.6, B1.5.8), escalated from the
  // execution priority of the moment: pended, or a lockup (false).
  bool pend_derived(Core& core, const FaultCause& f, const Registers& r, uint32_t pc);
  // The UsageFault INVPC of an exception return that fails its checks (B1.5.8): taken on the
  // same frame, LR holding the EXC_RETURN value.
  void invalid_return(Core& core, Registers& r, uint32_t exc_return, const std::string& what);

  sim::Chip& chip_;
  Nvic nvic_;
  std::string last_fault_;
  bool locked_ = false;
};

}  // namespace emu
