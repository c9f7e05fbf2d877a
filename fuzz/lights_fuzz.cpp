// Feeds arbitrary "light.cfg" contents to the brightness reader. A brightness comes only from
// content that starts with a number (after blanks and one "+"), gives a strip code in range, and
// once saved reads back as itself to the file's six decimals.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "device/lights.h"

namespace {

bool startsWithNoCase(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if ((s[i] | 0x20) != word[i]) return false;
  }
  return true;
}

// Whether text opens with a decimal number, an infinity or a NaN; one sign may stand before it.
bool opensWithNumber(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  if (text[0] >= '0' && text[0] <= '9') return true;
  if (text[0] == '.') return text.size() > 1 && text[1] >= '0' && text[1] <= '9';
  return startsWithNoCase(text, "inf") || startsWithNoCase(text, "nan");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto brightness = brevakt::device::parseLightFile(content);

  std::string_view rest = content;
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r'))
    rest.remove_prefix(1);
  if (!opensWithNumber(rest)) check(!brightness);
  if (!brightness) return 0;

  const double value = *brightness;
  const int code = brevakt::device::brightnessCode(value);
  check(code >= 0 && code <= 127);
  if (!std::isfinite(value)) return 0;
  const auto saved = brevakt::device::parseLightFile(brevakt::device::lightFileText(value));
  check(saved.has_value());
  check(std::fabs(*saved - value) <= 5e-7 + std::fabs(value) * 1e-15);
  return 0;
}
