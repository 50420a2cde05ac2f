// The exception model's view of the CPU emulator (ExceptionModel::Core): registers, frames and
// vectors; and what the CPU ran into at the end of a slice, classified as the fault it raises.

#include "emu/board_impl.h"

namespace emu {

namespace {

constexpr uint32_t EXC_RETURN_BASE = 0xFFFFFF00;
constexpr uint32_t IPSR_MASK = 0x1FF;

}  // namespace

Masks Board::Impl::masks() {
  const auto [basepri, primask, faultmask] =
      get(std::array{UC_ARM_REG_BASEPRI, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK});
  return {basepri, primask, faultmask};
}

ExceptionModel::Registers Board::Impl::registers() {
  const auto v = get(std::array{UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                                UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR,
                                UC_ARM_REG_CONTROL, UC_ARM_REG_MSP, UC_ARM_REG_PSP,
                                UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK});
  ExceptionModel::Registers r{
      {v[0], v[1], v[2], v[3]}, v[4], v[5], v[6], v[7], v[9], v[10], v[8], v[11], v[12], v[13]};
  if ((r.xpsr & IPSR_MASK) == 0 && (r.control & CONTROL_NPRIV)) {
    // The library reads and writes MSP and PSP, and writes CONTROL, for privileged code only,
    // as MRS and MSR do. A moment in Handler mode (where it ignores an SPSEL write) lets CONTROL
    // drop nPRIV; set_registers() sets it again.
    set(std::array{UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR},
        std::array{r.xpsr | 1, r.control & ~CONTROL_NPRIV, r.xpsr});
    const auto [msp, psp] = get(std::array{UC_ARM_REG_MSP, UC_ARM_REG_PSP});
    r.msp = msp;
    r.psp = psp;
  }
  return r;
}

void Board::Impl::set_registers(const ExceptionModel::Registers& r) {
  // The library banks the stack pointer on an SPSEL write in Thread mode and ignores SPSEL in
  // Handler mode, and writes CONTROL, MSP and PSP for privileged code only (registers() made
  // Thread mode privileged). So CONTROL without nPRIV is written before the mode changes (in
  // Thread mode it banks, in Handler mode it makes the return privileged) and again after it
  // (banking in Thread mode), then the stack pointers, and nPRIV last.
  const uint32_t control = r.control & ~CONTROL_NPRIV;
  const uint32_t thumb = (r.xpsr & XPSR_T) ? 1 : 0;  // the library takes EPSR.T from PC<0>
  set(std::array{UC_ARM_REG_CONTROL, UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_MSP,
                 UC_ARM_REG_PSP, UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                 UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_FAULTMASK,
                 UC_ARM_REG_CONTROL},
      std::array{control, r.xpsr, control, r.msp, r.psp, r.r[0], r.r[1], r.r[2], r.r[3], r.r12,
                 r.lr, r.pc | thumb, r.faultmask, r.control});
  // An entry or a return may change the sign of the execution priority.
  if (mpu.enabled() && !mpu.on_at_negative_priority()) forget_mpu_rights(uc);
  cpu = Cpu::running;
}

FpRegs Board::Impl::fp_registers() {
  if (!fp_regs) fp_regs = get(FP_FRAME_REGS);
  return *fp_regs;
}

void Board::Impl::set_fp_registers(const FpRegs& s) {
  if (fp_regs == s) return;
  set(FP_FRAME_REGS, s);
  fp_regs = s;
}

// Copies straight into host memory when the whole range is RAM, and otherwise lets the CPU
// emulator write it; false means the write failed.
bool Board::Impl::write_words(uint32_t addr, std::span<const uint32_t> words) {
  const auto bytes = static_cast<uint32_t>(words.size_bytes());
  if (uint8_t* p = memory.host_ram(addr, bytes)) {
    std::memcpy(p, words.data(), bytes);
    return true;
  }
  return uc_mem_write(uc, addr, words.data(), bytes) == UC_ERR_OK;
}

bool Board::Impl::read_words(uint32_t addr, std::span<uint32_t> words) {
  const auto bytes = static_cast<uint32_t>(words.size_bytes());
  if (const uint8_t* p = memory.host_code(addr, bytes)) {
    std::memcpy(words.data(), p, bytes);
    return true;
  }
  return uc_mem_read(uc, addr, words.data(), bytes) == UC_ERR_OK;
}

std::optional<uint32_t> Board::Impl::read_vector(uint32_t addr) {
  // A data read: from flash through the data cache, which may wait for the bank.
  uint32_t vector = 0;
  if (addr - FLASH_ARRAY_BASE < FLASH_ARRAY_SIZE) {
    const uint8_t* bytes = read_flash_data(addr);
    bus_fault.reset();  // the exception model takes the bus error as its own fault
    if (bytes == nullptr) return std::nullopt;
    std::memcpy(&vector, bytes, 4);
    return vector;
  }
  if (!read_words(addr, std::span(&vector, 1))) return std::nullopt;
  return vector;
}

void Board::Impl::fault_taken(const FaultCause& f, uint32_t pc, const std::string& line) {
  emit(Fault{exception_name(f.exception), pc, f.address, line});
}

void Board::Impl::locked_up(const std::string& what, uint32_t pc) {
  const std::string line = "Lockup: " + what + " (PC " + hex(pc) + ")";
  emit(Fault{"Lockup", pc, std::nullopt, line});
  cpu = Cpu::stuck;
  result = RunResult{Stop::fault, now_ns(), {}, line};
}

void Board::Impl::handle_slice_end(uc_err err) {
  const uint32_t pc = get(UC_ARM_REG_PC);
  const auto fault = [&](unsigned e, uint32_t cfsr, uint32_t hfsr, const std::string& what) {
    exceptions.fault(*this, {e, cfsr, hfsr, std::nullopt, what}, pc);
  };
  if (cpu_exception) {
    const uint32_t intno = *cpu_exception;
    cpu_exception.reset();
    switch (intno) {
      case CPU_SWI:
        return exceptions.supervisor_call(*this, pc);
      case CPU_EXCEPTION_EXIT:
        return exceptions.exception_return(*this, pc | 1);
      case CPU_UDEF:
        return exceptions.fault(*this, ExceptionModel::undefined(get(UC_ARM_REG_XPSR)), pc);
      case CPU_NOCP:
        return fault(EXC_USAGEFAULT, CFSR_NOCP, 0, "coprocessor access");
      case CPU_LAZYFP:
        return fault(EXC_BUSFAULT, CFSR_LSPERR, 0,
                     "lazy floating-point state preservation to " +
                         hex(fp_context.read(FPU_FPCAR)) + " failed");
      case CPU_INVSTATE:
        return fault(EXC_USAGEFAULT, CFSR_INVSTATE, 0, "execution in ARM state");
      case CPU_DATA_ABORT:
        if (const auto r = take_mpu_refusal()) {
          return exceptions.fault(*this,
                                  {EXC_MEMMANAGE, CFSR_DACCVIOL | CFSR_MMARVALID, 0, r->address,
                                   "data access to " + hex(r->address) + " refused by the MPU"},
                                  pc);
        }
        [[fallthrough]];
      case CPU_UNALIGNED:
        return fault(EXC_USAGEFAULT, CFSR_UNALIGNED, 0, "unaligned access");
      case CPU_DIVBYZERO:
        return fault(EXC_USAGEFAULT, CFSR_DIVBYZERO, 0, "division by zero");
      case CPU_PREFETCH_ABORT:
        if (take_mpu_refusal()) {
          return fault(EXC_MEMMANAGE, CFSR_IACCVIOL, 0,
                       "instruction fetch from " + hex(pc) + " refused by the MPU");
        }
        return exceptions.fault(*this, ExceptionModel::fetch_fault(pc), pc);
      case CPU_BKPT:
        return fault(EXC_HARDFAULT, 0, HFSR_DEBUGEVT, "breakpoint without a debugger");
      default:
        return fault(EXC_USAGEFAULT, CFSR_UNDEFINSTR, 0, "CPU exception " + std::to_string(intno));
    }
  }
  if (err == UC_ERR_FETCH_UNMAPPED && unmapped && unmapped->second >= EXC_RETURN_BASE &&
      nvic().in_handler()) {
    unmapped.reset();
    return exceptions.exception_return(*this, pc | 1);
  }
  if (unmapped) {
    const auto [type, addr] = *unmapped;
    unmapped.reset();
    if (type == UC_MEM_FETCH_UNMAPPED)
      return exceptions.fault(*this, ExceptionModel::fetch_fault(addr), addr);
    const char* access = type == UC_MEM_WRITE_UNMAPPED ? "write to" : "read of";
    return exceptions.fault(*this,
                            {EXC_BUSFAULT, CFSR_PRECISERR | CFSR_BFARVALID, 0, addr,
                             std::string(access) + " unmapped address " + hex(addr)},
                            pc);
  }
  if (bus_fault) {
    const FaultCause f = *bus_fault;
    bus_fault.reset();
    return exceptions.fault(*this, f, pc);
  }
  if (err == UC_ERR_INSN_INVALID) {
    return exceptions.fault(*this, ExceptionModel::undefined(get(UC_ARM_REG_XPSR)), pc);
  }
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("CPU: ") + uc_strerror(err) + " at PC " + hex(pc));
  if (wait.spin_seen) {
    wait.spin_seen = false;
    if (nvic().in_handler()) {
      const unsigned e = nvic().current();
      const std::string& last_fault = exceptions.last_fault();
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
