/*
 * Implements both sides of ping over kPingSize-byte blocks. HandlePing reads each block, possibly
 * in pieces, and writes it back, bounding each round by kPingTimeout and the whole stream by
 * kPingStreamLifetime. Ping sends random bytes, reads the echo back and compares the two.
 */
#include "p2p/protocol/ping/ping.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "p2p/core/errors.h"

namespace larkspan::p2p {

Task<> HandlePing(std::shared_ptr<Stream> stream) {
  const Deadline end = Clock::now() + kPingStreamLifetime;
  std::array<uint8_t, kPingSize> buf{};
  while (true) {
    // For example, 25 s into the stream the deadline is the lifetime end, 5 s away, rather than 10
    // s.
    stream->SetDeadline(std::min(end, Clock::now() + kPingTimeout));
    auto first = co_await stream->ReadSome(buf);
    if (!first) {
      // A clean end between pings is how the dialer says goodbye.
      if (first.error().Is(kErrEOF)) {
        stream->Close();
      } else {
        stream->Reset();
      }
      co_return;
    }
    // ReadSome may return part of a block; the rest is read in full.
    if (!co_await ReadFull(*stream, std::span<uint8_t>(buf).subspan(*first))) {
      stream->Reset();  // a ping cut short
      co_return;
    }
    if (!co_await stream->Write(buf)) {
      stream->Reset();
      co_return;
    }
  }
}

Task<Result<Clock::duration>> Ping(std::shared_ptr<Stream> stream) {
  std::array<uint8_t, kPingSize> sent{};
  // RAND_bytes returns 1 only on success.
  if (RAND_bytes(sent.data(), static_cast<int>(sent.size())) != 1) co_return Fail("ping: no random bytes");
  stream->SetDeadline(Clock::now() + kPingTimeout);
  const auto start = Clock::now();
  CO_TRY(co_await stream->Write(sent));
  std::array<uint8_t, kPingSize> echo{};
  CO_TRY(co_await ReadFull(*stream, echo));
  const auto rtt = Clock::now() - start;
  // Cleared so that an idle stream between pings does not time out.
  stream->SetDeadline(Deadline::max());
  if (echo != sent) co_return Fail(Error::Wrap(kErrProtocolViolation, "ping: wrong echo"));
  co_return rtt;
}

}  // namespace larkspan::p2p
