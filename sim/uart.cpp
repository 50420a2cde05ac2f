// The UART as the model implements it (FIFOs off, 8 data bits, 1 stop bit, oversampling by 16).
//
// - It works only while its bus clock (RCC_C1_APB1LENR), its kernel clock and CR1.UE are on. The
//   kernel clock is the one RCC derives for it (D2CCIP2R.USART234578SEL), divided by PRESC; a bit
//   lasts BRR of those clocks, a byte 10 bits on the wire, timed by the clock when it starts.
// - Receiving: a byte sent to the UART completes 10 bit times after the later of its sending
//   moment and the completion of the byte before it. A byte completing with RE off is lost;
//   completing while RXNE is still set, it sets ORE and is lost; otherwise it goes into RDR and
//   sets RXNE. Reading RDR clears RXNE. Bytes sent while the UART is off (clock, UE, RE) are lost.
// - Transmitting: writing TDR clears TXE and TC; the byte moves into the idle shift register at
//   once (TXE set again) and leaves 10 bit times later, when the sink hears it and the next byte
//   in TDR moves on. TC is set when the shift register finishes with TDR empty. While TE is off a
//   byte in the shift register still completes and one in TDR waits.
// - ISR is read-only and resets to TXE | TC (0x000000C0, its value with the FIFOs off). TEACK
//   and REACK follow TE and RE while UE is on. ICR clears PE, FE, NE, ORE, IDLE, TC and LBDF.
// - Clearing UE stops the UART at once, as the chip does: bytes in TDR and the shift register
//   are dropped and ISR returns to its reset value.
// - BRR, CR2 and PRESC take writes only while UE is off; a write with UE on is ignored and
//   reported, so is enabling the UART with BRR below 16.
// - Not modelled, reported when enabled: the FIFOs, oversampling by 8, other frame formats,
//   parity, idle-line detection and the other CR1 features, every CR2 and CR3 setting but the
//   break-detection interrupt enable and length (inert without LIN mode) and CR3.EIE, the RQR
//   requests but the receive flush (RXFRQ, which clears RXNE). No line errors occur, so PE, FE,
//   NE and LBDF stay clear.
// - A byte already in the shift register completes even if the bus clock is gated meanwhile.
// - The interrupt line is raised while (RXNE and RXNEIE), (TXE and TXEIE), (TC and TCIE),
//   (ORE and (RXNEIE or CR3.EIE)) or (PE and PEIE).
#include "sim/uart.h"

#include <algorithm>

#include "hw/regs.h"

namespace sim {

namespace {

constexpr uint32_t CR1_UE = USART_CR1_UE;
constexpr uint32_t CR1_RE = USART_CR1_RE;
constexpr uint32_t CR1_TE = USART_CR1_TE;
constexpr uint32_t CR1_RXNEIE = USART_CR1_RXNEIE;
constexpr uint32_t CR1_TCIE = USART_CR1_TCIE;
constexpr uint32_t CR1_TXEIE = USART_CR1_TXEIE;
constexpr uint32_t CR1_PEIE = USART_CR1_PEIE;
constexpr uint32_t CR1_MODELLED =
    CR1_UE | CR1_RE | CR1_TE | CR1_RXNEIE | CR1_TCIE | CR1_TXEIE | CR1_PEIE;
constexpr uint32_t CR2_LBDL = 1u << 5;
constexpr uint32_t CR2_LBDIE = 1u << 6;
constexpr uint32_t CR2_MODELLED = CR2_LBDL | CR2_LBDIE;  // break detection needs LINEN: inert
constexpr uint32_t CR3_EIE = 1u << 0;

constexpr uint32_t ISR_PE = USART_ISR_PE;
constexpr uint32_t ISR_ORE = USART_ISR_ORE;
constexpr uint32_t ISR_RXNE = USART_ISR_RXNE;
constexpr uint32_t ISR_TC = USART_ISR_TC;
constexpr uint32_t ISR_TXE = USART_ISR_TXE;
constexpr uint32_t ISR_TEACK = 1u << 21;
constexpr uint32_t ISR_REACK = 1u << 22;
// ISR resets to TXE | TC; TXE is derived from TDR being empty.
constexpr uint32_t FLAGS_RESET = ISR_TC;

// ICR: PECF, FECF, NECF, ORECF, IDLECF, TCCF, LBDCF clear the ISR bits at the same positions.
constexpr uint32_t ICR_CLEARS = 0x15F;

constexpr uint32_t RQR_RXFRQ = 1u << 3;

constexpr uint64_t kBitsPerByte = 10;  // start, 8 data, stop
constexpr uint32_t kBrrMin = 16;

// PRESC: kernel clock dividers; the values above 11 divide by 256.
constexpr uint32_t presc_divider(uint32_t presc) {
  constexpr uint32_t kDividers[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
  return presc < 12 ? kDividers[presc] : 256;
}

}  // namespace

Uart::Uart(std::string name, uint32_t base, uint32_t clock_enable, unsigned irq,
           FirmwareErrors& errors, const Rcc& rcc)
    : Device(std::move(name), base, errors), rcc_(rcc), clock_enable_(clock_enable), irq_(irq) {
  reset();
}

void Uart::reset() {
  cr1_ = cr2_ = cr3_ = brr_ = presc_ = 0;
  flags_ = FLAGS_RESET;
  rdr_ = tdr_written_ = 0;
  tdr_.reset();
  shift_.reset();
  arriving_.clear();
  line_free_ns_ = 0;
}

bool Uart::enabled() const {
  return (rcc_.c1_apb1lenr() & clock_enable_) != 0 && (cr1_ & CR1_UE) != 0 &&
         rcc_.uart_kernel_hz() != 0;
}

bool Uart::receiving() const {
  return enabled() && (cr1_ & CR1_RE) != 0;
}

bool Uart::transmitting() const {
  return enabled() && (cr1_ & CR1_TE) != 0;
}

uint64_t Uart::frame_ns() const {
  return kBitsPerByte * brr_ * presc_divider(presc_) * uint64_t{1'000'000'000} /
         rcc_.uart_kernel_hz();
}

uint32_t Uart::status() const {
  uint32_t isr = flags_;
  if (!tdr_) isr |= ISR_TXE;
  if (cr1_ & CR1_UE) {
    if (cr1_ & CR1_TE) isr |= ISR_TEACK;
    if (cr1_ & CR1_RE) isr |= ISR_REACK;
  }
  return isr;
}

bool Uart::irq_raised() const {
  const uint32_t isr = status();
  return ((isr & ISR_RXNE) && (cr1_ & CR1_RXNEIE)) || ((isr & ISR_TXE) && (cr1_ & CR1_TXEIE)) ||
         ((isr & ISR_TC) && (cr1_ & CR1_TCIE)) ||
         ((isr & ISR_ORE) && ((cr1_ & CR1_RXNEIE) || (cr3_ & CR3_EIE))) ||
         ((isr & ISR_PE) && (cr1_ & CR1_PEIE));
}

void Uart::start_shift(uint64_t at_ns) {
  if (tdr_ && transmitting()) {
    shift_ = Frame{at_ns + frame_ns(), *tdr_};
    if (line_sink_) line_sink_(false, at_ns, frame_ns() / 10, *tdr_);
    tdr_.reset();
  } else if (!tdr_) {
    flags_ |= ISR_TC;
  }
}

void Uart::complete(uint8_t byte) {
  if (!receiving()) return;
  if (flags_ & ISR_RXNE) {
    flags_ |= ISR_ORE;
    ++overruns_;
    return;
  }
  rdr_ = byte;
  flags_ |= ISR_RXNE;
}

void Uart::set_time(uint64_t now_ns) {
  now_ns_ = std::max(now_ns_, now_ns);
  while (!arriving_.empty() && arriving_.front().done_ns <= now_ns_) {
    const uint8_t byte = arriving_.front().byte;
    arriving_.pop_front();
    complete(byte);
  }
  while (shift_ && shift_->done_ns <= now_ns_) {
    const Frame sent = *shift_;
    shift_.reset();
    if (sink_) sink_(sent.done_ns, sent.byte);
    start_shift(sent.done_ns);
  }
}

std::optional<uint64_t> Uart::next_change_ns() const {
  std::optional<uint64_t> next;
  if (!arriving_.empty()) next = arriving_.front().done_ns;
  if (shift_) next = std::min(next.value_or(shift_->done_ns), shift_->done_ns);
  return next;
}

void Uart::receive(std::span<const uint8_t> bytes) {
  if (!receiving()) return;
  for (const uint8_t byte : bytes) {
    line_free_ns_ = std::max(line_free_ns_, now_ns_) + frame_ns();
    arriving_.push_back(Frame{line_free_ns_, byte});
    if (line_sink_) line_sink_(true, line_free_ns_ - frame_ns(), frame_ns() / 10, byte);
  }
}

void Uart::disable() {
  tdr_.reset();
  shift_.reset();
  flags_ = FLAGS_RESET;
}

void Uart::write_cr1(uint32_t value) {
  if (value & ~CR1_MODELLED)
    unimplemented(format("%s_CR1 bits 0x%08X", name().c_str(), value & ~CR1_MODELLED));
  const bool was_on = (cr1_ & CR1_UE) != 0;
  cr1_ = value & CR1_MODELLED;
  if (was_on && !(cr1_ & CR1_UE)) disable();
  if (!was_on && (cr1_ & CR1_UE) && brr_ < kBrrMin)
    error(format("%s enabled with BRR %u: below the minimum of %u", name().c_str(), brr_, kBrrMin));
  if (!shift_ && tdr_) start_shift(now_ns_);
}

void Uart::write_tdr(uint32_t value) {
  if (!enabled()) {
    error(
        format("write 0x%02X to %s_TDR while the UART is off: lost", value & 0xFF, name().c_str()));
    return;
  }
  if (tdr_) {
    error(format("write 0x%02X to %s_TDR while TXE is clear: the byte 0x%02X in TDR is lost",
                 value & 0xFF, name().c_str(), *tdr_));
  }
  tdr_ = tdr_written_ = static_cast<uint8_t>(value);
  flags_ &= ~ISR_TC;
  if (!shift_) start_shift(now_ns_);
}

uint32_t Uart::read(uint32_t offset) {
  const uint32_t v = Device::read(offset);
  if (offset == USART_RDR) flags_ &= ~ISR_RXNE;
  return v;
}

std::optional<uint32_t> Uart::value(uint32_t offset) const {
  switch (offset) {
    case USART_CR1:
      return cr1_;
    case USART_CR2:
      return cr2_;
    case USART_CR3:
      return cr3_;
    case USART_BRR:
      return brr_;
    case USART_RQR:
    case USART_ICR:
      return 0;
    case USART_TDR:
      return tdr_written_;
    case USART_ISR:
      return status();
    case USART_RDR:
      return rdr_;
    case USART_PRESC:
      return presc_;
    default:
      return std::nullopt;
  }
}

void Uart::write(uint32_t offset, uint32_t value) {
  const bool on = (cr1_ & CR1_UE) != 0;
  const auto locked = [&](const char* reg) {
    if (on) error(format("write to %s_%s while UE is set: ignored", name().c_str(), reg));
    return on;
  };
  switch (offset) {
    case USART_CR1:
      write_cr1(value);
      break;
    case USART_CR2:
      if (locked("CR2")) break;
      if (value & ~CR2_MODELLED)
        unimplemented(format("%s_CR2 bits 0x%08X", name().c_str(), value & ~CR2_MODELLED));
      cr2_ = value;
      break;
    case USART_CR3:
      if (value & ~CR3_EIE)
        unimplemented(format("%s_CR3 bits 0x%08X", name().c_str(), value & ~CR3_EIE));
      cr3_ = value;
      break;
    case USART_BRR:
      if (!locked("BRR")) brr_ = value & 0xFFFF;
      break;
    case USART_PRESC:
      if (!locked("PRESC")) presc_ = value & 0xF;
      break;
    case USART_RQR:
      if (value & ~RQR_RXFRQ)
        unimplemented(format("%s_RQR requests 0x%08X", name().c_str(), value & ~RQR_RXFRQ));
      if (value & RQR_RXFRQ) flags_ &= ~ISR_RXNE;
      break;
    case USART_ICR:
      flags_ &= ~(value & ICR_CLEARS);
      break;
    case USART_TDR:
      write_tdr(value);
      break;
    case USART_ISR:
      read_only("ISR", offset);
      break;
    case USART_RDR:
      read_only("RDR", offset);
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Uart::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case USART_CR1:
      cr1_ = value & CR1_MODELLED;
      return true;
    case USART_CR2:
      cr2_ = value;
      return true;
    case USART_CR3:
      cr3_ = value;
      return true;
    case USART_BRR:
      brr_ = value & 0xFFFF;
      return true;
    case USART_PRESC:
      presc_ = value & 0xF;
      return true;
    case USART_ISR:
      flags_ = value & (ICR_CLEARS | ISR_RXNE);
      return true;
    case USART_RDR:
      rdr_ = static_cast<uint8_t>(value);
      return true;
    default:
      return false;
  }
}

}  // namespace sim
