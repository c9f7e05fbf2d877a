/*
 * Tests how messages are looked up in English and Chinese. A Catalog is filled by load() or
 * addMessages(), SetLanguages() picks the language from a list of tags, and localize() then gives
 * the text or nothing. MustLocalizeWithId() reports a missing id to the handler given to the
 * constructor. Some tests read the project's own resource files, while others supply small
 * messages so that fallback and errors can be seen in isolation.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/temp_dir.h"

namespace brevakt::i18n {
namespace {

const std::filesystem::path kResources = std::filesystem::path(BREVAKT_SOURCE_DIR) / "resources";

// Only the ids listed here are checked, so a message added to the resource files needs its id
// added here too.
const char* const kIds[] = {"Title",         "Records",        "ShotRecords",
                            "Network",       "NetworkStatus",  "Light",
                            "LightControl",  "Advanced",       "AdvanceSetting",
                            "TargetInfo",    "TargetId",       "TargetMode",
                            "TargetCenter",  "MatchMode",      "EntryMatchMode",
                            "EntryMatchTip", "ChangeTargetId", "Calibration",
                            "Fullscreen",    "ExitFullscreen", "OK",
                            "Cancel",        "Refresh",        "EnableStatus",
                            "SelectItem",    "Clear"};

TEST(MessageFiles, EveryIdHasEnglishAndChineseText) {
  Catalog c;
  const auto loaded = c.load(kResources);
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const char* lang : {"en", "zh_CN"}) {
    c.SetLanguages(lang);
    for (const char* id : kIds) {
      const auto text = c.localize(id);
      ASSERT_TRUE(text) << id << " in " << lang;
      EXPECT_FALSE(text->empty()) << id << " in " << lang;
    }
  }
  c.SetLanguages("en");
  const auto en = *c.localize("Title");
  c.SetLanguages("zh_CN");
  // A lookup can fall back to English, so equal titles would mean that the Chinese text was not
  // used.
  EXPECT_NE(*c.localize("Title"), en);
}

TEST(Languages, BestSupportedTagWinsElseEnglish) {
  // A tag that asks for traditional script, directly or through its region, gets English although
  // it starts with zh. In the lists, an unsupported tag is passed over, a missing weight beats
  // q=0.5, q=0 rules a language out, and an entry with a bad weight does not spoil the rest.
  const std::pair<const char*, Language> cases[] = {
      {"en", Language::English},
      {"zh_CN", Language::Chinese},
      {"zh-CN", Language::Chinese},
      {"zh", Language::Chinese},
      {"zh-Hans", Language::Chinese},
      {"zh-TW", Language::English},
      {"zh-Hant-CN", Language::English},
      {"fr", Language::English},
      {"", Language::English},
      {"!!", Language::English},
      {"fr, zh-CN;q=0.8", Language::Chinese},
      {"en;q=0.5, zh_CN", Language::Chinese},
      {"zh_CN;q=0, en", Language::English},
      {"x;q=bad, zh_CN", Language::Chinese},
  };
  for (const auto& [lang, expected] : cases) {
    EXPECT_EQ(match(parseTags(lang)), expected) << lang;
  }
}

TEST(Languages, TagListsParseInOrderWithoutWeights) {
  // The leading blank and the weights are dropped, while the wildcard stays as an ordinary entry.
  EXPECT_EQ(parseTags(" fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7, *;q=0.5"),
            (std::vector<std::string>{"fr-CH", "fr", "en", "de", "*"}));
}

TEST(Catalog, ResolvesInTheSelectedLanguageWithEnglishFallback) {
  Catalog c;
  // A and B use the short form and C the table form with "other"; both must load. The Chinese
  // messages hold only A, which leaves B and C to the fallback.
  const auto english =
      c.addMessages(Language::English, "A = \"a-en\"\nB = \"b-en\"\n[C]\nother = \"c-en\"\n", "en");
  ASSERT_TRUE(english) << english.error().message;
  const auto chinese = c.addMessages(Language::Chinese, "A = \"a-zh\"\n", "zh");
  ASSERT_TRUE(chinese) << chinese.error().message;
  EXPECT_EQ(c.localize("A"), "a-en");  // before any selection: English
  c.SetLanguages("zh_CN");
  EXPECT_EQ(c.localize("A"), "a-zh");
  EXPECT_EQ(c.localize("B"), "b-en");
  EXPECT_EQ(c.localize("C"), "c-en");
  EXPECT_FALSE(c.localize("D"));
  c.SetLanguages("fr");
  EXPECT_EQ(c.localize("A"), "a-en");
}

TEST(Catalog, BrokenFilesAreNamed) {
  fixtures::TempDir dir;
  Catalog c;
  // The directory starts empty, and the writes below mend one problem at a time so that the next
  // one is reported: no English file, no Chinese file, broken syntax, then valid TOML whose value
  // is a number.
  EXPECT_NE(c.load(dir.path()).error().message.find("active.en.toml"), std::string::npos);
  dir.write("active.en.toml", "Title = \"ok\"\n");
  EXPECT_NE(c.load(dir.path()).error().message.find("active.zh_CN.toml"), std::string::npos);
  dir.write("active.zh_CN.toml", "Title = \"unterminated\n");
  EXPECT_NE(c.load(dir.path()).error().message.find("active.zh_CN.toml"), std::string::npos);
  dir.write("active.zh_CN.toml", "Title = 5\n");
  EXPECT_NE(c.load(dir.path()).error().message.find("Title"), std::string::npos);
}

TEST(Catalog, MissingIdGoesToTheFatalHandlerNamingIdAndLanguage) {
  std::vector<std::pair<std::string, int>> fatal;
  // The handler only records and returns, so the lookup carries on and its return value, the id
  // itself, can be checked as well.
  Catalog c([&](const std::string& text, int status) { fatal.emplace_back(text, status); });
  const auto loaded = c.load(kResources);
  ASSERT_TRUE(loaded) << loaded.error().message;
  c.SetLanguages("zh_CN");
  EXPECT_EQ(c.MustLocalizeWithId("OK"), "确定");
  EXPECT_TRUE(fatal.empty());
  EXPECT_EQ(c.MustLocalizeWithId("NoSuchMessage"), "NoSuchMessage");
  ASSERT_EQ(fatal.size(), 1u);
  // The language is named by its normalised tag, with a hyphen, although it was selected as
  // "zh_CN".
  EXPECT_EQ(fatal[0].first, "message \"NoSuchMessage\" not found in language \"zh-CN\"");
  EXPECT_EQ(fatal[0].second, 2);
}

TEST(Catalog, LookupsRunBesideLanguageSwitches) {
  Catalog c;
  const auto loaded = c.load(kResources);
  ASSERT_TRUE(loaded) << loaded.error().message;
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) c.SetLanguages(i % 2 ? "en" : "zh_CN");
  });
  for (int i = 0; i < 5000; ++i) {
    const auto t = c.localize("OK");
    // A lookup may fall before or after a switch, so either text is right, but an empty or mixed
    // one is not.
    ASSERT_TRUE(t == "OK" || t == "确定");
  }
  // The switcher has no other end, so join() would wait forever without this.
  stop = true;
  switcher.join();
}

}  // namespace
}  // namespace brevakt::i18n
