// forwardToRunning against a fake running instance on loopback port 0.
#include "app/handoff.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "util/async.h"

namespace larkspan::app {
namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One request as the fake instance received it, with the fields the tests compare.
struct Seen {
  std::string method, target, host, token, contentType, body;
};

// Answers every request with `status`; a status of 0 never answers (but keeps the connection).
class FakeInstance {
 public:
  // Binding to port 0 lets the system pick a free loopback port, which is read back into port_.
  // The accept loop then runs on its own thread until destruction.
  explicit FakeInstance(unsigned pingStatus, unsigned pairStatus = 200)
      : pingStatus_(pingStatus), pairStatus_(pairStatus) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the context abandons any open sessions, including ones held open by the one-hour
  // timer.
  ~FakeInstance() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }
  // Sessions append from the context's thread, so this returns a copy taken under the lock.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  Task<void> serve() {
    for (;;) {
      // kUseTuple hands back the error instead of throwing; any accept error ends the loop.
      auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a session held open never blocks later
      // connections.
      asio::co_spawn(io_, session(std::move(sock)), asio::detached);
    }
  }
  Task<void> session(tcp::socket sock) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // Only one request is read per connection.
    auto [ec, n] = co_await http::async_read(sock, buf, req, kUseTuple);
    if (ec) co_return;
    {
      std::lock_guard l(mu_);
      seen_.push_back({std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::host]),
                       std::string(req["X-Larkspan-Token"]), std::string(req[http::field::content_type]), req.body()});
    }
    // /api/ping is answered with the ping status; every other path gets the pair status.
    unsigned status = req.target() == "/api/ping" ? pingStatus_ : pairStatus_;
    // Status 0 holds the connection open without answering for an hour, so the client must hit its
    // own time limit.
    if (status == 0) {
      asio::steady_timer t(io_, 1h);
      co_await t.async_wait(kUseTuple);
      co_return;
    }
    // 11 stands for HTTP/1.1, and prepare_payload sets the Content-Length from the body.
    http::response<http::string_body> res(static_cast<http::status>(status), 11);
    res.body() = "{\"ok\":\"1\"}";
    res.prepare_payload();
    co_await http::async_write(sock, res, kUseTuple);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  unsigned pingStatus_, pairStatus_;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the folder, so `tmpl` then holds the real
    // name.
    std::string tmpl = (fs::temp_directory_path() / "larkspan-handoff-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    record_ = dir_ / "ui.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void writeRecord(const std::string& text) { std::ofstream(record_, std::ios::binary) << text; }
  void writeRecord(unsigned short port, const std::string& token) {
    // Builds a well-formed record with the port as a number and the token as text.
    writeRecord("{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\",\"pid\":1}");
  }
  bool forward(const std::string& link, bool openBrowser) {
    // URLs are collected instead of opened, so the tests can check what would have reached a
    // browser.
    return forwardToRunning(record_, link, openBrowser, [this](const std::string& url) { opened_.push_back(url); });
  }

  fs::path dir_, record_;
  std::vector<std::string> opened_;
};

TEST_F(Handoff, UnusableRecordsStartNormally) {
  FakeInstance running(200);
  const std::string p = std::to_string(running.port());
  struct Case {
    std::string name;
    std::optional<std::string> text;
  } cases[] = {
      {"no record", std::nullopt},
      {"not JSON", "{\"port\":" + p},
      {"port missing", "{\"token\":\"t\"}"},
      {"port zero", "{\"port\":0,\"token\":\"t\"}"},
      {"port as text", "{\"port\":\"" + p + "\",\"token\":\"t\"}"},
      {"token as number", "{\"port\":" + p + ",\"token\":5}"},
      {"not an object", "[" + p + "]"},
  };
  for (const auto& c : cases) {
    fs::remove(record_);
    if (c.text) writeRecord(*c.text);
    // Every unusable record must make forwarding report false, meaning this process starts
    // normally.
    EXPECT_FALSE(forward("larkspan://pair?id=x", true)) << c.name;
  }
  // No case may reach the running fake, so each record is rejected before any connection is made.
  EXPECT_TRUE(running.seen().empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Handoff, HandsTheLinkToTheRunningInstanceAndOpensItsPage) {
  // A 400 from the pair endpoint still returns true, because the link did reach the running
  // instance.
  FakeInstance running(200, 400);  // a rejected link still counts as handed over
  writeRecord(running.port(), "0123456789abcdef0123456789abcdef");
  // A mixed-case scheme, "&", a space and double quotes test both how the body is escaped and that
  // the link is forwarded unchanged.
  const std::string link = "LarkSpan://pair?id=12D3KooW&a=/ip4/1.2.3.4/tcp/4001 \"q\"";
  ASSERT_TRUE(forward(link, true));
  auto seen = running.seen();
  ASSERT_EQ(seen.size(), 2u);
  const std::string host = "127.0.0.1:" + std::to_string(running.port());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/ping");
  EXPECT_EQ(seen[0].host, host);
  EXPECT_EQ(seen[0].token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/pair");
  EXPECT_EQ(seen[1].host, host);
  EXPECT_EQ(seen[1].token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(seen[1].contentType, "application/json");
  EXPECT_EQ(seen[1].body, "{\"link\":\"LarkSpan://pair?id=12D3KooW\\u0026a=/ip4/1.2.3.4/tcp/4001 \\\"q\\\"\"}");
  // The running instance's root page is opened once on its loopback address.
  EXPECT_EQ(opened_, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(running.port()) + "/"});
}

TEST_F(Handoff, WithoutLinkOnlyPingsAndWithoutBrowserOpensNothing) {
  FakeInstance running(200);
  writeRecord(running.port(), "tok");
  // An empty link means only the ping is sent; with openBrowser false, nothing is opened.
  ASSERT_TRUE(forward("", false));
  auto seen = running.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/ping");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Handoff, AnotherInstancesTokenStartsNormally) {
  // A 403 on the ping means the token was refused: forwarding returns false and the pair request
  // is never sent.
  FakeInstance other(403);
  writeRecord(other.port(), "not-its-token");
  EXPECT_FALSE(forward("larkspan://pair?id=x", true));
  EXPECT_EQ(other.seen().size(), 1u);  // no link posted to a stranger
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Handoff, NobodyListeningStartsNormally) {
  unsigned short freePort;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    // The acceptor closes at the end of this block, leaving a port that was free a moment ago.
    freePort = a.local_endpoint().port();
  }
  writeRecord(freePort, "tok");
  auto start = Clock::now();
  EXPECT_FALSE(forward("", true));
  // A refused connection must fail fast, well under a second.
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST_F(Handoff, SilentInstanceCostsAtMostTheLimit) {
  FakeInstance hung(0);
  writeRecord(hung.port(), "tok");
  auto start = Clock::now();
  EXPECT_FALSE(forward("larkspan://pair?id=x", true));
  auto took = Clock::now() - start;
  // A ping that never answers costs about kHandoffRequestTimeout; the bounds allow 100 ms early
  // and up to one second late.
  EXPECT_GE(took, kHandoffRequestTimeout - 100ms);
  EXPECT_LT(took, kHandoffRequestTimeout + 1s);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Handoff, SilentPairingStillHandsOver) {
  // The ping succeeds but the pair request never answers: after the timeout the handover still
  // counts, and the page opens exactly once.
  FakeInstance running(200, 0);
  writeRecord(running.port(), "tok");
  auto start = Clock::now();
  EXPECT_TRUE(forward("larkspan://pair?id=x", true));
  EXPECT_LT(Clock::now() - start, kHandoffRequestTimeout + 1s);
  EXPECT_EQ(opened_.size(), 1u);
}

}  // namespace
}  // namespace larkspan::app
