// Text that parses prints back to text that parses to the same address.
#include <cstdlib>

#include "p2p/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto m = Multiaddr::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = Multiaddr::Parse(m->ToString());
  if (!again || *again != *m) abort();
  return 0;
}
