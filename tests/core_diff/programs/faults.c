// Faults with their exact status and stacked PC (DDI 0403E B1.5.14 fault behaviour, B3.2 CFSR,
// HFSR, MMFAR, BFAR): the divide-by-zero and unaligned traps (CCR.DIV_0_TRP, CCR.UNALIGN_TRP),
// LDRD/STRD/LDM/STM at unaligned addresses (they fault whatever CCR says, A3.2.1), BX to an even
// address (INVSTATE), fetches from execute-never regions of the default memory map (B3.1.1:
// MemManage IACCVIOL) and from nothing, bus errors of loads and stores, escalation to HardFault,
// the SHCSR pended bits, and a vector without its Thumb bit.
#include "capture.h"
#include "fault.h"
#include "record.h"
#include "scs.h"

#define UNMAPPED 0x2F000000u         // inside the SRAM region, memory on neither machine
#define PERIPHERAL_HOLE 0x5F000000u  // inside the peripheral region, a device on neither

static uint32_t buffer[4] __attribute__((aligned(8)));

// Runs SETUP, then INSN at the label whose address it returns; R0 holds the argument.
#define FAULT_SITE(id, setup, insn)                     \
  static uint32_t id(uint32_t arg) {                    \
    register uint32_t r0 __asm("r0") = arg;             \
    uint32_t at;                                        \
    __asm volatile("adr.w %1, 1f\n\t" setup             \
                   "\n"                                 \
                   "1:\n\t" insn "\n\t"                 \
                   : "+r"(r0), "=&r"(at)                \
                   :                                    \
                   : "r1", "r2", "r3", "memory", "cc"); \
    return at;                                          \
  }

FAULT_SITE(sdiv_zero, "movs r1, #7\n\tmovs r2, #0", "sdiv r3, r1, r2")
FAULT_SITE(udiv_zero, "movs r1, #7\n\tmovs r2, #0", "udiv r3, r1, r2")
FAULT_SITE(ldr_at, "", "ldr r1, [r0]")
FAULT_SITE(ldrh_at, "", "ldrh r1, [r0]")
FAULT_SITE(str_at, "movs r1, #0", "str r1, [r0]")
FAULT_SITE(strh_at, "movs r1, #0", "strh r1, [r0]")
FAULT_SITE(ldrd_at, "", "ldrd r2, r3, [r0]")
FAULT_SITE(strd_at, "movs r2, #0\n\tmovs r3, #0", "strd r2, r3, [r0]")
FAULT_SITE(ldm_at, "", "ldm r0, {r1, r2}")
FAULT_SITE(stm_at, "movs r1, #0\n\tmovs r2, #0", "stm r0, {r1, r2}")
FAULT_SITE(ldr_after_work, "ldr r3, [r0, #4]\n\tadds r3, #1\n\tstr r3, [r0, #4]\n\tldr r0, [r0]",
           "ldr r1, [r0]")

// BX to an even address: the fault's stacked PC is the target, where the handler resumes. ALIGN
// places the target at a word boundary or halfway between two.
#define BX_EVEN(id, align)                    \
  static uint32_t id(void) {                  \
    uint32_t target;                          \
    __asm volatile(                           \
        "adr.w %0, 2f\n\t"                    \
        "movw r2, #:lower16:fault_resume\n\t" \
        "movt r2, #:upper16:fault_resume\n\t" \
        "str %0, [r2]\n\t"                    \
        "bx %0\n\t" align "2:\n\t"            \
        : "=&r"(target)                       \
        :                                     \
        : "r2", "memory", "cc");              \
    return target;                            \
  }

BX_EVEN(bx_even_word, ".balign 4\n")
BX_EVEN(bx_even_halfword, ".balign 4\n\tnop\n")

struct site_case {
  const char* name;
  uint32_t (*site)(uint32_t);
  uint32_t offset;  // from the buffer's start, or UNMAPPED's
  int unmapped;
  uint32_t ccr;    // CCR bits set for the case
  uint32_t shcsr;  // the fault enables set for the case
};

#define ALL_ENABLED (SHCSR_MEMFAULTENA | SHCSR_BUSFAULTENA | SHCSR_USGFAULTENA)

static const struct site_case site_cases[] = {
    {"sdiv_zero_trap", sdiv_zero, 0, 0, CCR_DIV_0_TRP, ALL_ENABLED},
    {"udiv_zero_trap", udiv_zero, 0, 0, CCR_DIV_0_TRP, ALL_ENABLED},
    {"udiv_zero_no_trap", udiv_zero, 0, 0, 0, ALL_ENABLED},
    {"sdiv_zero_escalated", sdiv_zero, 0, 0, CCR_DIV_0_TRP, 0},
    {"ldr_unaligned_trap", ldr_at, 1, 0, CCR_UNALIGN_TRP, ALL_ENABLED},
    {"ldr_unaligned_no_trap", ldr_at, 1, 0, 0, ALL_ENABLED},
    {"ldrh_unaligned_trap", ldrh_at, 1, 0, CCR_UNALIGN_TRP, ALL_ENABLED},
    {"str_unaligned_trap", str_at, 2, 0, CCR_UNALIGN_TRP, ALL_ENABLED},
    {"strh_unaligned_trap", strh_at, 3, 0, CCR_UNALIGN_TRP, ALL_ENABLED},
    {"ldrd_unaligned", ldrd_at, 2, 0, 0, ALL_ENABLED},
    {"ldrd_word_aligned", ldrd_at, 4, 0, 0, ALL_ENABLED},
    {"strd_unaligned", strd_at, 1, 0, 0, ALL_ENABLED},
    {"ldm_unaligned", ldm_at, 2, 0, 0, ALL_ENABLED},
    {"stm_unaligned", stm_at, 2, 0, 0, ALL_ENABLED},
    {"ldr_unmapped", ldr_at, 0, 1, 0, ALL_ENABLED},
    {"ldr_unmapped_escalated", ldr_at, 0, 1, 0, 0},
    {"ldrh_unmapped", ldrh_at, 0, 1, 0, ALL_ENABLED},
    {"str_unmapped", str_at, 0, 1, 0, ALL_ENABLED},
};

static void enable(uint32_t shcsr) {
  SHCSR = (SHCSR & ~ALL_ENABLED) | shcsr;
  __asm volatile("dsb\n\tisb" ::: "memory");
}

static void site_case_run(const struct site_case* c) {
  enable(c->shcsr);
  CCR = (CCR & ~(CCR_DIV_0_TRP | CCR_UNALIGN_TRP)) | c->ccr;
  __asm volatile("dsb\n\tisb" ::: "memory");
  fault_clear();
  const uint32_t arg = (c->unmapped ? UNMAPPED : (uint32_t)buffer) + c->offset;
  const uint32_t at = c->site(arg);
  __asm volatile("dsb\n\tisb" ::: "memory");
  CCR &= ~(CCR_DIV_0_TRP | CCR_UNALIGN_TRP);
  rec_fault(c->name, at);
}

// A load from ADDRESS after an increment of a word in RAM in the same code: the fault's stacked
// PC is the load's, so the increment is not made again when the handler resumes.
static void after_work(const char* name, uint32_t address) {
  enable(ALL_ENABLED);
  buffer[0] = address;
  buffer[1] = 0;
  fault_clear();
  const uint32_t at = ldr_after_work((uint32_t)buffer);
  rec_fault(name, at);
  rec_begin(name);
  rec_part(".side_effect");
  rec_word(buffer[1]);
  rec_end();
}

// A fetch from ADDRESS, called: the handler resumes at the return address.
static void fetch_case(const char* name, uint32_t address, uint32_t shcsr) {
  enable(shcsr);
  fault_clear();
  fault_resume = RESUME_AT_LR;
  ((void (*)(void))(address | 1u))();
  rec_fault(name, address);
}

static void shcsr_pended(void) {
  static const uint32_t bits[] = {1u << 12, 1u << 13, 1u << 14, 1u << 15};
  static const char* const names[] = {"shcsr.usgfaultpended", "shcsr.memfaultpended",
                                      "shcsr.busfaultpended", "shcsr.svcallpended"};
  __asm volatile("cpsid i" ::: "memory");
  for (uint32_t i = 0; i < 4; ++i) {
    SHCSR |= bits[i];
    rec(names[i], SHCSR & 0x0000F000u);
    SHCSR &= ~bits[i];
  }
  rec("shcsr.pended_after", SHCSR & 0x0000F000u);
  __asm volatile("cpsie i" ::: "memory");
}

// IRQ 1's vector without bit 0: the handler's first fetch is an INVSTATE UsageFault in Handler
// mode (B1.5.6: EPSR.T takes bit 0 of the vector), resumed at the handler in Thumb state.
static void vector_without_thumb_bit(void) {
  enable(ALL_ENABLED);
  capture_clear();
  fault_clear();
  ram_vectors[17] = (void (*)(void))((uint32_t)capture_entry & ~1u);
  fault_resume = (uint32_t)capture_entry;
  NVIC_IPR(1) = 0x80;
  NVIC_ISER(0) = 1u << 1;
  NVIC_ISPR(0) = 1u << 1;
  __asm volatile("dsb\n\tisb" ::: "memory");
  NVIC_ICER(0) = 1u << 1;
  rec_fault("vector_even", (uint32_t)capture_entry);
  rec_events("vector_even.handler", 0, 0);
}

void area_main(void) {
  for (uint32_t i = 0; i < sizeof site_cases / sizeof site_cases[0]; ++i)
    site_case_run(&site_cases[i]);
  after_work("ldr_unmapped_after_work", UNMAPPED);
  after_work("ldr_peripheral_hole_after_work", PERIPHERAL_HOLE);
  fault_clear();
  uint32_t target = bx_even_word();
  rec_fault("bx_even_word", target);
  fault_clear();
  target = bx_even_halfword();
  rec_fault("bx_even_halfword", target);
  fetch_case("fetch_xn_peripheral", 0x50000000u, ALL_ENABLED);
  fetch_case("fetch_xn_system", 0xE0100000u, ALL_ENABLED);
  fetch_case("fetch_xn_escalated", 0x50000000u, 0);
  fetch_case("fetch_unmapped", UNMAPPED, ALL_ENABLED);
  shcsr_pended();
  vector_without_thumb_bit();
}
