#pragma once
// A loopback TCP connected pair for tests that want real sockets under a layer, without the
// transport and upgrader. Like MemConn, it poses as a secured connection.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <utility>

#include "p2p/core/connection.h"
#include "mem_conn.h"

namespace larkspan::p2p::testing {

class TcpTestConn : public SecureConn {
 public:
  TcpTestConn(asio::ip::tcp::socket socket, MemConnInfo info) : socket_(std::move(socket)), info_(std::move(info)) {
    // Disabling Nagle's algorithm sends small writes at once instead of holding them back for more
    // data.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Fail(kErrClosed);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    // Close may run while the read is pending; checking again reports that case as kErrClosed
    // instead of the aborted operation's kErrCanceled.
    if (closed_) co_return Fail(kErrClosed);
    if (ec == asio::error::eof) co_return Fail(kErrEOF);
    if (ec == asio::error::operation_aborted) co_return Fail(kErrCanceled);
    if (ec) co_return Fail(Error::New("tcp read: " + ec.message()));
    co_return n;
  }

  Task<Status> Write(BytesView data) override {
    if (closed_) co_return Fail(kErrClosed);
    // async_write completes only when all bytes are written or an error occurs.
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUseTuple);
    if (closed_) co_return Fail(kErrClosed);
    if (ec == asio::error::operation_aborted) co_return Fail(kErrCanceled);
    if (ec) co_return Fail(Error::New("tcp write: " + ec.message()));
    co_return Status{};
  }

  Task<Status> CloseWrite() override {
    if (closed_) co_return Fail(kErrClosed);
    boost::system::error_code ec;
    // Half-closes the socket so the peer reads EOF; a shutdown error is ignored.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return Status{};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    // Errors from close are ignored; pending operations finish with operation_aborted.
    socket_.close(ec);
  }

  Multiaddr LocalAddr() const override { return info_.localAddr; }
  Multiaddr RemoteAddr() const override { return info_.remoteAddr; }
  PeerId LocalPeer() const override { return info_.localPeer; }
  PeerId RemotePeer() const override { return info_.remotePeer; }
  PublicKey RemotePublicKey() const override { return info_.remoteKey; }
  std::string EarlyMuxer() const override { return info_.earlyMuxer; }
  std::string SecurityProtocol() const override { return info_.securityProtocol; }

 private:
  asio::ip::tcp::socket socket_;
  MemConnInfo info_;
  bool closed_ = false;
};

namespace detail {

inline Task<std::pair<std::shared_ptr<TcpTestConn>, std::shared_ptr<TcpTestConn>>> connectTcpPair(
    MemConnInfo dialer, MemConnInfo listener) {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  using namespace asio::experimental::awaitable_operators;
  // Both operations run together, so neither waits on the other to begin; the result is the
  // accepted socket.
  auto server = co_await (acceptor.async_accept(asio::use_awaitable) &&
                          client.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
  co_return std::pair{std::make_shared<TcpTestConn>(std::move(client), std::move(dialer)),
                      std::make_shared<TcpTestConn>(std::move(server), std::move(listener))};
}

}  // namespace detail

// Connects two sockets over 127.0.0.1 on a port the system picks. Plain functions and no default
// arguments: g++ 12 destroys default-argument temporaries of a call inside co_await twice.
inline Task<std::pair<std::shared_ptr<TcpTestConn>, std::shared_ptr<TcpTestConn>>> MakeTcpConnPair(
    MemConnInfo dialer, MemConnInfo listener) {
  return detail::connectTcpPair(std::move(dialer), std::move(listener));
}

inline Task<std::pair<std::shared_ptr<TcpTestConn>, std::shared_ptr<TcpTestConn>>> MakeTcpConnPair() {
  return detail::connectTcpPair(MemConnInfo{}, MemConnInfo{});
}

}  // namespace larkspan::p2p::testing
