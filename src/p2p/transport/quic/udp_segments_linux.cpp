/*
 * Linux batching for QUIC over UDP. Sends attach a UDP_SEGMENT control message so one sendmsg
 * carries a whole run of equal-size packets. If the kernel refuses that, the sender falls back for
 * good to one send per packet. Receives enable UDP_GRO, and ReceiveSegments reads the per-packet
 * size of a coalesced run from the control message recvmsg returns.
 */
#include <linux/udp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/quic/udp_segments.h"

#ifndef UDP_SEGMENT
// Defines the option names for system headers that lack them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace larkspan::p2p::quic {

size_t SegmentSender::Send(udp::socket& socket, const udp::endpoint& to, BytesView packets, size_t segment) {
  // The plain path is used with offload off or for a single packet; for example, 1200 bytes with
  // segment 1200.
  if (!offload || packets.size() <= segment) return SendEach(socket, to, packets, segment);
  iovec iov{const_cast<uint8_t*>(packets.data()), packets.size()};
  // Room for exactly one control message holding a 16-bit segment size.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = IPPROTO_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto size = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  for (;;) {
    // The kernel takes the whole run or none of it, so success reports every byte.
    if (::sendmsg(socket.native_handle(), &msg, 0) >= 0) return packets.size();
    if (errno == EINTR) continue;
    // A full buffer reports 0 bytes, so the caller waits for writability and offers the run again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    // These errors mean offload does not work here. It is turned off for this sender and the same
    // packets go out one by one.
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT) {
      offload = false;  // no offload on this path or kernel
      return SendEach(socket, to, packets, segment);
    }
    // Any other error counts the run as sent, and QUIC's loss recovery resends it.
    return packets.size();  // e.g. an ICMP error reported late: the packets count as lost
  }
}

void EnableReceiveCoalescing(udp::socket& socket) {
  int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_UDP, UDP_GRO, &on, sizeof on);
}

size_t ReceiveSegments(udp::socket& socket, std::span<uint8_t> buf, udp::endpoint& from, size_t& segment,
                       boost::system::error_code& ec) {
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    // Maps both spellings to would_block, the single code the read loops compare against.
    if (errno == EAGAIN || errno == EWOULDBLOCK) ec = boost::asio::error::would_block;
    return 0;
  }
  ec = {};
  from.resize(msg.msg_namelen);
  // Defaults to one datagram; a UDP_GRO message overrides it. For example, three 1200-byte packets
  // read as n = 3600 with segment 1200.
  segment = static_cast<size_t>(n);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = static_cast<size_t>(size);
    }
  }
  return static_cast<size_t>(n);
}

}  // namespace larkspan::p2p::quic
