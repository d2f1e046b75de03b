/*
 * Serves interface texts from the embedded locale files. Any code outside supportedLangs falls
 * back to English. T finds the file and parses it again on every call, and gives back the key
 * itself whenever no usable text is found.
 */
#include "i18n/i18n.h"

#include <nlohmann/json.hpp>

#include "util/embedded.h"

namespace larkspan::i18n {

bool IsSupported(std::string_view code) {
  for (const auto& l : supportedLangs)
    if (l.Code == code) return true;
  return false;
}

std::string DefaultLang(std::string_view uiLanguage) {
  return IsSupported(uiLanguage) ? std::string(uiLanguage) : std::string("en");
}

Result<std::string_view> JSON(std::string_view code) {
  std::string name = "en";
  // An unsupported code, the empty one included, reads en.json.
  if (IsSupported(code)) name = code;
  std::string path = name + ".json";
  auto data = embedded::Find(embedded::locales(), path);
  if (!data) return Fail("open locales/" + path + ": file does not exist");
  return *data;
}

std::string T(std::string_view code, std::string_view key) {
  auto data = JSON(code);
  if (!data) return std::string(key);
  // Parsing without exceptions: malformed JSON yields a discarded value, which is not an object,
  // so T returns the key.
  auto doc = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::string(key);
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::string(key);
  return it->get<std::string>();
}

}  // namespace larkspan::i18n
