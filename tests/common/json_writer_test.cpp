/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole
 * objects. Numbers take the fewest digits that read back as the same float, and strings are
 * escaped so that they can also stand inside HTML. The object layouts take values that are already
 * JSON text and add only keys, punctuation and spacing.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace brevakt::common {
namespace {

TEST(Float32Text, ShortestFormThatReadsBackAsTheSameFloat) {
  // Plain notation runs from 1e-6 up to below 1e21; outside that an exponent is used, with a plus
  // sign when positive and no padding zeros. 16777217 is 2^24 + 1, which a float cannot hold, so
  // the argument is already 16777216.
  const std::pair<float, const char*> cases[] = {
      {14.0f, "14"},
      {1.4f, "1.4"},
      {641.5f, "641.5"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {-2.5f, "-2.5"},
      {10.8f, "10.8"},
      {0.80000007f, "0.8000001"},
      {1e-6f, "0.000001"},
      {9.9e-7f, "9.9e-7"},
      {1e-7f, "1e-7"},
      {1e-10f, "1e-10"},
      {1e20f, "100000000000000000000"},
      {1.5e21f, "1.5e+21"},
      {-1.25e-9f, "-1.25e-9"},
      {123456.79f, "123456.79"},
      {0.001953125f, "0.001953125"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
      {500.0f, "500"},
      {1000.0f, "1000"},
      {16777217.0f, "16777216"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float32Text(value), text) << text;
  // JSON has no form for NaN or infinity, so the result is empty rather than a text.
  EXPECT_FALSE(float32Text(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_FALSE(float32Text(std::numeric_limits<float>::infinity()));
}

TEST(StringText, EscapesLikeAnHtmlSafeEncoder) {
  const std::pair<std::string, const char*> cases[] = {
      {"Rifle", R"("Rifle")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"靶 \u00e9", "\"靶 \u00e9\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {std::string("a\xff"
                   "b"),
       R"("a\ufffdb")"},
      {std::string("\xe9\x9d"), R"("\ufffd\ufffd")"},             // cut multi-byte sequence
      {std::string("\xc0\xaf"), R"("\ufffd\ufffd")"},             // overlong
      {std::string("\xed\xa0\x80"), R"("\ufffd\ufffd\ufffd")"},   // surrogate
      {std::string("\xf0\x9f\x8e\xaf"), "\"\xf0\x9f\x8e\xaf\""},  // 4-byte character
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(stringText(in), out) << out;
}

TEST(ObjectLayout, CompactOnOneLineAndIndentedByTwoSpaces) {
  // The key is raw and gets escaped, whereas the value goes in as it stands and so brings its own
  // quotes.
  const std::vector<JsonField> fields{{"a", "1"}, {"b<", R"("x")"}};
  EXPECT_EQ(compactJson(fields), R"({"a":1,"b\u003c":"x"})");
  EXPECT_EQ(indentedJson(fields), "{\n  \"a\": 1,\n  \"b\\u003c\": \"x\"\n}\n");
  EXPECT_EQ(compactJson({}), "{}");
  // An empty object gets no inner line break, but the indented form still ends with a newline.
  EXPECT_EQ(indentedJson({}), "{}\n");
}

}  // namespace
}  // namespace brevakt::common
