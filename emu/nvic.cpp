// The NVIC and system handlers of the exception engine: priorities, pending and active
// exceptions, and the system control registers the CPU provides.
#include "emu/nvic.h"

#include "hw/regs.h"

namespace emu {

const char* exception_name(unsigned e) {
  switch (e) {
    case EXC_NMI:
      return "NMI";
    case EXC_HARDFAULT:
      return "HardFault";
    case EXC_MEMMANAGE:
      return "MemManage";
    case EXC_BUSFAULT:
      return "BusFault";
    case EXC_USAGEFAULT:
      return "UsageFault";
    case EXC_SVCALL:
      return "SVCall";
    case EXC_PENDSV:
      return "PendSV";
    case EXC_SYSTICK:
      return "SysTick";
    default:
      return "IRQ";
  }
}

void Nvic::reset() {
  active_ = {};
  current_ = 0;
  sys_pending_ = shcsr_ = cfsr_ = hfsr_ = mmfar_ = bfar_ = 0;
}

const Nvic::View& Nvic::view() const {
  if (view_.scs_changes != chip_.scs_changes()) {
    View& n = view_;
    for (unsigned w = 0; w < IRQ_WORDS; ++w) {
      n.enabled[w] = chip_.peek(NVIC_ISER0 + 4 * w);
      n.pending[w] = chip_.peek(NVIC_ISPR0 + 4 * w);
    }
    const auto bytes = [](uint32_t word, uint8_t* out) {
      for (unsigned b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(word >> (8 * b));
    };
    for (unsigned i = 0; i < n.priority.size(); i += 4)
      bytes(chip_.peek(NVIC_IPR0 + i), &n.priority[i]);
    for (unsigned r = 0; r < 3; ++r) bytes(chip_.peek(SCB_SHPR1 + 4 * r), &n.system[4 + 4 * r]);
    const uint32_t prigroup = (chip_.peek(SCB_AIRCR) >> SCB_AIRCR_PRIGROUP_Pos) & 7;
    n.group_mask = (0xFFu << (prigroup + 1)) & 0xFF;
    n.vtor = chip_.peek(SCB_VTOR);
    n.scs_changes = chip_.scs_changes();
  }
  return view_;
}

int Nvic::execution_priority(const Masks& m) const {
  int p = 256;
  for (unsigned w = 0; w < active_.size(); ++w) {
    for (uint32_t bits = active_[w]; bits != 0; bits &= bits - 1) {
      p = std::min(p, group(priority(32 * w + static_cast<unsigned>(__builtin_ctz(bits)))));
    }
  }
  if ((m.basepri & 0xFF) != 0) p = std::min(p, group(static_cast<int>(m.basepri & 0xFF)));
  if (m.primask & 1) p = std::min(p, 0);
  if (m.faultmask & 1) p = std::min(p, -1);
  return p;
}

std::optional<unsigned> Nvic::best_pending() const {
  std::optional<unsigned> best;
  int best_p = 0;
  const View& n = view();
  const auto consider = [&](unsigned e) {
    const int p = priority(n, e);
    if (!best || p < best_p) {
      best = e;
      best_p = p;
    }
  };
  for (uint32_t bits = sys_pending_ & ((1u << EXC_IRQ0) - (1u << EXC_NMI)); bits != 0;
       bits &= bits - 1) {
    consider(static_cast<unsigned>(__builtin_ctz(bits)));
  }
  for (unsigned w = 0; w < IRQ_WORDS; ++w) {
    uint32_t bits = n.pending[w] & n.enabled[w];
    while (bits != 0) {
      const unsigned bit = static_cast<unsigned>(__builtin_ctz(bits));
      bits &= bits - 1;
      consider(EXC_IRQ0 + 32 * w + bit);
    }
  }
  return best;
}

void Nvic::set_irq_pending(unsigned irq, bool on) {
  view();
  uint32_t& word = view_.pending[irq / 32];
  const uint32_t bit = 1u << (irq % 32);
  const uint32_t v = on ? word | bit : word & ~bit;
  if (v == word) return;
  word = v;
  chip_.poke(NVIC_ISPR0 + 4 * (irq / 32), v);
  view_.scs_changes = chip_.scs_changes();  // the copy has the change already
}

void Nvic::sample_lines() {
  const sim::Chip::IrqLines lines = chip_.raised_irq_lines();
  const View& n = view();
  for (unsigned w = 0; w < IRQ_WORDS; ++w) {
    for (uint32_t bits = lines[w] & ~n.pending[w]; bits != 0; bits &= bits - 1) {
      const unsigned irq = 32 * w + static_cast<unsigned>(__builtin_ctz(bits));
      if (!is_active(EXC_IRQ0 + irq)) set_irq_pending(irq, true);
    }
  }
}

bool Nvic::line_to_take(const sim::Chip::IrqLines& lines) const {
  const View& n = view();
  for (unsigned w = 0; w < IRQ_WORDS; ++w) {
    for (uint32_t bits = lines[w] & ~n.pending[w]; bits != 0; bits &= bits - 1) {
      if (!is_active(EXC_IRQ0 + 32 * w + static_cast<unsigned>(__builtin_ctz(bits)))) return true;
    }
  }
  return false;
}

unsigned Nvic::active_count() const {
  unsigned n = 0;
  for (const uint32_t bits : active_) n += static_cast<unsigned>(__builtin_popcount(bits));
  return n;
}

bool Nvic::is_pending(unsigned e) const {
  if (e < EXC_IRQ0) return (sys_pending_ >> e & 1) != 0;
  const unsigned irq = e - EXC_IRQ0;
  return (view().pending[irq / 32] >> (irq % 32) & 1) != 0;
}

void Nvic::activate(unsigned e) {
  active_[e / 32] |= 1u << (e % 32);
  current_ = e;
  ++entries_;
  if (e >= EXC_IRQ0) {
    set_irq_pending(e - EXC_IRQ0, false);
  } else {
    sys_pending_ &= ~(1u << e);
  }
}

void Nvic::record_fault(uint32_t cfsr_bits, uint32_t hfsr_bits, std::optional<uint32_t> address) {
  cfsr_ |= cfsr_bits;
  hfsr_ |= hfsr_bits;
  if (address && (cfsr_bits & CFSR_BFARVALID)) bfar_ = *address;
  if (address && (cfsr_bits & CFSR_MMARVALID)) mmfar_ = *address;
}

void Nvic::set_pending(unsigned e) {
  if (e >= EXC_IRQ0) {
    set_irq_pending(e - EXC_IRQ0, true);
  } else {
    sys_pending_ |= 1u << e;
  }
}

bool Nvic::fault_enabled(unsigned e) const {
  return e == EXC_HARDFAULT || (shcsr_ & (1u << (16 + e - EXC_MEMMANAGE))) != 0;
}

namespace {

// SHCSR's active and pended bits and the exceptions they show (B3.2.13); they read and write the
// exception's state itself.
struct ShcsrBit {
  uint32_t bit;
  unsigned exception;
};
constexpr std::array SHCSR_ACTIVE{
    ShcsrBit{SHCSR_MEMFAULTACT, EXC_MEMMANAGE},  ShcsrBit{SHCSR_BUSFAULTACT, EXC_BUSFAULT},
    ShcsrBit{SHCSR_USGFAULTACT, EXC_USAGEFAULT}, ShcsrBit{SHCSR_SVCALLACT, EXC_SVCALL},
    ShcsrBit{SHCSR_PENDSVACT, EXC_PENDSV},       ShcsrBit{SHCSR_SYSTICKACT, EXC_SYSTICK}};
constexpr std::array SHCSR_PENDED{
    ShcsrBit{SHCSR_USGFAULTPENDED, EXC_USAGEFAULT}, ShcsrBit{SHCSR_MEMFAULTPENDED, EXC_MEMMANAGE},
    ShcsrBit{SHCSR_BUSFAULTPENDED, EXC_BUSFAULT}, ShcsrBit{SHCSR_SVCALLPENDED, EXC_SVCALL}};

// NVIC_IABR0..7; those past the last interrupt read as zero.
bool in_iabr(uint32_t word) {
  return word >= NVIC_IABR0 && word < NVIC_IABR0 + 0x20;
}

}  // namespace

bool Nvic::owns(uint32_t word) {
  return word == SCB_ICSR || (word >= SCB_SHCSR && word <= SCB_AFSR) || word == NVIC_STIR ||
         in_iabr(word);
}

uint32_t Nvic::read(uint32_t word) const {
  switch (word) {
    case SCB_ICSR: {
      uint32_t v = current_;
      if (active_count() <= 1) v |= ICSR_RETTOBASE;
      if (const auto p = best_pending()) v |= (*p & 0x1FF) << 12;
      for (const uint32_t bits : view().pending) {
        if (bits != 0) v |= ICSR_ISRPENDING;
      }
      if (sys_pending_ & (1u << EXC_NMI)) v |= ICSR_NMIPENDSET;
      if (sys_pending_ & (1u << EXC_PENDSV)) v |= ICSR_PENDSVSET;
      if (sys_pending_ & (1u << EXC_SYSTICK)) v |= ICSR_PENDSTSET;
      return v;
    }
    case SCB_SHCSR: {
      uint32_t v = shcsr_;
      for (const ShcsrBit& b : SHCSR_ACTIVE) {
        if (is_active(b.exception)) v |= b.bit;
      }
      for (const ShcsrBit& b : SHCSR_PENDED) {
        if (sys_pending_ & (1u << b.exception)) v |= b.bit;
      }
      return v;
    }
    case SCB_CFSR:
      return cfsr_;
    case SCB_HFSR:
      return hfsr_;
    case SCB_MMFAR:
      return mmfar_;
    case SCB_BFAR:
      return bfar_;
    default:  // DFSR, AFSR, STIR (write-only), the IABRs of no interrupt
      if (in_iabr(word)) {
        // NVIC_IABR0..7: the active interrupts, one bit each (B3.4.7).
        uint32_t v = 0;
        const unsigned first = EXC_IRQ0 + 32 * ((word - NVIC_IABR0) / 4);
        for (unsigned i = 0; i < 32 && first + i < EXC_IRQ0 + IRQ_COUNT; ++i) {
          if (is_active(first + i)) v |= 1u << i;
        }
        return v;
      }
      return 0;
  }
}

void Nvic::write(uint32_t word, uint32_t value, uint32_t lanes) {
  value &= lanes;
  switch (word) {
    case SCB_ICSR:
      if (value & ICSR_NMIPENDSET) sys_pending_ |= 1u << EXC_NMI;
      if (value & ICSR_PENDSVSET) sys_pending_ |= 1u << EXC_PENDSV;
      if (value & ICSR_PENDSVCLR) sys_pending_ &= ~(1u << EXC_PENDSV);
      if (value & ICSR_PENDSTSET) sys_pending_ |= 1u << EXC_SYSTICK;
      if (value & ICSR_PENDSTCLR) sys_pending_ &= ~(1u << EXC_SYSTICK);
      break;
    case SCB_SHCSR:
      shcsr_ = (shcsr_ & ~(lanes & SHCSR_ENABLES)) | (value & SHCSR_ENABLES);
      for (const ShcsrBit& b : SHCSR_ACTIVE) {
        if (!(lanes & b.bit)) continue;
        if (value & b.bit) {
          active_[0] |= 1u << b.exception;
        } else {
          deactivate(b.exception);
        }
      }
      for (const ShcsrBit& b : SHCSR_PENDED) {
        if (!(lanes & b.bit)) continue;
        sys_pending_ = (value & b.bit) ? sys_pending_ | 1u << b.exception
                                       : sys_pending_ & ~(1u << b.exception);
      }
      break;
    case SCB_CFSR:
      cfsr_ &= ~value;
      break;
    case SCB_HFSR:
      hfsr_ &= ~value;
      break;
    case SCB_MMFAR:
      mmfar_ = (mmfar_ & ~lanes) | value;
      break;
    case SCB_BFAR:
      bfar_ = (bfar_ & ~lanes) | value;
      break;
    case NVIC_STIR:
      if ((value & 0x1FF) < IRQ_COUNT) set_irq_pending(value & 0x1FF, true);
      break;
    default:  // DFSR, AFSR: no debug or auxiliary faults exist here; the IABRs are read-only
      break;
  }
}

}  // namespace emu
