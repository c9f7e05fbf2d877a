// Feeds arbitrary network script output to the three readers of it: the status map, the Wi-Fi
// name list and the 4G state. Each is checked against what the text holds: map keys and names
// never span a separator, blanks around them are gone, and nothing is lost or invented.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "check.h"
#include "device/network.h"

namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

bool trimmed(std::string_view s) {
  return s.empty() || (kBlanks.find(s.front()) == std::string_view::npos &&
                       kBlanks.find(s.back()) == std::string_view::npos);
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kBlanks) - first + 1));
}

// The comma-separated pieces of text, from left to right.
std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = text.find(',');
    out.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

void statusMap(std::string_view text) {
  const brevakt::device::StatusMap map = brevakt::device::parseStrToMap(text);
  std::unordered_set<std::string> keys;
  for (const auto& [key, value] : map.entries()) {
    check(!key.empty() && key.back() == ':');
    const std::string_view name(key.data(), key.size() - 1);
    check(name.find_first_of("=,") == std::string_view::npos);
    check(value.find_first_of("=,") == std::string::npos);
    check(trimmed(name) && trimmed(value));
    check(keys.insert(key).second);
    check(map.contains(key) && map.value(key) == value);
  }
  // A plain model: each piece with exactly one "=" sets its key; a later piece wins, the first
  // place stays.
  std::vector<brevakt::device::StatusMap::Entry> model;
  std::unordered_map<std::string, std::size_t> place;
  for (const std::string_view piece : pieces(text)) {
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) continue;
    std::string key = trim(piece.substr(0, eq)) + ":";
    std::string value = trim(piece.substr(eq + 1));
    if (const auto it = place.find(key); it != place.end()) {
      model[it->second].second = std::move(value);
    } else {
      place.emplace(key, model.size());
      model.emplace_back(std::move(key), std::move(value));
    }
  }
  check(map.entries() == model);
  const bool holds = brevakt::device::holdsAddress(map);
  check(!holds || (map.value("IP:").size() >= 8 && map.value("IP:") != "0.0.0.0"));
}

void wifiNames(std::string_view text) {
  const std::vector<std::string> names = brevakt::device::parseWiFiSSIDs(text);
  std::vector<std::string> expected;
  for (const std::string_view piece : pieces(text)) {
    std::string name = trim(piece);
    if (!name.empty()) expected.push_back(std::move(name));
  }
  check(names == expected);
  std::size_t from = 0;
  for (const std::string& name : names) {
    check(!name.empty() && trimmed(name) && name.find(',') == std::string::npos);
    const auto at = text.find(name, from);
    check(at != std::string_view::npos);
    from = at + name.size();
  }
}

void fourG(std::string_view text) {
  const bool enabled = brevakt::device::parse4GEnabled(text);
  const auto first = text.find_first_not_of('\n');
  const auto last = text.find_last_not_of('\n');
  const bool word =
      first != std::string_view::npos && text.substr(first, last - first + 1) == "enabled";
  check(enabled == word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  statusMap(text);
  wifiNames(text);
  fourG(text);
  return 0;
}
