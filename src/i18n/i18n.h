#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fatal.h"
#include "common/result.h"

// Texts of the operator interface, looked up by message ID in English ("en") or Chinese
// ("zh_CN"). Lookups come from any thread; a language switch is seen whole or not at all.
namespace brevakt::i18n {

enum class Language { English, Chinese };

// The message files' language tags, as they appear in their names.
inline constexpr std::string_view kEnglishFile = "active.en.toml";
inline constexpr std::string_view kChineseFile = "active.zh_CN.toml";

// The tags of a language-preference text ("zh_CN", "en", "zh-CN, en;q=0.5"), best first;
// entries that do not parse are skipped.
std::vector<std::string> parseTags(std::string_view lang);

// The bundle's language that serves the tags; English when none fits.
Language match(const std::vector<std::string>& tags);

// Both message files and the language selected last. The process has one, loaded at start before
// anything else runs and handed to whoever shows texts.
class Catalog {
 public:
  Catalog() = default;
  // onMissing is told of a message ID that no message file defines.
  explicit Catalog(common::Fatal onMissing) : onMissing_(std::move(onMissing)) {}

  // Loads "active.en.toml" and "active.zh_CN.toml" from dir. Fails with a text naming the file
  // (missing, unreadable or not valid TOML).
  common::Status load(const std::filesystem::path& dir);

  // Adds the messages of one TOML text for a language; used by load and by tests.
  common::Status addMessages(Language lang, std::string_view toml, std::string_view sourceName);

  // Selects the language of every later lookup.
  void SetLanguages(std::string_view lang);

  // The text of id. A message ID that no message file defines is a broken installation: the error
  // names the ID and the language and goes to onMissing, which stops the program; should it
  // return, the ID itself stands in for the text.
  std::string MustLocalizeWithId(std::string_view id) const;

  // The text of id in the selected language, else in English; absent when neither has it.
  std::optional<std::string> localize(std::string_view id) const;

  // The language that lookups resolve in now.
  Language current() const;

 private:
  std::map<std::string, std::string, std::less<>> messages_[2];
  mutable std::shared_mutex lock_;
  Language current_ = Language::English;
  common::Fatal onMissing_;
};

}  // namespace brevakt::i18n
