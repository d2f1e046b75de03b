// TCP hosts secured by TLS and by Noise, side by side: handshake plus first stream, and bulk
// transfer over one yamux stream. The listening host runs on its own thread and io_context.
//   p2p_tls_bench [MiB of bulk, default 1024] [handshake rounds, default 20]
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "p2p/host/host.h"

using namespace larkspan;
using namespace larkspan::p2p;

namespace {

// One protocol serves both the handshake probe and the bulk sink.
constexpr const char* kSinkProtocol = "/larkspan/bench/sink/1.0.0";

// `ok` is set only after both the handshake median and the bulk rate exist for that protocol.
// Otherwise the entry keeps its zeros.
struct Figures {
  double handshakeMs = 0;  // median over fresh connections
  double bulkMBps = 0;
  bool ok = false;
};

// Each call makes a new identity, so every round dials as a new peer. The host does not listen,
// offers only the one security protocol, and has QUIC off so TCP is used.
HostConfig clientConfig(const std::string& security) {
  HostConfig c{.identity = *PrivateKey::GenerateEd25519()};
  c.security = {security};
  c.enableQuic = false;
  return c;
}

// A new client host per round makes each connection fresh. The timed span covers Connect plus
// NewStream, which includes the security and muxer handshakes and protocol negotiation. The host
// is closed on both the failure and the success path.
Task<Result<double>> handshakeAndFirstStream(PeerInfo server, std::string security) {
  auto ex = co_await asio::this_coro::executor;
  CO_TRY_ASSIGN(auto host, Host::Create(ex, clientConfig(security)));
  auto start = std::chrono::steady_clock::now();
  Status st = co_await host->Connect(server);
  if (!st) {
    host->Close();
    co_return Fail(st.error());
  }
  auto s = co_await host->NewStream(server.id, kSinkProtocol);
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (s) (*s)->Close();
  host->Close();
  if (!s) co_return Fail(s.error());
  co_return ms;
}

Task<Result<double>> bulk(PeerInfo server, std::string security, size_t totalBytes) {
  auto ex = co_await asio::this_coro::executor;
  CO_TRY_ASSIGN(auto host, Host::Create(ex, clientConfig(security)));
  // The lambda holds the fallible steps, so an early CO_TRY return still reaches `host->Close()`
  // below. Timing starts after the stream is open, so only data transfer is measured.
  auto run = [&]() -> Task<Result<double>> {
    CO_TRY(co_await host->Connect(server));
    CO_TRY_ASSIGN(auto s, co_await host->NewStream(server.id, kSinkProtocol));
    std::vector<uint8_t> chunk(1024 * 1024, 0x5a);
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < totalBytes; sent += chunk.size()) CO_TRY(co_await s->Write(chunk));
    CO_TRY(co_await s->CloseWrite());
    std::vector<uint8_t> buf(16);
    (void)co_await s->ReadSome(buf);  // EOF once the sink has everything
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    s->Close();
    co_return static_cast<double>(totalBytes) / seconds / 1e6;
  };
  auto r = co_await run();
  host->Close();
  co_return r;
}

// One listening host per security protocol, on the server thread.
struct Server {
  // `security` is the single protocol this server accepts. `info` holds its ID and listen
  // addresses for clients to dial.
  std::string security;
  std::shared_ptr<Host> host;
  PeerInfo info;
};

// Every server's handler adds into the same `received` counter. The counter is only written on the
// server thread.
std::optional<Server> startServer(asio::io_context& io, const std::string& security, size_t* received) {
  HostConfig sc{.identity = *PrivateKey::GenerateEd25519()};
  sc.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  sc.security = {security};
  sc.enableQuic = false;
  auto server = Host::Create(io.get_executor(), sc);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Message().c_str());
    return std::nullopt;
  }
  (*server)->SetStreamHandler(kSinkProtocol, [received](std::shared_ptr<Stream> s) -> Task<> {
    std::vector<uint8_t> buf(256 * 1024);
    // Reads until ReadSome fails at end of stream. CloseWrite then gives the client the EOF it
    // waits for before stopping its clock.
    for (;;) {
      auto r = co_await s->ReadSome(buf);
      if (!r) break;
      *received += *r;
    }
    (void)co_await s->CloseWrite();
    s->Close();
  });
  return Server{security, *server, PeerInfo{(*server)->Id(), (*server)->ListenAddrs()}};
}

// Handshake rounds alternate between the protocols, so that both meet the same allocator and cache
// state; then each moves totalBytes in bulk.
std::vector<Figures> measure(const std::vector<std::string>& securities, size_t totalBytes, int rounds) {
  // Entries start with `ok` false, so an early return on a server failure reports every protocol
  // as failed.
  std::vector<Figures> figures(securities.size());
  asio::io_context serverIo, clientIo;
  size_t received = 0;
  std::vector<Server> servers;
  for (const auto& security : securities) {
    auto server = startServer(serverIo, security, &received);
    if (!server) return figures;
    servers.push_back(std::move(*server));
  }
  auto guard = asio::make_work_guard(serverIo);
  std::thread serverThread([&] { serverIo.run(); });

  asio::co_spawn(
      clientIo,
      [&]() -> Task<> {
        std::vector<std::vector<double>> times(servers.size());
        // Each round runs every protocol once, in list order.
        for (int i = 0; i < rounds; ++i) {
          for (size_t k = 0; k < servers.size(); ++k) {
            auto ms = co_await handshakeAndFirstStream(servers[k].info, servers[k].security);
            if (!ms) {
              std::fprintf(stderr, "%s handshake: %s\n", servers[k].security.c_str(), ms.error().Message().c_str());
              // The first handshake failure ends the whole coroutine, leaving every figure unset.
              co_return;
            }
            times[k].push_back(*ms);
          }
        }
        for (size_t k = 0; k < servers.size(); ++k) {
          std::sort(times[k].begin(), times[k].end());
          // The element at size/2 of the sorted times. With 20 rounds this is index 10, the upper
          // middle.
          figures[k].handshakeMs = times[k][times[k].size() / 2];
          // A failed bulk run leaves this protocol and any later ones with `ok` false, while
          // earlier ones keep their figures.
          auto rate = co_await bulk(servers[k].info, servers[k].security, totalBytes);
          if (!rate) {
            std::fprintf(stderr, "%s bulk: %s\n", servers[k].security.c_str(), rate.error().Message().c_str());
            co_return;
          }
          figures[k].bulkMBps = *rate;
          figures[k].ok = true;
        }
      },
      asio::detached);
  clientIo.run();
  guard.reset();
  // Waits up to 5 s for the posted closes to run on the server thread before stopping it, so the
  // hosts are closed on their own executor.
  std::promise<void> closed;
  asio::post(serverIo, [&] {
    for (auto& server : servers) server.host->Close();
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(5));
  serverIo.stop();
  serverThread.join();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t totalBytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * 1024 * 1024;
  // Clamped to at least 1, so a 0 or unparsable value still leaves one time to take the median of.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  // The list order fixes the indices: figures[0] is TLS and figures[1] is Noise.
  auto figures = measure({"/tls/1.0.0", "/noise"}, totalBytes, rounds);
  const Figures& tls = figures[0];
  const Figures& noise = figures[1];
  for (auto [name, f] : {std::pair{"tls  ", tls}, std::pair{"noise", noise}}) {
    if (!f.ok) {
      std::printf("tcp+%s+yamux: failed\n", name);
      continue;
    }
    std::printf("tcp+%s+yamux: handshake + first stream %.2f ms (median of %d), bulk %zu MiB at %.0f MB/s\n", name,
                f.handshakeMs, rounds, totalBytes >> 20, f.bulkMBps);
  }
  if (!tls.ok || !noise.ok) return 1;
  // TLS counts as "faster" on a tie. Bulk is judged against a fixed 1000 MB/s, not against Noise.
  std::printf("tls vs noise: handshake %s, bulk %s 1 GB/s\n", tls.handshakeMs <= noise.handshakeMs ? "faster" : "SLOWER",
              tls.bulkMBps >= 1000 ? "meets" : "BELOW");
  return 0;
}
