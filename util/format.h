// printf-style formatting into a std::string of the length the text needs.
#pragma once

#include <string>

namespace util {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace util
