// The MPU's rules (ARMv7-M PMSAv7, B3.5): what each access is allowed, from MPU_CTRL and the
// 16 regions' MPU_RBAR and MPU_RASR.
#pragma once

#include <array>
#include <cstdint>

namespace emu {

class Mpu {
 public:
  static constexpr unsigned REGIONS = 16;
  // Rights as the CPU library counts them: read, write, execute.
  static constexpr unsigned READ = 1, WRITE = 2, EXEC = 4;
  static constexpr uint32_t PAGE = 1024;  // the CPU library's translation granule

  struct Region {
    uint32_t rbar = 0;
    uint32_t rasr = 0;
  };
  struct Rights {
    unsigned allowed = 0;    // READ, WRITE, EXEC
    bool whole_page = true;  // the same for every address of addr's PAGE
  };

  void load(uint32_t ctrl, const std::array<Region, REGIONS>& regions);

  // MPU_CTRL.ENABLE: with it clear every access has the default memory map's rights.
  bool enabled() const { return enabled_; }
  // MPU_CTRL.HFNMIENA: the MPU also applies at a negative execution priority.
  bool on_at_negative_priority() const { return hfnmiena_; }

  // What an access at addr may do while the MPU applies (B3.5.1): the highest-numbered enabled
  // region that holds addr in an enabled subregion decides, else the default memory map for
  // privileged accesses under PRIVDEFENA, else nothing. The PPB always takes the default map.
  Rights rights(uint32_t addr, bool privileged) const;

  // The default memory map's rights (B3.1.1, Table B3-1): Peripheral, Device and System XN.
  static unsigned default_rights(uint32_t addr);

 private:
  bool enabled_ = false;
  bool hfnmiena_ = false;
  bool privdefena_ = false;
  std::array<Region, REGIONS> regions_{};
};

}  // namespace emu
