/*
 * Runs one conformance suite against each stream muxer setup: every factory returns a connected
 * client and server, and each test drives streams across them. Shared helpers make checkable
 * payloads, drain a stream to EOF, echo every accepted stream and verify one round trip. The tests
 * cover bulk and concurrent echo, half-close, reset, read deadlines and closing a connection, and
 * each closes both connections at the end. The factories stack yamux over an in-memory pair, over
 * loopback TCP, and over Noise on loopback TCP.
 */
#include "testing/muxer_conformance.h"

#include <numeric>

#include "p2p/muxer/yamux/yamux_muxer.h"
#include "p2p/security/noise/noise_security.h"
#include "testing/mem_conn.h"
#include "testing/run.h"
#include "testing/tcp_conn.h"

namespace larkspan::p2p::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Byte i is i*31 + seed + i/4096, kept to 8 bits: for seed 1, byte 0 is 1 and byte 4096 is 2.
// Without the i>>12 term the bytes would repeat every 256, so data misplaced by a multiple of 256
// bytes would still match.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

// Collects everything up to EOF, which ends the loop as success; any other error is passed on. The
// size check runs after each append, so up to one 32 KiB buffer past limit is read before it
// fails.
Task<Result<Bytes>> ReadAll(std::shared_ptr<Stream> s, size_t limit = 64 << 20) {
  Bytes out;
  Bytes buf(32 * 1024);
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (!r) {
      if (r.error().Is(kErrEOF)) co_return out;
      co_return Fail(r.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    if (out.size() > limit) co_return Fail("too much data");
  }
}

// Accepts streams and echoes each back until its EOF.
Task<> EchoServer(std::shared_ptr<Connection> conn) {
  // Named first: g++ 12 destroys a capturing lambda twice when its full expression has a co_await.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // A failed accept, as when the connection closes, ends the server.
    auto s = co_await conn->AcceptStream();
    if (!s) co_return;
    asio::co_spawn(
        ex,
        [s = *s]() -> Task<> {
          Bytes buf(16 * 1024);
          for (;;) {
            auto r = co_await s->ReadSome(buf);
            // Any read error, EOF included, ends the echo with a half-close; a failed write
            // returns without one.
            if (!r) break;
            if (!co_await s->Write(BytesView(buf).first(*r))) co_return;
          }
          (void)co_await s->CloseWrite();
        },
        asio::detached);
  }
}

// Writes data and half-closes, reads the echo, compares.
Task<bool> EchoRoundTrip(std::shared_ptr<Connection> conn, Bytes data) {
  auto s = co_await conn->OpenStream();
  if (!s) co_return false;
  auto stream = *s;
  // Coroutine parameters taken by value are copied into the frame, so the task owns its stream and
  // data for as long as it runs.
  auto writer = [](std::shared_ptr<Stream> s, Bytes data) -> Task<Status> {
    CO_TRY(co_await s->Write(data));
    co_return co_await s->CloseWrite();
  };
  // Reading alongside the write drains the echo as it comes back, instead of only after the whole
  // payload has been sent.
  auto [wrote, got] = co_await (writer(stream, data) && ReadAll(stream));
  // True only if the write and half-close succeed, the read reaches EOF, and the echo matches byte
  // for byte.
  co_return wrote && got && *got == data;
}

TEST_P(MuxerConformance, EchoesOneStream) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    asio::co_spawn(co_await asio::this_coro::executor, EchoServer(server), asio::detached);
    EXPECT_TRUE(co_await EchoRoundTrip(client, Pattern(3 << 20, 1)));
    client->Close();
    server->Close();
  });
}

TEST_P(MuxerConformance, ManyConcurrentStreamsBothWays) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, EchoServer(server), asio::detached);
    asio::co_spawn(ex, EchoServer(client), asio::detached);
    constexpr int kStreams = 40;
    int ok = 0, finished = 0;
    Notifier done;
    for (int i = 0; i < kStreams; ++i) {
      // Even streams start on the client and odd ones on the server; both run EchoServer, so each
      // side answers the other.
      auto from = i % 2 == 0 ? client : server;
      asio::co_spawn(
          ex,
          [&, from, i]() -> Task<> {
            // Sizes run from 100000 to 139000 bytes and the seed is i, so swapped or mixed streams
            // fail the comparison.
            if (co_await EchoRoundTrip(from, Pattern(100'000 + i * 1000, static_cast<uint8_t>(i)))) ++ok;
            ++finished;
            done.NotifyAll();
          },
          asio::detached);
    }
    while (finished < kStreams) co_await done.Wait();
    EXPECT_EQ(ok, kStreams);
    client->Close();
    server->Close();
  });
}

TEST_P(MuxerConformance, HalfCloseKeepsTheOtherDirection) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    auto [out, in] = co_await (client->OpenStream() && [](std::shared_ptr<Connection> c) -> Task<Result<std::shared_ptr<Stream>>> {
      co_return co_await c->AcceptStream();
    }(server));
    EXPECT_TRUE(out && in);
    if (!out) co_return;
    // Some muxers announce a stream only with its first bytes, so the dialer writes first.
    EXPECT_TRUE(co_await (*out)->Write(AsBytes("hello")));
    EXPECT_TRUE(co_await (*out)->CloseWrite());
    if (!in) co_return;
    auto got = co_await ReadAll(*in);
    CO_ASSERT(got);
    EXPECT_EQ(AsText(*got), "hello");
    // The local side has half-closed, so a further write fails, while the reverse direction below
    // still works.
    EXPECT_FALSE(co_await (*out)->Write(AsBytes("more")));
    EXPECT_TRUE(co_await (*in)->Write(AsBytes("bye")));
    EXPECT_TRUE(co_await (*in)->CloseWrite());
    auto back = co_await ReadAll(*out);
    CO_ASSERT(back);
    EXPECT_EQ(AsText(*back), "bye");
    client->Close();
    server->Close();
  });
}

TEST_P(MuxerConformance, ResetReachesTheRemote) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    EXPECT_TRUE(co_await (*out)->Write(AsBytes("x")));
    auto in = co_await server->AcceptStream();
    CO_ASSERT(in);
    Bytes one(1);
    // Reading the first byte shows the stream is established on both ends before the reset.
    EXPECT_TRUE(co_await ReadFull(**in, one));
    (*out)->Reset();
    auto r = co_await (*in)->ReadSome(one);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Is(kErrStreamReset)) << r.error().Message();
    auto w = co_await (*out)->Write(AsBytes("y"));
    CO_ASSERT(!w);
    EXPECT_TRUE(w.error().Is(kErrStreamReset)) << w.error().Message();
    client->Close();
    server->Close();
  });
}

TEST_P(MuxerConformance, ReadDeadlineEndsAPendingRead) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    auto stream = *out;
    Bytes buf(10);
    auto started = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    // A deadline set while the read waits applies to it.
    asio::co_spawn(
        ex,
        [stream]() -> Task<> {
          co_await Sleep(20ms);
          stream->SetReadDeadline(Clock::now() + 50ms);
        },
        asio::detached);
    auto r = co_await stream->ReadSome(buf);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Is(kErrTimeout)) << r.error().Message();
    EXPECT_GE(Clock::now() - started, 60ms);
    // The stream still works once the deadline is cleared.
    stream->SetReadDeadline(Deadline::max());
    EXPECT_TRUE(co_await stream->Write(AsBytes("ok")));
    // Accepting only after the first write suits muxers that announce a stream with its first
    // bytes.
    auto in = co_await server->AcceptStream();
    CO_ASSERT(in);
    Bytes two(2);
    EXPECT_TRUE(co_await ReadFull(**in, two));
    client->Close();
    server->Close();
  });
}

TEST_P(MuxerConformance, CloseEndsTheConnectionAndItsStreams) {
  RunTest([&]() -> Task<> {
    auto [client, server] = co_await GetParam().make();
    auto out = co_await client->OpenStream();
    CO_ASSERT(out);
    EXPECT_TRUE(co_await (*out)->Write(AsBytes("x")));
    auto in = co_await server->AcceptStream();
    CO_ASSERT(in);
    Bytes one(1);
    EXPECT_TRUE(co_await ReadFull(**in, one));
    client->Close();
    EXPECT_TRUE(client->IsClosed());
    auto r = co_await (*out)->ReadSome(one);
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().Is(kErrClosed)) << r.error().Message();
    auto o = co_await client->OpenStream();
    EXPECT_FALSE(o);
    // The remote learns of it: its streams fail and it accepts no more.
    auto remote = co_await WithTimeout((*in)->ReadSome(one), 5s);
    CO_ASSERT(!remote);
    EXPECT_FALSE(remote.error().Is(kErrTimeout)) << remote.error().Message();
    auto acc = co_await WithTimeout(server->AcceptStream(), 5s);
    CO_ASSERT(!acc);
    EXPECT_TRUE(acc.error().Is(kErrClosed)) << acc.error().Message();
    server->Close();
  });
}

Task<ConnectionPair> YamuxOverMemory() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakeMemConnPair(256 * 1024);
  auto mux = MakeYamuxMuxer(ex);
  // The connection made with false becomes the pair's client and the one with true its server,
  // matching how the tests unpack it.
  co_return ConnectionPair{mux->NewConnection(a, false), mux->NewConnection(b, true)};
}

Task<ConnectionPair> YamuxOverTcp() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await MakeTcpConnPair();
  auto mux = MakeYamuxMuxer(ex);
  co_return ConnectionPair{mux->NewConnection(a, false), mux->NewConnection(b, true)};
}

// The whole TCP stack below the upgrader: yamux over Noise over loopback TCP.
Task<ConnectionPair> YamuxOverNoiseTcp() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await MakeTcpConnPair();
  // Fresh keys per pair; the dialer names the listener's peer id up front, and both handshakes run
  // together since each needs the other's messages.
  auto dialer = *PrivateKey::GenerateEd25519();
  auto listener = *PrivateKey::GenerateEd25519();
  std::vector<std::string> muxers;
  muxers.emplace_back(kYamuxProtocolId);
  auto [out, in] = co_await (
      MakeNoiseSecurity(ex, dialer)->SecureOutbound(a, PeerId::FromPublicKey(listener.Public()), muxers) &&
      MakeNoiseSecurity(ex, listener)->SecureInbound(b, muxers));
  EXPECT_TRUE(out && in);
  auto mux = MakeYamuxMuxer(ex);
  co_return ConnectionPair{mux->NewConnection(*out, false), mux->NewConnection(*in, true)};
}

// The TCP setups and the memory setup are separate instantiations, with each test named by
// MuxerFactoryName.
INSTANTIATE_TEST_SUITE_P(YamuxTcp, MuxerConformance,
                         ::testing::Values(MuxerFactory{"yamux_tcp", YamuxOverTcp},
                                           MuxerFactory{"yamux_noise_tcp", YamuxOverNoiseTcp}),
                         MuxerFactoryName);

INSTANTIATE_TEST_SUITE_P(Yamux, MuxerConformance,
                         ::testing::Values(MuxerFactory{"yamux_memory", YamuxOverMemory}),
                         MuxerFactoryName);

}  // namespace
}  // namespace larkspan::p2p::testing
