/*
 * Implements the TCP transport: Dial connects under a timeout and runs the outbound upgrade, and
 * Listen binds an acceptor and starts a TcpListener. The listener's accept loop hands each socket
 * to a detached upgrade coroutine tracked in pending_ by id, and finished connections queue in the
 * ready_ channel for Accept. slotFreed_ is a timer used only as a wake-up signal: the loop parks
 * on it while kMaxPendingUpgrades upgrades run, and every ending upgrade cancels it. Close shuts
 * the acceptor and channel and closes each raw connection still upgrading.
 */
#include "p2p/transport/tcp/tcp_transport.h"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <map>

#include "p2p/transport/tcp/tcp_addr.h"

namespace larkspan::p2p {

namespace {

using ConnChannel =
    asio::experimental::channel<void(boost::system::error_code, std::shared_ptr<Connection>)>;

class TcpListener final : public Listener, public std::enable_shared_from_this<TcpListener> {
 public:
  TcpListener(asio::ip::tcp::acceptor acceptor, std::shared_ptr<Upgrader> upgrader)
      : acceptor_(std::move(acceptor)),
        upgrader_(std::move(upgrader)),
        ready_(acceptor_.get_executor(), 16),
        slotFreed_(acceptor_.get_executor()),
        addr_(MultiaddrOf(acceptor_.local_endpoint())) {}

  // Must be called once the listener is owned by a shared_ptr, since shared_from_this is used
  // here; the loop's copy keeps the listener alive while it runs.
  void Start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(shared_from_this()), asio::detached); }

  Task<Result<std::shared_ptr<Connection>>> Accept() override {
    if (closed_) co_return Fail(kErrClosed);
    auto [ec, conn] = co_await ready_.async_receive(kUseTuple);
    // A receive error comes from Close closing the channel or from this receive being cancelled.
    if (ec) co_return Fail(closed_ ? kErrClosed : kErrCanceled);
    co_return conn;
  }

  Multiaddr Addr() const override { return addr_; }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    ready_.close();
    slotFreed_.cancel();
    // Upgrades in progress end when their sockets go.
    auto pending = std::move(pending_);
    for (auto& [id, weak] : pending)
      if (auto c = weak.lock()) c->Close();
  }

 private:
  static Task<> acceptLoop(std::shared_ptr<TcpListener> self) {
    while (!self->closed_) {
      // At the limit, later connections wait in the kernel's backlog until an upgrade ends: a
      // peer that dials many at once (js does for an address without a peer ID) sees them
      // through instead of having the surplus cut off before the handshake.
      if (self->pending_.size() >= kMaxPendingUpgrades) {
        // Expiry at max means the wait ends only when upgrade or Close cancels the timer.
        self->slotFreed_.expires_at(asio::steady_timer::time_point::max());
        co_await self->slotFreed_.async_wait(kUseTuple);
        continue;
      }
      auto [ec, socket] = co_await self->acceptor_.async_accept(kUseTuple);
      // After Close, accept completes with an abort or a socket; either way the loop stops, and an
      // accepted socket is dropped.
      if (self->closed_) break;
      if (ec) {
        // Out of descriptors and the like: back off instead of spinning.
        if (ec == asio::error::operation_aborted) break;
        asio::steady_timer t(self->acceptor_.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(kUseTuple);
        continue;
      }
      auto raw = std::make_shared<TcpConn>(std::move(socket));
      auto id = self->nextId_++;
      // Only a weak reference is kept: the upgrade coroutine owns the connection, while Close can
      // still reach it to end the handshake.
      self->pending_[id] = raw;
      asio::co_spawn(self->acceptor_.get_executor(), upgrade(self, id, raw), asio::detached);
    }
  }

  static Task<> upgrade(std::shared_ptr<TcpListener> self, uint64_t id, std::shared_ptr<TcpConn> raw) {
    auto conn = co_await self->upgrader_->UpgradeInbound(raw);
    if (conn && !self->closed_) {
      // Waits while the host is slow to accept; the number of such waits is bounded by
      // kMaxPendingUpgrades.
      auto [ec] = co_await self->ready_.async_send(boost::system::error_code{}, *conn, kUseTuple);
      // A send error means the channel was closed or the send cancelled; nobody will take the
      // connection, so it is closed here.
      if (ec) (*conn)->Close();
    } else if (conn) {
      (*conn)->Close();
    }
    // Erasing and waking the loop happen on every path, success or failure, so the count of
    // upgrades in progress stays exact.
    self->pending_.erase(id);
    self->slotFreed_.cancel();
  }

  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Upgrader> upgrader_;
  ConnChannel ready_;
  asio::steady_timer slotFreed_;  // woken whenever an upgrade ends
  Multiaddr addr_;
  std::map<uint64_t, std::weak_ptr<TcpConn>> pending_;
  uint64_t nextId_ = 0;
  bool closed_ = false;
};

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader)
      : ex_(std::move(ex)), upgrader_(std::move(upgrader)) {}

  bool CanDial(const Multiaddr& addr) const override { return IsTcpAddr(addr); }
  bool CanListen(const Multiaddr& addr) const override { return IsTcpAddr(addr); }

  Task<Result<std::shared_ptr<Connection>>> Dial(Multiaddr addr, PeerId peer) override {
    CO_TRY_ASSIGN(auto ep, TcpEndpointOf(addr));
    CO_TRY_ASSIGN(auto raw, co_await DialTcp(ep));
    auto conn = co_await upgrader_->UpgradeOutbound(raw, std::move(peer));
    if (!conn) co_return Fail(Error::Wrap(conn.error(), "upgrade " + addr.ToString()));
    co_return conn;
  }

  Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) override {
    TRY_ASSIGN(auto ep, TcpEndpointOf(addr));
    TRY_ASSIGN(auto acceptor, ListenTcp(ex_, ep));
    auto l = std::make_shared<TcpListener>(std::move(acceptor), upgrader_);
    l->Start();
    return l;
  }

  std::string Name() const override { return "tcp"; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<Upgrader> upgrader_;
};

Task<Result<asio::ip::tcp::socket>> connectSocket(asio::ip::tcp::endpoint ep) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(ep, kUseTuple);
  // When WithTimeout's timer wins, this shows up as operation_aborted and becomes kErrCanceled,
  // while WithTimeout itself returns kErrTimeout.
  if (ec) co_return Fail(ec == asio::error::operation_aborted ? kErrCanceled : Error::New(ec.message()));
  co_return std::move(socket);
}

}  // namespace

Task<Result<std::shared_ptr<TcpConn>>> DialTcp(asio::ip::tcp::endpoint ep) {
  auto r = co_await WithTimeout(connectSocket(ep), kTcpConnectTimeout);
  if (!r) co_return Fail(Error::Wrap(r.error(), "tcp dial " + MultiaddrOf(ep).ToString()));
  co_return std::make_shared<TcpConn>(std::move(*r));
}

Result<asio::ip::tcp::acceptor> ListenTcp(asio::any_io_executor ex, asio::ip::tcp::endpoint ep) {
  asio::ip::tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  auto fail = [&](const char* what) {
    return Fail("tcp listen " + MultiaddrOf(ep).ToString() + ": " + what + ": " + ec.message());
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("open");
  if (ep.address().is_v6()) {
    // Set before bind, while the option can still take effect.
    acceptor.set_option(asio::ip::v6_only(true), ec);
    if (ec) return fail("v6-only");
  }
  // Lets a restarted listener bind its port while old connections linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("reuse");
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  // Requests the largest backlog the system allows; connections wait there while the listener
  // pauses at kMaxPendingUpgrades.
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return acceptor;
}

std::shared_ptr<Transport> MakeTcpTransport(asio::any_io_executor ex, std::shared_ptr<Upgrader> upgrader) {
  return std::make_shared<TcpTransport>(std::move(ex), std::move(upgrader));
}

}  // namespace larkspan::p2p
