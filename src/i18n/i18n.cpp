/*
 * Keeps one map of message texts per language, filled from two TOML files, and looks texts up by
 * id. A weighted language list is parsed into tags ordered by preference, and the first tag that
 * fits English or simplified Chinese sets the current language. A lookup tries the current
 * language, then English, and at last hands back the id itself. The maps and the current language
 * share one reader-writer lock, which is not held while files or tags are parsed.
 */
#include "i18n/i18n.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

namespace brevakt::i18n {
namespace {

// The cast matters: tolower is undefined for negative char values, which bytes of non-ASCII text
// can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at '-' and '_' alike and lowers each part: "zh_Hant-TW" gives zh, hant, tw. Even empty
// input yields one (empty) part, so callers may take the first without a check.
std::vector<std::string> subtags(std::string_view tag) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : tag) {
    if (c == '-' || c == '_') {
      parts.push_back(lower(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(lower(cur));
  return parts;
}

// A well-formed tag: a language of 2, 3 or 5 to 8 letters (or "*"), then subtags of 1 to 8
// letters or digits.
bool wellFormed(std::string_view tag) {
  const auto parts = subtags(tag);
  const std::string& first = parts.front();
  if (first == "*") return parts.size() == 1;
  if (first.size() < 2 || first.size() > 8 || first.size() == 4) return false;
  if (!std::all_of(first.begin(), first.end(),
                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)); }))
    return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto& p = parts[i];
    // An empty part comes from a doubled or trailing separator, as in "en-".
    if (p.empty() || p.size() > 8) return false;
    if (!std::all_of(p.begin(), p.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      return false;
  }
  return true;
}

std::string_view fileName(Language lang) {
  return lang == Language::English ? kEnglishFile : kChineseFile;
}

std::string_view tagName(Language lang) {
  return lang == Language::English ? "en" : "zh-CN";
}

}  // namespace

// Turns a list such as "zh-TW;q=0.5, en;q=0.8, fr" into fr, en, zh-TW: a missing weight counts as
// 1. An entry that is malformed is dropped alone and the others still count.
std::vector<std::string> parseTags(std::string_view lang) {
  struct Weighted {
    std::string tag;
    double q;
  };
  std::vector<Weighted> found;
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list passes once and adds
  // nothing.
  while (start <= lang.size()) {
    std::size_t end = lang.find(',', start);
    if (end == std::string_view::npos) end = lang.size();
    std::string_view entry = trim(lang.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    double q = 1.0;
    if (const auto semi = entry.find(';'); semi != std::string_view::npos) {
      // Everything after the first semicolon is the parameter, so "en;q=0.8;x=1" fails the number
      // check below and is dropped whole.
      std::string_view param = trim(entry.substr(semi + 1));
      entry = trim(entry.substr(0, semi));
      if (param.size() < 3 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
      std::string num(param.substr(2));
      char* endp = nullptr;
      q = std::strtod(num.c_str(), &endp);
      // The number must use up the whole text: "0.5x" is refused.
      if (endp != num.c_str() + num.size() || q < 0 || q > 1) continue;
    }
    // A weight of 0 means the language is not wanted.
    if (q <= 0 || !wellFormed(entry)) continue;
    found.push_back({std::string(entry), q});
  }
  // Stable, so that tags of equal weight keep the order they were listed in.
  std::stable_sort(found.begin(), found.end(),
                   [](const Weighted& a, const Weighted& b) { return a.q > b.q; });
  std::vector<std::string> tags;
  for (auto& w : found) tags.push_back(std::move(w.tag));
  return tags;
}

// Takes the first tag that fits, so "fr, zh-CN, en" gives Chinese. English is also the answer for
// an empty list.
Language match(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    const auto parts = subtags(tag);
    if (parts[0] == "en") return Language::English;
    if (parts[0] != "zh") continue;
    // The Chinese file is simplified Chinese: traditional scripts and regions do not take it.
    bool hans = false, hant = false, traditionalRegion = false;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      hans |= parts[i] == "hans";
      hant |= parts[i] == "hant";
      traditionalRegion |= parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo";
    }
    // An explicit hans outweighs the region: zh-Hans-HK is Chinese here, while zh-HK and zh-Hant
    // are passed over for the next tag.
    if (hant || (traditionalRegion && !hans)) continue;
    return Language::Chinese;
  }
  return Language::English;
}

common::Status Catalog::addMessages(Language lang, std::string_view text,
                                    std::string_view sourceName) {
  toml::table table;
  try {
    table = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e;
    return common::Fail(msg.str());
  }
  // Collected apart from the catalog, so that one message without text fails the call and leaves
  // the catalog as it was.
  std::map<std::string, std::string, std::less<>> parsed;
  for (const auto& [key, node] : table) {
    std::optional<std::string> value = node.value<std::string>();
    if (!value) {
      // A message may also be a table whose "other" key holds the text.
      if (const auto* entry = node.as_table()) value = (*entry)["other"].value<std::string>();
    }
    if (!value) {
      return common::Fail(fmt::format("{}: message \"{}\" has no text", sourceName, key.str()));
    }
    parsed.emplace(std::string(key.str()), std::move(*value));
  }
  std::unique_lock guard(lock_);
  auto& messages = messages_[static_cast<int>(lang)];
  // Merges into what is there: a repeated id gets the new text, other ids stay.
  for (auto& [id, text] : parsed) messages.insert_or_assign(id, std::move(text));
  return {};
}

// Stops at the first failure; when the Chinese file fails, the English messages are already in
// place.
common::Status Catalog::load(const std::filesystem::path& dir) {
  for (Language lang : {Language::English, Language::Chinese}) {
    const auto path = dir / fileName(lang);
    std::ifstream in(path, std::ios::binary);
    if (!in) return common::Fail(fmt::format("open {}: cannot read message file", path.string()));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
      return common::Fail(fmt::format("read {}: cannot read message file", path.string()));
    if (auto added = addMessages(lang, content.str(), path.string()); !added) return added;
  }
  return {};
}

void Catalog::SetLanguages(std::string_view lang) {
  const Language selected = match(parseTags(lang));
  std::unique_lock guard(lock_);
  current_ = selected;
}

Language Catalog::current() const {
  std::shared_lock guard(lock_);
  return current_;
}

// Returns a copy, since the stored text may be replaced once the lock is released.
std::optional<std::string> Catalog::localize(std::string_view id) const {
  std::shared_lock guard(lock_);
  const auto& own = messages_[static_cast<int>(current_)];
  if (auto it = own.find(id); it != own.end()) return it->second;
  const auto& english = messages_[static_cast<int>(Language::English)];
  if (auto it = english.find(id); it != english.end()) return it->second;
  return std::nullopt;
}

std::string Catalog::MustLocalizeWithId(std::string_view id) const {
  if (auto text = localize(id)) return *text;
  const std::string msg =
      fmt::format("message \"{}\" not found in language \"{}\"", id, tagName(current()));
  spdlog::error("{}", msg);
  // No lock is held here, so the callback may itself use the catalog.
  if (onMissing_) onMissing_(msg, 2);
  return std::string(id);
}

}  // namespace brevakt::i18n
