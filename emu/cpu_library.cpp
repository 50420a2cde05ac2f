// The CPU emulator library's version, as the units that replace some of its functions need it.
#include "emu/cpu_library.h"

#include <unicorn/unicorn.h>

namespace emu {

bool library_internals_known() {
  static const bool known = [] {
    unsigned major = 0, minor = 0;
    return (uc_version(&major, &minor) >> 8) == 0x020001;
  }();
  return known;
}

}  // namespace emu
