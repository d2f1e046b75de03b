// Load against the real program: idle HTTP connections, idle inbound streams, many senders of
// messages at once and many files at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "larkspan_instance.h"

namespace {

using namespace larkspan_test;

// Each test gets its own temporary folder and one running host that saves received files under
// recv_. SetUp stops the test, printing the host's stderr, if the host does not come up.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    recv_ = tmp_.path() / "received";
    home_ = std::make_unique<Instance>(tmp_.path(), "home", Instance::HostSettings(recv_));
    ASSERT_TRUE(home_->Up() && home_->WaitRunning()) << home_->Stderr();
  }

  TempDir tmp_;
  fs::path recv_;
  std::unique_ptr<Instance> home_;
};

TEST_F(Load, IdleHttpConnectionsDoNotStopThePage) {
  constexpr int kIdle = 200;
  asio::io_context io;
  std::vector<tcp::socket> idle;
  const tcp::endpoint ui{asio::ip::address_v4::loopback(), static_cast<unsigned short>(home_->UiPort())};
  const auto opened = std::chrono::steady_clock::now();
  // Half send nothing, half stop inside their request header.
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(io);
    idle.back().connect(ui);
    // Odd-numbered sockets send a request line and a Host header cut off before its end. The blank
    // line that would end the header never arrives, so the server keeps waiting. Even-numbered
    // sockets send nothing.
    if (i % 2) asio::write(idle.back(), asio::buffer(std::string("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:")));
  }
  // Connections kept alive after a request, idle between requests.
  std::vector<tcp::socket> kept;
  // Twenty more connections each finish one request and stay open. The host then holds idle
  // keep-alive connections next to the silent ones.
  for (int i = 0; i < 20; ++i) {
    kept.emplace_back(io);
    kept.back().connect(ui);
    // Version 11 is HTTP/1.1, where a connection stays open after the response unless either side
    // closes it.
    http::request<http::empty_body> req{http::verb::get, "/style.css", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(home_->UiPort()));
    http::write(kept.back(), req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(kept.back(), buf, res);
    EXPECT_EQ(res.result_int(), 200);
  }

  Reply page = Request(home_->UiPort(), http::verb::get, "/", {});
  EXPECT_EQ(page.status, 200);
  // The page carries the instance's token. Finding it shows the real page was served and not an
  // error page.
  EXPECT_NE(page.body.find(home_->Token()), std::string::npos);
  json s = json::parse(home_->Call("/api/settings", {{"lang", "sv"}}).body, nullptr, false);
  EXPECT_EQ(s.value("lang", ""), "sv");
  EXPECT_EQ(home_->Get("/api/state").status, 200);
  // The time is measured from opened, so it includes opening all 220 connections. Every answer
  // must come before the header limit would have freed the silent ones.
  EXPECT_LT(std::chrono::steady_clock::now() - opened, 10s) << "answered while the idle ones were still open";

  // The header limit (10 s) cuts the silent ones.
  std::this_thread::sleep_until(opened + 12s);
  // Each socket is drained without blocking. A read that ends in an error other than would_block,
  // end of stream included, means the host closed it. would_block means the socket is still open.
  int closed = 0;
  for (auto& sock : idle) {
    sock.non_blocking(true);
    char b[512];
    boost::system::error_code ec;
    size_t n = 0;
    do n = sock.read_some(asio::buffer(b), ec);
    while (!ec && n > 0);
    closed += ec && ec != asio::error::would_block;
  }
  // All 200 silent sockets must be closed. The 20 kept-alive ones are not checked here.
  EXPECT_EQ(closed, kIdle);
  EXPECT_EQ(home_->Get("/api/ping").status, 200);
  std::cout << "[ figures ] idle HTTP connections held: " << kIdle << " silent + " << kept.size() << " kept alive\n";
}

TEST_F(Load, IdleInboundStreamsDoNotStopTransfers) {
  constexpr int kIdle = 200;
  FaultPeer peer;
  ASSERT_TRUE(peer.Up());
  const std::string addr = home_->FullAddr();
  // hold opens kIdle message streams to the host with an empty prefix and keeps them silent. The
  // peer answers with how many it holds.
  json held = peer.Cmd({{"cmd", "hold"}, {"addr", addr}, {"proto", "msg"}, {"count", kIdle}, {"prefix", ""}});
  ASSERT_EQ(held.value("held", 0), kIdle) << held.dump();

  // The same peer, on the same connection, and another instance on its own.
  json r = peer.Cmd({{"cmd", "file"}, {"addr", addr}, {"name", Base64("beside.bin")}, {"size", 1 << 20}, {"seed", 7}});
  // 1 << 20 is 1048576, the byte count the host reports in its reply.
  EXPECT_EQ(r.value("reply", ""), "FILE_OK: saved beside.bin (1048576 bytes)") << r.dump();
  Instance remote(tmp_.path(), "remote");
  ASSERT_TRUE(remote.Up());
  ASSERT_TRUE(remote.PairWith(*home_));
  Reply msg = remote.Call("/api/send/message", {{"text", "through the crowd"}});
  EXPECT_EQ(msg.status, 200) << msg.body;
  const std::string data = Pattern(4 << 20, 8);
  Reply file = remote.SendFile("crowd.bin", data);
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_TRUE(Slurp(recv_ / "crowd.bin") == data);
  EXPECT_TRUE(Slurp(recv_ / "beside.bin") == Pattern(1 << 20, 7));
  json ended = peer.Cmd({{"cmd", "ended"}});
  // ended 0 means the host had closed none of the 200 idle streams while the transfers beside them
  // went through.
  EXPECT_EQ(ended.value("ended", -1), 0) << "the idle streams were still open";
  peer.Cmd({{"cmd", "release"}});
  std::cout << "[ figures ] idle inbound streams held: " << kIdle << "\n";
}

TEST_F(Load, TenSendersHundredMessagesEach) {
  constexpr int kSenders = 10, kEach = 100;
  FaultPeer peer;
  ASSERT_TRUE(peer.Up());
  // Begin returns without waiting for the answer. The loop below alternates state snapshots with
  // 20 ms waits for it, so the log is read while the messages arrive.
  ASSERT_TRUE(peer.Begin({{"cmd", "msgs"}, {"addr", home_->Addr()}, {"senders", kSenders}, {"count", kEach}}));

  // The log keeps the newest 300 lines: it is read often enough not to miss any.
  std::map<int64_t, json> seen;
  size_t longest = 0;
  std::optional<json> answer;
  auto until = std::chrono::steady_clock::now() + 120s;
  auto collect = [&] {
    json s = home_->State();
    if (!s.is_object()) return;
    longest = std::max(longest, s["log"].size());
    // emplace keeps the first copy of each sequence number, so overlapping snapshots add nothing
    // twice.
    for (const auto& l : s["log"]) seen.emplace(l["seq"].get<int64_t>(), l);
  };
  while (!answer && std::chrono::steady_clock::now() < until) {
    collect();
    answer = peer.Answer(20ms);
  }
  collect();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value("sent", 0), kSenders * kEach) << answer->dump();
  EXPECT_EQ(answer->value("confirmed", 0), kSenders * kEach) << answer->dump();

  EXPECT_LE(longest, 300u);
  ASSERT_FALSE(seen.empty());
  // The keys are sorted and unique, so the count equals newest − oldest + 1 only if no number is
  // missing. For example, seqs 5 to 9 need exactly 5 entries.
  EXPECT_EQ(static_cast<int64_t>(seen.size()), seen.rbegin()->first - seen.begin()->first + 1)
      << "sequence numbers without gaps";
  std::map<std::string, int> texts;
  for (const auto& [seq, l] : seen)
    if (l.value("key", "") == "ev.msg") ++texts[l["vars"]["text"].get<std::string>()];
  int found = 0;
  for (int s = 0; s < kSenders; ++s)
    for (int m = 0; m < kEach; ++m) found += texts["load s" + std::to_string(s) + " m" + std::to_string(m)] == 1;
  EXPECT_EQ(found, kSenders * kEach);
  std::cout << "[ figures ] messages: " << kSenders << " senders x " << kEach << " in " << answer->value("ms", 0.0)
            << " ms; log lines seen " << seen.size() << ", longest snapshot " << longest << "\n";
}

TEST_F(Load, TwentyFilesAtOnceArriveIntact) {
  constexpr int kFiles = 20;
  Instance remote(tmp_.path(), "remote");
  ASSERT_TRUE(remote.Up());
  ASSERT_TRUE(remote.PairWith(*home_));
  std::vector<std::string> data(kFiles);
  std::vector<int> status(kFiles, 0);
  std::vector<std::thread> senders;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFiles; ++i) {
    // Each file differs in length and seed. For example, i = 2 gives 1048576 + 8198 = 1056774
    // bytes from seed 102.
    data[i] = Pattern((1 << 20) + 4099 * i, 100 + i);
    senders.emplace_back([&, i] {
      try {
        // status is written by each thread only at its own index, and read only after every join.
        status[i] = remote.SendFile("part " + std::to_string(i) + ".bin", data[i]).status;
      } catch (const std::exception&) {
        status[i] = -1;
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::set<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "part " + std::to_string(i) + ".bin";
    names.insert(name);
    EXPECT_EQ(status[i], 200) << name;
    EXPECT_TRUE(Slurp(recv_ / name) == data[i]) << name << " differs";
  }
  // Entries lists hidden names too, so equality also shows that no temporary file was left beside
  // the 20.
  EXPECT_EQ(Entries(recv_), names);
  // Exactly one ev.file log line is expected per received file.
  EXPECT_EQ(LogLines(home_->State(), "ev.file").size(), static_cast<size_t>(kFiles));
  std::cout << "[ figures ] " << kFiles << " files of about 1 MiB at once in " << ms.count() << " ms\n";
}

}  // namespace
