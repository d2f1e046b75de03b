// Peer IDs from text and from bytes; whatever parses prints and parses back to the same ID.
#include <cstdlib>

#include "p2p/crypto/peer_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  if (auto id = PeerId::Parse(std::string_view(reinterpret_cast<const char*>(data), size)); id) {
    auto again = PeerId::Parse(id->ToString());
    if (!again || *again != *id) abort();
    (void)id->ExtractPublicKey();
  }
  if (auto id = PeerId::FromBytes(BytesView(data, size)); id) {
    auto again = PeerId::Parse(id->ToString());
    if (!again || *again != *id) abort();
  }
  return 0;
}
