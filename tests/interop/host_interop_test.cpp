// Our host against js-libp2p (TCP, Noise, yamux) on loopback, in both directions: concurrent
// echo streams of several MB, ping and identify; and our host against our host.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "child_process.h"
#include "p2p/host/basic_host.h"
#include "test_protocols.h"

namespace larkspan::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using Json = nlohmann::json;

// The number of concurrent echo streams in each echo check.
constexpr int kStreams = 4;
// 4 << 20 is 4 MiB.
constexpr size_t kEchoBytes = 4 << 20;

// Parameter: the one security channel our hosts offer (the js peer offers Noise and TLS).
class InteropTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The io thread must run before MakeHost, which blocks on a future that only this thread can
    // complete; work_ keeps run() from returning while idle.
    thread_ = std::thread([this] { io_.run(); });
    host_ = MakeHost({ListenAddr()});
    ASSERT_TRUE(host_) << "no host with " << GetParam();
    // The js peer runs from tests/js and prints one JSON line with its id and addresses; 60 s
    // allows for node's startup.
    std::vector<std::string> cmd = {"node", "peer.mjs"};
    if (Quic()) cmd.push_back("--quic");
    ASSERT_TRUE(js_.Start(cmd, std::string(LARKSPAN_SOURCE_DIR) + "/tests/js"));
    auto hello = js_.ReadLine(60s);
    ASSERT_TRUE(hello) << "js peer did not start";
    auto j = Json::parse(*hello);
    jsId_ = *PeerId::Parse(j["id"].get<std::string>());
    // Only the first address the js peer reports is used.
    jsAddr_ = j["addrs"][0].get<std::string>();
  }

  void TearDown() override {
    // The js peer stops first, then each host is closed on the io thread; releasing work_
    // afterwards lets run() return once the queued closes finish, and join waits for that.
    js_.Stop();
    for (auto& h : hosts_) asio::post(io_, [h] { h->Close(); });
    work_.reset();
    thread_.join();
  }

  std::shared_ptr<Host> MakeHost(std::vector<std::string> listen) {
    HostConfig cfg;
    cfg.identity = *PrivateKey::GenerateEd25519();
    for (const auto& a : listen) cfg.listenAddrs.push_back(*Multiaddr::Parse(a));
    cfg.security = security_;
    std::shared_ptr<Host> h;
    // The host is built on the io thread while this thread blocks on get(), which is why capturing
    // by reference is fine; a failed Create records a failure, and MakeHost returns null.
    asio::post(io_, asio::use_future([&] {
      auto r = Host::Create(io_.get_executor(), cfg);
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) return;
      h = *r;
      h->SetStreamHandler(testing::kEchoProtocol, testing::EchoHandler);
      h->SetStreamHandler(testing::kSinkProtocol, testing::SinkHandler);
    })).get();
    if (h) hosts_.push_back(h);
    return h;
  }

  bool Quic() const { return GetParam() == "/quic-v1"; }
  std::string ListenAddr() const { return Quic() ? "/ip4/127.0.0.1/udp/0/quic-v1" : "/ip4/127.0.0.1/tcp/0"; }

  Json Js(Json cmd) {
    // One command line in, one answer line out; 120 s leaves room for the multi-MB echoes.
    EXPECT_TRUE(js_.WriteLine(cmd.dump()));
    auto line = js_.ReadLine(120s);
    // A timeout gives an object with ok false, so callers fail on the check with a message instead
    // of throwing on a parse.
    if (!line) return Json{{"ok", false}, {"error", "no answer from js peer"}};
    return Json::parse(*line);
  }

  std::string OurAddr() {
    return asio::post(io_, asio::use_future([this] {
             // The first listen address plus /p2p/ and our ID, read on the io thread.
             return host_->Addrs()[0].ToString() + "/p2p/" + host_->Id().ToString();
           })).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::vector<std::shared_ptr<Host>> hosts_;
  std::shared_ptr<Host> host_;
  larkspan::testing::ChildProcess js_;
  PeerId jsId_;
  std::string jsAddr_;
  // QUIC brings its own TLS; the TCP cases offer exactly one channel.
  std::vector<std::string> security_ =
      GetParam() == "/quic-v1" ? std::vector<std::string>{"/tls/1.0.0", "/noise"} : std::vector<std::string>{GetParam()};
};

// A ping round trip done by hand: 32 bytes out, the same 32 back.
Task<Status> PingOnce(std::shared_ptr<Host> h, PeerId peer) {
  // CO_TRY_ASSIGN and CO_TRY return the error from PingOnce at the first failing step.
  CO_TRY_ASSIGN(auto s, co_await h->NewStream(peer, "/ipfs/ping/1.0.0"));
  auto data = testing::PatternBytes(32, 99);
  CO_TRY(co_await s->Write(data));
  Bytes back(32);
  // ReadFull waits until all 32 bytes have arrived.
  CO_TRY(co_await ReadFull(*s, back));
  s->Close();
  if (back != data) co_return Fail("ping came back different");
  co_return Status{};
}

TEST_P(InteropTest, JsDialsUs) {
  auto addr = OurAddr();
  auto echo = Js({{"cmd", "echo"}, {"addr", addr}, {"streams", kStreams}, {"bytes", kEchoBytes}});
  EXPECT_TRUE(echo["ok"].get<bool>()) << echo.dump();
  auto ping = Js({{"cmd", "ping"}, {"addr", addr}});
  EXPECT_TRUE(ping["ok"].get<bool>()) << ping.dump();
  // The js side reports what identify told it about us: our agent and protocols.
  auto info = Js({{"cmd", "peerinfo"}, {"peer", host_->Id().ToString()}});
  ASSERT_TRUE(info["ok"].get<bool>()) << info.dump();
  EXPECT_EQ(info["agent"], "larkspan/0.3.0");
  auto protos = info["protocols"].get<std::vector<std::string>>();
  for (const auto& p : {testing::kEchoProtocol, std::string("/ipfs/id/1.0.0"), std::string("/ipfs/ping/1.0.0")})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
  // Echo, ping and identify must all have shared the one connection js opened.
  auto conns = asio::post(io_, asio::use_future([this] { return host_->ConnsToPeer(jsId_).size(); })).get();
  EXPECT_EQ(conns, 1u);
}

TEST_P(InteropTest, WeDialJs) {
  // Await runs the task on io_ and blocks the test thread until it ends.
  auto st = Await(io_, host_->Connect(PeerInfo{jsId_, {*Multiaddr::Parse(jsAddr_)}}));
  ASSERT_TRUE(st) << st.error().Message();
  auto echo = Await(io_, testing::EchoMany(host_, jsId_, kStreams, kEchoBytes));
  EXPECT_TRUE(echo) << echo.error().Message();
  auto ping = Await(io_, PingOnce(host_, jsId_));
  EXPECT_TRUE(ping) << ping.error().Message();
  // Identify told us where the js peer listens.
  auto bare = Multiaddr::Parse(jsAddr_)->SplitPeerId().first;
  auto basic = std::static_pointer_cast<BasicHost>(host_);
  bool learnt = false;
  // Identify ends asynchronously after the connect, so this polls up to 100 times at 20 ms, about
  // 2 s.
  for (int i = 0; i < 100 && !learnt; ++i) {
    learnt = asio::post(io_, asio::use_future([&] {
               auto known = basic->PeerAddrs(jsId_);
               return std::find(known.begin(), known.end(), bare) != known.end();
             })).get();
    if (!learnt) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(learnt);
  auto info = Js({{"cmd", "peerinfo"}, {"peer", host_->Id().ToString()}});
  EXPECT_TRUE(info["ok"].get<bool>()) << info.dump();
}

TEST_P(InteropTest, OurHostToOurHost) {
  // A second host on the same io_context, so it is closed in TearDown with the rest.
  auto other = MakeHost({ListenAddr()});
  ASSERT_TRUE(other);
  auto addrs = asio::post(io_, asio::use_future([&] { return other->Addrs(); })).get();
  auto st = Await(io_, host_->Connect(PeerInfo{other->Id(), addrs}));
  ASSERT_TRUE(st) << st.error().Message();
  auto echo = Await(io_, testing::EchoMany(host_, other->Id(), kStreams, kEchoBytes));
  EXPECT_TRUE(echo) << echo.error().Message();
  // The ping goes in the opposite direction, from the second host to ours.
  auto ping = Await(io_, PingOnce(other, host_->Id()));
  EXPECT_TRUE(ping) << ping.error().Message();
}

// js dials an address without a peer ID on a connection of its own each time (it keeps the first
// and drops the duplicates once it has learnt who answered), up to 100 at once: more handshakes in
// flight than our listener runs in parallel. The surplus must wait for a slot, not be cut off.
TEST_P(InteropTest, JsDialsBareAddress) {
  auto full = OurAddr();
  auto bare = full.substr(0, full.find("/p2p/"));
  struct Step {
    std::string what;
    std::string addr;
    int count;
    bool force;
    size_t conns;  // connections js then has to us
  };
  // The expected counts follow js's rule: 100 bare dials leave 1 connection; redialling, bare or
  // with the ID, keeps 1; a forced dial adds a second; and a later burst keeps 2.
  const std::vector<Step> steps = {
      {"a burst of bare dials", bare, 100, false, 1},
      {"bare again while connected", bare, 1, false, 1},
      {"with the peer ID", full, 1, false, 1},
      {"bare, forced beside the first", bare, 1, true, 2},
      {"another burst while connected", bare, 100, false, 2},
  };
  for (const auto& step : steps) {
    auto r = Js({{"cmd", "dial"}, {"addr", step.addr}, {"count", step.count}, {"force", step.force}});
    ASSERT_TRUE(r["ok"].get<bool>()) << step.what << ": " << r.dump(1);
    EXPECT_EQ(r["peer"], host_->Id().ToString()) << step.what;
    EXPECT_EQ(r["conns"].get<size_t>(), step.conns) << step.what;
  }
  // 1 << 16 is 64 KiB; the echo goes to the bare address after all the dials.
  auto echo = Js({{"cmd", "echo"}, {"addr", bare}, {"streams", kStreams}, {"bytes", 1 << 16}});
  EXPECT_TRUE(echo["ok"].get<bool>()) << echo.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Security, InteropTest, ::testing::Values("/noise", "/tls/1.0.0", "/quic-v1"),
                         [](const auto& info) {
                           // Turns each security parameter into a readable test name: Noise, Tls
                           // or Quic.
                           return info.param == "/noise" ? "Noise" : info.param == "/tls/1.0.0" ? "Tls" : "Quic";
                         });

}  // namespace
}  // namespace larkspan::p2p
