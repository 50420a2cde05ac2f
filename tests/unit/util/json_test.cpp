// The JSON-lines records: every string a valid JSON string whatever bytes it holds, fields in the
// order added, objects joined without a stray comma.
#include "util/json.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace {

using util::JsonObject;

struct Escape {
  const char* label;
  std::string text;
  const char* json;  // the whole object {"s":...}
  friend void PrintTo(const Escape& e, std::ostream* os) { *os << e.label; }
};

class Escaping : public testing::TestWithParam<Escape> {};

TEST_P(Escaping, KeepsEveryStringOneValidJsonString) {
  EXPECT_EQ(JsonObject().add("s", GetParam().text).str(), GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Escaping,
    testing::Values(Escape{"plain", "uart7", R"({"s":"uart7"})"},
                    Escape{"quote_and_backslash", R"(a "b" \c)", R"({"s":"a \"b\" \\c"})"},
                    Escape{"line_ends_and_tab", "1\r\n2\t", R"({"s":"1\r\n2\t"})"},
                    Escape{"other_controls", std::string("\0\x01\x1b\x1f", 4),
                           R"({"s":"\u0000\u0001\u001b\u001f"})"},
                    // Bytes from 0x20 up, UTF-8 and DEL included, stand as they are.
                    Escape{"utf8_and_del", "\xc2\xb5s \x7f", "{\"s\":\"\xc2\xb5s \x7f\"}"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(JsonObject, WritesEachKindOfValueInTheOrderAdded) {
  const std::array<uint32_t, 2> words{1, 0xCAFEF00D};
  JsonObject o;
  o.add("b", true)
      .add("u", uint64_t{18446744073709551615u})
      .add("w", uint32_t{7})
      .add("i", -2)
      .add("d", 2.0 / 3)
      .add("a", words)
      .add_with_hex("crc", 0x0000BEEFu)
      .add_with_hex("id", words);
  EXPECT_EQ(o.str(),
            R"({"b":true,"u":18446744073709551615,"w":7,"i":-2,"d":0.667,"a":[1,3405705229],)"
            R"("crc":48879,"crc_hex":"0x0000BEEF",)"
            R"("id":[1,3405705229],"id_hex":["0x00000001","0xCAFEF00D"]})");
}

TEST(JsonObject, JoinsObjectsWithOneCommaBetweenFields) {
  JsonObject head, tail, none;
  head.add("a", 1);
  tail.add("b", 2);
  EXPECT_EQ(JsonObject(head).add(tail).str(), R"({"a":1,"b":2})");
  EXPECT_EQ(JsonObject(head).add(none).str(), R"({"a":1})");
  EXPECT_EQ(JsonObject().add(tail).str(), R"({"b":2})");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.str(), "{}");
}

}  // namespace
