// Datagrams arriving at a QUIC listener: garbage, truncated packets, forged headers. The input
// is a run of datagrams, each prefixed by its length (two bytes, big-endian). A fresh listener on
// 127.0.0.1 takes each input; whatever it answers goes to a loopback port nobody reads.
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "p2p/transport/quic/quic_transport.h"

namespace {

struct World {
  boost::asio::io_context io;
  std::shared_ptr<larkspan::p2p::Transport> transport =
      larkspan::p2p::MakeQuicTransport(io.get_executor(), *larkspan::p2p::PrivateKey::GenerateEd25519());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace larkspan::p2p;
  static World world;
  auto listener = world.transport->Listen(*Multiaddr::Parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  if (!listener) return 0;
  const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4::loopback(), 9);
  for (size_t pos = 0; pos + 2 <= size;) {
    size_t len = (size_t{data[pos]} << 8) | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    if (!HandleQuicDatagramForTest(**listener, from, BytesView(data + pos, len))) __builtin_trap();
    pos += len;
    world.io.poll();
  }
  (*listener)->Close();
  world.io.poll();
  return 0;
}
