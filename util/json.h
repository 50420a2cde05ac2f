// One flat JSON object, built field by field in order and written as one line: the form of every
// JSON-lines record the tools and the emulator write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace util {

class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value);
  JsonObject& add(std::string_view key, const char* value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, bool value);
  JsonObject& add(std::string_view key, uint64_t value);
  JsonObject& add(std::string_view key, uint32_t value) { return add(key, uint64_t{value}); }
  JsonObject& add(std::string_view key, int value);
  // Three decimals: seconds to the millisecond, rates to a thousandth of a byte.
  JsonObject& add(std::string_view key, double value);
  JsonObject& add(std::string_view key, std::span<const uint32_t> values);
  JsonObject& add(std::string_view key, std::span<const std::string> values);
  JsonObject& add(std::string_view key, std::span<const JsonObject> values);
  // `key` with the value as a number, and `key`_hex with it as a "0x%08X" string, for the
  // addresses, CRCs and identities a reader compares with what other tools print.
  JsonObject& add_with_hex(std::string_view key, uint32_t value);
  JsonObject& add_with_hex(std::string_view key, std::span<const uint32_t> values);
  // The fields of `other` after these.
  JsonObject& add(const JsonObject& other);

  bool empty() const { return text_.size() == 1; }
  std::string str() const { return text_ + "}"; }

 private:
  void key(std::string_view name);
  void quote(std::string_view s);

  std::string text_ = "{";
};

}  // namespace util
