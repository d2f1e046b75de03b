/*
 * Runs the QUIC transport over loopback UDP with real keys. An echo server returns each accepted
 * stream's bytes, and the tests check bulk echo on concurrent streams, peer ID checking on dial,
 * survival of junk datagrams, read deadlines and resets. Each test runs on a fresh io_context
 * through runTest, which stops the context once the body finishes, so background coroutines still
 * waiting on timers end with it. Payloads come from pattern and are read back to EOF with readAll.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <random>

#include "p2p/transport/quic/quic_transport.h"

namespace larkspan::p2p {
namespace {

using namespace std::chrono_literals;

struct Peer {
  PrivateKey key;
  PeerId id;
  std::shared_ptr<Transport> transport;
};

Peer makePeer(asio::io_context& io) {
  auto key = PrivateKey::GenerateEd25519();
  EXPECT_TRUE(key);
  // The ID is derived from the same key the transport is built with, so other peers can dial this
  // one by id.
  Peer p{*key, PeerId::FromPublicKey(key->Public()), nullptr};
  p.transport = MakeQuicTransport(io.get_executor(), p.key);
  return p;
}

// Runs a coroutine on a fresh io_context until it finishes (bounded by a watchdog).
template <class F>
void runTest(F body, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> Task<> {
    co_await body(io);
    finished = true;
    io.stop();  // helpers still waiting on timers don't hold the test up
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // run_for returns on io.stop or when limit elapses; finished tells the two apart.
  io.run_for(limit);
  EXPECT_TRUE(finished) << "test did not finish in time";
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // A seeded generator gives each stream its own bytes, so data delivered to the wrong stream
  // would be caught.
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Task<Result<Bytes>> readAll(std::shared_ptr<Stream> s) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s->ReadSome(buf);
    if (!n) {
      // EOF is the normal end and returns everything read; any other error discards the partial
      // data.
      if (n.error().Is(kErrEOF)) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Echoes every stream the connection accepts until EOF.
Task<> echoServer(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    // The executor in a named local: g++ 12 mishandles temporaries beside a co_await.
    auto ex = co_await asio::this_coro::executor;
    auto echo = [](std::shared_ptr<Stream> st) -> Task<> {
      auto data = co_await readAll(st);
      if (data) {
        (void)co_await st->Write(*data);
        (void)co_await st->CloseWrite();
      }
      st->Close();
    };
    // Each stream is echoed in its own coroutine, so the loop can accept the next one at once; the
    // echo reads to EOF before writing anything back.
    asio::co_spawn(ex, echo(*s), asio::detached);
  }
}

TEST(QuicTransport, ConcurrentStreamsEchoMegabytes) {
  runTest([](asio::io_context& io) -> Task<> {
    Peer server = makePeer(io), client = makePeer(io);
    // Port 0 lets the OS pick a free port; the check below confirms that a real port was filled
    // in.
    auto listener = server.transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    auto addr = (*listener)->Addr();
    EXPECT_NE(addr.ValueFor("udp"), "0");
    asio::co_spawn(io, [l = *listener]() -> Task<> {
      auto c = co_await l->Accept();
      if (c) co_await echoServer(*c);
    }, asio::detached);

    auto conn = co_await client.transport->Dial(addr, server.id);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (!conn) co_return;
    EXPECT_EQ((*conn)->RemotePeer(), server.id);
    EXPECT_EQ((*conn)->SecurityProtocol(), "/quic-v1");

    constexpr int kStreams = 4;
    constexpr size_t kSize = 3 * 1024 * 1024;
    int done = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(io, [&, i, c = *conn]() -> Task<> {
        auto s = co_await c->OpenStream();
        EXPECT_TRUE(s);
        if (!s) co_return;
        Bytes data = pattern(kSize, static_cast<uint32_t>(i));
        // Spawned before writing, so the echo is read concurrently with the 3 MiB write.
        auto reader = asio::co_spawn(co_await asio::this_coro::executor, readAll(*s), asio::use_awaitable);
        EXPECT_TRUE(co_await (*s)->Write(data));
        EXPECT_TRUE(co_await (*s)->CloseWrite());
        auto back = co_await std::move(reader);
        EXPECT_TRUE(back);
        if (back) {
          EXPECT_TRUE(*back == data) << "stream " << i << " got " << back->size();
        }
        ++done;
      }, asio::detached);
    }
    asio::steady_timer t(io);
    // Polls every 50 ms for at most 400 rounds, about 20 seconds, inside runTest's 30-second
    // limit.
    for (int w = 0; w < 400 && done < kStreams; ++w) {
      t.expires_after(50ms);
      co_await t.async_wait(kUseTuple);
    }
    EXPECT_EQ(done, kStreams);
    (*conn)->Close();
    (*listener)->Close();
  });
}

TEST(QuicTransport, DialingTheWrongPeerFails) {
  runTest([](asio::io_context& io) -> Task<> {
    Peer server = makePeer(io), client = makePeer(io), other = makePeer(io);
    auto listener = server.transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    // Right address, wrong peer ID; the timeout bounds a hung handshake, and the error must be a
    // peer ID mismatch.
    auto conn = co_await WithTimeout(client.transport->Dial((*listener)->Addr(), other.id), 10s);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_TRUE(conn.error().Is(kErrPeerIdMismatch)) << conn.error().Message();
    }
    (*listener)->Close();
  });
}

TEST(QuicTransport, GarbageDatagramsDoNotStopTheListener) {
  runTest([](asio::io_context& io) -> Task<> {
    Peer server = makePeer(io), client = makePeer(io);
    auto listener = server.transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    auto port = static_cast<unsigned short>(std::stoi(*(*listener)->Addr().ValueFor("udp")));
    asio::ip::udp::socket junk(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    asio::ip::udp::endpoint target(asio::ip::make_address("127.0.0.1"), port);
    std::mt19937 rng(7);
    // 200 datagrams of 1 to 1400 random bytes, with every third one forced to a long-header first
    // byte.
    for (int i = 0; i < 200; ++i) {
      Bytes b(1 + rng() % 1400);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      if (i % 3 == 0) b[0] = 0xc0;  // looks like a long header
      junk.send_to(asio::buffer(b), target);
    }
    // A truncated copy of a real Initial packet shape.
    Bytes initialish = {0xc0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    junk.send_to(asio::buffer(initialish), target);
    // An empty datagram: the QUIC library asserts on one, so it must never reach it.
    junk.send_to(asio::const_buffer(nullptr, 0), target);

    asio::co_spawn(io, [l = *listener]() -> Task<> {
      auto c = co_await l->Accept();
      if (c) co_await echoServer(*c);
    }, asio::detached);
    // A normal dial and one echoed stream afterwards show the listener is still serving.
    auto conn = co_await WithTimeout(client.transport->Dial((*listener)->Addr(), server.id), 10s);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().Message());
    if (conn) {
      auto s = co_await (*conn)->OpenStream();
      EXPECT_TRUE(s);
      if (s) {
        EXPECT_TRUE(co_await (*s)->Write(AsBytes("ping")));
        EXPECT_TRUE(co_await (*s)->CloseWrite());
        auto back = co_await readAll(*s);
        EXPECT_TRUE(back && AsText(*back) == "ping");
      }
      (*conn)->Close();
    }
    (*listener)->Close();
  });
}

TEST(QuicTransport, ResetReachesThePeerAndDeadlinesFire) {
  runTest([](asio::io_context& io) -> Task<> {
    Peer server = makePeer(io), client = makePeer(io);
    auto listener = server.transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    std::shared_ptr<Stream> accepted;
    // Stores the first stream the server accepts, then holds the connection for 20 seconds;
    // runTest's stop ends that wait early.
    asio::co_spawn(io, [&, l = *listener]() -> Task<> {
      auto c = co_await l->Accept();
      if (!c) co_return;
      auto s = co_await (*c)->AcceptStream();
      if (s) accepted = *s;
      // keep the connection referenced
      asio::steady_timer t(co_await asio::this_coro::executor, 20s);
      co_await t.async_wait(kUseTuple);
    }, asio::detached);
    auto conn = co_await client.transport->Dial((*listener)->Addr(), server.id);
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto s = co_await (*conn)->OpenStream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await (*s)->Write(AsBytes("hello")));
    // The stream becomes known to the peer once data flows.
    asio::steady_timer t(io);
    // Up to 100 polls of 20 ms, about 2 seconds, for the server to accept the stream.
    for (int i = 0; i < 100 && !accepted; ++i) {
      t.expires_after(20ms);
      co_await t.async_wait(kUseTuple);
    }
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;

    // A read with nothing to read ends at its deadline.
    (*s)->SetReadDeadline(Clock::now() + 100ms);
    std::array<uint8_t, 16> buf{};
    auto r = co_await (*s)->ReadSome(buf);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(kErrTimeout));
    }

    (*s)->Reset();
    std::array<uint8_t, 16> rb{};
    auto first = co_await accepted->ReadSome(rb);  // "hello" may still arrive first
    // No co_await inside ?: (g++ 12 destroys its temporaries twice).
    Result<size_t> second = first;
    // A failed first read is checked as it is; if it returned the earlier "hello", the next read
    // must report the reset.
    if (first) second = co_await accepted->ReadSome(rb);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_TRUE(second.error().Is(kErrStreamReset)) << second.error().Message();
    }
    (*conn)->Close();
    (*listener)->Close();
  });
}

}  // namespace
}  // namespace larkspan::p2p
