// Board events: their JSON form and where they are raised.

#include <type_traits>

#include "emu/board_impl.h"

namespace emu {

namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string Event::json() const {
  std::string out = "{\"t_ns\":" + std::to_string(at_ns) + ",\"event\":";
  auto field = [&out](const char* name, const std::string& value) {
    out += ",\"";
    out += name;
    out += "\":" + value;
  };
  auto num = [&field](const char* name, uint64_t v) { field(name, std::to_string(v)); };
  auto flag = [&field](const char* name, bool v) { field(name, v ? "true" : "false"); };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, LedChange>) {
          out += "\"led\"";
          flag("lit", e.lit);
        } else if constexpr (std::is_same_v<T, Reset>) {
          out += "\"reset\"";
          field("cause", json_string(e.cause));
        } else if constexpr (std::is_same_v<T, Fault>) {
          out += "\"fault\"";
          field("fault", json_string(e.name));
          num("pc", e.pc);
          if (e.address) num("address", *e.address);
          field("what", json_string(e.what));
        } else if constexpr (std::is_same_v<T, Handoff>) {
          out += "\"handoff\"";
          num("pc", e.pc);
          num("msp", e.msp);
          num("psp", e.psp);
          num("control", e.control);
          num("primask", e.primask);
          num("basepri", e.basepri);
          num("vtor", e.vtor);
          flag("icache", e.icache);
          flag("dcache", e.dcache);
          num("rcc_c1_apb1lenr", e.apb1lenr);
          num("rcc_c1_apb1henr", e.apb1henr);
          num("rcc_c1_apb2enr", e.apb2enr);
          num("rcc_c1_apb1llpenr", e.apb1llpenr);
          num("rcc_c1_apb1hlpenr", e.apb1hlpenr);
          num("rcc_c1_apb2lpenr", e.apb2lpenr);
          flag("flash_locked", e.flash_locked);
          flag("led_pin_high", e.led_pin_high);
        } else if constexpr (std::is_same_v<T, PowerLost>) {
          out += "\"power_lost\"";
        } else if constexpr (std::is_same_v<T, UartOverrun>) {
          out += "\"uart_overrun\"";
          num("uart", e.uart);
          num("lost", e.lost);
          num("total", e.total);
        } else {
          out += "\"chip_error\"";
          field("message", json_string(e.message));
        }
      },
      what);
  return out + "}";
}

void Board::Impl::emit(decltype(Event::what) what) {
  if (event_sink) event_sink(Event{now_ns(), std::move(what)});
}

void Board::Impl::note_led() {
  const bool lit = chip.led_lit();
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
  h.flash_locked = (chip.peek(FLASH_CR1) & FLASH_CR_LOCK) && (chip.peek(FLASH_CR2) & FLASH_CR_LOCK);
  h.led_pin_high = (chip.peek(GPIOD_ODR) & (1u << 10)) != 0;
  emit(h);
  result = RunResult{Stop::handoff, now_ns(), {}, {}};
  stop();
}

}  // namespace emu
