#include "p2p/core/connection.h"

namespace larkspan::p2p {

Task<Status> ReadFull(ByteStream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    CO_TRY_ASSIGN(size_t n, co_await s.ReadSome(buf.subspan(got)));
    if (n == 0) co_return Fail(kErrEOF);  // a misbehaving stream must not make us spin
    got += n;
  }
  co_return Status{};
}

}  // namespace larkspan::p2p
