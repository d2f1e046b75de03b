// The node's protocols on loopback: a file node to node against the raw single-stream throughput
// of the stack in the same run (with the process's memory growth), the message round trip on an
// existing connection, and the first message to a new peer against a js-libp2p sender
// (tests/js/node_peer.mjs, when run from the source folder). The receiving side runs on a thread
// and io_context of its own, as a second machine would.
//   node_transfer_bench [--bytes N] [--messages N]
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "../tests/interop/child_process.h"
#include "node/node.h"
#include "proc_status.h"

using namespace larkspan;
using namespace larkspan::node;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSink = "/larkspan-bench/sink/1.0.0";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T>
T run(asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  while (!out) io.run_one();
  return std::move(*out);
}

HostOption loopback() {
  return [](p2p::HostConfig& c) {
    c.listenAddrs = {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    c.enableQuic = false;
  };
}

std::shared_ptr<Node> makeNode(asio::io_context& io, const fs::path& dir, bool share) {
  Options o;
  o.KeyFile = dir / "larkspan.key";
  o.ExtraOptions.push_back(loopback());
  o.RecvDir = [d = dir / "recv"] { return d.string(); };
  auto n = Node::New(io.get_executor(), o).value();
  if (share) n->StartHost().value();
  return n;
}

// Raw stack throughput: `bytes` over one stream to a host that discards them and answers one byte.
Task<Result<double>> rawStream(std::shared_ptr<p2p::Host> from, std::shared_ptr<p2p::Host> to, int64_t bytes) {
  p2p::PeerInfo info{to->Id(), to->ListenAddrs()};
  CO_TRY(co_await from->Connect(std::move(info)));
  const auto start = Clock::now();
  std::string protocol(kSink);
  CO_TRY_ASSIGN(auto s, co_await from->NewStream(to->Id(), std::move(protocol)));
  std::vector<uint8_t> buf(256 * 1024);
  for (int64_t sent = 0; sent < bytes;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - sent, static_cast<int64_t>(buf.size())));
    CO_TRY(co_await s->Write(std::span<const uint8_t>(buf.data(), n)));
    sent += static_cast<int64_t>(n);
  }
  uint8_t ack;
  CO_TRY(co_await p2p::ReadFull(*s, std::span<uint8_t>(&ack, 1)));
  s->Close();
  co_return static_cast<double>(bytes) / secondsSince(start) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t bytes = int64_t{1} << 30;
  int messages = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) bytes = std::stoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--messages") == 0) messages = std::stoi(argv[i + 1]);
  }
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("larkspan-node-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  asio::io_context io;      // the sending side
  asio::io_context homeIo;  // the receiving side, on its own thread

  // Raw single stream between two bare hosts.
  auto mkHost = [&](asio::io_context& ctx, bool listen) {
    p2p::HostConfig c;
    c.identity = p2p::PrivateKey::GenerateEd25519().value();
    if (listen) c.listenAddrs = {p2p::Multiaddr::Parse("/ip4/127.0.0.1/tcp/0").value()};
    c.enableQuic = false;
    return p2p::Host::Create(ctx.get_executor(), c).value();
  };
  auto sinkHost = mkHost(homeIo, true);
  auto sendHost = mkHost(io, false);
  // The sink answers one byte once the expected count arrived.
  sinkHost->SetStreamHandler(std::string(kSink), [bytes](std::shared_ptr<p2p::Stream> s) -> Task<> {
    std::vector<uint8_t> buf(256 * 1024);
    int64_t got = 0;
    while (got < bytes) {
      auto n = co_await s->ReadSome(buf);
      if (!n) co_return;
      got += static_cast<int64_t>(*n);
    }
    uint8_t ack = 1;
    (void)co_await s->Write(std::span<const uint8_t>(&ack, 1));
    s->Close();
  });
  auto home = makeNode(homeIo, dir / "home", true);
  auto homeAddrs = home->ServingHost()->ListenAddrs();
  auto homeWork = asio::make_work_guard(homeIo);
  std::thread homeThread([&] { homeIo.run(); });

  // The file to send, written out first so that it is real data in the page cache, as a file
  // the user just picked would be.
  const fs::path file = dir / "big.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937 gen(7);
    for (auto& c : block) c = static_cast<char>(gen());
    for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(block.size()))
      out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
  }
  const long rss0 = bench::ProcStatusKb("VmRSS");
  auto raw = run(io, rawStream(sendHost, sinkHost, bytes));
  if (!raw) {
    std::cerr << "raw stream: " << raw.error().Message() << "\n";
    return 1;
  }

  auto remote = makeNode(io, dir / "remote", false);
  const long rss1 = bench::ProcStatusKb("VmRSS");
  const auto start = Clock::now();
  auto sent = run(io, remote->SendFile(home->PeerID(), homeAddrs, file, "big.bin"));
  const double nodeMBs = static_cast<double>(bytes) / secondsSince(start) / 1e6;
  const long rss2 = bench::ProcStatusKb("VmRSS");
  if (!sent) {
    std::cerr << "file: " << sent.error().Message() << "\n";
    return 1;
  }
  fs::remove(dir / "home" / "recv" / "big.bin");
  fs::remove(file);
  std::printf("raw stream      %.0f MB/s\n", *raw);
  std::printf("node file       %.0f MB/s  (%.0f%% of raw; target >= 70%%)\n", nodeMBs, 100 * nodeMBs / *raw);
  std::printf("rss growth      %ld MB during the file (process held both sides; target < 64 MB), %ld MB before\n",
              (rss2 - rss1) / 1024, (rss1 - rss0) / 1024);

  // Round trips on the existing connection.
  std::vector<double> rtts;
  for (int i = 0; i < messages; ++i) {
    const auto t = Clock::now();
    auto r = run(io, remote->SendMessage(home->PeerID(), {}, "ping " + std::to_string(i)));
    if (!r) {
      std::cerr << "message: " << r.error().Message() << "\n";
      return 1;
    }
    rtts.push_back(secondsSince(t) * 1000);
  }
  std::sort(rtts.begin(), rtts.end());
  std::printf("message rtt     median %.3f ms over %d (target < 1 ms)\n", rtts[rtts.size() / 2], messages);

  // First message to a new peer: a fresh node each time.
  std::vector<double> firsts;
  for (int i = 0; i < 5; ++i) {
    auto fresh = makeNode(io, dir / ("fresh" + std::to_string(i)), false);
    const auto t = Clock::now();
    auto r = run(io, fresh->SendMessage(home->PeerID(), homeAddrs, "first"));
    firsts.push_back(secondsSince(t) * 1000);
    fresh->Close();
    if (!r) std::cerr << "first message: " << r.error().Message() << "\n";
  }
  std::sort(firsts.begin(), firsts.end());
  std::printf("first message   median %.2f ms (new connection, handshake included)\n", firsts[firsts.size() / 2]);

  // The same from js-libp2p, one fresh process per attempt so each dial is new.
  if (fs::exists("tests/js/node_peer.mjs")) {
    std::vector<double> js;
    const std::string target = homeAddrs.at(0).ToString() + "/p2p/" + home->PeerID().ToString();
    for (int i = 0; i < 3; ++i) {
      testing::ChildProcess p;
      if (!p.Start({"node", "node_peer.mjs", (dir / "js").string()}, "tests/js")) break;
      if (!p.ReadLine(10s)) break;
      p.WriteLine(nlohmann::json{{"cmd", "msg"}, {"addr", target}, {"text", "first"}}.dump());
      auto line = p.ReadLine(30s);
      if (!line) break;
      auto j = nlohmann::json::parse(*line);
      if (j.value("ok", false)) js.push_back(j["ms"].get<double>());
    }
    if (!js.empty()) {
      std::sort(js.begin(), js.end());
      std::printf("js first msg    median %.2f ms (ours is %.1fx faster; target >= 5x)\n", js[js.size() / 2],
                  js[js.size() / 2] / firsts[firsts.size() / 2]);
    }
  }
  remote->Close();
  sendHost->Close();
  io.run_for(50ms);
  asio::post(homeIo, [&] {
    home->Close();
    sinkHost->Close();
  });
  homeWork.reset();
  std::this_thread::sleep_for(100ms);
  homeIo.stop();
  homeThread.join();
  fs::remove_all(dir);
  return 0;
}
