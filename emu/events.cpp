// Board events: their JSON form and where they are raised.

#include <type_traits>

#include "emu/board_impl.h"
#include "util/json.h"

namespace emu {

// Turns board events into one-line JSON objects and raises them while the board runs. A raised
// event is stamped with the board's current time and handed straight to the sink, and json() later
// writes that time first, then the fields of whichever alternative the event holds. The LED event
// depends on a level remembered between calls, while the handoff event is a snapshot of registers
// that also ends the run.
std::string Event::json() const {
  util::JsonObject o;
  o.add("t_ns", at_ns);
  std::visit(
      [&o](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LedChange>) {
          o.add("event", "led").add("lit", e.lit);
        } else if constexpr (std::is_same_v<T, Reset>) {
          o.add("event", "reset").add("cause", e.cause);
        } else if constexpr (std::is_same_v<T, Fault>) {
          o.add("event", "fault").add("fault", e.name).add("pc", e.pc);
          // The key is left out, not written as null, when the fault has no address.
          if (e.address) o.add("address", *e.address);
          o.add("what", e.what);
        } else if constexpr (std::is_same_v<T, Handoff>) {
          o.add("event", "handoff")
              .add("pc", e.pc)
              .add("msp", e.msp)
              .add("psp", e.psp)
              .add("control", e.control)
              .add("primask", e.primask)
              .add("basepri", e.basepri)
              .add("vtor", e.vtor)
              .add("icache", e.icache)
              .add("dcache", e.dcache)
              .add("rcc_c1_apb1lenr", e.apb1lenr)
              .add("rcc_c1_apb1henr", e.apb1henr)
              .add("rcc_c1_apb2enr", e.apb2enr)
              .add("rcc_c1_apb1llpenr", e.apb1llpenr)
              .add("rcc_c1_apb1hlpenr", e.apb1hlpenr)
              .add("rcc_c1_apb2lpenr", e.apb2lpenr)
              .add("flash_locked", e.flash_locked)
              .add("led_pin_high", e.led_pin_high);
        } else if constexpr (std::is_same_v<T, PowerLost>) {
          o.add("event", "power_lost");
        } else if constexpr (std::is_same_v<T, UartOverrun>) {
          o.add("event", "uart_overrun")
              .add("uart", e.uart)
              .add("lost", e.lost)
              .add("total", e.total);
        } else {
          // Takes every alternative not named above, so a new event type without its own branch
          // compiles only if it has a message.
          o.add("event", "chip_error").add("message", e.message);
        }
      },
      what);
  return o.str();
}

void Board::Impl::emit(decltype(Event::what) what) {
  // Without a sink the event is dropped and the time is not read.
  if (event_sink) event_sink(Event{now_ns(), std::move(what)});
}

void Board::Impl::note_led() {
  const bool lit = chip.led_lit();
  // Only changes are reported: levels off, on, on, off after an initial off give two events.
  if (lit != led_lit) {
    led_lit = lit;
    emit(LedChange{lit});
  }
}

void Board::Impl::handoff(uint32_t pc) {
  Handoff h{};
  h.pc = pc;
  h.msp = get(UC_ARM_REG_MSP);
  h.psp = get(UC_ARM_REG_PSP);
  h.control = get(UC_ARM_REG_CONTROL) & CONTROL_V7M;
  h.primask = get(UC_ARM_REG_PRIMASK);
  h.basepri = get(UC_ARM_REG_BASEPRI);
  h.vtor = chip.peek(SCB_VTOR);
  const uint32_t ccr = chip.peek(SCB_CCR);
  h.icache = (ccr & SCB_CCR_IC) != 0;
  h.dcache = (ccr & SCB_CCR_DC) != 0;
  h.apb1lenr = chip.peek(RCC_C1_APB1LENR);
  h.apb1henr = chip.peek(RCC_C1_APB1HENR);
  h.apb2enr = chip.peek(RCC_C1_APB2ENR);
  h.apb1llpenr = chip.peek(RCC_C1_APB1LLPENR);
  h.apb1hlpenr = chip.peek(RCC_C1_APB1HLPENR);
  h.apb2lpenr = chip.peek(RCC_C1_APB2LPENR);
  // Both banks must be locked; one unlocked bank makes this false.
  h.flash_locked = (chip.peek(FLASH_CR1) & FLASH_CR_LOCK) && (chip.peek(FLASH_CR2) & FLASH_CR_LOCK);
  h.led_pin_high = (chip.peek(GPIOD_ODR) & (1u << 10)) != 0;
  emit(h);
  // The result is in place before the stop is requested, so the run ends with handoff as its
  // reason.
  result = RunResult{Stop::handoff, now_ns(), {}, {}};
  stop();
}

}  // namespace emu
