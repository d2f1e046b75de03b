// Security negotiation against js-libp2p: our host with its default channels (TLS preferred, then
// Noise) and js peers offering only TLS, only Noise, or both; each side dials the other. The
// channel both ends report must be the expected one, with yamux on top.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "child_process.h"
#include "p2p/host/host.h"
#include "test_protocols.h"

namespace larkspan::p2p {
namespace {

using namespace std::chrono_literals;
using testing::Await;
using Json = nlohmann::json;

// Each test echoes 1 MiB over the negotiated channel.
constexpr size_t kEchoBytes = 1 << 20;

// One parameter set. name becomes the instance suffix through the generator lambda at the suite
// instantiation.
struct Case {
  const char* name;
  const char* jsSecurity;  // the js peer's --security list
  const char* expected;    // the channel both sides end up with
};

class TlsInteropTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
    HostConfig cfg;
    // A fresh Ed25519 identity is generated for each test.
    cfg.identity = *PrivateKey::GenerateEd25519();
    cfg.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
    cfg.enableQuic = false;  // the default security list, on purpose
    // Host creation and handler setup run on the io thread. A failure leaves host_ null, which the
    // ASSERT on the test thread then catches.
    asio::post(io_, asio::use_future([&] {
      auto r = Host::Create(io_.get_executor(), cfg);
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) return;
      host_ = *r;
      host_->SetStreamHandler(testing::kEchoProtocol, testing::EchoHandler);
    })).get();
    ASSERT_TRUE(host_);
    ASSERT_TRUE(js_.Start({"node", "tls_peer.mjs", std::string("--security=") + GetParam().jsSecurity},
                          std::string(LARKSPAN_SOURCE_DIR) + "/tests/js"));
    auto hello = js_.ReadLine(60s);
    ASSERT_TRUE(hello) << "js peer did not start";
    auto j = Json::parse(*hello);
    jsId_ = *PeerId::Parse(j["id"].get<std::string>());
    jsAddr_ = j["addrs"][0].get<std::string>();
  }

  // host_ is null when SetUp failed, so Close is only posted when a host exists.
  void TearDown() override {
    js_.Stop();
    if (host_) asio::post(io_, [h = host_] { h->Close(); });
    work_.reset();
    thread_.join();
  }

  Json Js(Json cmd) {
    EXPECT_TRUE(js_.WriteLine(cmd.dump()));
    auto line = js_.ReadLine(120s);
    if (!line) return Json{{"ok", false}, {"error", "no answer from js peer"}};
    return Json::parse(*line);
  }

  // Reads the first connection to the js peer on the io thread. With no connection it returns a
  // pair of empty strings, which fails both comparisons.
  std::pair<std::string, std::string> OurChannel() {
    return asio::post(io_, asio::use_future([this] {
             auto conns = host_->ConnsToPeer(jsId_);
             if (conns.empty()) return std::pair<std::string, std::string>{};
             return std::pair{conns.front()->SecurityProtocol(), conns.front()->MuxerProtocol()};
           })).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<Host> host_;
  larkspan::testing::ChildProcess js_;
  PeerId jsId_;
  std::string jsAddr_;
};

TEST_P(TlsInteropTest, JsDialsUs) {
  auto addr = asio::post(io_, asio::use_future([this] {
                return host_->Addrs()[0].ToString() + "/p2p/" + host_->Id().ToString();
              })).get();
  // The js peer dials our address, echoes kEchoBytes, and reports the security and muxer its side
  // negotiated.
  auto echo = Js({{"cmd", "echo"}, {"addr", addr}, {"bytes", kEchoBytes}});
  ASSERT_TRUE(echo["ok"].get<bool>()) << echo.dump();
  EXPECT_EQ(echo["security"], GetParam().expected);
  EXPECT_EQ(echo["muxer"], "/yamux/1.0.0");
  auto [security, muxer] = OurChannel();
  EXPECT_EQ(security, GetParam().expected);
  EXPECT_EQ(muxer, "/yamux/1.0.0");
}

TEST_P(TlsInteropTest, WeDialJs) {
  // Connecting first means the echo and the channel checks use this dialed connection.
  auto st = Await(io_, host_->Connect(PeerInfo{jsId_, {*Multiaddr::Parse(jsAddr_)}}));
  ASSERT_TRUE(st) << st.error().Message();
  auto echo = Await(io_, testing::EchoOnce(host_, jsId_, kEchoBytes, 7));
  EXPECT_TRUE(echo) << echo.error().Message();
  auto [security, muxer] = OurChannel();
  EXPECT_EQ(security, GetParam().expected);
  EXPECT_EQ(muxer, "/yamux/1.0.0");
  auto conns = Js({{"cmd", "conns"}});
  ASSERT_TRUE(conns["ok"].get<bool>()) << conns.dump();
  // Exactly one connection must exist on the js side, so the security it reports belongs to our
  // dial.
  ASSERT_EQ(conns["conns"].size(), 1u) << conns.dump();
  EXPECT_EQ(conns["conns"][0]["security"], GetParam().expected);
}

// TLS is expected whenever the js peer offers it, and only the Noise-only js peer ends up on
// /noise.
INSTANTIATE_TEST_SUITE_P(JsOffers, TlsInteropTest,
                         ::testing::Values(Case{"TlsAndNoise", "tls,noise", "/tls/1.0.0"},
                                           Case{"OnlyTls", "tls", "/tls/1.0.0"},
                                           Case{"OnlyNoise", "noise", "/noise"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspan::p2p
