#pragma once
// Nodes on loopback for tests: each with its own key and folders, events recorded, the serving
// host bound to 127.0.0.1 only, and a runner that drives one coroutine on the test's io_context.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>

#include "node/node.h"

namespace larkspan::node::testing {

namespace fs = std::filesystem;

class EventLog {
 public:
  void Add(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<Event> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The last event with this key.
  std::optional<Event> Last(std::string_view key) const {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->Key == key) return *it;
    return std::nullopt;
  }
  size_t Count(std::string_view key) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.Key == key;
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A TCP port that was free a moment ago (never 4001).
inline int FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline fs::path TempDir(std::string_view tag) {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("larkspan-" + std::string(tag) + "-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

// Listen only on loopback TCP at the node's port, so tests never expose or dial LAN addresses.
inline HostOption LoopbackOnly(int port) {
  return [port](p2p::HostConfig& c) {
    c.listenAddrs = port < 0 ? std::vector<p2p::Multiaddr>{}
                             : std::vector<p2p::Multiaddr>{p2p::Multiaddr::Parse(Format("/ip4/127.0.0.1/tcp/%d", port)).value()};
    c.enableQuic = false;
  };
}

struct TestPeer {
  fs::path dir;
  fs::path recv;
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::shared_ptr<Node> node;

  // The serving host's loopback address.
  std::vector<p2p::Multiaddr> Addrs() const {
    auto h = node->ServingHost();
    return h ? h->ListenAddrs() : std::vector<p2p::Multiaddr>{};
  }
};

class NodeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : peers_) {
      if (p->node) p->node->Close();
    }
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    for (auto& p : peers_) {
      p->node.reset();
      std::error_code ec;
      fs::remove_all(p->dir, ec);
    }
  }

  // A node with its own key and folders; `tweak` adjusts the options before New.
  TestPeer& MakePeer(std::string_view tag, std::function<void(Options&)> tweak = {}) {
    auto p = std::make_unique<TestPeer>();
    p->dir = TempDir(tag);
    p->recv = p->dir / "received_files";
    Options o;
    o.KeyFile = p->dir / "larkspan.key";
    o.Port = FreePort();
    o.ExtraOptions.push_back(LoopbackOnly(o.Port));
    o.RecvDir = [r = p->recv] { return r.string(); };
    o.OnEvent = [log = p->log](const Event& e) { log->Add(e); };
    o.ConnectTimeout = std::chrono::seconds(5);
    if (tweak) tweak(o);
    auto n = Node::New(io.get_executor(), std::move(o));
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().Message());
    p->node = *n;
    peers_.push_back(std::move(p));
    return *peers_.back();
  }

  // Drives task on io until it finishes (or the limit passes, which fails the test).
  template <class T>
  T Run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<T> out;
    std::exception_ptr ep;
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      ep = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    // An io_context that ran out of work stops, and a stopped one runs nothing until restarted.
    io.restart();
    const auto until = Clock::now() + limit;
    while (!done && Clock::now() < until) io.run_one_until(until);
    if (ep) std::rethrow_exception(ep);
    if (!done) {
      ADD_FAILURE() << "did not finish in time";
      std::abort();
    }
    return std::move(*out);
  }

  // Lets handlers that run after a reply finish their reporting.
  void Settle(std::chrono::milliseconds d = std::chrono::milliseconds(50)) {
    io.restart();
    io.run_for(d);
  }

  asio::io_context io;

 private:
  std::vector<std::unique_ptr<TestPeer>> peers_;
};

}  // namespace larkspan::node::testing
