// Core operations of firmware running under the host kit: they change the recorded core state,
// are reported to the bus in order with the accesses, and the branch into another image ends
// the run.
#include "kit/cpu.h"

#include "kit/host/host_state.h"

using kit::host::CoreOp;
using kit::host::Ended;
using kit::host::detail::active;
using kit::host::detail::HostState;
using kit::host::detail::never;
using kit::host::detail::RunEnd;

namespace {

HostState& core_op(const char* caller, CoreOp op, uint32_t value) {
  auto& h = active(caller);
  h.before_access();
  h.other_access();
  h.bus().core_op(op, value);
  return h;
}

}  // namespace

void cpu_disable_irq() {
  core_op("cpu_disable_irq", CoreOp::disable_irq, 1).cpu().primask = true;
}

void cpu_enable_irq() {
  auto& h = core_op("cpu_enable_irq", CoreOp::enable_irq, 0);
  h.cpu().primask = false;
  h.deliver_due(false);
}

void cpu_set_basepri(uint32_t v) {
  auto& h = core_op("cpu_set_basepri", CoreOp::set_basepri, v);
  h.cpu().basepri = v & 0xFF;
  h.deliver_due(false);
}

void cpu_set_faultmask() {
  core_op("cpu_set_faultmask", CoreOp::set_faultmask, 1).cpu().faultmask = true;
}

void cpu_clear_faultmask() {
  auto& h = core_op("cpu_clear_faultmask", CoreOp::set_faultmask, 0);
  h.cpu().faultmask = false;
  h.deliver_due(false);
}

void cpu_set_fpscr(uint32_t v) {
  core_op("cpu_set_fpscr", CoreOp::set_fpscr, v).cpu().fpscr = v;
}

// Sleeps until the next event, as the core does until an interrupt is pending.
void cpu_wfi() {
  auto& h = core_op("cpu_wfi", CoreOp::wfi, 0);
  h.wait_until(never, [&h, start = h.now()] { return h.now() > start; });
}

void cpu_start_image(uint32_t basepri, uint32_t sp, uint32_t pc) {
  auto& h = core_op("cpu_start_image", CoreOp::start_image, pc);
  h.cpu().basepri = basepri;
  h.cpu().started = kit::host::CpuState::Start{basepri, sp, pc};
  throw RunEnd{Ended::handoff};
}
