// multistream-select messages: a decoded message re-encodes to the bytes it came from.
#include <cstdlib>

#include "p2p/multistream/multistream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  BytesView in(data, size);
  while (true) {
    auto m = DecodeMultistreamMessage(in);
    if (!m || !*m) return 0;
    if (EncodeMultistreamMessage((*m)->text) != Bytes(in.begin(), in.begin() + (*m)->size)) abort();
    in = in.subspan((*m)->size);
  }
}
