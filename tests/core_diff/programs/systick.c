// SysTick (DDI 0403E B3.3: SYST_CSR, SYST_RVR, SYST_CVR, SYST_CALIB): the registers' widths and
// write rules, COUNTFLAG set at the wrap and cleared by a read of CSR or a write of CVR, the count
// running down, the exception with TICKINT, and ICSR's PENDSTSET and PENDSTCLR.
#include "capture.h"
#include "record.h"
#include "scs.h"

#define CSR_ENABLE (1u << 0)
#define CSR_TICKINT (1u << 1)
#define CSR_CLKSOURCE (1u << 2)
#define CSR_COUNTFLAG (1u << 16)
#define ICSR_PENDSTCLR (1u << 25)

// Bounds of the waits, in polls: of CSR for COUNTFLAG (a wrap takes some 15,000 polls on QEMU
// with -icount shift=0, at its 25 MHz core and 1 MHz reference clocks), of RAM for the ticks.
enum { COUNTFLAG_POLLS = 50000, TICK_POLLS = 50000 };

// Each wait stores its count to RAM: a loop of loads alone would let h7emu skip time to its next
// event, which a SysTick it does not model never brings.
static volatile uint32_t polls;

// Polls CSR until COUNTFLAG is set, at most COUNTFLAG_POLLS times: 1 when it was.
static uint32_t countflag_seen(void) {
  for (polls = 0; polls < COUNTFLAG_POLLS; ++polls) {
    if (SYST_CSR & CSR_COUNTFLAG) return 1;
  }
  return 0;
}

static uint32_t ticks_seen(uint32_t ticks) {
  for (polls = 0; polls < TICK_POLLS && capture_count < ticks; ++polls) continue;
  return capture_count;
}

void area_main(void) {
  rec("csr_at_reset", SYST_CSR);
  rec("calib", SYST_CALIB);
  SYST_RVR = 0xFFFFFFFFu;
  rec("rvr_all_ones", SYST_RVR);
  SYST_RVR = 0;
  rec("rvr_zero", SYST_RVR);
  SYST_CSR = 0xFFFFFFF8u;
  rec("csr_reserved_bits_written", SYST_CSR);
  SYST_CSR = 0;

  SYST_RVR = 999;
  SYST_CVR = 12345;
  rec("cvr_after_write", SYST_CVR);
  SYST_CSR = CSR_ENABLE | CSR_CLKSOURCE;
  const uint32_t first = SYST_CVR;
  const uint32_t second = SYST_CVR;
  rec("cvr_in_reload_range", first <= 999 && second <= 999);
  rec("countflag_core_clock", countflag_seen());
  rec("countflag_after_read", SYST_CSR & CSR_COUNTFLAG);
  countflag_seen();
  SYST_CVR = 0;
  rec("countflag_after_cvr_write", SYST_CSR & CSR_COUNTFLAG);
  SYST_RVR = 99;
  SYST_CSR = CSR_ENABLE;
  SYST_CVR = 0;
  rec("countflag_reference_clock", countflag_seen());
  SYST_CSR = 0;
  rec("csr_stopped", SYST_CSR & ~CSR_COUNTFLAG);

  capture_clear();
  ram_vectors[EXC_SYSTICK] = capture_entry;
  SHPR(EXC_SYSTICK) = 0x80;
  SYST_RVR = 999;
  SYST_CVR = 0;
  SYST_CSR = CSR_ENABLE | CSR_TICKINT | CSR_CLKSOURCE;
  rec("ticks_taken", ticks_seen(3) >= 3);
  SYST_CSR = 0;
  ICSR = ICSR_PENDSTCLR;
  rec_events("tick", 0, 0);

  capture_clear();
  __asm volatile("cpsid i" ::: "memory");
  ICSR = ICSR_PENDSTSET;
  rec("icsr_pendstset", ICSR & ICSR_PENDSTSET);
  ICSR = ICSR_PENDSTCLR;
  rec("icsr_pendstclr", ICSR & ICSR_PENDSTSET);
  ICSR = ICSR_PENDSTSET;
  __asm volatile("cpsie i\n\tisb" ::: "memory");
  rec_events("pendstset", 0, 0);
}
