// Our node against a js-libp2p peer (tests/js/node_peer.mjs) that implements the message and file
// protocols from their byte formats, on loopback, in both directions.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "child_process.h"
#include "node/node.h"
#include "util/files.h"

namespace larkspan::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// 200 << 20 is 209,715,200 bytes. The file built from it only has "start" written at its front and
// "end" in its last three bytes, so the test can check the content at both ends without holding
// 200 MiB in memory.
constexpr int64_t kBigFile = 200 << 20;

// Each test gets our node running on its own io_context thread and a fresh js child process. SetUp
// leaves ourAddr_ for the js peer to dial, and jsId_ and jsAddrs_ for our node to dial back.
class NodeInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // A random suffix keeps concurrent runs in separate folders. js/ is where the js peer saves
    // files it receives from us, and out/ holds the files the test sends.
    dir_ = fs::temp_directory_path() / ("larkspan-node-interop-" + std::to_string(rd()));
    fs::create_directories(dir_ / "js");
    fs::create_directories(dir_ / "out");
    // The io thread starts before anything is posted because the test thread later blocks on
    // futures that only this thread can complete. work_ keeps run() from returning while the queue
    // is empty.
    thread_ = std::thread([this] { io_.run(); });

    Options o;
    o.KeyFile = dir_ / "larkspan.key";
    o.Port = 0;
    // Loopback TCP only, on a port the system picks.
    o.ExtraOptions.push_back([](p2p::HostConfig& c) {
      // Only one listen address is configured and QUIC is off, so ListenAddrs().at(0) below is
      // this TCP loopback address.
      c.listenAddrs = {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
      c.enableQuic = false;
    });
    o.RecvDir = [d = dir_ / "recv"] { return d.string(); };
    // Events arrive on the io thread while the test thread reads them through last(), so both
    // sides take mu_.
    o.OnEvent = [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    node_ = Node::New(io_.get_executor(), o).value();
    // StartHost runs inside a coroutine so it executes on the io thread. Await blocks until it
    // returns.
    Await([n = node_]() -> Task<Status> { co_return n->StartHost(); }()).value();
    // The listen multiaddress with /p2p/<our id> appended is the full dial form the js peer's msg
    // and file commands take as addr.
    ourAddr_ = node_->ServingHost()->ListenAddrs().at(0).ToString() + "/p2p/" + node_->PeerID().ToString();

    // The js peer gets dir_/js as its save folder. Its first output line is a JSON hello carrying
    // its id and its addresses.
    ASSERT_TRUE(js_.Start({"node", "node_peer.mjs", (dir_ / "js").string()}, std::string(LARKSPAN_SOURCE_DIR) + "/tests/js"));
    auto hello = js_.ReadLine(60s);
    ASSERT_TRUE(hello) << "js peer did not start";
    auto j = Json::parse(*hello);
    jsId_ = p2p::PeerId::Parse(j["id"].get<std::string>()).value();
    jsAddrs_ = {p2p::Multiaddr::Parse(j["addrs"][0].get<std::string>()).value()};
  }

  // The order matters. The js peer stops first, then Close is posted onto the io thread, where the
  // node runs. Releasing work_ lets run() return once pending handlers finish, and node_ is
  // dropped only after the join. Errors from remove_all are ignored through ec.
  void TearDown() override {
    js_.Stop();
    asio::post(io_, [n = node_] { n->Close(); });
    work_.reset();
    thread_.join();
    node_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  template <class T>
  T Await(Task<T> t) {
    // use_future bridges the two threads. get() blocks until the coroutine finishes on io_ and
    // rethrows any exception it raised.
    return asio::co_spawn(io_, std::move(t), asio::use_future).get();
  }

  // One JSON command goes out per line and one JSON line comes back. On a timeout the helper
  // returns an ok=false object, so the caller's assertion prints "no answer" instead of the parse
  // throwing.
  Json Js(Json cmd, std::chrono::seconds limit = 120s) {
    js_.WriteLine(cmd.dump());
    auto line = js_.ReadLine(limit);
    if (!line) return Json{{"ok", false}, {"error", "no answer"}};
    return Json::parse(*line);
  }

  // Scans from the newest event and returns a copy of the latest one with this key.
  std::optional<Event> last(std::string_view key) {
    std::lock_guard lock(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it)
      if (it->Key == key) return *it;
    return std::nullopt;
  }

  fs::path dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<Node> node_;
  std::string ourAddr_;
  testing::ChildProcess js_;
  p2p::PeerId jsId_;
  std::vector<p2p::Multiaddr> jsAddrs_;
  std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(NodeInteropTest, JsSendsMessagesToUs) {
  auto r = Js({{"cmd", "msg"}, {"addr", ourAddr_}, {"text", "it's here"}});
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  EXPECT_EQ(r["reply"], "LARKSPAN_OK: received 'it's here'");
  auto ev = last("ev.msg");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Text, "[MSG] From " + jsId_.ToString() + ": it's here");

  // Empty text sent by the js peer is accepted and acknowledged with empty quotes.
  auto lf = Js({{"cmd", "msg"}, {"addr", ourAddr_}, {"text", ""}});
  ASSERT_TRUE(lf["ok"].get<bool>()) << lf.dump();
  EXPECT_EQ(lf["reply"], "LARKSPAN_OK: received ''");
}

TEST_F(NodeInteropTest, WeSendMessagesToJs) {
  auto r = Await(node_->SendMessage(jsId_, jsAddrs_, "hello 'js'"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The reply embeds the text between single quotes without escaping, so the inner quotes appear
  // as sent.
  EXPECT_EQ(*r, "LARKSPAN_OK: received 'hello 'js''");
  auto ev = Js({{"cmd", "events"}});
  EXPECT_EQ(ev["events"][0]["text"], "hello 'js'");
  // The js peer records the sender, which must be our peer id.
  EXPECT_EQ(ev["events"][0]["from"], node_->PeerID().ToString());
}

TEST_F(NodeInteropTest, FilesBothWaysIncludingEmptyAndLarge) {
  const fs::path empty = dir_ / "out" / "empty.bin";
  std::ofstream(empty).close();
  // The name carries both '/' and '\' separators, yet the file lands directly in recv as
  // empty.bin.
  auto r0 = Js({{"cmd", "file"}, {"addr", ourAddr_}, {"path", empty.string()}, {"name", "sub/dir\\empty.bin"}});
  ASSERT_TRUE(r0["ok"].get<bool>()) << r0.dump();
  EXPECT_EQ(r0["reply"], "FILE_OK: saved empty.bin (0 bytes)");
  EXPECT_EQ(fs::file_size(dir_ / "recv" / "empty.bin"), 0u);

  // A large file, streamed on both sides (sparse on disk here).
  const fs::path big = dir_ / "out" / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    out << "start";
    out.seekp(kBigFile - 3);
    out << "end";
  }
  // 300 s leaves room for the 200 MiB transfer. The reply must state the exact byte count.
  auto r1 = Js({{"cmd", "file"}, {"addr", ourAddr_}, {"path", big.string()}, {"name", "big.bin"}}, 300s);
  ASSERT_TRUE(r1["ok"].get<bool>()) << r1.dump();
  EXPECT_EQ(r1["reply"], Format("FILE_OK: saved big.bin (%d bytes)", kBigFile));
  EXPECT_EQ(fs::file_size(dir_ / "recv" / "big.bin"), static_cast<uintmax_t>(kBigFile));
  std::cout << "js -> node 200 MB: " << r1["ms"].get<double>() << " ms\n";

  const auto start = Clock::now();
  // The Windows-style name reaches the js side as "big copy.bin", with the space kept.
  auto r2 = Await(node_->SendFile(jsId_, jsAddrs_, big, "C:\\x\\big copy.bin"));
  ASSERT_TRUE(r2.has_value()) << r2.error().Message();
  EXPECT_EQ(*r2, Format("FILE_OK: saved big copy.bin (%d bytes)", kBigFile));
  std::cout << "node -> js 200 MB: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  // Reading the first five bytes confirms the start of the content arrived, and the size check
  // covers the length.
  std::ifstream got(dir_ / "js" / "big copy.bin", std::ios::binary);
  std::string head(5, '\0');
  got.read(head.data(), 5);
  EXPECT_EQ(head, "start");
  EXPECT_EQ(fs::file_size(dir_ / "js" / "big copy.bin"), static_cast<uintmax_t>(kBigFile));
}

}  // namespace
}  // namespace larkspan::node
