#pragma once
// The BIO between OpenSSL and a TLS connection's socket: OpenSSL reads ciphertext straight from the
// buffer the socket was read into, and appends the records it writes to a buffer that is then sent.
// Memory BIOs would copy both ways once more and zero every growth.
#include <openssl/bio.h>

#include "p2p/core/bytes.h"
#include "p2p/core/io_buffer.h"

namespace larkspan::p2p::ossl {

struct BioBuffers {
  explicit BioBuffers(size_t inputSize) : in(inputSize) {}

  // Ciphertext from the socket; [inStart, inEnd) is not yet taken by OpenSSL.
  IoBuffer in;
  size_t inStart = 0;
  size_t inEnd = 0;
  // Records OpenSSL wrote that are not yet sent.
  Bytes out;

  std::span<uint8_t> InputSpace();  // where the next socket read goes; compacts first
};

// A BIO over buffers that must outlive it. Reads with nothing buffered ask to be retried.
BIO* NewBufferBio(BioBuffers* buffers);

}  // namespace larkspan::p2p::ossl
