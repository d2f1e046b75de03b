#include "p2p/transport/quic/udp_segments.h"

namespace larkspan::p2p::quic {

// Windows has its own offloads (USO, URO) behind WSASendMsg; until they are wired in, one call
// per packet.
size_t SegmentSender::Send(udp::socket& socket, const udp::endpoint& to, BytesView packets, size_t segment) {
  return SendEach(socket, to, packets, segment);
}

void EnableReceiveCoalescing(udp::socket&) {}

size_t ReceiveSegments(udp::socket& socket, std::span<uint8_t> buf, udp::endpoint& from, size_t& segment,
                       boost::system::error_code& ec) {
  size_t n = socket.receive_from(boost::asio::buffer(buf.data(), buf.size()), from, 0, ec);
  segment = n;
  return n;
}

}  // namespace larkspan::p2p::quic
