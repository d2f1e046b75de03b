// API request bodies: any text parses or fails cleanly, and member look-ups never throw.
#include <string_view>

#include "app/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan;
  auto body = app::JsonBody::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  for (std::string_view key : {"text", "TEXT", "peer", "name", "lang", "dir", ""}) {
    (void)body->Text(key);
    (void)body->TextOr(key);
    (void)body->Has(key);
  }
  return 0;
}
