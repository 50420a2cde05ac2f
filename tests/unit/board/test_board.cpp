/*
 * Joins the chip model, its bus and the scripted link into one host, then runs firmware functions
 * on it until they return or virtual time reaches a limit. Bytes queued with send reach the
 * firmware during such a run.
 */
#include "test_board.h"

#include <gtest/gtest.h>

#include "bootloader/bl_protocol.h"
#include "bootloader/support.h"

namespace h7test {

namespace {
// Never counted down, so a second board fails the test even after the first is destroyed.
int boards_built = 0;
}

TestBoard::TestBoard(sim::FlashTimings timings) : chip(timings), host(bus, link) {
  // A second board in one process would inherit the first one's firmware statics.
  if (++boards_built != 1) {
    ADD_FAILURE() << "one TestBoard per process: firmware statics do not reset";
  }
}

TestBoard::~TestBoard() {
  for (const auto& e : chip.firmware_errors()) ADD_FAILURE() << "firmware error: " << e;
}

void TestBoard::send(uint64_t at_ns, std::vector<uint8_t> bytes, uint64_t gap_ns) {
  link.add(at_ns, std::move(bytes), gap_ns);
}

kit::host::Ended TestBoard::run(const std::function<void()>& fn, uint64_t until_ns) {
  host.stop_at(until_ns);
  return host.run(fn);
}

kit::host::Ended TestBoard::run_bootloader(uint32_t timeout_ms, uint64_t until_ns) {
  return run(
      [timeout_ms] {
        init_uarts();
        flash_init();
        bootloader(timeout_ms);
      },
      until_ns);
}

}  // namespace h7test
