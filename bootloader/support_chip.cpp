// Chip identification: the debug identity code, the chip text built from it, the unique device
// identifier and the (absent) one-time-programmable word.
#include "bootloader/support.h"
#include "hw/mmio.h"
#include "hw/regs.h"

namespace {

struct mcu_des_t {
  uint16_t mcuid;
  const char* desc;
};

struct mcu_rev_t {
  uint16_t revid;
  char rev;
};

// Searched in order; an identity that no row holds gives no text.
constexpr mcu_des_t mcu_descriptions[] = {
    {0x000, "STM32H7???"},
    {0x483, "STM32H73x/72x"},
    {0x450, "STM32H743/753/750"},
};

constexpr mcu_rev_t silicon_revs[] = {
    {0x1001, 'Z'},
    {0x1003, 'Y'},
    {0x2001, 'X'},
    {0x2003, 'V'},
};

constexpr uint32_t IDC_DEV_ID_MASK = 0xFFF;
constexpr uint32_t IDC_REV_ID_SHIFT = 16;
constexpr uint32_t UID_WORDS = 3;

}  // namespace

uint32_t get_mcu_id() {
  return mmio_read32(DBGMCU_IDC);
}

// Writes at most max_len - 1 bytes, without a terminating NUL: the device text and "," (both
// or neither), then the revision letter, each only while there is room.
uint32_t get_mcu_desc(uint32_t max_len, uint8_t* buf) {
  uint32_t idc = get_mcu_id();
  uint16_t dev = static_cast<uint16_t>(idc & IDC_DEV_ID_MASK);
  uint16_t rev = static_cast<uint16_t>(idc >> IDC_REV_ID_SHIFT);
  uint32_t limit = max_len > 0 ? max_len - 1 : 0;
  uint32_t pos = 0;

  const mcu_des_t* found = nullptr;
  for (const mcu_des_t& d : mcu_descriptions) {
    if (d.mcuid == dev) {
      found = &d;
      break;
    }
  }

  if (found != nullptr) {
    const char* p = found->desc;
    while (*p != '\0' && pos < limit) {
      buf[pos++] = static_cast<uint8_t>(*p++);
    }
    if (*p == '\0' && pos < limit) {
      buf[pos++] = ',';
    }
  } else if (pos < limit) {
    buf[pos++] = ',';
  }

  for (const mcu_rev_t& r : silicon_revs) {
    if (r.revid == rev && pos < limit) {
      buf[pos++] = static_cast<uint8_t>(r.rev);
    }
  }
  return pos;
}

// This chip has no one-time-programmable word for the host to read.
uint32_t flash_func_read_otp(uint32_t) {
  return 0;
}

// The identifier is three words; any other offset reads as 0 rather than reaching an address
// of the host's choosing.
uint32_t flash_func_read_sn(uint32_t offset) {
  if (offset % 4 != 0 || offset / 4 >= UID_WORDS) {
    return 0;
  }
  return mmio_read32(UID_BASE + offset);
}
