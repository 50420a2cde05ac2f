/*
 * Models one GPIO port as stored register state plus the pin levels applied from outside. write()
 * and poke() change that state and value() returns it, but the input register is not stored: idr()
 * works it out on each read from mode, pull, output latch and outside levels.
 */
#include "sim/gpio.h"

#include "hw/regs.h"

namespace sim {

namespace {

enum : uint32_t {
  MODER = 0x00,
  OTYPER = 0x04,
  OSPEEDR = 0x08,
  PUPDR = 0x0C,
  IDR = 0x10,
  ODR = 0x14,
  BSRR = 0x18,
  LCKR = 0x1C,
  AFRL = 0x20,
  AFRH = 0x24,
};

constexpr uint32_t MODE_OUTPUT = 0b01;
constexpr uint32_t PULL_UP = 0b01;
constexpr uint32_t PULL_DOWN = 0b10;
constexpr uint32_t LCKR_LCKK = 1u << 16;
constexpr uint32_t PINS = 0xFFFF;

struct Reset {
  uint32_t moder, ospeedr, pupdr;
};
// Ports A and B reset with the debug pins (PA13, PA14, PA15, PB3, PB4) in alternate mode.
constexpr Reset kPortA{0xABFFFFFF, 0x0C000000, 0x64000000};
// Two bits a pin, pin 0 lowest: the low half 0xFEBF gives pins 3 and 4 mode 0b10 and the others
// 0b11, and 0x100 is a pull-up on pin 4.
constexpr Reset kPortB{0xFFFFFEBF, 0x000000C0, 0x00000100};
constexpr Reset kOther{0xFFFFFFFF, 0x00000000, 0x00000000};

std::string port_name(unsigned port) {
  return std::string("GPIO") + static_cast<char>('A' + port);
}

}  // namespace

Gpio::Gpio(FirmwareErrors& errors, unsigned port)
    : Device(port_name(port), GPIOA_BASE + port * GPIO_PORT_STRIDE, errors), port_(port) {
  reset();
}

void Gpio::reset() {
  const Reset& r = port_ == 0 ? kPortA : port_ == 1 ? kPortB : kOther;
  // The outside levels are not part of this state, so they outlast a reset.
  s_ = State{r.moder, 0, r.ospeedr, r.pupdr, 0, 0, 0, 0};
}

// Output pins read back their output latch; other pins read the outside level, or their pull
// when nothing drives them.
uint32_t Gpio::idr() const {
  uint32_t v = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    const uint32_t mode = (s_.moder >> (2 * pin)) & 3;
    const uint32_t pull = (s_.pupdr >> (2 * pin)) & 3;
    bool level;
    if (mode == MODE_OUTPUT) {
      level = (s_.odr >> pin) & 1;
    } else if (pull == PULL_UP) {
      level = true;
    } else if (pull == PULL_DOWN) {
      level = false;
    } else {
      level = (external_ >> pin) & 1;
    }
    v |= static_cast<uint32_t>(level) << pin;
  }
  return v;
}

std::optional<uint32_t> Gpio::value(uint32_t offset) const {
  switch (offset) {
    case MODER:
      return s_.moder;
    case OTYPER:
      return s_.otyper;
    case OSPEEDR:
      return s_.ospeedr;
    case PUPDR:
      return s_.pupdr;
    case IDR:
      return idr();
    case ODR:
      return s_.odr;
    case BSRR:
      return 0;
    case LCKR:
      return s_.lckr;
    case AFRL:
      return s_.afrl;
    case AFRH:
      return s_.afrh;
    default:
      return std::nullopt;
  }
}

void Gpio::write(uint32_t offset, uint32_t value) {
  switch (offset) {
    case MODER:
      s_.moder = value;
      break;
    case OTYPER:
      s_.otyper = value & PINS;
      break;
    case OSPEEDR:
      s_.ospeedr = value;
      break;
    case PUPDR:
      s_.pupdr = value;
      break;
    case IDR:
      read_only("IDR", offset);
      break;
    case ODR:
      s_.odr = value & PINS;
      break;
    // Set bits first, then reset bits; a pin named in both ends up set.
    case BSRR:
      // With latch 0x0003, writing 0x00030001 first clears pins 0 and 1, then sets pin 0, leaving
      // 0x0001. The mask drops the reset half, which the OR brings in.
      s_.odr = ((s_.odr & ~(value >> 16)) | value) & PINS;
      break;
    case LCKR:
      // The key bit is reported but not stored, and the pin bits kept here do not block later
      // configuration writes.
      if (value & LCKR_LCKK) unimplemented(format("%s_LCKR lock key sequence", name().c_str()));
      s_.lckr = value & PINS;
      break;
    case AFRL:
      s_.afrl = value;
      break;
    case AFRH:
      s_.afrh = value;
      break;
    default:
      unknown_offset(true, offset);
  }
}

bool Gpio::poke(uint32_t offset, uint32_t value) {
  switch (offset) {
    case IDR:
      // Sets the outside levels, not the read result: a pin in output mode goes on reading its
      // latch.
      external_ = value & PINS;
      return true;
    case LCKR:
      s_.lckr = value & PINS;
      return true;
    case MODER:
    case OTYPER:
    case OSPEEDR:
    case PUPDR:
    case ODR:
    case BSRR:
    case AFRL:
    case AFRH:
      // Sharing write() keeps its masks and the set/reset action of BSRR. LCKR is handled apart
      // because write() would record an error for its key bit.
      write(offset, value);
      return true;
    default:
      return false;
  }
}

}  // namespace sim
