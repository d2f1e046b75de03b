// The host over real loopback TCP: connecting, stream negotiation and dispatch, identify, shared
// dial attempts, listening rules, the connection manager and Close.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "../interop/test_protocols.h"
#include "p2p/host/basic_host.h"

namespace larkspan::p2p {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it is only for address text known to be valid.
Multiaddr MA(std::string_view text) { return *Multiaddr::Parse(text); }

class HostTest : public ::testing::Test {
 protected:
  // Running the context for 200 ms after closing every host lets the coroutines that Close wakes
  // finish before io_ is destroyed; restart is needed since a context that ran out of work stays
  // stopped.
  void TearDown() override {
    for (auto& h : hosts_) h->Close();
    io_.restart();
    io_.run_for(200ms);
  }

  // Defaults to one loopback TCP listener on a system-chosen port. Each host gets the echo handler
  // and is tracked for TearDown; a failed Create records a test failure and returns nullptr.
  std::shared_ptr<BasicHost> MakeHost(std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"},
                                      std::function<void(HostConfig&)> tweak = nullptr) {
    HostConfig cfg;
    cfg.identity = *PrivateKey::GenerateEd25519();
    for (const auto& a : listen) cfg.listenAddrs.push_back(MA(a));
    if (tweak) tweak(cfg);
    auto r = Host::Create(io_.get_executor(), cfg);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return nullptr;
    auto h = std::static_pointer_cast<BasicHost>(*r);
    h->SetStreamHandler(testing::kEchoProtocol, testing::EchoHandler);
    hosts_.push_back(h);
    return h;
  }

  template <class T>
  T Run(Task<T> task) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
    });
    io_.restart();
    // Runs handlers one at a time until the result lands; run_one_for returns 0 when no work is
    // left or 30 s pass with none ready, ending the loop.
    while (!out && io_.run_one_for(30s)) {
    }
    EXPECT_TRUE(out.has_value()) << "task did not finish";
    return std::move(*out);
  }

  // Lets the spawned work (identify, handlers) run for a while.
  void Settle(std::chrono::milliseconds d = 100ms) {
    io_.restart();
    io_.run_for(d);
  }

  PeerInfo Info(const std::shared_ptr<BasicHost>& h) { return PeerInfo{h->Id(), h->Addrs()}; }

  asio::io_context io_;
  std::vector<std::shared_ptr<BasicHost>> hosts_;
};

TEST_F(HostTest, ConnectEchoAndReuse) {
  auto a = MakeHost(), b = MakeHost();
  auto st = Run(a->Connect(Info(b)));
  ASSERT_TRUE(st) << st.error().Message();
  auto echo = Run(testing::EchoMany(a, b->Id(), 3, 1 << 20));
  EXPECT_TRUE(echo) << echo.error().Message();
  // Connecting to an already connected peer reuses the one connection.
  EXPECT_TRUE(Run(a->Connect(Info(b))));
  EXPECT_EQ(a->ConnsToPeer(b->Id()).size(), 1u);
  // The listener registers its side asynchronously, hence the settle before counting.
  Settle();
  ASSERT_EQ(b->ConnsToPeer(a->Id()).size(), 1u);
  auto conn = b->ConnsToPeer(a->Id())[0];
  EXPECT_TRUE(conn->Inbound());
  EXPECT_EQ(conn->SecurityProtocol(), "/tls/1.0.0");  // preferred by default
  EXPECT_EQ(conn->MuxerProtocol(), "/yamux/1.0.0");
  // The opposite direction reuses the connection too.
  EXPECT_TRUE(Run(testing::EchoOnce(b, a->Id(), 1000, 7)));
  EXPECT_EQ(b->ConnsToPeer(a->Id()).size(), 1u);
}

TEST_F(HostTest, SecurityNegotiationFollowsTheDialersOrder) {
  struct Case {
    std::vector<std::string> dialer, listener;
    std::string want;  // "" when the upgrade must fail
  } cases[] = {
      {{"/tls/1.0.0", "/noise"}, {"/noise"}, "/noise"},
      {{"/noise", "/tls/1.0.0"}, {"/tls/1.0.0", "/noise"}, "/noise"},
      {{"/tls/1.0.0", "/noise"}, {"/noise", "/tls/1.0.0"}, "/tls/1.0.0"},
      {{"/tls/1.0.0"}, {"/noise"}, ""},
  };
  // The first protocol in the dialer's list that the listener supports wins: with noise first the
  // dialer gets noise though the listener prefers TLS, and with no overlap the upgrade fails.
  for (const auto& c : cases) {
    auto a = MakeHost({}, [&](HostConfig& cfg) { cfg.security = c.dialer; });
    auto b = MakeHost({"/ip4/127.0.0.1/tcp/0"}, [&](HostConfig& cfg) { cfg.security = c.listener; });
    auto r = Run(a->Connect(Info(b)));
    if (c.want.empty()) {
      EXPECT_FALSE(r) << c.dialer[0];
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    auto conns = a->ConnsToPeer(b->Id());
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->SecurityProtocol(), c.want);
    EXPECT_TRUE(Run(testing::EchoOnce(a, b->Id(), 100000, 3)));
  }
}

TEST_F(HostTest, ConcurrentConnectsShareOneAttempt) {
  auto a = MakeHost(), b = MakeHost();
  auto results = Run([](std::shared_ptr<BasicHost> a, PeerInfo b) -> Task<std::vector<bool>> {
    using namespace asio::experimental::awaitable_operators;
    // Three concurrent Connect calls to one peer must all succeed and leave a single connection.
    auto [r1, r2, r3] = co_await (a->Connect(b) && a->Connect(b) && a->Connect(b));
    co_return std::vector<bool>{r1.has_value(), r2.has_value(), r3.has_value()};
  }(a, Info(b)));
  EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(a->ConnsToPeer(b->Id()).size(), 1u);
}

TEST_F(HostTest, NegotiationAndHandlers) {
  auto a = MakeHost(), b = MakeHost();
  ASSERT_TRUE(Run(a->Connect(Info(b))));
  auto none = Run(a->NewStream(b->Id(), "/nobody/1.0.0"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrProtocolNotSupported)) << none.error().Message();

  // Once the handler is removed the same negotiation fails.
  b->RemoveStreamHandler(testing::kEchoProtocol);
  auto removed = Run(a->NewStream(b->Id(), testing::kEchoProtocol));
  EXPECT_FALSE(removed);

  // The handler runs on the negotiated stream, which knows its protocol.
  std::string seen;
  b->SetStreamHandler("/x/1.0.0", [&seen](std::shared_ptr<Stream> s) -> Task<> {
    seen = s->Protocol();
    co_await s->Write(AsBytes("ok"));
    s->Close();
  });
  auto s = Run(a->NewStream(b->Id(), "/x/1.0.0"));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Protocol(), "/x/1.0.0");
  auto got = Run(testing::ReadAll(*s, 100));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(AsText(*got), "ok");
  EXPECT_EQ(seen, "/x/1.0.0");
}

TEST_F(HostTest, IdentifyFillsTheAddressBook) {
  auto a = MakeHost(), b = MakeHost();
  ASSERT_TRUE(Run(a->Connect(PeerInfo{b->Id(), b->Addrs()})));
  // Polls up to 50 times at 20 ms, about 1 s, until identify has delivered the dialer's addresses.
  for (int i = 0; i < 50 && b->PeerAddrs(a->Id()).empty(); ++i) Settle(20ms);
  // The listener learns the dialer's listen address only through identify.
  EXPECT_EQ(b->PeerAddrs(a->Id()), a->Addrs());
  auto known = a->PeerAddrs(b->Id());
  EXPECT_NE(std::find(known.begin(), known.end(), b->Addrs()[0]), known.end());
}

TEST_F(HostTest, ListenRules) {
  auto a = MakeHost({"/ip4/0.0.0.0/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"});
  ASSERT_TRUE(a);
  auto listen = a->ListenAddrs();
  ASSERT_FALSE(listen.empty());
  auto port = *listen[0].ValueFor("tcp");
  EXPECT_NE(port, "0");
  auto addrs = a->Addrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), MA("/ip4/127.0.0.1/tcp/" + port)), addrs.end());
  for (const auto& ad : addrs) EXPECT_NE(*ad.ValueFor("ip4"), "0.0.0.0");

  // Nothing binds: a clear error.
  HostConfig cfg;
  cfg.identity = *PrivateKey::GenerateEd25519();
  // The only address is the port the first host already holds, so nothing binds and Create fails.
  cfg.listenAddrs = {MA("/ip4/127.0.0.1/tcp/" + port)};
  auto taken = Host::Create(io_.get_executor(), cfg);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("no listen address"), std::string::npos) << taken.error().Message();
  // One of two binds: fine.
  cfg.listenAddrs.push_back(MA("/ip4/127.0.0.1/tcp/0"));
  auto partly = Host::Create(io_.get_executor(), cfg);
  ASSERT_TRUE(partly) << partly.error().Message();
  EXPECT_EQ((*partly)->ListenAddrs().size(), 1u);
  (*partly)->Close();
}

TEST_F(HostTest, DialFailures) {
  auto a = MakeHost(), b = MakeHost();
  // Nothing listens there any more.
  auto gone = MakeHost();
  auto goneInfo = Info(gone);
  gone->Close();
  auto r = Run(a->Connect(goneInfo));
  EXPECT_FALSE(r);
  // The wrong peer at an address: the security handshake catches it.
  auto other = *PrivateKey::GenerateEd25519();
  // b's addresses under another peer ID: the handshake sees b's real key and reports a mismatch.
  auto wrong = Run(a->Connect(PeerInfo{PeerId::FromPublicKey(other.Public()), b->Addrs()}));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrPeerIdMismatch)) << wrong.error().Message();
  // No address at all.
  auto unknown = Run(a->NewStream(PeerId::FromPublicKey(other.Public()), testing::kEchoProtocol));
  EXPECT_FALSE(unknown);
  // Dialing one's own ID fails.
  EXPECT_FALSE(Run(a->Connect(PeerInfo{a->Id(), a->Addrs()})));
}

TEST_F(HostTest, ConnectionManagerTrimsToLowWater) {
  // Past 3 connections the hub trims down to 1, and a zero grace period leaves no connection
  // exempt for being new.
  auto hub = MakeHost({"/ip4/127.0.0.1/tcp/0"}, [](HostConfig& c) {
    c.connHighWater = 3;
    c.connLowWater = 1;
    c.connGracePeriod = 0ms;
  });
  std::vector<std::shared_ptr<BasicHost>> spokes;
  for (int i = 0; i < 4; ++i) {
    spokes.push_back(MakeHost({}));
    ASSERT_TRUE(Run(spokes.back()->Connect(Info(hub))));
    // The pause after each connect orders the spokes by age, so the last one is the newest.
    Settle(50ms);
  }
  Settle(200ms);
  size_t total = 0;
  for (auto& s : spokes) total += hub->ConnsToPeer(s->Id()).size();
  EXPECT_EQ(total, 1u);
  // The newest survived.
  EXPECT_EQ(hub->ConnsToPeer(spokes.back()->Id()).size(), 1u);
}

TEST_F(HostTest, CloseEndsEverything) {
  auto a = MakeHost(), b = MakeHost();
  bool handlerEnded = false;
  // Blocks on a read the dialer never answers; only Close can end it and set handlerEnded.
  b->SetStreamHandler("/hold/1.0.0", [&](std::shared_ptr<Stream> s) -> Task<> {
    Bytes buf(10);
    co_await s->ReadSome(buf);  // never answered: Close must end it
    handlerEnded = true;
  });
  ASSERT_TRUE(Run(a->Connect(Info(b))));
  auto s = Run(a->NewStream(b->Id(), "/hold/1.0.0"));
  ASSERT_TRUE(s);
  Settle();
  b->Close();
  Settle();
  EXPECT_TRUE(handlerEnded);
  EXPECT_TRUE(b->ConnsToPeer(a->Id()).empty());
  // After Close, new streams and new connections both fail with kErrClosed.
  auto after = Run(b->NewStream(a->Id(), testing::kEchoProtocol));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kErrClosed));
  auto c = Run(b->Connect(Info(a)));
  EXPECT_TRUE(!c && c.error().Is(kErrClosed));
  // The remote side sees the connection end.
  for (int i = 0; i < 50 && !a->ConnsToPeer(b->Id()).empty(); ++i) Settle(20ms);
  EXPECT_TRUE(a->ConnsToPeer(b->Id()).empty());
  b->Close();  // idempotent
}

}  // namespace
}  // namespace larkspan::p2p
