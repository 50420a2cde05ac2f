// Enumeration options on a CLI11 command line, taken by the words of their names table.
#pragma once

#include <CLI/CLI.hpp>

#include "util/names.h"

namespace util {

// `option` takes the words of `names` only and stores the value named; any other word, a value's
// number included, is refused with the list of words, which the help shows too. Give the default
// with default_str(name_of(...)): CLI11 would show the enumeration's number.
template <class T, size_t N>
CLI::Option* by_name(CLI::Option* option, const Names<T, N>& names) {
  // A transform runs before those already added: the check of the word comes first, as the
  // transformer passes a word it does not know on unchanged.
  return option->transform(CLI::Transformer(names).description(""))
      ->transform(CLI::IsMember(names))
      ->type_name("TEXT");
}

}  // namespace util
