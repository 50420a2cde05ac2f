// The exception engine's entry and return, taking of pending exceptions, and faults, on the
// state Nvic keeps.

#include "emu/board_impl.h"

namespace emu {

namespace {

constexpr uint32_t EXC_RETURN_BASE = 0xFFFFFF00;

}  // namespace

Masks Board::Impl::masks() const {
  const auto [basepri, primask, faultmask] =
      get(std::array{UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK});
  return {basepri, primask, faultmask};
}

bool Board::Impl::take_pending(uint32_t pc) {
  bool taken = false;
  while (cpu != Cpu::stuck) {
    const auto e = nvic.best_pending();
    if (!e || !would_preempt(*e, true)) break;
    enter(*e, taken ? get(UC_ARM_REG_PC) : pc);
    taken = true;
  }
  return taken;
}

bool Board::Impl::write_words(uint32_t addr, std::span<const uint32_t> words) {
  const auto bytes = static_cast<uint32_t>(words.size_bytes());
  if (uint8_t* p = memory.host_ram(addr, bytes)) {
    std::memcpy(p, words.data(), bytes);
    return true;
  }
  return uc_mem_write(uc, addr, words.data(), bytes) == UC_ERR_OK;
}

bool Board::Impl::read_words(uint32_t addr, std::span<uint32_t> words) const {
  const auto bytes = static_cast<uint32_t>(words.size_bytes());
  if (const uint8_t* p = memory.host_code(addr, bytes)) {
    std::memcpy(words.data(), p, bytes);
    return true;
  }
  return uc_mem_read(uc, addr, words.data(), bytes) == UC_ERR_OK;
}

void Board::Impl::enter(unsigned e, uint32_t return_address) {
  const bool thread = !nvic.in_handler();
  const auto [r0, r1, r2, r3, r12, lr, control, xpsr_now, msp, psp_now] = get(std::array{
      UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR,
      UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP});
  const bool psp = thread && (control & CONTROL_SPSEL);
  const bool fp = (control & CONTROL_FPCA) != 0;
  const uint32_t sp = psp ? psp_now : msp;
  const uint32_t frame_bytes = fp ? 0x68 : 0x20;
  const uint32_t frame = (sp - frame_bytes) & ~7u;
  const uint32_t xpsr =
      ((sp - frame_bytes) & 4) ? xpsr_now | XPSR_SPALIGN : xpsr_now & ~XPSR_SPALIGN;

  std::array<uint32_t, 26> words = {r0, r1, r2, r3, r12, lr, return_address & ~1u, xpsr};
  // The extended frame at entry: S0-S15 and FPSCR now, or only their space (lazy stacking).
  const bool fp_now = fp && stack_fp_now(frame, thread, control);
  if (fp_now) {
    if (!fp_regs) fp_regs = get(FP_FRAME_REGS);
    std::copy(fp_regs->begin(), fp_regs->end(), words.begin() + 8);
  }
  const uint32_t vtor = nvic.view().vtor;
  uint32_t vector = 0;
  if (!write_words(frame, std::span(words).first(fp_now ? 26 : 8))) {
    return lockup(
        std::string("stacking for ") + exception_name(e) + " at " + hex(frame) + " failed",
        return_address);
  }
  // The vector is a data read: from flash through the data cache, which may wait for the bank.
  const uint32_t at = vtor + 4 * e;
  bool read = true;
  if (at - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) {
    const uint8_t* bytes = read_flash_data(at);
    bus_fault.reset();  // a vector read error is a lockup here, not a BusFault
    read = bytes != nullptr;
    if (read) std::memcpy(&vector, bytes, 4);
  } else {
    read = read_words(at, std::span(&vector, 1));
  }
  if (!read || (vector & 1) == 0) {
    return lockup(std::string("no Thumb vector for exception ") + std::to_string(e) +
                      " in the table at " + hex(vtor),
                  return_address);
  }
  // The stack pointer first, still in the old mode; then CONTROL, so that the stack pointer
  // follows SPSEL to MSP.
  set(std::array{psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR,
                 UC_ARM_REG_LR, UC_ARM_REG_PC},
      std::array{frame, control & ~(CONTROL_SPSEL | CONTROL_FPCA), (xpsr & 0xF80F0000) | XPSR_T | e,
                 0xFFFFFFE1 | (fp ? 0 : 0x10) | (thread ? 8 : 0) | (psp ? 4 : 0), vector | 1});
  nvic.activate(e);
  cpu = Cpu::running;
}

void Board::Impl::exception_return(uint32_t exc_return) {
  const uint32_t kind = exc_return & 0x1F;
  const bool valid =
      (exc_return & 0xFFFFFFE0) == 0xFFFFFFE0 && (kind == 0x11 || kind == 0x19 || kind == 0x1D ||
                                                  kind == 0x01 || kind == 0x09 || kind == 0x0D);
  const bool to_thread = (exc_return & 8) != 0;
  const bool psp = (exc_return & 4) != 0;
  const bool fp = (exc_return & 0x10) == 0;
  const std::vector<unsigned>& active = nvic.active();
  if (!valid || active.empty() || to_thread != (active.size() == 1)) {
    return fault(EXC_USAGEFAULT, CFSR_INVPC, 0, std::nullopt,
                 "exception return to " + hex(exc_return) + " does not match the active exceptions",
                 get(UC_ARM_REG_LR));
  }
  const auto [sp, control_now] =
      get(std::array{psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, UC_ARM_REG_CONTROL});
  std::array<uint32_t, 26> frame{};
  const std::span<uint32_t> words = std::span(frame).first(fp ? 26 : 8);
  if (!read_words(sp, words)) {
    return lockup("unstacking from " + hex(sp) + " failed", exc_return);
  }
  nvic.deactivate();
  const uint32_t xpsr = words[7];
  const uint32_t new_sp =
      sp + static_cast<uint32_t>(words.size()) * 4 + ((xpsr & XPSR_SPALIGN) ? 4 : 0);
  const uint32_t control = control_now & ~(CONTROL_SPSEL | CONTROL_FPCA);
  // The FP registers at return: from the frame, unless they were never pushed (LSPACT).
  if (fp && fp_context.restore_at_return()) {
    FpRegs s;
    std::copy_n(words.begin() + 8, s.size(), s.begin());
    if (fp_regs != s) {
      set(FP_FRAME_REGS, s);
      fp_regs = s;
    }
  }
  // In thread mode after CONTROL: SPSEL brings the process stack back into the stack pointer.
  set(std::array{UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP,
                 UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                 UC_ARM_REG_LR, UC_ARM_REG_PC},
      std::array{(xpsr & XPSR_KEPT) | XPSR_T | (to_thread ? 0 : active.back()),
                 control | (psp ? CONTROL_SPSEL : 0) | (fp ? CONTROL_FPCA : 0), new_sp, words[0],
                 words[1], words[2], words[3], words[4], words[5], words[6] | 1});
}

void Board::Impl::lockup(const std::string& what, uint32_t pc) {
  const std::string line = "Lockup: " + what + " (PC " + hex(pc) + ")";
  emit(Fault{"Lockup", pc, std::nullopt, line});
  cpu = Cpu::stuck;
  result = RunResult{Stop::fault, now_ns(), {}, line};
}

void Board::Impl::fault(unsigned e, uint32_t cfsr_bits, uint32_t hfsr_bits,
                        std::optional<uint32_t> address, const std::string& what, uint32_t pc) {
  const bool enabled = nvic.fault_enabled(e);
  unsigned taken = e;
  if (e != EXC_HARDFAULT && (!enabled || !would_preempt(e, true))) {
    taken = EXC_HARDFAULT;
    hfsr_bits |= HFSR_FORCED;
  }
  std::string line = std::string(exception_name(e)) + ": " + what + " at PC " + hex(pc);
  if (taken != e) line += " (escalated to HardFault)";
  last_fault = line;
  emit(Fault{exception_name(e), pc, address, line});
  if (!would_preempt(taken, true)) return lockup(line, pc);
  nvic.record_fault(cfsr_bits, hfsr_bits, address);
  enter(taken, pc);
}

void Board::Impl::handle_slice_end(uc_err err) {
  const uint32_t pc = get(UC_ARM_REG_PC);
  if (cpu_exception) {
    const uint32_t intno = *cpu_exception;
    cpu_exception.reset();
    switch (intno) {
      case CPU_SWI:
        if (!would_preempt(EXC_SVCALL, true)) {
          return fault(EXC_HARDFAULT, 0, HFSR_FORCED, std::nullopt,
                       "SVC at a priority SVCall cannot preempt", pc);
        }
        nvic.set_system_pending(EXC_SVCALL);
        return;
      case CPU_EXCEPTION_EXIT:
        return exception_return(pc | 1);
      case CPU_UDEF:
        return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined instruction", pc);
      case CPU_NOCP:
        return fault(EXC_USAGEFAULT, CFSR_NOCP, 0, std::nullopt, "coprocessor access", pc);
      case CPU_LAZYFP:
        return fault(EXC_BUSFAULT, CFSR_LSPERR, 0, std::nullopt,
                     "lazy floating-point state preservation to " +
                         hex(fp_context.read(FPU_FPCAR)) + " failed",
                     pc);
      case CPU_INVSTATE:
        return fault(EXC_USAGEFAULT, CFSR_INVSTATE, 0, std::nullopt, "execution in ARM state", pc);
      case CPU_UNALIGNED:
        return fault(EXC_USAGEFAULT, CFSR_UNALIGNED, 0, std::nullopt, "unaligned access", pc);
      case CPU_DIVBYZERO:
        return fault(EXC_USAGEFAULT, CFSR_DIVBYZERO, 0, std::nullopt, "division by zero", pc);
      case CPU_BKPT:
        return fault(EXC_HARDFAULT, 0, HFSR_DEBUGEVT, std::nullopt, "breakpoint without a debugger",
                     pc);
      default:
        return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt,
                     "CPU exception " + std::to_string(intno), pc);
    }
  }
  if (err == UC_ERR_FETCH_UNMAPPED && unmapped && unmapped->second >= EXC_RETURN_BASE &&
      nvic.in_handler()) {
    unmapped.reset();
    return exception_return(pc | 1);
  }
  if (unmapped) {
    const auto [type, addr] = *unmapped;
    unmapped.reset();
    if (type == UC_MEM_FETCH_UNMAPPED) {
      return fault(EXC_BUSFAULT, CFSR_IBUSERR, 0, addr,
                   "instruction fetch from unmapped address " + hex(addr), addr);
    }
    const char* access = type == UC_MEM_WRITE_UNMAPPED ? "write to" : "read of";
    return fault(EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, addr,
                 std::string(access) + " unmapped address " + hex(addr), pc);
  }
  if (bus_fault) {
    const PendingFault f = *bus_fault;
    bus_fault.reset();
    return fault(f.exc, f.cfsr, f.hfsr, f.address, f.what, pc);
  }
  if (err == UC_ERR_INSN_INVALID) {
    return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, std::nullopt, "undefined instruction", pc);
  }
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("CPU: ") + uc_strerror(err) + " at PC " + hex(pc));
  if (wait.spin_seen) {
    wait.spin_seen = false;
    if (nvic.in_handler()) {
      const unsigned e = nvic.active().back();
      // A fault handler that spins: the message is the fault's own, which names its PC.
      const bool after_fault = e >= EXC_NMI && e <= EXC_USAGEFAULT && !last_fault.empty();
      const std::string line = (after_fault ? last_fault + "; not handled"
                                            : std::string(exception_name(e)) + " (exception " +
                                                  std::to_string(e) + ") is not handled") +
                               ": the handler spins at PC " + hex(pc);
      emit(Fault{exception_name(e), pc, std::nullopt, line});
      cpu = Cpu::stuck;
      result = RunResult{Stop::fault, now_ns(), {}, line};
      return;
    }
    cpu = Cpu::spinning;
    return;
  }
  if (wait.poll_seen) {
    wait.poll_seen = false;
    cpu = Cpu::polling;
    return;
  }
  if (!stop_requested) {
    if (on_cpu_exit && on_cpu_exit()) return;
    const uint8_t* at = memory.host_code(pc - 2, 2);
    if (at != nullptr && at[0] == 0x30 && at[1] == 0xBF) {
      cpu = Cpu::sleeping;
      return;
    }
    throw std::runtime_error("CPU stopped without a cause at PC " + hex(pc));
  }
}

}  // namespace emu
