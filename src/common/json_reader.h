#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

// Reads a JSON object into plain fields the way the target's files and peers expect: only the
// first JSON value of the input counts, key names match without regard to letter case, unknown
// keys are ignored, absent keys and null values leave their fields as they were, and a value of
// the wrong type skips its key while the others are still taken.
namespace brevakt::common {

struct JsonBinding {
  std::string_view key;
  std::variant<std::int64_t*, float*, std::string*> field;
};

// Decodes the first JSON value of in into the bound fields. Fails on a syntax error (nothing is
// taken) or a wrong type (the other keys are taken), saying what was wrong.
Status decodeInto(std::istream& in, const std::vector<JsonBinding>& bindings);
Status decodeInto(std::string_view text, const std::vector<JsonBinding>& bindings);

}  // namespace brevakt::common
