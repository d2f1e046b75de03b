#pragma once
// The two protocols the interop tests and benchmarks run over our host (the js test peer serves the
// same): echo (everything back until EOF) and sink (counts bytes until EOF, answers the count as
// 8 bytes big-endian).
#include <boost/asio/use_future.hpp>

#include "p2p/host/host.h"
#include "util/notifier.h"

namespace larkspan::p2p::testing {

inline const std::string kEchoProtocol = "/larkspan-test/echo/1.0.0";
inline const std::string kSinkProtocol = "/larkspan-test/sink/1.0.0";

inline Task<> EchoHandler(std::shared_ptr<Stream> s) {
  Bytes buf(256 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (!n.error().Is(kErrEOF)) {
        s->Reset();
        co_return;
      }
      break;
    }
    if (!co_await s->Write(BytesView(buf.data(), *n))) {
      s->Reset();
      co_return;
    }
  }
  co_await s->CloseWrite();
  s->Close();
}

inline Task<> SinkHandler(std::shared_ptr<Stream> s) {
  Bytes buf(1024 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (!n.error().Is(kErrEOF)) {
        s->Reset();
        co_return;
      }
      break;
    }
    total += *n;
  }
  uint8_t out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(total >> (56 - 8 * i));
  co_await s->Write(BytesView(out, 8));
  co_await s->CloseWrite();
  s->Close();
}

inline Bytes PatternBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// Reads until EOF (at most limit bytes).
inline Task<Result<Bytes>> ReadAll(std::shared_ptr<Stream> s, size_t limit) {
  Bytes out, buf(256 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      if (n.error().Is(kErrEOF)) co_return out;
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) co_return Fail("more data than expected");
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

inline Task<Status> WriteAllAndClose(std::shared_ptr<Stream> s, Bytes data) {
  for (size_t off = 0; off < data.size(); off += 1 << 20) {
    auto end = std::min(data.size(), off + (1 << 20));
    CO_TRY(co_await s->Write(BytesView(data.data() + off, end - off)));
  }
  co_return co_await s->CloseWrite();
}

// One echo round trip of `size` bytes on a new stream to peer.
inline Task<Status> EchoOnce(std::shared_ptr<Host> h, PeerId peer, size_t size, uint32_t seed) {
  CO_TRY_ASSIGN(auto s, co_await h->NewStream(peer, kEchoProtocol));
  auto data = PatternBytes(size, seed);
  using namespace asio::experimental::awaitable_operators;
  auto [w, r] = co_await (WriteAllAndClose(s, data) && ReadAll(s, size + 1));
  s->Close();
  CO_TRY(w);
  CO_TRY(r);
  if (*r != data) co_return Fail("echo came back different");
  co_return Status{};
}

// n concurrent echo round trips.
inline Task<Status> EchoMany(std::shared_ptr<Host> h, PeerId peer, int n, size_t size) {
  struct State {
    int left;
    std::optional<Error> err;
    Notifier done;
  };
  auto st = std::make_shared<State>();
  st->left = n;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) {
    auto one = [](std::shared_ptr<State> st, std::shared_ptr<Host> h, PeerId peer, size_t size, uint32_t seed) -> Task<> {
      auto r = co_await EchoOnce(h, peer, size, seed);
      if (!r && !st->err) st->err = r.error();
      if (--st->left == 0) st->done.NotifyAll();
    };
    asio::co_spawn(ex, one(st, h, peer, size, static_cast<uint32_t>(i + 1)), asio::detached);
  }
  while (st->left > 0) co_await st->done.Wait();
  if (st->err) co_return Fail(*st->err);
  co_return Status{};
}

// Runs task on io (driven by another thread) and waits for its result.
template <class T>
T Await(asio::io_context& io, Task<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

}  // namespace larkspan::p2p::testing
