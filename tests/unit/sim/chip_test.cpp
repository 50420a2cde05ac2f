// The chip as a whole: the memory map and its firmware errors, the trace, the direct view of
// the flash array, power-on and system reset.
#include <stdexcept>

#include "chip_fixture.h"

namespace simtest {
namespace {

struct BadAccess {
  const char* name;
  bool write;
  uint32_t addr;
  const char* error;
};

class FirmwareErrorTest : public ChipTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(FirmwareErrorTest, IsRecordedWithWhatWasHit) {
  const auto& c = GetParam();
  if (c.write) {
    chip.write32(c.addr, 0);
  } else {
    EXPECT_EQ(chip.read32(c.addr), 0u);
  }
  const auto errors = take_errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareErrorTest,
    ::testing::Values(
        BadAccess{"UnmodelledSram", false, 0x24000100,
                  "read of unmodelled block AXI_SRAM at 0x24000100"},
        BadAccess{"Unmapped", true, 0x60000000, "write to unmapped address 0x60000000"},
        BadAccess{"Unaligned", false, 0x58020C12, "unaligned 32-bit read at 0x58020C12"},
        BadAccess{"UnknownRccOffset", false, 0x580244F8,
                  "read of unknown offset 0x0F8 in RCC at 0x580244F8"},
        BadAccess{"UnknownFlashOffset", true, 0x52002008,
                  "write of unknown offset 0x008 in FLASH at 0x52002008"},
        BadAccess{"UnknownTim5Offset", true, 0x40000C30,
                  "write of unknown offset 0x030 in TIM5 at 0x40000C30"},
        BadAccess{"RngDr", true, RNG_DR, "write to read-only register RNG_DR at 0x48021808"},
        BadAccess{"UnknownRtcOffset", true, 0x58004000,
                  "write of unknown offset 0x000 in RTC at 0x58004000"},
        BadAccess{"GpioIdr", true, GPIOD_BASE + GPIO_IDR,
                  "write to read-only register GPIOD_IDR at 0x58020C10"},
        BadAccess{"DbgmcuIdc", true, DBGMCU_IDC,
                  "write to read-only register DBGMCU_IDC at 0x5C001000"},
        BadAccess{"Uid", true, UID_BASE + 8, "write to read-only register UID_W2 at 0x1FF1E808"},
        BadAccess{"PwrCsr1", true, PWR_CSR1, "write to read-only register PWR_CSR1 at 0x58024804"},
        BadAccess{"Ccsidr", true, SCB_CCSIDR,
                  "write to read-only register SCS_CCSIDR at 0xE000ED80"},
        BadAccess{"MpuType", true, MPU_TYPE,
                  "write to read-only register SCS_MPU_TYPE at 0xE000ED90"},
        BadAccess{"CacheOpRead", false, SCB_DCIMVAC,
                  "read of write-only cache maintenance register at 0xE000EF5C"},
        BadAccess{"AircrWithoutKey", true, SCB_AIRCR,
                  "write 0x00000000 to SCB_AIRCR without VECTKEY: ignored"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ChipTest, TraceRecordsAccessesAndBarriersWithTheirTime) {
  chip.write32(GPIOD_BSRR, 1);  // not recorded: trace off
  chip.set_trace(true);
  at(40);
  chip.write32(GPIOD_BSRR, 1u << 26);
  at(45);
  const uint32_t odr = chip.read32(GPIOD_ODR);
  chip.barrier(sim::Access::Kind::dsb);
  chip.barrier(sim::Access::Kind::isb);
  using K = sim::Access::Kind;
  const auto& a = chip.accesses();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].at_ns, 40u);
  EXPECT_EQ(a[0].kind, K::write);
  EXPECT_EQ(a[0].addr, GPIOD_BSRR);
  EXPECT_EQ(a[0].value, 1u << 26);
  EXPECT_EQ(a[1].at_ns, 45u);
  EXPECT_EQ(a[1].kind, K::read);
  EXPECT_EQ(a[1].value, odr);
  EXPECT_EQ(a[2].kind, K::dsb);
  EXPECT_EQ(a[3].kind, K::isb);
  chip.clear_accesses();
  EXPECT_TRUE(chip.accesses().empty());
}

TEST_F(ChipTest, ViewShowsTheFlashArrayAndRefusesAnythingElse) {
  chip.poke(0x081FFFFC, 0x04030201);
  const uint8_t* p = chip.view(0x081FFFFC, 4);
  EXPECT_EQ(p[0], 1);
  EXPECT_EQ(p[3], 4);
  EXPECT_EQ(chip.view(FLASH_ARRAY_BASE, FLASH_ARRAY_SIZE), chip.flash().data());
  EXPECT_TRUE(take_errors().empty());

  for (const auto& [addr, len] :
       {std::pair{0x081FFFFCu, 8u}, std::pair{0x07FFFFFCu, 4u}, std::pair{0x20000000u, 4u}}) {
    const uint8_t* q = chip.view(addr, len);
    EXPECT_EQ(q[0], 0);
    EXPECT_TRUE(mentions(take_errors(), "not inside the flash array")) << std::hex << addr;
  }
}

TEST_F(ChipTest, FlashReadsComeFromTheArrayInLittleEndianOrder) {
  chip.flash()[0x20000] = 0x78;
  chip.flash()[0x20001] = 0x56;
  chip.flash()[0x20002] = 0x34;
  chip.flash()[0x20003] = 0x12;
  EXPECT_EQ(chip.read32(0x08020000), 0x12345678u);
  EXPECT_EQ(chip.read32(0x08020004), 0xFFFFFFFFu);
}

TEST_F(ChipTest, PowerOnKeepsFlashAndBackupDomainAndRebuildsTheRest) {
  program(0x08020000, kData);
  chip.write32(PWR_CR1, chip.read32(PWR_CR1) | PWR_CR1_DBP);
  chip.write32(RTC_BKP0R + 4 * 31, 0xB0070001);
  chip.write32(RCC_BDCR, RCC_BDCR_RTCEN);
  chip.write32(GPIOD_BSRR, 1u << 10);
  chip.write32(RCC_CR, RCC_CR_HSION | RCC_CR_PLL1ON);
  chip.write32(RCC_RSR, RCC_RSR_RMVF);
  unlock(2);

  chip.power_on();
  EXPECT_EQ(read_word(0x08020000), kData);
  EXPECT_EQ(chip.backup_register(31), 0xB0070001u);
  EXPECT_EQ(chip.read32(RCC_BDCR), RCC_BDCR_RTCEN);
  EXPECT_EQ(chip.read32(PWR_CR1) & PWR_CR1_DBP, 0u);
  EXPECT_EQ(chip.read32(GPIOD_ODR), 0u);
  EXPECT_EQ(chip.read32(RCC_CR), 0x25u);
  EXPECT_EQ(chip.read32(FLASH_CR2), 0x31u);
  EXPECT_EQ(chip.read32(RCC_RSR), RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF);
}

TEST_F(ChipTest, SystemResetAccumulatesResetFlags) {
  chip.write32(PWR_CR1, chip.read32(PWR_CR1) | PWR_CR1_DBP);
  chip.write32(RTC_BKP0R, 0xB0070002);
  chip.system_reset(RCC_RSR_SFTRSTF);
  EXPECT_EQ(chip.read32(RCC_RSR),
            RCC_RSR_PORRSTF | RCC_RSR_PINRSTF | RCC_RSR_BORRSTF | RCC_RSR_SFTRSTF);
  chip.write32(RCC_RSR, RCC_RSR_RMVF);
  chip.system_reset(RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  EXPECT_EQ(chip.read32(RCC_C1_RSR), RCC_RSR_IWDG1RSTF | RCC_RSR_PINRSTF);
  EXPECT_EQ(chip.backup_register(0), 0xB0070002u);
  EXPECT_EQ(chip.read32(PWR_CR1) & PWR_CR1_DBP, 0u);
}

TEST_F(ChipTest, SoftwareResetRequestNeedsTheKeyAndEndsWithTheReset) {
  chip.write32(SCB_AIRCR, SCB_AIRCR_SYSRESETREQ);
  EXPECT_FALSE(chip.reset_requested());
  EXPECT_TRUE(mentions(take_errors(), "without VECTKEY"));
  chip.write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | 3u << SCB_AIRCR_PRIGROUP_Pos);
  EXPECT_FALSE(chip.reset_requested());
  EXPECT_EQ(chip.read32(SCB_AIRCR), 0xFA050300u);
  chip.write32(SCB_AIRCR, SCB_AIRCR_VECTKEY | 3u << SCB_AIRCR_PRIGROUP_Pos | SCB_AIRCR_SYSRESETREQ);
  EXPECT_TRUE(chip.reset_requested());
  chip.system_reset(RCC_RSR_SFTRSTF);
  EXPECT_FALSE(chip.reset_requested());
  EXPECT_EQ(chip.read32(SCB_AIRCR), 0xFA050000u);
}

TEST_F(ChipTest, DirectAccessToNothingThrows) {
  EXPECT_THROW(chip.peek(0x24000000), std::out_of_range);     // unmodelled block
  EXPECT_THROW(chip.peek(0x580244F8), std::out_of_range);     // no register
  EXPECT_THROW(chip.poke(0x60000000, 0), std::out_of_range);  // unmapped
  EXPECT_THROW(chip.poke(SCB_CCSIDR, 0), std::out_of_range);  // a constant
}

TEST_F(ChipTest, IdentityRegistersAndTheirSetters) {
  EXPECT_EQ(chip.read32(DBGMCU_IDC), 0x20036450u);
  chip.set_idcode(0x10036483);
  EXPECT_EQ(chip.read32(DBGMCU_IDC), 0x10036483u);
  chip.set_uid(1, 2, 3);
  EXPECT_EQ(chip.read32(UID_BASE), 1u);
  EXPECT_EQ(chip.read32(UID_BASE + 4), 2u);
  EXPECT_EQ(chip.read32(UID_BASE + 8), 3u);
  EXPECT_EQ(chip.read32(UID_BASE + 12), 0u);
  EXPECT_TRUE(mentions(take_errors(), "0x1FF1E80C"));
  chip.power_on();
  EXPECT_EQ(chip.read32(DBGMCU_IDC), 0x10036483u);  // silicon, not state
  chip.write32(DBGMCU_APB1LFZ1, RCC_APB1LENR_TIM5EN);
  EXPECT_EQ(chip.read32(DBGMCU_APB1LFZ1), RCC_APB1LENR_TIM5EN);
}

}  // namespace
}  // namespace simtest
