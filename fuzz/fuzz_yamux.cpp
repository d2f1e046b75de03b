// Yamux frame headers from the network.
#include <cstddef>
#include <cstdint>

#include "p2p/muxer/yamux/yamux_frame.h"

// Decodes arbitrary bytes as a Yamux header; any header it accepts must append back as exactly
// kHeaderSize bytes, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto h = yamux::DecodeHeader(BytesView(data, size));
  if (h) {
    Bytes out;
    yamux::AppendHeader(out, *h);
    if (out.size() != yamux::kHeaderSize) __builtin_trap();
  }
  return 0;
}
