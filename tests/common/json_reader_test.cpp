/*
 * Decodes JSON texts into a small record through bindings that pair a key with a pointer to a
 * field. The record starts with values the texts do not contain, so a field that was left alone
 * can be told from one that was stored. Broken syntax stores nothing at all, while a value of the
 * wrong type is reported but costs only its own field.
 */
#include "common/json_reader.h"

#include <gtest/gtest.h>

namespace brevakt::common {
namespace {

struct Record {
  std::int64_t count = -1;
  float ratio = -1;
  std::string name = "unset";
  // The bindings point into this very record, so they are good only while it lives and stays where
  // it is.
  std::vector<JsonBinding> bindings() {
    return {{"count", &count}, {"ratio", &ratio}, {"name", &name}};
  }
};

TEST(DecodeInto, TakesMatchingKeysWhateverTheirCase) {
  Record r;
  EXPECT_TRUE(
      decodeInto(R"({"COUNT": 3, "Ratio": 0.5, "name": "x", "other": [1, {"a": 2}]})", r.bindings())
          .ok());
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.ratio, 0.5f);
  EXPECT_EQ(r.name, "x");
}

TEST(DecodeInto, OnlyTheFirstValueCounts) {
  Record r;
  // Reading ends with the first complete value, so neither the second object nor the trailing
  // garbage is an error.
  EXPECT_TRUE(decodeInto("{\"count\": 1} {\"count\": 2} not json", r.bindings()).ok());
  EXPECT_EQ(r.count, 1);
}

TEST(DecodeInto, SyntaxErrorsTakeNothing) {
  // Several texts hold a good count before the fault, so the -1 below shows that nothing is stored
  // until the syntax has been accepted. The \xff case is invalid UTF-8 inside a string.
  for (const char* text : {"", "   ", "{", R"({"count": 4, "name": )", R"({"count": 4,})",
                           "{\"count\": 4, \"name\": \"\xff\"}", "nul"}) {
    Record r;
    EXPECT_FALSE(decodeInto(text, r.bindings()).ok()) << text;
    EXPECT_EQ(r.count, -1) << text;
  }
}

TEST(DecodeInto, WrongTypeSkipsOnlyItsKey) {
  // An integer field goes by the literal's form: 5.0 is refused although its value is whole.
  // 9223372036854775808 is one more than the largest int64.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"count": 5.5, "ratio": 2, "name": "n"})", "number 5.5 into field count of type int64"},
      {R"({"count": 5.0, "ratio": 2, "name": "n"})", "number 5.0 into field count of type int64"},
      {R"({"count": "5", "ratio": 2, "name": "n"})", "string into field count of type int64"},
      {R"({"count": 9223372036854775808, "ratio": 2, "name": "n"})", "int64"},
      {R"({"count": true, "ratio": 2, "name": "n"})", "bool into field count"},
      {R"({"count": {}, "ratio": 2, "name": "n"})", "object into field count"},
  };
  for (const auto& [text, message] : cases) {
    Record r;
    const auto decoded = decodeInto(text, r.bindings());
    // A decode that wrongly succeeds gives an empty text here, so the search for the message
    // fails.
    const std::string err = decoded ? std::string() : decoded.error().message;
    EXPECT_NE(err.find(message), std::string::npos) << text << " -> " << err;
    EXPECT_EQ(r.count, -1) << text;
    // The keys after the bad one are still stored, although the call as a whole reports an error.
    EXPECT_EQ(r.ratio, 2.0f) << text;
    EXPECT_EQ(r.name, "n") << text;
  }
}

TEST(DecodeInto, NullAndAbsentKeysLeaveFieldsAlone) {
  Record r;
  EXPECT_TRUE(decodeInto(R"({"count": null, "ratio": 1e-50})", r.bindings()).ok());
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.ratio, 0.0f);  // underflow reads as zero, overflow is a type error
  EXPECT_EQ(r.name, "unset");
  EXPECT_TRUE(decodeInto("null", r.bindings()).ok());
  EXPECT_FALSE(decodeInto("[1]", r.bindings()).ok());
  // 1e39 is beyond the largest float, about 3.4e38.
  EXPECT_FALSE(decodeInto(R"({"ratio": 1e39})", r.bindings()).ok());
}

TEST(DecodeInto, FloatsRoundOnceFromTheLiteral) {
  // The literal lies just above the midpoint of 1 and the next float; read through a double it
  // would become the midpoint itself and round down to 1.
  Record r;
  // The midpoint is 1 + 2^-24. The literal's excess over it is far below a double's precision, and
  // the tie would then go to the even neighbour, 1. Rounded once, it gives 1 + 2^-23.
  EXPECT_TRUE(decodeInto(R"({"ratio": 1.00000005960464477539062500001})", r.bindings()).ok());
  EXPECT_EQ(r.ratio, 1.00000011920928955078125f);
}

}  // namespace
}  // namespace brevakt::common
