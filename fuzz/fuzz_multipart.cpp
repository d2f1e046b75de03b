// Multipart uploads: arbitrary bodies split at arbitrary points must parse or fail, never crash,
// and never hand out more data than came in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/multipart.h"

namespace {
struct Sink : larkspan::app::MultipartSink {
  size_t total = 0;
  larkspan::Status OnPartBegin(const larkspan::app::MultipartPartHeaders&) override { return {}; }
  larkspan::Status OnPartData(std::string_view d) override {
    total += d.size();
    return {};
  }
  larkspan::Status OnPartEnd() override { return {}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = data[0] % (size);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  larkspan::app::MultipartParser parser("B");
  Sink sink;
  if (parser.Feed(body.substr(0, std::min(cut, body.size())), sink))
    (void)parser.Feed(body.substr(std::min(cut, body.size())), sink);
  (void)parser.Finish();
  if (sink.total > body.size()) __builtin_trap();
  return 0;
}
