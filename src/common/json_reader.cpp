/*
 * Decodes one JSON object into caller-owned fields in two passes. The SAX parser first drives a
 * Collector, which records the kind of the top-level value and, in input order, its members.
 * applyMembers then finds a binding for each member and lets the assign overload that fits the
 * bound pointer store the value. Fields are touched only after parsing has ended, so a syntax
 * error leaves all of them unchanged.
 */
#include "common/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace brevakt::common {
namespace {

enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Object, Array };

// kind tells which part counts: i for Integer, u for Unsigned, text for Float and String. The
// parser reports a non-negative whole number as Unsigned, so 5 arrives in u and -5 in i.
struct Value {
  Kind kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string text;  // a string's content, or a float's literal
};

struct Member {
  std::string key;
  Value value;
};

// Collects the members of a top-level object; nested values only count as "object" or "array".
class Collector final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<Member> members;
  std::optional<Kind> topLevel;
  std::string error;

  bool null() override { return scalar({Kind::Null, 0, 0, {}}); }
  bool boolean(bool) override { return scalar({Kind::Bool, 0, 0, {}}); }
  bool number_integer(number_integer_t v) override { return scalar({Kind::Integer, v, 0, {}}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Kind::Unsigned, 0, v, {}}); }
  bool number_float(number_float_t, const string_t& s) override {
    return scalar({Kind::Float, 0, 0, s});
  }
  bool string(string_t& s) override { return scalar({Kind::String, 0, 0, s}); }
  bool binary(binary_t&) override { return scalar({Kind::String, 0, 0, {}}); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Only keys of the outermost object start a member, which stays Null until the next value
    // event fills it. A repeated key gets its own entry, so a later value that fits overwrites the
    // earlier one.
    if (depth_ == 1) members.push_back({k, {}});
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // A non-empty error makes applyMembers ignore the members gathered so far; returning false
    // stops the parser.
    error = ex.what();
    return false;
  }

 private:
  // Elements of a top-level array also come at depth 1 but have no member to fill, hence the empty
  // check. Deeper values are dropped: in {"a":[1,2]} both numbers come at depth 2 and a stays an
  // Array.
  bool scalar(Value v) {
    if (depth_ == 0)
      topLevel = v.kind;
    else if (depth_ == 1 && !members.empty())
      members.back().value = std::move(v);
    return true;
  }
  bool open(Kind kind) {
    if (depth_ == 0)
      topLevel = kind;
    else if (depth_ == 1 && !members.empty())
      members.back().value.kind = kind;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
};

std::string kindName(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Integer:
      return fmt::format("number {}", v.i);
    case Kind::Unsigned:
      return fmt::format("number {}", v.u);
    case Kind::Float:
      return "number " + v.text;
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

// Compares byte by byte; the casts keep bytes above 0x7F from reaching tolower as negative values,
// for which it is undefined.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Stores v into the field; false when the value's type does not fit.
bool assign(const Value& v, std::int64_t* field) {
  // Takes whole numbers only: 3.0 arrives as Float and is refused, as is 9223372036854775808, one
  // past the largest int64.
  if (v.kind == Kind::Integer)
    *field = v.i;
  else if (v.kind == Kind::Unsigned &&
           v.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    *field = static_cast<std::int64_t>(v.u);
  else
    return false;
  return true;
}

bool assign(const Value& v, float* field) {
  switch (v.kind) {
    case Kind::Integer:
      *field = static_cast<float>(v.i);
      return true;
    case Kind::Unsigned:
      *field = static_cast<float>(v.u);
      return true;
    case Kind::Float: {
      // Rounded once, from the literal: going through double could round differently.
      errno = 0;
      const float f = std::strtof(v.text.c_str(), nullptr);
      // 1e39 fits the parser's double but not a float and is refused; 1e-50 rounds to 0 and is
      // taken.
      if (std::isinf(f)) return false;
      *field = f;
      return true;
    }
    default:
      return false;
  }
}

bool assign(const Value& v, std::string* field) {
  if (v.kind != Kind::String) return false;
  *field = v.text;
  return true;
}

// The indices follow the order of the alternatives in JsonBinding::field and must change with it.
std::string_view typeName(const JsonBinding& b) {
  switch (b.field.index()) {
    case 0:
      return "int64";
    case 1:
      return "float32";
    default:
      return "string";
  }
}

Status applyMembers(const Collector& c, const std::vector<JsonBinding>& bindings) {
  if (!c.error.empty()) return Fail(c.error);
  if (!c.topLevel || *c.topLevel == Kind::Null) return {};
  if (*c.topLevel != Kind::Object) {
    return Fail(
        fmt::format("cannot unmarshal {} into an object", kindName(Value{*c.topLevel, 0, 0, {}})));
  }
  std::string firstError;
  for (const Member& m : c.members) {
    // An exact key match beats one that differs in case, whatever the order of the bindings.
    const auto exact = std::find_if(bindings.begin(), bindings.end(),
                                    [&](const JsonBinding& b) { return b.key == m.key; });
    const auto it = exact != bindings.end()
                        ? exact
                        : std::find_if(bindings.begin(), bindings.end(), [&](const JsonBinding& b) {
                            return equalFold(b.key, m.key);
                          });
    if (it == bindings.end() || m.value.kind == Kind::Null) continue;
    const bool ok = std::visit([&](auto* field) { return assign(m.value, field); }, it->field);
    // Only the first mismatch is reported and the loop goes on: with int64 fields a and b,
    // {"a":"x","b":3} sets b to 3 and still fails because of a.
    if (!ok && firstError.empty()) {
      firstError = fmt::format("cannot unmarshal {} into field {} of type {}", kindName(m.value),
                               it->key, typeName(*it));
    }
  }
  if (!firstError.empty()) return Fail(std::move(firstError));
  return {};
}

}  // namespace

Status decodeInto(std::istream& in, const std::vector<JsonBinding>& bindings) {
  Collector c;
  // With strict off, parsing ends after the first value and what follows is not checked. The
  // returned bool is not needed, since a failure is kept in c.error.
  nlohmann::json::sax_parse(in, &c, nlohmann::json::input_format_t::json, /*strict=*/false);
  return applyMembers(c, bindings);
}

Status decodeInto(std::string_view text, const std::vector<JsonBinding>& bindings) {
  Collector c;
  nlohmann::json::sax_parse(text.begin(), text.end(), &c, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  return applyMembers(c, bindings);
}

}  // namespace brevakt::common
