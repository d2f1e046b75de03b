/*
 * Checks the locale tables. JSON returns a locale's embedded file text, English for any code not
 * supported; T looks up one key, falling back to English and then to the key itself;
 * supportedLangs, DefaultLang and IsSupported set which codes count. table parses with
 * ordered_json so key order can be compared across files, and placeholders collects {name} tokens
 * as a multiset so a dropped or doubled token in a translation shows up.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "util/embedded.h"

namespace larkspan::i18n {
namespace {

using OrderedJson = nlohmann::ordered_json;

OrderedJson table(std::string_view code) { return OrderedJson::parse(JSON(code).value()); }

std::multiset<std::string> placeholders(const std::string& text) {
  // Matches braces around letters, digits and underscores only, such as "{pct}" in "Sending
  // {pct}%…".
  static const std::regex re("\\{[A-Za-z0-9_]+\\}");
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    out.insert(it->str());
  return out;
}

TEST(Locales, EveryFileHasTheSameKeysInTheSameOrderWithTheSamePlaceholders) {
  OrderedJson en = table("en");
  // Pinned at 93 keys; the line count check below relies on the same number.
  ASSERT_EQ(en.size(), 93u);
  for (const auto& lang : supportedLangs) {
    SCOPED_TRACE(std::string(lang.Code));
    OrderedJson t = table(lang.Code);
    ASSERT_EQ(t.size(), en.size());
    auto a = en.begin();
    // Sizes were checked equal, so a advances in step and never runs past en's end.
    for (auto b = t.begin(); b != t.end(); ++a, ++b) {
      ASSERT_EQ(b.key(), a.key());
      ASSERT_TRUE(b->is_string());
      EXPECT_FALSE(b->get<std::string>().empty()) << b.key();
      EXPECT_EQ(placeholders(b->get<std::string>()), placeholders(a->get<std::string>())) << b.key();
    }
  }
}

TEST(Locales, TranslationsAreNotEnglishCopies) {
  OrderedJson en = table("en");
  for (std::string_view code : {"fi", "et", "sv"}) {
    OrderedJson t = table(code);
    int same = 0;
    // Counts texts equal to the English one under the same key.
    for (auto it = en.begin(); it != en.end(); ++it)
      if (t[it.key()] == *it) ++same;
    // Only words like "Port" and "Version" may coincide.
    EXPECT_LE(same, 3) << code;
  }
}

TEST(Locales, FilesAreLaidOutOneMemberPerLine) {
  for (const auto& f : embedded::locales()) {
    std::string_view d = f.data;
    ASSERT_TRUE(d.starts_with("{\n  \"")) << f.path;
    size_t lines = 0;
    for (char c : d) lines += c == '\n';
    // With "{" and "}" on lines of their own and 93 members between, at least 94 newlines are
    // needed even with none after the closing brace.
    EXPECT_GE(lines, 94u) << f.path;  // braces plus one line per member
  }
}

TEST(Locales, QuotedEnglishTexts) {
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {
      {"recv.pickTitle", "Choose the folder for received files"},
      {"tray.open", "Open Larkspan"},
      {"tray.quit", "Quit"},
      {"ev.file", "File received: {name} ({size})"},
      {"ev.sendfile", "File sent to {name}: {file} ({size})"},
      {"remote.uploading", "Sending {pct}%…"},
      {"err.connect", "Could not reach the home device. Check that it is on and connected to the internet or the same network."},
      {"err.unknown", "Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(T("en", c.key), c.text);
}

TEST(JSON, UnsupportedCodesReadEnglishByteForByte) {
  std::string_view en = JSON("en").value();
  // Only exact lowercase codes match: case, region suffixes, padding and unsupported codes all
  // read the English text.
  for (std::string_view code : {"", "EN", "FI", "sv-FI", "fi_FI", "no", "en "}) EXPECT_EQ(JSON(code).value(), en) << code;
  EXPECT_NE(JSON("fi").value(), en);
  // A supported code returns the embedded file's text as stored.
  EXPECT_EQ(JSON("sv").value(), *embedded::Find(embedded::locales(), "sv.json"));
}

TEST(T, LooksUpTextsAndFallsBackToTheKey) {
  EXPECT_EQ(T("fi", "tray.quit"), "Lopeta");
  EXPECT_EQ(T("sv", "tray.open"), "Öppna Larkspan");
  EXPECT_EQ(T("xx", "tray.quit"), "Quit");
  EXPECT_EQ(T("en", "no.such.key"), "no.such.key");
  // A missing key comes back as the key itself in any supported language.
  EXPECT_EQ(T("et", "no.such.key"), "no.such.key");
}

TEST(Langs, TableAndDefaultRule) {
  ASSERT_EQ(supportedLangs.size(), 4u);
  EXPECT_EQ(supportedLangs[0].Code, "en");
  EXPECT_EQ(supportedLangs[1].Name, "Suomi");
  EXPECT_EQ(supportedLangs[2].Name, "Eesti");
  EXPECT_EQ(supportedLangs[3].Name, "Svenska");
  EXPECT_EQ(DefaultLang("sv"), "sv");
  EXPECT_EQ(DefaultLang("fi"), "fi");
  EXPECT_EQ(DefaultLang("nb"), "en");
  EXPECT_EQ(DefaultLang(""), "en");
  // DefaultLang also matches codes exactly, so upper case falls back to English.
  EXPECT_EQ(DefaultLang("SV"), "en");
  EXPECT_FALSE(IsSupported("Fi"));
}

}  // namespace
}  // namespace larkspan::i18n
