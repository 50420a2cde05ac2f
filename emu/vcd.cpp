#include "emu/vcd.h"

#include <array>
#include <stdexcept>

#include "hw/irq.h"

namespace emu {

namespace {

struct Signal {
  char id;
  const char* name;
  char initial;  // x: not known until the board says
};

enum : char {
  LED_PIN = '!',
  UART7_TX = '"',
  UART7_RX = '#',
  BANK1_BUSY = '$',
  BANK2_BUSY = '%',
  UART7_PENDING = '&',
  UART7_ACTIVE = '\'',
  TIM5_PENDING = '(',
  TIM5_ACTIVE = ')',
};

constexpr std::array SIGNALS{
    Signal{LED_PIN, "led_pin", 'x'},
    Signal{UART7_TX, "uart7_tx", '1'},
    Signal{UART7_RX, "uart7_rx", '1'},
    Signal{BANK1_BUSY, "flash_bank1_busy", '0'},
    Signal{BANK2_BUSY, "flash_bank2_busy", '0'},
    Signal{UART7_PENDING, "uart7_irq_pending", '0'},
    Signal{UART7_ACTIVE, "uart7_irq_active", '0'},
    Signal{TIM5_PENDING, "tim5_irq_pending", '0'},
    Signal{TIM5_ACTIVE, "tim5_irq_active", '0'},
};

constexpr unsigned UART7_EXCEPTION = EXC_IRQ0 + UART7_IRQn;
constexpr unsigned TIM5_EXCEPTION = EXC_IRQ0 + TIM5_IRQn;

}  // namespace

VcdWriter::VcdWriter(const std::filesystem::path& file) : out_(file, std::ios::trunc) {
  if (!out_) throw std::runtime_error(file.string() + ": cannot write the waveform");
  out_ << "$version h7emu $end\n$timescale 1 ns $end\n$scope module board $end\n";
  for (const Signal& s : SIGNALS) out_ << "$var wire 1 " << s.id << ' ' << s.name << " $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (const Signal& s : SIGNALS) {
    out_ << s.initial << s.id << '\n';
    level_[s.id] = s.initial;
  }
  out_ << "$end\n";
}

Board::Waves VcdWriter::waves() {
  Board::Waves w;
  w.uart7 = [this](bool to_board, uint64_t start_ns, uint64_t bit_ns, uint8_t byte) {
    const char line = to_board ? UART7_RX : UART7_TX;
    // Start bit, eight data bits from the lowest, stop bit.
    change(start_ns, line, '0');
    for (unsigned i = 0; i < 8; ++i) {
      change(start_ns + (i + 1) * bit_ns, line, (byte >> i & 1) ? '1' : '0');
    }
    change(start_ns + 9 * bit_ns, line, '1');
  };
  w.flash = [this](unsigned bank, uint64_t at_ns, bool busy) {
    change(at_ns, bank == 0 ? BANK1_BUSY : BANK2_BUSY, busy ? '1' : '0');
  };
  w.exceptions = {UART7_EXCEPTION, TIM5_EXCEPTION};
  w.exception = [this](uint64_t at_ns, unsigned e, bool pending, bool active) {
    const bool uart = e == UART7_EXCEPTION;
    change(at_ns, uart ? UART7_PENDING : TIM5_PENDING, pending ? '1' : '0');
    change(at_ns, uart ? UART7_ACTIVE : TIM5_ACTIVE, active ? '1' : '0');
  };
  return w;
}

void VcdWriter::led(uint64_t at_ns, bool lit) {
  change(at_ns, LED_PIN, lit ? '0' : '1');  // the LED is lit with its pin low
}

void VcdWriter::change(uint64_t at_ns, char id, char value) {
  held_.emplace(at_ns, std::make_pair(id, value));
  if (at_ns > latest_ns_) {
    latest_ns_ = at_ns;
    if (latest_ns_ > LAG_NS) flush(latest_ns_ - LAG_NS);
  }
}

void VcdWriter::flush(uint64_t before_ns) {
  auto it = held_.begin();
  for (; it != held_.end() && it->first < before_ns; ++it) {
    const auto [id, value] = it->second;
    if (level_[id] == value) continue;
    level_[id] = value;
    const uint64_t at = std::max(it->first, written_ns_);
    if (at != written_ns_) {
      out_ << '#' << at << '\n';
      written_ns_ = at;
    }
    out_ << value << id << '\n';
  }
  held_.erase(held_.begin(), it);
}

bool VcdWriter::finish(uint64_t end_ns) {
  flush(UINT64_MAX);
  if (end_ns > written_ns_) out_ << '#' << end_ns << '\n';
  out_.flush();
  return static_cast<bool>(out_);
}

}  // namespace emu
