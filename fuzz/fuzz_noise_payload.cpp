// The Noise handshake payload from a peer: decoding never crashes, and what decodes survives an
// encode and decode unchanged.
#include <cstdlib>

#include "p2p/security/noise/noise_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto p = noise::DecodePayload(BytesView(data, size));
  if (!p) return 0;
  auto again = noise::DecodePayload(noise::EncodePayload(*p));
  if (!again || again->identityKey != p->identityKey || again->identitySig != p->identitySig ||
      again->streamMuxers != p->streamMuxers)
    abort();
  return 0;
}
