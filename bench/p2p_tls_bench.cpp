// TCP hosts secured by TLS and by Noise, side by side: handshake plus first stream, and bulk
// transfer over one yamux stream. The listening host runs on its own thread and io_context.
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

constexpr const char* kSinkProtocol = "/larkspan/bench/sink/1.0.0";
constexpr int kHandshakeRounds = 20;

struct Figures {
  double handshakeMs = 0;  // median of kHandshakeRounds fresh connections
  double bulkMBps = 0;
  bool ok = false;
};

HostConfig clientConfig(const std::string& security) {
  HostConfig c{.identity = *PrivateKey::GenerateEd25519()};
  c.security = {security};
  c.enableQuic = false;
  return c;
}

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

Figures measure(const std::string& security, size_t totalBytes) {
  Figures f;
  asio::io_context serverIo, clientIo;
  HostConfig sc{.identity = *PrivateKey::GenerateEd25519()};
  sc.listenAddrs = {*Multiaddr::Parse("/ip4/127.0.0.1/tcp/0")};
  sc.security = {security};
  sc.enableQuic = false;
  auto server = Host::Create(serverIo.get_executor(), sc);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Message().c_str());
    return f;
  }
  size_t received = 0;
  (*server)->SetStreamHandler(kSinkProtocol, [&received](std::shared_ptr<Stream> s) -> Task<> {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      auto r = co_await s->ReadSome(buf);
      if (!r) break;
      received += *r;
    }
    (void)co_await s->CloseWrite();
    s->Close();
  });
  PeerInfo info{(*server)->Id(), (*server)->ListenAddrs()};
  auto guard = asio::make_work_guard(serverIo);
  std::thread serverThread([&] { serverIo.run(); });

  asio::co_spawn(
      clientIo,
      [&]() -> Task<> {
        std::vector<double> times;
        for (int i = 0; i < kHandshakeRounds; ++i) {
          auto ms = co_await handshakeAndFirstStream(info, security);
          if (!ms) {
            std::fprintf(stderr, "%s handshake: %s\n", security.c_str(), ms.error().Message().c_str());
            co_return;
          }
          times.push_back(*ms);
        }
        std::sort(times.begin(), times.end());
        f.handshakeMs = times[times.size() / 2];
        auto rate = co_await bulk(info, security, totalBytes);
        if (!rate) {
          std::fprintf(stderr, "%s bulk: %s\n", security.c_str(), rate.error().Message().c_str());
          co_return;
        }
        f.bulkMBps = *rate;
        f.ok = true;
      },
      asio::detached);
  clientIo.run();
  guard.reset();
  std::promise<void> closed;
  asio::post(serverIo, [&] {
    (*server)->Close();
    closed.set_value();
  });
  closed.get_future().wait_for(std::chrono::seconds(5));
  serverIo.stop();
  serverThread.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t totalBytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) * 1024 * 1024;
  Figures tls = measure("/tls/1.0.0", totalBytes);
  Figures noise = measure("/noise", totalBytes);
  for (auto [name, f] : {std::pair{"tls  ", tls}, std::pair{"noise", noise}}) {
    if (!f.ok) {
      std::printf("tcp+%s+yamux: failed\n", name);
      continue;
    }
    std::printf("tcp+%s+yamux: handshake + first stream %.2f ms (median of %d), bulk %zu MiB at %.0f MB/s\n", name,
                f.handshakeMs, kHandshakeRounds, totalBytes >> 20, f.bulkMBps);
  }
  if (!tls.ok || !noise.ok) return 1;
  std::printf("tls vs noise: handshake %s, bulk %s 1 GB/s\n", tls.handshakeMs <= noise.handshakeMs ? "faster" : "SLOWER",
              tls.bulkMBps >= 1000 ? "meets" : "BELOW");
  return 0;
}
