#pragma once
// The interface languages and the compiled-in locale files ("locales/<code>.json": one flat
// object of texts per language, the same keys in the same order in every file).
#include <array>
#include <string>
#include <string_view>

#include "util/result.h"

namespace larkspan::i18n {

struct Lang {
  std::string_view Code;
  std::string_view Name;
};

// In the order the page lists them.
inline constexpr std::array<Lang, 4> supportedLangs{{
    {"en", "English"},
    {"fi", "Suomi"},
    {"et", "Eesti"},
    {"sv", "Svenska"},
}};

// True when code is one of supportedLangs' codes, byte for byte.
bool IsSupported(std::string_view code);

// The language to use when none is stored: uiLanguage when it is supported, else "en".
std::string DefaultLang(std::string_view uiLanguage);

// The bytes of the locale file of code exactly as stored; an unsupported code reads English.
Result<std::string_view> JSON(std::string_view code);

// The text of key in code's file, or key itself when the file has no non-empty text for it
// (a key missing from a translation is not looked up in English).
std::string T(std::string_view code, std::string_view key);

}  // namespace larkspan::i18n
