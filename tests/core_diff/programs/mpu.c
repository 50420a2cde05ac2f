// The MPU (DDI 0403E B3.5): a region's access permissions and XN enforced with the default map
// as background for privileged code (PRIVDEFENA), the higher-numbered of two overlapping regions
// deciding, MemManage DACCVIOL with MMFAR and IACCVIOL at the stacked PC, escalation with
// MemManage disabled, and the region number register's range.
#include "fault.h"
#include "record.h"
#include "scs.h"

// 256 bytes of RAM at the same address on both machines, above every program's data and stack.
#define AREA 0x2000F000u
#define RASR_ENABLE 1u
#define RASR_SIZE_256 (7u << 1)
#define RASR_AP(ap) ((uint32_t)(ap) << 24)
#define RASR_XN (1u << 28)
#define AP_NONE 0u
#define AP_FULL 3u
#define AP_PRIV_RO 5u

static void region(uint32_t number, uint32_t base, uint32_t rasr) {
  MPU_RNR = number;
  MPU_RBAR = base;
  MPU_RASR = rasr;
}

static void mpu_on(void) {
  MPU_CTRL = MPU_CTRL_ENABLE | MPU_CTRL_PRIVDEFENA;
  __asm volatile("dsb\n\tisb" ::: "memory");
}

static void mpu_off(void) {
  MPU_CTRL = 0;
  for (uint32_t n = 0; n < 2; ++n) region(n, 0, 0);
  __asm volatile("dsb\n\tisb" ::: "memory");
}

static uint32_t load_at(uint32_t address) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "ldr r1, [%1]\n\t"
      : "=&r"(at)
      : "r"(address)
      : "r1", "memory");
  return at;
}

static uint32_t store_at(uint32_t address) {
  uint32_t at;
  __asm volatile(
      "adr.w %0, 1f\n"
      "1:\n\t"
      "str %0, [%1]\n\t"
      : "=&r"(at)
      : "r"(address)
      : "memory");
  return at;
}

struct access_case {
  const char* name;
  uint32_t rasr0, rasr1;  // region 0 over the area, region 1 over its first half
  int store;
  uint32_t offset;
  uint32_t shcsr;
};

static const struct access_case cases[] = {
    {"no_access_load", RASR_AP(AP_NONE), 0, 0, 0x10, SHCSR_MEMFAULTENA},
    {"no_access_store", RASR_AP(AP_NONE), 0, 1, 0x24, SHCSR_MEMFAULTENA},
    {"read_only_load", RASR_AP(AP_PRIV_RO), 0, 0, 0x30, SHCSR_MEMFAULTENA},
    {"read_only_store", RASR_AP(AP_PRIV_RO), 0, 1, 0x34, SHCSR_MEMFAULTENA},
    {"full_access_store", RASR_AP(AP_FULL), 0, 1, 0x38, SHCSR_MEMFAULTENA},
    {"higher_region_allows", RASR_AP(AP_NONE), RASR_AP(AP_FULL), 0, 0x08, SHCSR_MEMFAULTENA},
    {"higher_region_outside", RASR_AP(AP_NONE), RASR_AP(AP_FULL), 0, 0x88, SHCSR_MEMFAULTENA},
    {"no_access_escalated", RASR_AP(AP_NONE), 0, 0, 0x40, 0},
};

static void access_case(const struct access_case* c) {
  SHCSR = (SHCSR & ~SHCSR_MEMFAULTENA) | c->shcsr;
  region(0, AREA, RASR_ENABLE | RASR_SIZE_256 | RASR_XN | c->rasr0);
  if (c->rasr1) region(1, AREA, RASR_ENABLE | (6u << 1) | RASR_XN | c->rasr1);
  mpu_on();
  fault_clear();
  const uint32_t address = AREA + c->offset;
  const uint32_t at = c->store ? store_at(address) : load_at(address);
  mpu_off();
  rec_fault(c->name, at);
}

// Code in the area (BX LR) under a region with XN: the call is a MemManage IACCVIOL.
static void execute_never(void) {
  *(volatile uint16_t*)AREA = 0x4770;
  __asm volatile("dsb\n\tisb" ::: "memory");
  SHCSR |= SHCSR_MEMFAULTENA;
  region(0, AREA, RASR_ENABLE | RASR_SIZE_256 | RASR_XN | RASR_AP(AP_FULL));
  mpu_on();
  fault_clear();
  fault_resume = RESUME_AT_LR;
  ((void (*)(void))(AREA | 1u))();
  mpu_off();
  rec_fault("xn_fetch", AREA);
  region(0, AREA, RASR_ENABLE | RASR_SIZE_256 | RASR_AP(AP_FULL));
  mpu_on();
  fault_clear();
  ((void (*)(void))(AREA | 1u))();
  mpu_off();
  rec_fault("executable_fetch", AREA);
}

void area_main(void) {
  MPU_RNR = 7;
  rec("rnr_7", MPU_RNR);
  MPU_RNR = 0;
  for (uint32_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) access_case(&cases[i]);
  execute_never();
}
