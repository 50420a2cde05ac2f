// The implementation's constants and reset values, read where the architecture puts them (DDI
// 0403E B3.2 System Control Space, B3.4 NVIC, B3.5 MPU, B4.8 the CPUID scheme): identification,
// the number of interrupt lines and priority bits, the MPU's region count, VTOR's writable bits,
// and the control and status registers at reset.
#include "record.h"
#include "scs.h"

struct id_register {
  const char* name;
  uint32_t address;
};

static const struct id_register id_registers[] = {
    {"cpuid", 0xE000ED00u},    {"icsr", 0xE000ED04u},     {"aircr", 0xE000ED0Cu},
    {"scr", 0xE000ED10u},      {"ccr", 0xE000ED14u},      {"shpr1", 0xE000ED18u},
    {"shpr2", 0xE000ED1Cu},    {"shpr3", 0xE000ED20u},    {"shcsr", 0xE000ED24u},
    {"cfsr", 0xE000ED28u},     {"hfsr", 0xE000ED2Cu},     {"id_pfr0", 0xE000ED40u},
    {"id_pfr1", 0xE000ED44u},  {"id_dfr0", 0xE000ED48u},  {"id_afr0", 0xE000ED4Cu},
    {"id_mmfr0", 0xE000ED50u}, {"id_mmfr1", 0xE000ED54u}, {"id_mmfr2", 0xE000ED58u},
    {"id_mmfr3", 0xE000ED5Cu}, {"id_isar0", 0xE000ED60u}, {"id_isar1", 0xE000ED64u},
    {"id_isar2", 0xE000ED68u}, {"id_isar3", 0xE000ED6Cu}, {"id_isar4", 0xE000ED70u},
    {"clidr", 0xE000ED78u},    {"ctr", 0xE000ED7Cu},      {"cpacr", 0xE000ED88u},
    {"mpu_type", 0xE000ED90u}, {"mpu_ctrl", 0xE000ED94u}, {"ictr", 0xE000E004u},
    {"actlr", 0xE000E008u},
};

void area_main(void) {
  for (uint32_t i = 0; i < sizeof id_registers / sizeof id_registers[0]; ++i)
    rec(id_registers[i].name, REG32(id_registers[i].address));

  __asm volatile("cpsid i" ::: "memory");
  NVIC_IPR(0) = 0xFF;
  rec("nvic_ipr0_all_ones", NVIC_IPR(0));
  NVIC_IPR(0) = 0;
  SHPR(EXC_SVCALL) = 0xFF;
  rec("shpr_svcall_all_ones", SHPR(EXC_SVCALL));
  SHPR(EXC_SVCALL) = 0;
  for (uint32_t n = 0; n < 8; ++n) {
    NVIC_ISER(n) = 0xFFFFFFFFu;
    rec_begin("nvic_iser");
    rec_dec(n);
    rec_part("_implemented");
    rec_word(NVIC_ISER(n));
    rec_end();
    NVIC_ICER(n) = 0xFFFFFFFFu;
  }
  const uint32_t vtor = VTOR;
  VTOR = 0xFFFFFFFFu;
  rec("vtor_all_ones", VTOR);
  VTOR = vtor;
  __asm volatile("dsb\n\tisb\n\tcpsie i" ::: "memory");
}
