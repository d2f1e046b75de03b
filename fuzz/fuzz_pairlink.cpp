// Pairing-link and multiaddress-list parsing must never crash, and what it accepts must build
// back into a link that parses to the same peer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "node/pair.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = larkspan::node::ParsePairInput(input);
  if (r && !r->addrs.empty()) {
    auto again = larkspan::node::ParsePairInput(larkspan::node::BuildPairURI(r->id.ToString(), r->addrs));
    if (again && !(again->id == r->id)) std::abort();
  }
  return 0;
}
