#include "util/json.h"

#include "util/format.h"
#include "util/hex.h"

namespace util {

JsonObject& JsonObject::add(std::string_view name, std::string_view value) {
  key(name);
  quote(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool value) {
  key(name);
  text_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, uint64_t value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, int value) {
  key(name);
  text_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, double value) {
  key(name);
  text_ += format("%.3f", value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::span<const uint32_t> values) {
  key(name);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) text_ += (i ? "," : "") + std::to_string(values[i]);
  text_ += ']';
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::span<const std::string> values) {
  key(name);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    quote(values[i]);
  }
  text_ += ']';
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, std::span<const JsonObject> values) {
  key(name);
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    text_ += values[i].str();
  }
  text_ += ']';
  return *this;
}

JsonObject& JsonObject::add_with_hex(std::string_view name, uint32_t value) {
  add(name, value);
  return add(std::string(name) + "_hex", hex(value));
}

JsonObject& JsonObject::add_with_hex(std::string_view name, std::span<const uint32_t> values) {
  add(name, values);
  key(std::string(name) + "_hex");
  text_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text_ += ',';
    quote(hex(values[i]));
  }
  text_ += ']';
  return *this;
}

JsonObject& JsonObject::add(const JsonObject& other) {
  if (!other.empty()) text_ += (empty() ? "" : ",") + other.text_.substr(1);
  return *this;
}

void JsonObject::key(std::string_view name) {
  if (!empty()) text_ += ',';
  quote(name);
  text_ += ':';
}

void JsonObject::quote(std::string_view s) {
  text_ += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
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
          text_ += format("\\u%04x", c);
        } else {
          text_ += char(c);
        }
    }
  }
  text_ += '"';
}

}  // namespace util
