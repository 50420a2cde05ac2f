// The NVIC and the system handlers as the exception engine sees them: which exceptions are
// pending and active, their priorities, and the system control registers the CPU itself provides
// (ICSR, SHCSR and the fault status and address registers, STIR). The chip model keeps the rest
// of the system control space; its enable, pending and priority registers are mirrored here.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "hw/irq.h"
#include "hw/regs.h"
#include "sim/chip.h"

namespace emu {

inline constexpr unsigned IRQ_WORDS = (IRQ_COUNT + 31) / 32;

// The CPU's masking registers; all zero masks nothing.
struct Masks {
  uint32_t basepri = 0, primask = 0, faultmask = 0;
};

const char* exception_name(unsigned e);

class Nvic {
 public:
  explicit Nvic(sim::Chip& chip) : chip_(chip) {}

  // A fresh CPU: nothing active or pending in the CPU, fault registers cleared. The chip's
  // registers are the chip's reset's business.
  void reset();

  // The NVIC and system-handler priority registers and VTOR, mirrored from the chip's SCS so
  // that looking at them costs no register lookups. Reloaded when the SCS has changed since (a
  // firmware write, a reset, a change made through the chip); the pending bits set and cleared
  // here go to both.
  struct View {
    std::array<uint32_t, IRQ_WORDS> enabled{}, pending{};
    std::array<uint8_t, 32 * IRQ_WORDS> priority{};  // NVIC_IPR bytes by IRQ
    std::array<uint8_t, 16> system{};                // SHPR1..3 bytes by exception number
    uint32_t group_mask = 0;                         // the group bits under AIRCR.PRIGROUP
    uint32_t vtor = 0;
    uint64_t scs_changes = ~uint64_t{0};  // sim::Chip::scs_changes() it was read at
  };
  const View& view() const;
  // A system control register the view does not mirror changed, the chip's change count then
  // moving on from `before`: a view that was current stays so.
  void unmirrored_change(uint64_t before) {
    if (view_.scs_changes == before) view_.scs_changes = chip_.scs_changes();
  }

  int priority(unsigned e) const { return priority(view(), e); }
  // The group (preemption) part of a priority under AIRCR.PRIGROUP.
  int group(int p) const {
    if (p < 0) return p;
    return p & static_cast<int>(view().group_mask);
  }
  // The execution priority: what an exception's group priority must be below to preempt.
  int execution_priority(const Masks& m) const;
  bool would_preempt(unsigned e, const Masks& m) const {
    return group(priority(e)) < execution_priority(m);
  }
  // The pending exception that would be taken next: lowest priority value, then number.
  std::optional<unsigned> best_pending() const;
  // Whether any exception is pending (an interrupt only when enabled): a quick look, for code
  // that runs often.
  bool any_pending() const {
    if (sys_pending_ != 0) return true;
    const View& n = view();
    for (unsigned w = 0; w < IRQ_WORDS; ++w) {
      if (n.pending[w] & n.enabled[w]) return true;
    }
    return false;
  }

  bool is_active(unsigned e) const { return (active_[e / 32] >> (e % 32) & 1) != 0; }
  // How many exceptions are active (ExceptionActiveBitCount(), B1.5.8).
  unsigned active_count() const;
  // IPSR: the exception the CPU runs the handler of, 0 in Thread mode.
  unsigned current() const { return current_; }
  void set_current(unsigned e) { current_ = e; }
  bool in_handler() const { return current_ != 0; }
  // Exceptions entered so far.
  uint64_t entries() const { return entries_; }

  void set_irq_pending(unsigned irq, bool on);
  void set_pending(unsigned e);
  // Raised device lines pend their interrupts (level-sensitive: again after each handler).
  void sample_lines();
  // Whether a raised line is neither pending nor active: taking it needs the run loop.
  bool line_to_take(const sim::Chip::IrqLines& lines) const;

  bool is_pending(unsigned e) const;
  // Exception e is entered (ExceptionTaken(), B1.5.6): active, no longer pending, and the one
  // the CPU runs.
  void activate(unsigned e);
  // ExceptionActive[e] = '0' (DeActivate(), B1.5.8).
  void deactivate(unsigned e) { active_[e / 32] &= ~(1u << (e % 32)); }

  // The fault status registers a fault sets (BFAR or MMFAR with BFARVALID or MMARVALID), and
  // whether the handler of a configurable fault (MemManage, BusFault, UsageFault) is enabled in
  // SHCSR.
  void record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> address);
  bool fault_enabled(unsigned e) const;

  // ICSR, SHCSR, CFSR to AFSR, STIR and NVIC_IABR0..7.
  static bool owns(uint32_t word);
  uint32_t read(uint32_t word) const;
  void write(uint32_t word, uint32_t value, uint32_t lanes);

 private:
  static int priority(const View& n, unsigned e) {
    if (e == EXC_NMI) return -2;
    if (e == EXC_HARDFAULT) return -1;
    return e >= EXC_IRQ0 ? n.priority[e - EXC_IRQ0] : n.system[e];
  }

  sim::Chip& chip_;
  mutable View view_;
  std::array<uint32_t, 8> active_{};  // ExceptionActive[], bit = number
  unsigned current_ = 0;
  uint32_t sys_pending_ = 0;  // pending system exceptions, bit = number
  uint32_t shcsr_ = 0, cfsr_ = 0, hfsr_ = 0, mmfar_ = 0, bfar_ = 0;
  // Exceptions entered so far: a busy-wait in a handler lies within one activation.
  uint64_t entries_ = 0;
};

}  // namespace emu
