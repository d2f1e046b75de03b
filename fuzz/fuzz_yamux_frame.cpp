// Yamux frame headers from a peer: accepted headers re-encode to the same 12 bytes.
#include <cstdlib>

#include "p2p/muxer/yamux/yamux_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto h = yamux::DecodeHeader(BytesView(data, size));
  if (!h) return 0;
  if (size < yamux::kHeaderSize) abort();
  uint8_t out[yamux::kHeaderSize];
  yamux::EncodeHeader(*h, out);
  if (!std::equal(out, out + yamux::kHeaderSize, data)) abort();
  return 0;
}
