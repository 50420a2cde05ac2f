// The CPU emulator library's own functions, for the units that replace some of them
// (ram_store_check.cpp, region_cache.cpp): each replacement goes on to the library's.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace emu {

// The library's definition of `name`, the next after the replacement; aborts when it has none.
template <class F>
F library_function(const char* name) {
  void* f = dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "the CPU emulator library has no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

// The replacements rely on the internals of Unicorn 2.0.1: on any other version they only
// pass every call on.
bool library_internals_known();

}  // namespace emu
