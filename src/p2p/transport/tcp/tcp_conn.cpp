/*
 * Wraps a connected TCP socket as a RawConn. The constructor records both addresses once, and
 * reads, writes and half-close translate Asio error codes through mapError. The closed_ flag set
 * by Close makes later calls fail with kErrClosed and takes precedence over any other error code
 * once set.
 */
#include "p2p/transport/tcp/tcp_conn.h"

#include <boost/asio/write.hpp>

#include "p2p/transport/tcp/tcp_addr.h"

namespace larkspan::p2p {

TcpConn::TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // A failed lookup leaves that address empty; the same ec is reused, so each call overwrites the
  // previous result.
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = MultiaddrOf(ep);
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = MultiaddrOf(ep);
}

TcpConn::~TcpConn() { Close(); }

Error TcpConn::mapError(const boost::system::error_code& ec) const {
  // Checked first so that an abort caused by our own Close reads as kErrClosed rather than
  // kErrCanceled.
  if (closed_) return kErrClosed;
  if (ec == asio::error::eof) return kErrEOF;
  if (ec == asio::error::operation_aborted) return kErrCanceled;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return Error::Wrapping(kErrStreamReset, "tcp: " + ec.message());
  return Error::New("tcp: " + ec.message());
}

Task<Result<size_t>> TcpConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return Fail(kErrClosed);
  if (readDeadline_ == Deadline::max()) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(mapError(ec));
    co_return n;
  }
  // A deadline already past fails without starting a read; otherwise the read races a timer, and
  // whichever ends first cancels the other.
  if (Clock::now() >= readDeadline_) co_return Fail(kErrTimeout);
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket_.get_executor(), readDeadline_);
  auto r = co_await (socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple) ||
                     timer.async_wait(kUseTuple));
  // Index 1 means the timer finished first; closed_ is checked in case Close ran during the wait.
  if (r.index() == 1) co_return Fail(closed_ ? kErrClosed : kErrTimeout);
  auto [ec, n] = std::get<0>(r);
  if (ec) co_return Fail(mapError(ec));
  co_return n;
}

Task<Status> TcpConn::Write(BytesView data) {
  if (closed_) co_return Fail(kErrClosed);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUseTuple);
  if (ec) co_return Fail(mapError(ec));
  co_return Status{};
}

Task<Status> TcpConn::CloseWrite() {
  if (closed_) co_return Fail(kErrClosed);
  boost::system::error_code ec;
  // Sends FIN only; reading stays possible until the remote closes its side.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return Fail(mapError(ec));
  co_return Status{};
}

void TcpConn::Close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace larkspan::p2p
