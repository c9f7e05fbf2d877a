#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// JSON text exactly as the target's files and broker messages have always been written: numbers of
// single precision in their shortest form, strings with HTML-safe escapes. Peers and stored files
// compare these bytes, so the layout here is a format, not a style.
namespace brevakt::common {

// Shortest decimal text that reads back as the same 32-bit float: fixed notation from 1e-6 up to
// (not including) 1e21, exponent notation outside ("1e-7", "1e+21"). Absent for NaN and infinities,
// which JSON cannot hold.
std::optional<std::string> float32Text(float value);

// s as a quoted JSON string: "<", ">", "&", U+2028 and U+2029 as \u escapes, control characters
// escaped, each byte of invalid UTF-8 replaced by \ufffd.
std::string stringText(std::string_view s);

// One member of an object: the key and the value's ready JSON text.
struct JsonField {
  std::string key;
  std::string value;
};

// {"k":v,...} with no blanks, members in the given order.
std::string compactJson(const std::vector<JsonField>& fields);

// Two-blank indentation, one member per line, "key": value, and a line end after the brace.
std::string indentedJson(const std::vector<JsonField>& fields);

}  // namespace brevakt::common
