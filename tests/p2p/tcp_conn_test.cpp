// The TCP transport's raw layer: addresses, connections over loopback, deadlines and close.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/transport/tcp/tcp_addr.h"
#include "p2p/transport/tcp/tcp_transport.h"

namespace larkspan::p2p {
namespace {

// Runs one coroutine to completion on io and returns its value; an exception from the task is
// rethrown in the completion handler and leaves io.run(). restart() lets the same io_context run
// again after an earlier run ended.
template <class T>
T RunTask(asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  return std::move(*out);
}

// Used only with well-formed literals in this file.
Multiaddr MA(std::string_view text) { return *Multiaddr::Parse(text); }

// Probes IPv6 support by listening on ::1 with a system-chosen port; the listener is dropped on
// return.
bool Ipv6Loopback() {
  asio::io_context io;
  return ListenTcp(io.get_executor(), {asio::ip::address_v6::loopback(), 0}).has_value();
}

// Each case turns a multiaddr into a TCP endpoint and back: a trailing /p2p part is dropped on the
// way back, and UDP, WebSocket and DNS addresses yield no endpoint.
TEST(TcpAddrTest, EndpointsAndMultiaddrs) {
  struct Case {
    const char* addr;
    bool ok;
    const char* back;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", true, "/ip4/127.0.0.1/tcp/4001"},
      {"/ip6/::1/tcp/80", true, "/ip6/::1/tcp/80"},
      {"/ip4/10.0.0.1/tcp/1/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", true, "/ip4/10.0.0.1/tcp/1"},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false, ""},
      {"/ip4/127.0.0.1/tcp/4001/ws", false, ""},
      {"/dns4/example.com/tcp/443", false, ""},
  };
  for (const auto& c : cases) {
    auto ep = TcpEndpointOf(MA(c.addr));
    ASSERT_EQ(ep.has_value(), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(MultiaddrOf(*ep).ToString(), c.back) << c.addr;
    }
  }
  // An IPv4-mapped IPv6 endpoint must come back as a plain /ip4 address.
  auto mapped = asio::ip::tcp::endpoint(asio::ip::make_address("::ffff:1.2.3.4"), 7);
  EXPECT_EQ(MultiaddrOf(mapped).ToString(), "/ip4/1.2.3.4/tcp/7");
}

// A listener on port 0, one accepted and one dialled connection.
struct Pair {
  std::shared_ptr<TcpConn> client, server;
};

// Port 0 lets the system choose; local_endpoint() then gives the real port to dial.
Task<Pair> Connect(asio::ip::address ip) {
  auto ex = co_await asio::this_coro::executor;
  auto acceptor = ListenTcp(ex, {ip, 0});
  EXPECT_TRUE(acceptor.has_value());
  auto ep = acceptor->local_endpoint();
  auto dial = DialTcp(ep);
  using namespace asio::experimental::awaitable_operators;
  // The dial and the accept run together under &&, which waits for both, so neither has to finish
  // before the other starts. The acceptor is destroyed on return while both connections live on.
  auto [client, accepted] = co_await (std::move(dial) && acceptor->async_accept(asio::use_awaitable));
  EXPECT_TRUE(client.has_value());
  co_return Pair{*client, std::make_shared<TcpConn>(std::move(accepted))};
}

TEST(TcpConnTest, EchoEofAndAddresses) {
  asio::io_context io;
  auto ok = RunTask(io, []() -> Task<bool> {
    auto p = co_await Connect(asio::ip::address_v4::loopback());
    // The two ends must mirror each other's addresses.
    EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
    EXPECT_EQ(p.client->LocalAddr(), p.server->RemoteAddr());
    EXPECT_TRUE(p.client->RemoteAddr().ToString().starts_with("/ip4/127.0.0.1/tcp/"));
    // 3 << 20 is 3,145,728 bytes, filled with i * 7 truncated to 8 bits (i = 40 gives 280, stored
    // as 24).
    Bytes big(3 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    using namespace asio::experimental::awaitable_operators;
    // The writer half-closes after writing, so the reader's loop ends on EOF.
    auto writer = [](std::shared_ptr<TcpConn> c, Bytes data) -> Task<Status> {
      CO_TRY(co_await c->Write(data));
      co_return co_await c->CloseWrite();
    };
    auto reader = [](std::shared_ptr<TcpConn> c) -> Task<Result<Bytes>> {
      Bytes got, buf(65536);
      for (;;) {
        auto n = co_await c->ReadSome(buf);
        if (!n) {
          // EOF is the normal end and returns what was read; any other error fails the reader.
          if (n.error().Is(kErrEOF)) co_return got;
          co_return Fail(n.error());
        }
        got.insert(got.end(), buf.begin(), buf.begin() + *n);
      }
    };
    // Writing and reading at once keeps the writer from stalling on full kernel buffers while
    // nobody reads.
    auto [w, r] = co_await (writer(p.client, big) && reader(p.server));
    EXPECT_TRUE(w.has_value());
    EXPECT_TRUE(r.has_value());
    co_return r && *r == big;
  }());
  EXPECT_TRUE(ok);
}

TEST(TcpConnTest, ReadDeadlineAndClose) {
  asio::io_context io;
  RunTask(io, []() -> Task<bool> {
    auto p = co_await Connect(asio::ip::address_v4::loopback());
    Bytes buf(16);
    // Nothing is sent, so the read can only end when the 50 ms deadline passes; the two-second
    // bound checks that it fires rather than hangs.
    p.server->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    auto t0 = Clock::now();
    auto r = co_await p.server->ReadSome(buf);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(r.error().Is(kErrTimeout)) << r.error().Message();
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));

    // A read cut short by cancellation leaves the connection usable.
    p.server->SetReadDeadline(Deadline::max());
    // With the deadline lifted, only WithTimeout's 20 ms limit ends this read.
    auto r2 = co_await WithTimeout(p.server->ReadSome(buf), std::chrono::milliseconds(20));
    EXPECT_TRUE(!r2 && r2.error().Is(kErrTimeout));
    EXPECT_TRUE((co_await p.client->Write(AsBytes("hi"))).has_value());
    auto r3 = co_await p.server->ReadSome(buf);
    // The 2 bytes of "hi" must still arrive after the cancelled read.
    EXPECT_TRUE(r3 && *r3 == 2);

    // The remote's close is an EOF; a local close fails later calls with kErrClosed.
    p.client->Close();
    auto r4 = co_await p.server->ReadSome(buf);
    EXPECT_TRUE(!r4 && r4.error().Is(kErrEOF));
    p.server->Close();
    auto r5 = co_await p.server->ReadSome(buf);
    EXPECT_TRUE(!r5 && r5.error().Is(kErrClosed));
    auto w = co_await p.server->Write(AsBytes("x"));
    EXPECT_TRUE(!w && w.error().Is(kErrClosed));
    co_return true;
  }());
}

TEST(TcpConnTest, Ipv4AndIpv6WildcardsShareAPort) {
  // Skips when ::1 cannot be bound.
  if (!Ipv6Loopback()) GTEST_SKIP() << "no IPv6 on this machine";
  asio::io_context io;
  auto v4 = ListenTcp(io.get_executor(), {asio::ip::address_v4::any(), 0});
  ASSERT_TRUE(v4.has_value()) << v4.error().Message();
  auto port = v4->local_endpoint().port();
  // The test expects a v6 wildcard on the v4 wildcard's port to succeed, while a second v4
  // wildcard on that port must fail.
  auto v6 = ListenTcp(io.get_executor(), {asio::ip::address_v6::any(), port});
  ASSERT_TRUE(v6.has_value()) << v6.error().Message();
  auto again = ListenTcp(io.get_executor(), {asio::ip::address_v4::any(), port});
  EXPECT_FALSE(again.has_value());
  RunTask(io, []() -> Task<bool> {
    auto p = co_await Connect(asio::ip::address_v6::loopback());
    EXPECT_TRUE(p.client->RemoteAddr().ToString().starts_with("/ip6/::1/tcp/"));
    co_return true;
  }());
}

TEST(TcpConnTest, DialRefusedFails) {
  asio::io_context io;
  asio::ip::tcp::endpoint ep;
  {
    // The listener lives only in this block, so by the time of the dial nothing listens on its
    // port and the dial must fail.
    auto a = ListenTcp(io.get_executor(), {asio::ip::address_v4::loopback(), 0});
    ep = a->local_endpoint();
  }
  auto r = RunTask(io, DialTcp(ep));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace larkspan::p2p
