// Bytes that decode print to text that parses back to the same bytes.
#include <cstdlib>

#include "p2p/multiaddr/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto m = Multiaddr::FromBytes(BytesView(data, size));
  if (!m) return 0;
  auto again = Multiaddr::Parse(m->ToString());
  if (!again || again->ToBytes() != m->ToBytes()) abort();
  (void)m->SplitPeerId();
  return 0;
}
