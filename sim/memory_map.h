// The chip's memory map: which block, memory or a model's registers, is at each address. The
// chip model serves its accesses by it; a front end that maps the chip for a CPU (the emulator)
// takes its register windows and its timed blocks from it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "hw/regs.h"

namespace sim {

enum class Model {
  none,
  flash_array,
  flash_ctrl,
  rcc,
  pwr,
  rtc,
  gpio,
  dbgmcu,
  uid,
  scs,
  tim5,
  uart,
  iwdg,
  crc,
  storage
};

// The register-storage models, by their index in Block::index.
enum : unsigned { STORAGE_RNG, STORAGE_SYSCFG, STORAGE_AXI, STORAGE_EXTI };

struct Block {
  std::string_view name;
  uint32_t base;
  uint32_t size;
  Model model;
  unsigned index = 0;  // which GPIO port, UART (0: UART7, 1: UART8) or register-storage model

  // A block of registers a model serves (not memory, not the flash array).
  constexpr bool registers() const { return model != Model::none && model != Model::flash_array; }
  // A block whose model acts in time, or that sets the clocks of those that do (RCC): a write
  // there may start an event or raise an interrupt line. Chip::set_time() advances these.
  constexpr bool timed() const {
    return model == Model::pwr || model == Model::rcc || model == Model::tim5 ||
           model == Model::uart || model == Model::iwdg || model == Model::flash_ctrl;
  }
};

// The chip's memory map, as far as this system may touch it. Blocks without a model are mapped
// all the same, so that a stray access names what it hit. The first block that contains an
// address serves it (the identifier lies inside system memory).
inline constexpr std::array kMemoryMap{
    Block{"ITCM", 0x00000000, 0x00010000, Model::none},
    Block{"FLASH_ARRAY", FLASH_ARRAY_BASE, FLASH_ARRAY_SIZE, Model::flash_array},
    Block{"UID", UID_BASE, 12, Model::uid},
    Block{"SYSTEM_MEMORY", 0x1FF00000, 0x00020000, Model::none},
    Block{"DTCM", 0x20000000, 0x00020000, Model::none},
    Block{"AXI_SRAM", 0x24000000, 0x00080000, Model::none},
    Block{"SRAM1", 0x30000000, 0x00020000, Model::none},
    Block{"SRAM2", 0x30020000, 0x00020000, Model::none},
    Block{"SRAM3", 0x30040000, 0x00008000, Model::none},
    Block{"SRAM4", 0x38000000, 0x00010000, Model::none},
    Block{"BACKUP_SRAM", 0x38800000, 0x00001000, Model::none},
    Block{"TIM5", TIM5_BASE, 0x400, Model::tim5},
    Block{"UART7", UART7_BASE, 0x400, Model::uart, 0},
    Block{"UART8", UART8_BASE, 0x400, Model::uart, 1},
    Block{"RNG", RNG_BASE, 0x400, Model::storage, STORAGE_RNG},
    Block{"AXI", 0x51000000, 0x00100000, Model::storage, STORAGE_AXI},
    Block{"FLASH", FLASH_R_BASE, 0x1000, Model::flash_ctrl},
    Block{"EXTI", 0x58000000, 0x400, Model::storage, STORAGE_EXTI},
    Block{"SYSCFG", SYSCFG_BASE, 0x400, Model::storage, STORAGE_SYSCFG},
    Block{"RTC", RTC_BASE, 0x400, Model::rtc},
    Block{"IWDG1", IWDG1_BASE, 0x400, Model::iwdg},
    Block{"GPIOA", GPIOA_BASE + 0 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 0},
    Block{"GPIOB", GPIOA_BASE + 1 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 1},
    Block{"GPIOC", GPIOA_BASE + 2 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 2},
    Block{"GPIOD", GPIOA_BASE + 3 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 3},
    Block{"GPIOE", GPIOA_BASE + 4 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 4},
    Block{"GPIOF", GPIOA_BASE + 5 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 5},
    Block{"GPIOG", GPIOA_BASE + 6 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 6},
    Block{"GPIOH", GPIOA_BASE + 7 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 7},
    Block{"GPIOI", GPIOA_BASE + 8 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 8},
    Block{"GPIOJ", GPIOA_BASE + 9 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 9},
    Block{"GPIOK", GPIOA_BASE + 10 * GPIO_PORT_STRIDE, 0x400, Model::gpio, 10},
    Block{"RCC", RCC_BASE, 0x400, Model::rcc},
    Block{"CRC", CRC_BASE, 0x400, Model::crc},
    Block{"PWR", PWR_BASE, 0x400, Model::pwr},
    Block{"DBGMCU", DBGMCU_BASE, 0x400, Model::dbgmcu},
    Block{"SCS", 0xE000E000, 0x1000, Model::scs},
};

// The first block of the map that contains addr; nullptr in none. What was found for an address
// is kept, per thread: the map never changes.
const Block* find_block(uint32_t addr);

}  // namespace sim
