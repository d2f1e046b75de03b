// Decoded varints re-encode to the same bytes (only minimal forms are accepted).
#include <cstdlib>

#include "p2p/core/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  auto d = DecodeUvarint(BytesView(data, size));
  if (d && EncodeUvarint(d->value) != Bytes(data, data + d->size)) abort();
  return 0;
}
