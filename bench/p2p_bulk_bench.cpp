// Bulk transfer over one stream between two of our hosts on loopback (Noise + yamux over TCP), the
// receiver in a second process; beside it two js-libp2p peers doing the same when tests/js is
// present (run from the source folder). Prints throughput, the ratio and the receiver's memory
// growth.
//   p2p_bulk_bench [--bytes N] [--js-bytes N] [--js-dir DIR]
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "../tests/interop/child_process.h"
#include "../tests/interop/test_protocols.h"
#include "js_pair.h"
#include "proc_status.h"

using namespace larkspan;
using namespace larkspan::p2p;
using larkspan::bench::ProcStatusKb;
using larkspan::bench::RunJsPair;
using namespace std::chrono_literals;

namespace {

// Each call makes a fresh Ed25519 identity, so the sender and the receiver always get distinct
// peer IDs. Only a listening host gets an address, an ephemeral loopback TCP port. Noise is listed
// before TLS, and the protocol actually used is read back from the connection later. Any failure
// ends the whole process, because neither the serving child nor the sender can go on without a
// host.
std::shared_ptr<Host> makeHost(asio::io_context& io, bool listen) {
  HostConfig cfg;
  cfg.identity = *PrivateKey::GenerateEd25519();
  if (listen) cfg.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  cfg.security = {"/noise", "/tls/1.0.0"};
  auto h = Host::Create(io.get_executor(), cfg);
  if (!h) {
    std::cerr << "host: " << h.error().Message() << "\n";
    std::exit(1);
  }
  return *h;
}

// The receiving process: prints its address, answers "rss" with its memory figures.
int serve() {
  // The work guard keeps `io.run()` from returning while nothing is pending, so the child stays up
  // between transfers until stdin closes.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto host = makeHost(io, true);
  host->SetStreamHandler(p2p::testing::kSinkProtocol, p2p::testing::SinkHandler);
  // The parent reads exactly two lines in this order, ADDR first and then the startup RSS it uses
  // as baseline. `std::endl` flushes each line so it reaches the pipe at once.
  std::cout << "ADDR " << host->Addrs()[0].ToString() << "/p2p/" << host->Id().ToString() << std::endl;
  std::cout << "RSS " << ProcStatusKb("VmRSS") << std::endl;
  // `io.run()` blocks this thread, so stdin is read on a thread of its own. When stdin ends, the
  // close is posted onto io's thread so the host is closed on its own executor. Dropping the guard
  // then lets `run` return.
  std::thread input([&] {
    std::string line;
    // Only an exact "rss" line gets an answer, with current RSS and peak (VmHWM) in kB. Any other
    // line is ignored.
    while (std::getline(std::cin, line))
      if (line == "rss") std::cout << "RSS " << ProcStatusKb("VmRSS") << " PEAK " << ProcStatusKb("VmHWM") << std::endl;
    asio::post(io, [&] {
      host->Close();
      work.reset();
    });
  });
  io.run();
  input.join();
  return 0;
}

// The clock starts after Connect but before NewStream, so stream negotiation is timed and
// connection setup is not. The 1 MiB pattern block is reused for every write, and the last write
// is cut to the remainder. For example, 64 MiB + 100 bytes gives 64 full writes and then one of
// 100. The result is elapsed seconds, not a rate.
Task<Result<double>> sendBulk(std::shared_ptr<Host> h, PeerInfo peer, uint64_t bytes) {
  CO_TRY(co_await h->Connect(peer));
  auto started = Clock::now();
  CO_TRY_ASSIGN(auto s, co_await h->NewStream(peer.id, p2p::testing::kSinkProtocol));
  auto block = p2p::testing::PatternBytes(1 << 20, 1);
  for (uint64_t off = 0; off < bytes; off += block.size()) {
    auto n = std::min<uint64_t>(block.size(), bytes - off);
    CO_TRY(co_await s->Write(BytesView(block.data(), n)));
  }
  // The half-close lets the sink see end of stream, after which it answers with its 8-byte count.
  CO_TRY(co_await s->CloseWrite());
  Bytes count(8);
  CO_TRY(co_await ReadFull(*s, count));
  s->Close();
  uint64_t got = 0;
  // The count is decoded most significant byte first. For example, {0,0,0,0,0x40,0,0,0} gives
  // 0x40000000, which is 1 GiB.
  for (auto b : count) got = got << 8 | b;
  if (got != bytes) co_return Fail("receiver counted " + std::to_string(got));
  co_return std::chrono::duration<double>(Clock::now() - started).count();
}

// `rssGrowthKb` stays -1 when the child's answer is missing or unparsable, and main then skips
// that line. `security` holds "security+muxer".
struct Figures {
  double seconds = 0;
  long rssGrowthKb = -1;
  std::string security;
};

std::optional<Figures> runOurs(const char* self, uint64_t bytes) {
  larkspan::testing::ChildProcess child;
  if (!child.Start({self, "--serve"})) return std::nullopt;
  auto addrLine = child.ReadLine(30s);
  auto rssLine = child.ReadLine(30s);
  if (!addrLine || !rssLine || addrLine->rfind("ADDR ", 0) != 0) return std::nullopt;
  // `substr(5)` drops "ADDR ". The peer ID part is then split off the multiaddr to build the
  // PeerInfo.
  auto full = *Multiaddr::Parse(addrLine->substr(5));
  auto [addr, id] = full.SplitPeerId();
  long baseline = std::stol(rssLine->substr(4));

  asio::io_context io;
  auto host = makeHost(io, false);
  PeerInfo peer{*id, {addr}};
  std::optional<Result<double>> warm, timed;
  // A 64 MiB warm-up goes first on the same connection, so the timed run reuses it. The loop also
  // ends if `run_one` returns 0 because io ran out of work.
  asio::co_spawn(io, sendBulk(host, peer, 64 << 20), [&](std::exception_ptr, Result<double> r) { warm = r; });
  while (!warm && io.run_one()) {
  }
  std::string security;
  // Read after the warm-up, while a connection to the peer exists.
  if (auto conns = host->ConnsToPeer(peer.id); !conns.empty())
    security = conns[0]->SecurityProtocol() + "+" + conns[0]->MuxerProtocol();
  asio::co_spawn(io, sendBulk(host, peer, bytes), [&](std::exception_ptr, Result<double> r) { timed = r; });
  while (!timed && io.run_one()) {
  }
  host->Close();
  // `restart` clears a stopped state left by the `run_one` loops. The short `run_for` then lets
  // the close's handlers run.
  io.restart();
  io.run_for(100ms);
  if (!timed || !*timed) {
    std::cerr << "transfer failed: " << (timed ? timed->error().Message() : "no result") << "\n";
    return std::nullopt;
  }
  Figures f;
  f.seconds = **timed;
  f.security = security;
  // Growth is peak minus the startup baseline, so it covers both the warm-up and the timed
  // transfer.
  child.WriteLine("rss");
  if (auto l = child.ReadLine(10s)) {
    long rss = 0, peak = 0;
    if (std::sscanf(l->c_str(), "RSS %ld PEAK %ld", &rss, &peak) == 2) f.rssGrowthKb = peak - baseline;
  }
  return f;
}

// A non-positive duration yields 0 instead of a division by zero or a negative rate.
double mbps(uint64_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / secs / 1e6 : 0; }

}  // namespace

int main(int argc, char** argv) {
  uint64_t bytes = 1ull << 30, jsBytes = 256ull << 20;
  std::string jsDir = "tests/js";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // "--serve" returns straight into child mode wherever it appears. A value option with no
    // following argument is ignored.
    if (a == "--serve") return serve();
    if (a == "--bytes" && i + 1 < argc) bytes = std::stoull(argv[++i]);
    else if (a == "--js-bytes" && i + 1 < argc) jsBytes = std::stoull(argv[++i]);
    else if (a == "--js-dir" && i + 1 < argc) jsDir = argv[++i];
  }
  auto ours = runOurs(argv[0], bytes);
  if (!ours) {
    std::cerr << "p2p bulk: our transfer failed\n";
    return 1;
  }
  std::optional<double> jsSeconds = RunJsPair(jsDir, jsBytes, {});

  // Rates are in decimal MB (1e6), while sizes are printed in MiB (bytes >> 20).
  double our = mbps(bytes, ours->seconds);
  std::printf("one stream over TCP on loopback, ours over %s\n", ours->security.c_str());
  std::printf("%-28s %10s %9s %10s\n", "", "MiB", "seconds", "MB/s");
  std::printf("%-28s %10llu %9.2f %10.0f\n", "larkspan -> larkspan", static_cast<unsigned long long>(bytes >> 20),
              ours->seconds, our);
  if (jsSeconds) {
    double theirs = mbps(jsBytes, *jsSeconds);
    std::printf("%-28s %10llu %9.2f %10.0f\n", "js-libp2p -> js-libp2p", static_cast<unsigned long long>(jsBytes >> 20),
                *jsSeconds, theirs);
    std::printf("%-28s %31.1fx  (target >= 10x)\n", "ratio larkspan / js", theirs > 0 ? our / theirs : 0);
  } else {
    std::printf("%-28s %31s\n", "js-libp2p -> js-libp2p", "skipped (no tests/js)");
  }
  std::printf("%-28s %31.1f  (target >= 1000)\n", "larkspan MB/s", our);
  if (ours->rssGrowthKb >= 0)
    std::printf("%-28s %28.1f MB  (target < 64)\n", "receiver RSS growth", ours->rssGrowthKb / 1024.0);
  return 0;
}
