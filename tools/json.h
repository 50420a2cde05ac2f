// One flat JSON object, built field by field and written as one line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace h7load {

class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value) {
    key_(key);
    quote(value);
    return *this;
  }
  JsonObject& add(std::string_view key, const char* value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, const std::string& value) {
    return add(key, std::string_view(value));
  }
  JsonObject& add(std::string_view key, bool value) {
    key_(key);
    text_ += value ? "true" : "false";
    return *this;
  }
  JsonObject& add(std::string_view key, uint64_t value) {
    key_(key);
    text_ += std::to_string(value);
    return *this;
  }
  JsonObject& add(std::string_view key, int value) {
    key_(key);
    text_ += std::to_string(value);
    return *this;
  }
  JsonObject& add(std::string_view key, double value) {
    key_(key);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    text_ += buf;
    return *this;
  }
  JsonObject& add(std::string_view key, std::span<const uint32_t> values) {
    key_(key);
    text_ += '[';
    for (size_t i = 0; i < values.size(); ++i) text_ += (i ? "," : "") + std::to_string(values[i]);
    text_ += ']';
    return *this;
  }
  // `key` with the value as a number, and `key`_hex with it as a "0x%08X" string, for the
  // addresses, CRCs and identities a reader compares with what other tools print.
  JsonObject& add_with_hex(std::string_view key, uint32_t value) {
    add(key, uint64_t{value});
    return add(std::string(key) + "_hex", hex(value));
  }
  JsonObject& add_with_hex(std::string_view key, std::span<const uint32_t> values) {
    add(key, values);
    key_(std::string(key) + "_hex");
    text_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) text_ += ',';
      quote(hex(values[i]));
    }
    text_ += ']';
    return *this;
  }
  // The fields of `other` after these.
  JsonObject& add(const JsonObject& other) {
    if (other.text_.size() > 1) text_ += (text_.size() > 1 ? "," : "") + other.text_.substr(1);
    return *this;
  }
  bool empty() const { return text_.size() == 1; }

  std::string str() const { return text_ + "}"; }

 private:
  static std::string hex(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
  }
  void key_(std::string_view key) {
    text_ += text_.size() > 1 ? "," : "";
    quote(key);
    text_ += ':';
  }
  void quote(std::string_view s) {
    text_ += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"':
          text_ += "\\\"";
          break;
        case '\\':
          text_ += "\\\\";
          break;
        case '\n':
          text_ += "\\n";
          break;
        case '\r':
          text_ += "\\r";
          break;
        case '\t':
          text_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            text_ += buf;
          } else {
            text_ += char(c);
          }
      }
    }
    text_ += '"';
  }

  std::string text_ = "{";
};

}  // namespace h7load
