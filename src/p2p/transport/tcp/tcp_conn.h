#pragma once
// A RawConn over a TCP socket (TCP_NODELAY on). Reads honour an optional deadline; every wait
// honours per-operation cancellation.
#include <boost/asio/ip/tcp.hpp>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

class TcpConn final : public RawConn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  ~TcpConn() override;

  // Fails with kErrEOF after the remote's FIN, kErrStreamReset after an RST, kErrClosed after
  // Close, kErrTimeout once the read deadline passes.
  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // Writers must not overlap: the layers above keep one writer at a time.
  Task<Status> Write(BytesView data) override;
  Task<Status> CloseWrite() override;
  void Close() override;
  Multiaddr LocalAddr() const override { return local_; }
  Multiaddr RemoteAddr() const override { return remote_; }

  // Applies to reads in progress from the next wait on, and to later ones; Deadline::max() clears.
  void SetReadDeadline(Deadline d) { readDeadline_ = d; }
  bool IsClosed() const { return closed_; }

 private:
  Error mapError(const boost::system::error_code& ec) const;

  asio::ip::tcp::socket socket_;
  Multiaddr local_;
  Multiaddr remote_;
  Deadline readDeadline_ = Deadline::max();
  bool closed_ = false;
};

}  // namespace larkspan::p2p
