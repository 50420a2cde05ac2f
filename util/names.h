// An enumeration's values by the words the command lines take and the output writes: one table
// per enumeration, so that the words are written once.
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace util {

template <class T, size_t N>
using Names = std::array<std::pair<const char*, T>, N>;

// The word for `value`; a value the table lacks is a program error.
template <class T, size_t N>
constexpr const char* name_of(const Names<T, N>& names, T value) {
  for (const auto& [name, v] : names) {
    if (v == value) return name;
  }
  throw std::logic_error("a value without a name");
}

}  // namespace util
