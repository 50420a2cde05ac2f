// UART7 and UART8: one model of the STM32H7 UART with its FIFOs off, 8 data bits, one stop bit,
// oversampling by 16, in virtual time. The outside world sends bytes in with receive() and
// collects the bytes the firmware sends through a sink.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>

#include "sim/chip.h"
#include "sim/device.h"
#include "sim/rcc.h"

namespace sim {

class Uart final : public Device {
 public:
  // clock_enable: the UART's bit in RCC_C1_APB1LENR; irq: its interrupt line.
  Uart(std::string name, uint32_t base, uint32_t clock_enable, unsigned irq, FirmwareErrors& errors,
       const Rcc& rcc);

  // Bytes on the way in and out are lost; the sink and the current time are kept.
  void reset() override;
  uint32_t read(uint32_t offset) override;
  void write(uint32_t offset, uint32_t value) override;
  std::optional<uint32_t> value(uint32_t offset) const override;
  bool poke(uint32_t offset, uint32_t value) override;

  // Completes every byte due by now_ns (time never goes back); the sink is called from here.
  void set_time(uint64_t now_ns);
  // The next moment a byte completes on either side.
  std::optional<uint64_t> next_change_ns() const;
  unsigned irq() const { return irq_; }
  bool irq_raised() const;

  // Bytes from the outside, sent now, each after the one before.
  void receive(std::span<const uint8_t> bytes);
  void on_transmit(Chip::UartSink sink) { sink_ = std::move(sink); }
  void on_line(Chip::UartLineSink sink) { line_sink_ = std::move(sink); }
  // Bytes lost to an overrun since the model was made; a reset keeps the count.
  uint64_t overruns() const { return overruns_; }

 private:
  struct Frame {
    uint64_t done_ns;  // the stop bit has passed
    uint8_t byte;
  };

  bool enabled() const;       // bus clock, kernel clock and UE
  bool receiving() const;     // and RE
  bool transmitting() const;  // and TE
  uint64_t frame_ns() const;
  uint32_t status() const;
  void write_cr1(uint32_t value);
  void write_tdr(uint32_t value);
  void start_shift(uint64_t at_ns);
  void complete(uint8_t byte);
  void disable();

  const Rcc& rcc_;
  uint32_t clock_enable_;
  unsigned irq_;
  Chip::UartSink sink_;
  Chip::UartLineSink line_sink_;
  uint64_t now_ns_ = 0;

  uint32_t cr1_;
  uint32_t cr2_;
  uint32_t cr3_;
  uint32_t brr_;
  uint32_t presc_;
  uint32_t flags_;  // ISR: PE, FE, NE, ORE, RXNE, TC, LBDF; TXE, TEACK, REACK are derived
  uint8_t rdr_;
  uint8_t tdr_written_;         // what TDR reads: the byte last written
  std::optional<uint8_t> tdr_;  // a byte waiting in TDR (TXE clear)
  std::optional<Frame> shift_;  // the byte leaving on the wire
  std::deque<Frame> arriving_;  // bytes on the wire towards the receiver, in order
  uint64_t line_free_ns_;       // when the last byte on the way in has passed
  uint64_t overruns_ = 0;
};

}  // namespace sim
