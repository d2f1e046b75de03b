/*
 * A custom OpenSSL BIO that works on in-memory BioBuffers instead of a socket: reads take bytes
 * from in between inStart and inEnd, and writes append to out. A read with nothing buffered sets
 * the retry flag, so OpenSSL reports that it wants more data rather than end of stream.
 */
#include "p2p/security/tls/buffer_bio.h"

#include <algorithm>
#include <cstring>

namespace larkspan::p2p::ossl {

std::span<uint8_t> BioBuffers::InputSpace() {
  // All input is consumed: reset both ends so the whole buffer is free.
  if (inStart == inEnd) {
    inStart = inEnd = 0;
  } else if (inEnd == in.size()) {
    std::memmove(in.data(), in.data() + inStart, inEnd - inStart);
    inEnd -= inStart;
    inStart = 0;
  }
  return in.span().subspan(inEnd);
}

namespace {

BioBuffers* buffersOf(BIO* b) { return static_cast<BioBuffers*>(BIO_get_data(b)); }

int readEx(BIO* b, char* data, size_t len, size_t* got) {
  BioBuffers* buf = buffersOf(b);
  BIO_clear_retry_flags(b);
  size_t n = std::min(len, buf->inEnd - buf->inStart);
  if (n == 0) {
    BIO_set_retry_read(b);
    *got = 0;
    return 0;
  }
  std::memcpy(data, buf->in.data() + buf->inStart, n);
  buf->inStart += n;
  *got = n;
  return 1;
}

int writeEx(BIO* b, const char* data, size_t len, size_t* written) {
  BioBuffers* buf = buffersOf(b);
  BIO_clear_retry_flags(b);
  // Same element type on both sides, so this is one memcpy rather than a byte loop.
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  buf->out.insert(buf->out.end(), bytes, bytes + len);
  *written = len;
  return 1;
}

long ctrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(buffersOf(b)->inEnd - buffersOf(b)->inStart);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(buffersOf(b)->out.size());
    default:
      return 0;
  }
}

int create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* bufferMethod() {
  // Immutable once built, like OpenSSL's own methods.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "larkspan buffer");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, readEx);
      BIO_meth_set_write_ex(m, writeEx);
      BIO_meth_set_ctrl(m, ctrl);
      BIO_meth_set_create(m, create);
    }
    return m;
  }();
  return method;
}

}  // namespace

// The BIO keeps only the pointer and has no destroy hook, so buffers must outlive it.
BIO* NewBufferBio(BioBuffers* buffers) {
  const BIO_METHOD* m = bufferMethod();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (b != nullptr) BIO_set_data(b, buffers);
  return b;
}

}  // namespace larkspan::p2p::ossl
