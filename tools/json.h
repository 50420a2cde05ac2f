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

  std::string str() const { return text_ + "}"; }

 private:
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
