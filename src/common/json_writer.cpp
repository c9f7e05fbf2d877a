/*
 * Builds JSON text by hand, so that the layout is fixed down to the byte. float32Text and
 * stringText turn single values into JSON text that can serve as the value of a JsonField;
 * compactJson and indentedJson join such members in the given order. The join escapes keys but
 * copies values unchanged, so a raw string passed as a value would break the output.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace brevakt::common {

std::optional<std::string> float32Text(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  // The shortest digits come from the scientific form; fixed notation is laid out from them, since
  // a plain fixed to_chars prints every digit of a large float (1e20f as 100000002004087734272).
  char buf[64];
  // 1234.5f gives "1.2345e+03" here, from which the digits "12345" and the exponent 3 are taken.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over: "e+03" gives 3 and "e-07"
  // gives -7.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  const float a = std::fabs(value);
  std::string text = negative ? "-" : "";
  // Zero is below 1e-6 too but belongs in fixed notation, where it gives "0", or "-0" for negative
  // zero.
  if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
    // Exponent form with at least one exponent digit: "1e-7", "1.5e+21".
    text += digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    text += exp10 < 0 ? "e-" : "e+";
    text += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return text;
  }
  // 0.00123f has the digits "123" and exponent -3, so two zeros follow the point.
  if (exp10 < 0) {
    text += "0." + std::string(static_cast<std::size_t>(-exp10 - 1), '0') + digits;
  } else {
    // 1e20f has one digit for 21 places and is filled up with 20 zeros; 1234.5f has five digits
    // for four places and is split after the fourth.
    const auto intDigits = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= intDigits) {
      text += digits + std::string(intDigits - digits.size(), '0');
    } else {
      text += digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  return text;
}

namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when it is not valid: overlong
// forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes first, so a sequence cut off by the end of s is invalid and nothing past
  // the end is read.
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  // 0xC0 and 0xC1 could only start overlong forms of ASCII characters, so the range begins at
  // 0xC2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    // F0 80 80 80 decodes to 0, an overlong form, and F4 90 80 80 to 0x110000, past the last code
    // point.
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

std::string stringText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8Length(s, i, cp);
    if (len == 0) {
      out += "\\ufffd";
      // Skipping a single byte lets decoding resume at the very next one; a cut-off E2 82 at the
      // end gives two replacements.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

std::string compactJson(const std::vector<JsonField>& fields) {
  std::string out = "{";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += stringText(fields[i].key);
    out.push_back(':');
    out += fields[i].value;
  }
  out.push_back('}');
  return out;
}

std::string indentedJson(const std::vector<JsonField>& fields) {
  // Without this case an empty list would put the closing brace on a second line.
  if (fields.empty()) return "{}\n";
  std::string out = "{\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    out += "  ";
    out += stringText(fields[i].key);
    out += ": ";
    out += fields[i].value;
    out += i + 1 < fields.size() ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace brevakt::common
