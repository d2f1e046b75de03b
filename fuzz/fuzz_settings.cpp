// The settings file as found on disk: any text decodes without crashing, and what is written back
// reads as the same settings.
#include <cstdlib>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan;
  settings::Settings s = settings::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  auto text = settings::Encode(s);
  if (!text) return 0;
  if (!(settings::Decode(*text) == s)) abort();
  return 0;
}
