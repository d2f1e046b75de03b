// The libp2p certificate extension decoder, and whole peer certificates, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "p2p/security/tls/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  larkspan::p2p::BytesView in(data, size);
  if (auto key = larkspan::p2p::DecodeSignedKey(in)) {
    // What decodes must encode back to the same bytes (DER has one encoding).
    if (larkspan::p2p::EncodeSignedKey(*key) != larkspan::p2p::Bytes(in.begin(), in.end())) __builtin_trap();
  }
  (void)larkspan::p2p::VerifyCertificate(in);
  return 0;
}
