// Bulk transfer over one QUIC stream between two transports on loopback, each side on its own
// thread and io_context, as two hosts would run; beside it two js-libp2p peers over QUIC when
// tests/js is present (run from the source folder).
//   p2p_quic_bench [MiB] [js MiB]
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "js_pair.h"
#include "p2p/transport/quic/quic_transport.h"

using namespace larkspan;
using namespace larkspan::p2p;

int main(int argc, char** argv) {
  // The argument is in MiB, 512 by default, and is multiplied up to bytes. Because the client
  // writes whole 1 MiB chunks, the amount sent matches `totalBytes` exactly.
  const size_t totalBytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512) * 1024 * 1024;
  asio::io_context serverIo, clientIo;
  auto serverKey = *PrivateKey::GenerateEd25519();
  auto clientKey = *PrivateKey::GenerateEd25519();
  auto serverT = MakeQuicTransport(serverIo.get_executor(), serverKey);
  auto clientT = MakeQuicTransport(clientIo.get_executor(), clientKey);
  // Port 0 picks an ephemeral UDP port. `Addr()` later gives the bound address to dial.
  auto listener = serverT->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Message().c_str());
    return 1;
  }
  // Carries the receiver's byte count from the server thread to main.
  std::promise<size_t> received;
  asio::co_spawn(serverIo, [&]() -> Task<> {
    auto conn = co_await (*listener)->Accept();
    if (!conn) co_return;
    auto s = co_await (*conn)->AcceptStream();
    if (!s) co_return;
    std::vector<uint8_t> buf(256 * 1024);
    size_t n = 0;
    // A failed ReadSome is taken as end of stream, which the client's CloseWrite produces.
    for (;;) {
      auto r = co_await (*s)->ReadSome(buf);
      if (!r) break;
      n += *r;
    }
    (void)co_await (*s)->CloseWrite();
    received.set_value(n);
    std::vector<uint8_t> one(1);
    (void)co_await (*s)->ReadSome(one);
  }, asio::detached);
  // Keeps `serverIo.run()` going after the receiving coroutine finishes, until the guard is reset
  // during shutdown.
  auto guard = asio::make_work_guard(serverIo);
  std::thread serverThread([&] { serverIo.run(); });

  double seconds = 0;
  asio::co_spawn(clientIo, [&]() -> Task<> {
    // The dial names the peer ID derived from the server's key.
    auto conn = co_await clientT->Dial((*listener)->Addr(), PeerId::FromPublicKey(serverKey.Public()));
    if (!conn) {
      std::fprintf(stderr, "dial: %s\n", conn.error().Message().c_str());
      co_return;
    }
    auto s = co_await (*conn)->OpenStream();
    if (!s) co_return;
    std::vector<uint8_t> chunk(1024 * 1024, 0x5a);
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < totalBytes; sent += chunk.size())
      if (!co_await (*s)->Write(chunk)) co_return;
    (void)co_await (*s)->CloseWrite();
    std::vector<uint8_t> buf(16);
    (void)co_await (*s)->ReadSome(buf);  // EOF once the receiver has everything
    // `seconds` stays 0 on every early return, and main treats that as failure.
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (*conn)->Close();
  }, asio::detached);
  // No guard is held on clientIo, so this returns once the client coroutine ends.
  clientIo.run();
  auto got = received.get_future();
  // Waits up to 5 s for the server's count, and uses 0 if it is not ready.
  size_t n = got.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? got.get() : 0;
  guard.reset();
  asio::post(serverIo, [&] { (*listener)->Close(); });
  serverIo.stop();
  serverThread.join();
  // Failure needs either no timing or a short count. Either one means the run is rejected.
  if (seconds <= 0 || n != totalBytes) {
    std::printf("quic bulk: failed (received %zu of %zu bytes)\n", n, totalBytes);
    return 1;
  }
  const double ours = static_cast<double>(totalBytes) / seconds / 1e6;
  std::printf("one stream over QUIC on loopback\n");
  std::printf("%-28s %10s %9s %10s\n", "", "MiB", "seconds", "MB/s");
  std::printf("%-28s %10zu %9.2f %10.0f\n", "larkspan -> larkspan", totalBytes >> 20, seconds, ours);
  // js size in MiB, 128 by default. "--quic" selects the js peers' QUIC transport.
  const uint64_t jsBytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 128) * 1024 * 1024;
  if (auto js = larkspan::bench::RunJsPair("tests/js", jsBytes, {"--quic"})) {
    const double theirs = static_cast<double>(jsBytes) / *js / 1e6;
    std::printf("%-28s %10llu %9.2f %10.0f\n", "js-libp2p -> js-libp2p", static_cast<unsigned long long>(jsBytes >> 20),
                *js, theirs);
    std::printf("%-28s %31.1fx\n", "ratio larkspan / js", theirs > 0 ? ours / theirs : 0);
  } else {
    std::printf("%-28s %31s\n", "js-libp2p -> js-libp2p", "skipped (no tests/js)");
  }
  std::printf("%-28s %31.0f  (target >= 300)\n", "larkspan MB/s", ours);
  return 0;
}
