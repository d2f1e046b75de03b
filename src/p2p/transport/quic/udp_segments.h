#pragma once
// Moving runs of QUIC packets through a UDP socket in as few system calls as the platform allows:
// segmentation offload on send, coalescing on receive. Either side may lack them; the packets on
// the wire are the same.
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <span>

#include "p2p/core/bytes.h"

namespace larkspan::p2p::quic {

using udp = boost::asio::ip::udp;

// How many packets one offloaded send may carry (the kernel's limit, within a 64 KiB datagram).
inline constexpr size_t kMaxSegmentsPerSend = 44;

struct SegmentSender {
  bool offload = true;  // cleared for good once the socket refuses offloaded sends

  // Sends `packets`, a run of packets of `segment` bytes each (the last may be shorter), as one
  // datagram per packet. Returns the bytes the socket took, always whole packets: fewer than
  // packets.size() when its buffer is full. Other errors count as sent, since UDP may lose them.
  size_t Send(udp::socket& socket, const udp::endpoint& to, BytesView packets, size_t segment);

  // The plain way: one system call per packet.
  static size_t SendEach(udp::socket& socket, const udp::endpoint& to, BytesView packets, size_t segment) {
    size_t sent = 0;
    while (sent < packets.size()) {
      size_t len = std::min(segment, packets.size() - sent);
      boost::system::error_code ec;
      socket.send_to(boost::asio::buffer(packets.data() + sent, len), to, 0, ec);
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again ||
          ec == boost::asio::error::no_buffer_space)
        break;
      sent += len;
    }
    return sent;
  }
};

// Asks the socket to hand over runs of packets from one sender in a single read, where it can.
void EnableReceiveCoalescing(udp::socket& socket);

// Reads one datagram, or a coalesced run of them, without waiting. `segment` receives the size of
// each packet in the run (the last may be shorter); it equals the length for a single datagram.
// Fails with would_block when nothing is queued.
size_t ReceiveSegments(udp::socket& socket, std::span<uint8_t> buf, udp::endpoint& from, size_t& segment,
                       boost::system::error_code& ec);

}  // namespace larkspan::p2p::quic
