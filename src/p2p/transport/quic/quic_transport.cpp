/*
 * Carries libp2p over QUIC v1 on UDP sockets. Listen binds one socket and starts a QuicListener.
 * Its readLoop reads datagrams in batches, and route sends each one by destination connection ID
 * to a server connection. It can also create a connection for a new v1 Initial, within the pending
 * and total limits. finishHandshake moves connections that complete their handshake into ready_,
 * where Accept picks them up. Dial gives each outgoing connection its own socket and a
 * clientReadLoop, and the socket closes when the connection does. Both sides send through
 * SocketSink, which batches packets with SegmentSender.
 */
#include "p2p/transport/quic/quic_transport.h"

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/ip/v6_only.hpp>
#include <algorithm>
#include <map>
#include <unordered_map>

#include "p2p/transport/quic/quic_connection.h"
#include "p2p/transport/quic/socket_buffers.h"
#include "p2p/transport/quic/udp_segments.h"

namespace larkspan::p2p {
namespace {

using quic::QuicConnection;
using quic::QuicConnectionParams;
using quic::QuicCredentials;
using udp = asio::ip::udp;

// One receive buffer sized to hold the largest coalesced run the kernel may return in a single
// read.
constexpr size_t kMaxDatagram = 65536;
// Datagrams read in one go before the connections answer and other work gets a turn.
constexpr int kMaxDatagramsPerRead = 64;
// Requested for both the receive and send buffers in tuneSocket.
constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
// Inbound connections still in their handshake, per listener.
constexpr size_t kMaxPendingHandshakes = 256;
// Together with kMaxPendingHandshakes, checked in route before any server connection is created;
// packets beyond either limit are dropped.
constexpr size_t kMaxConnections = 1024;
// A server connection that has not finished its handshake by then is closed, which frees its
// pending slot.
constexpr auto kAcceptHandshakeTimeout = std::chrono::seconds(10);

// Parses /ip4|ip6/<addr>/udp/<port>/quic-v1[/p2p/<id>].
std::optional<udp::endpoint> quicEndpoint(const Multiaddr& addr) {
  // Accepts three components, such as ip4 / udp 4001 / quic-v1, or four when a p2p component ends
  // the address. The peer id itself is not read here.
  const auto& c = addr.Components();
  if (c.size() < 3) return std::nullopt;
  if (c[0].name != "ip4" && c[0].name != "ip6") return std::nullopt;
  if (c[1].name != "udp" || c[2].name != "quic-v1") return std::nullopt;
  if (c.size() > 4 || (c.size() == 4 && c[3].name != "p2p")) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(c[0].ValueText(), ec);
  if (ec) return std::nullopt;
  // Port text from the udp component, narrowed to unsigned short.
  int port = std::stoi(c[1].ValueText());
  return udp::endpoint(ip, static_cast<unsigned short>(port));
}

// Rebuilds the listener's address from its bound endpoint; an unparsable result becomes an empty
// Multiaddr.
Multiaddr quicAddr(const udp::endpoint& ep) {
  std::string text = (ep.address().is_v4() ? "/ip4/" : "/ip6/") + ep.address().to_string() + "/udp/" +
                     std::to_string(ep.port()) + "/quic-v1";
  auto ma = Multiaddr::Parse(text);
  return ma ? *ma : Multiaddr();
}

class SocketSink : public quic::PacketSink, public std::enable_shared_from_this<SocketSink> {
 public:
  explicit SocketSink(std::shared_ptr<udp::socket> socket) : socket_(std::move(socket)) {}
  size_t SendPackets(const udp::endpoint& to, BytesView packets, size_t segment) override {
    return sender_.Send(*socket_, to, packets, segment);
  }
  // Only one write-wait is outstanding per socket, guarded by waiting_. Each callback queued
  // meanwhile runs once when the socket is writable or the wait ends with an error, since the
  // error code is ignored. The list is moved out and waiting_ cleared before the callbacks run, so
  // a callback that re-registers starts a fresh wait. The captured shared_from_this keeps the sink
  // alive until then.
  void OnWritable(std::function<void()> fn) override {
    waiters_.push_back(std::move(fn));
    if (waiting_) return;
    waiting_ = true;
    socket_->async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code) {
      self->waiting_ = false;
      auto waiters = std::move(self->waiters_);
      self->waiters_.clear();
      for (auto& w : waiters) w();
    });
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  std::vector<std::function<void()>> waiters_;
  bool waiting_ = false;
  quic::SegmentSender sender_;
};

// Non-blocking mode lets ReceiveSegments and sends return would_block instead of stalling. Every
// option error is ignored, leaving the system default in place.
void tuneSocket(udp::socket& s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  s.set_option(asio::socket_base::receive_buffer_size(kSocketBufferBytes), ec);
  s.set_option(asio::socket_base::send_buffer_size(kSocketBufferBytes), ec);
  quic::RaiseSocketBuffers(s.native_handle(), kSocketBufferBytes);
  quic::EnableReceiveCoalescing(s);
}

class QuicListener : public Listener, public quic::CidRegistry, public std::enable_shared_from_this<QuicListener> {
 public:
  QuicListener(asio::any_io_executor ex, std::shared_ptr<udp::socket> socket, std::shared_ptr<QuicCredentials> creds,
               PeerId local)
      : ex_(std::move(ex)),
        socket_(std::move(socket)),
        sink_(std::make_shared<SocketSink>(socket_)),
        creds_(std::move(creds)),
        local_(std::move(local)),
        localEndpoint_(socket_->local_endpoint()) {}

  ~QuicListener() override { Close(); }

  // Must run after the listener is owned by a shared_ptr, because it calls shared_from_this. The
  // read loop's strong reference keeps the listener alive until the loop exits.
  void Start() {
    asio::co_spawn(ex_, readLoop(shared_from_this()), asio::detached);
  }

  // Queued connections are handed out first. Once ready_ is empty and the listener is closed,
  // Accept fails. Otherwise it waits for finishHandshake or Close to notify.
  Task<Result<std::shared_ptr<Connection>>> Accept() override {
    auto self = shared_from_this();
    for (;;) {
      if (!ready_.empty()) {
        auto c = ready_.front();
        ready_.pop_front();
        co_return c;
      }
      if (closed_) co_return Fail(kErrClosed);
      CO_TRY(co_await acceptNotifier_.Wait());
    }
  }

  Multiaddr Addr() const override { return quicAddr(localEndpoint_); }

  // Close is idempotent. conns_ is moved out first because each Close can fire the SetOnClosed
  // callback, which erases from conns_; iterating a copy keeps that erase from touching the map in
  // use. Closing the socket makes the read loop's wait end with operation_aborted, and NotifyAll
  // wakes Accept so it returns kErrClosed.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Server connections share this socket, so they end with it.
    auto conns = std::move(conns_);
    conns_.clear();
    for (auto& [raw, conn] : conns) {
      conn->DetachCids();
      conn->Close();
    }
    byCid_.clear();
    ready_.clear();
    boost::system::error_code ec;
    socket_->close(ec);
    acceptNotifier_.NotifyAll();
  }

  void AddCid(BytesView cid, void* conn) override {
    byCid_[Bytes(cid.begin(), cid.end())] = static_cast<QuicConnection*>(conn);
  }
  void RemoveCid(BytesView cid) override { byCid_.erase(Bytes(cid.begin(), cid.end())); }

  // Routes one datagram; exposed for the datagram fuzzer through HandleQuicDatagramForTest.
  void Dispatch(const udp::endpoint& from, BytesView data) {
    // Flushes right away, unlike readLoop, which flushes once per batch.
    if (auto conn = route(from, data)) conn->Flush();
  }

 private:
  // Feeds one datagram to its connection (creating a server connection for a new Initial) and
  // returns the connection that now has an answer to write, if any.
  std::shared_ptr<QuicConnection> route(const udp::endpoint& from, BytesView data) {
    // ngtcp2 asserts on an empty datagram, and anyone can send one.
    if (closed_ || data.empty()) return nullptr;
    // Short headers carry no CID length, so kCidLength tells the decoder how many bytes to take as
    // the destination ID.
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), quic::kCidLength);
    if (rv != 0) return nullptr;  // garbage, or a version we don't speak: dropped
    Bytes dcid(vc.dcid, vc.dcid + vc.dcidlen);
    // byCid_ holds raw pointers; the owning shared_ptr comes from conns_. A miss there means the
    // connection has already closed, so the packet is dropped.
    if (auto it = byCid_.find(dcid); it != byCid_.end()) {
      auto found = conns_.find(it->second);
      if (found == conns_.end()) return nullptr;
      auto conn = found->second;  // stays alive through the call
      conn->ReadDatagram(from, data);
      return conn;
    }
    // Only a packet that ngtcp2_accept treats as a valid first packet, and only version 1, starts
    // a new connection.
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
    if (hd.version != NGTCP2_PROTO_VER_V1) return nullptr;
    if (pending_ >= kMaxPendingHandshakes || conns_.size() >= kMaxConnections) return nullptr;

    QuicConnectionParams params;
    params.server = true;
    params.localPeer = local_;
    params.local = localEndpoint_;
    params.remote = from;
    params.creds = creds_;
    params.sink = sink_;
    // The connection registers and drops its CIDs through AddCid/RemoveCid on this listener, which
    // fills byCid_ for later packets.
    params.cids = this;
    params.initialHeader = hd;
    auto created = QuicConnection::Create(ex_, std::move(params));
    if (!created) return nullptr;
    auto conn = *created;
    QuicConnection* raw = conn.get();
    conns_[raw] = conn;
    std::weak_ptr<QuicListener> weak = shared_from_this();
    // The weak pointer keeps a closed connection from extending the listener's life; when the
    // connection closes it removes only its own conns_ entry.
    conn->SetOnClosed([weak, raw] {
      if (auto l = weak.lock()) l->conns_.erase(raw);
    });
    // Counted before the handshake task starts; finishHandshake decrements it on every outcome,
    // including a timeout.
    ++pending_;
    asio::co_spawn(ex_, finishHandshake(shared_from_this(), conn), asio::detached);
    // Returning the connection lets the caller flush its reply to the Initial.
    conn->ReadDatagram(from, data);
    return conn;
  }

  // Each read may return a coalesced run that is split every segment bytes; for example, n = 3000
  // with segment = 1200 yields 1200, 1200 and 600. A zero-length read gives segment 0, and the
  // segment > 0 test then skips it instead of looping forever.
  static Task<> readLoop(std::shared_ptr<QuicListener> self) {
    std::vector<uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    std::vector<std::shared_ptr<QuicConnection>> touched;
    while (!self->closed_) {
      auto [waitEc] = co_await self->socket_->async_wait(udp::socket::wait_read, kUseTuple);
      if (self->closed_) break;
      if (waitEc) {
        // These two mean the socket was closed, so the loop ends; other wait errors just wait
        // again.
        if (waitEc == asio::error::operation_aborted || waitEc == asio::error::bad_descriptor) break;
        continue;
      }
      // Take whatever is queued, then answer each connection once: one ACK for a burst instead
      // of one per packet.
      for (int i = 0; i < kMaxDatagramsPerRead && !self->closed_; ++i) {
        boost::system::error_code ec;
        size_t segment = 0;
        size_t n = quic::ReceiveSegments(*self->socket_, buf, from, segment, ec);
        if (ec == asio::error::would_block) break;
        if (ec) continue;  // e.g. ICMP-induced errors on UDP: keep serving
        for (size_t pos = 0; pos < n && segment > 0; pos += segment) {
          auto conn = self->route(from, BytesView(buf.data() + pos, std::min(segment, n - pos)));
          // Each connection is listed once, so it flushes once per batch however many packets it
          // got.
          if (conn && std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(std::move(conn));
        }
      }
      for (auto& conn : touched) conn->Flush();
      touched.clear();
    }
  }

  static Task<> finishHandshake(std::shared_ptr<QuicListener> self, std::shared_ptr<QuicConnection> conn) {
    auto st = co_await WithTimeout(conn->Handshake(), kAcceptHandshakeTimeout);
    --self->pending_;
    // A failed or timed-out handshake, or a connection or listener closed in the meantime, never
    // reaches ready_.
    if (!st || conn->IsClosed() || self->closed_) {
      conn->Close();
      co_return;
    }
    self->ready_.push_back(conn);
    self->acceptNotifier_.NotifyAll();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<SocketSink> sink_;
  std::shared_ptr<QuicCredentials> creds_;
  PeerId local_;
  udp::endpoint localEndpoint_;
  bool closed_ = false;
  size_t pending_ = 0;
  // Destination CID bytes to the connection that registered them; lookups happen per datagram in
  // route.
  std::map<Bytes, QuicConnection*> byCid_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> conns_;
  // Held as the Connection interface, the type Accept returns.
  std::deque<std::shared_ptr<Connection>> ready_;
  Notifier acceptNotifier_;
};

class QuicTransport : public Transport {
 public:
  QuicTransport(asio::any_io_executor ex, PrivateKey identity)
      : ex_(std::move(ex)), identity_(std::move(identity)), local_(PeerId::FromPublicKey(identity_.Public())) {}

  bool CanDial(const Multiaddr& addr) const override { return quicEndpoint(addr).has_value(); }
  bool CanListen(const Multiaddr& addr) const override { return quicEndpoint(addr).has_value(); }
  std::string Name() const override { return "quic-v1"; }

  Task<Result<std::shared_ptr<Connection>>> Dial(Multiaddr addr, PeerId peer) override {
    auto remote = quicEndpoint(addr);
    if (!remote) co_return Fail("quic: cannot dial " + addr.ToString());
    CO_TRY_ASSIGN(auto creds, credentials());
    // Each dial gets its own socket, bound to port 0 of the remote's address family so the system
    // picks the port.
    auto socket = std::make_shared<udp::socket>(ex_);
    boost::system::error_code ec;
    socket->open(remote->protocol(), ec);
    if (!ec) socket->bind(udp::endpoint(remote->protocol(), 0), ec);
    if (ec) co_return Fail("quic: socket: " + ec.message());
    tuneSocket(*socket);

    QuicConnectionParams params;
    params.server = false;
    params.localPeer = local_;
    params.expectedPeer = peer;
    params.local = socket->local_endpoint(ec);
    params.remote = *remote;
    params.creds = creds;
    params.sink = std::make_shared<SocketSink>(socket);
    CO_TRY_ASSIGN(auto conn, QuicConnection::Create(ex_, std::move(params)));
    // Closing the socket with the connection ends clientReadLoop through operation_aborted.
    conn->SetOnClosed([socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    // Started before Handshake is awaited, since the handshake needs the server's replies
    // delivered.
    asio::co_spawn(ex_, clientReadLoop(socket, conn), asio::detached);
    auto st = co_await conn->Handshake();
    if (!st) {
      conn->Close();
      co_return Fail(Error::Wrap(st.error(), "quic: dial " + addr.ToString()));
    }
    co_return std::static_pointer_cast<Connection>(conn);
  }

  Result<std::shared_ptr<Listener>> Listen(const Multiaddr& addr) override {
    auto ep = quicEndpoint(addr);
    if (!ep) return Fail("quic: cannot listen on " + addr.ToString());
    TRY_ASSIGN(auto creds, credentials());
    auto socket = std::make_shared<udp::socket>(ex_);
    boost::system::error_code ec;
    socket->open(ep->protocol(), ec);
    // Keeps an IPv6 listener off IPv4 traffic, so a separate ip4 listener can bind the same port.
    if (!ec && ep->address().is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket->bind(*ep, ec);
    if (ec) return Fail("quic: listen on " + addr.ToString() + ": " + ec.message());
    tuneSocket(*socket);
    auto listener = std::make_shared<QuicListener>(ex_, socket, creds, local_);
    listener->Start();
    return std::static_pointer_cast<Listener>(listener);
  }

 private:
  // Same batching as QuicListener::readLoop, but for a single connection. It ends once that
  // connection closes.
  static Task<> clientReadLoop(std::shared_ptr<udp::socket> socket, std::shared_ptr<QuicConnection> conn) {
    std::vector<uint8_t> buf(kMaxDatagram);
    udp::endpoint from;
    while (!conn->IsClosed()) {
      auto [waitEc] = co_await socket->async_wait(udp::socket::wait_read, kUseTuple);
      if (conn->IsClosed()) break;
      if (waitEc) {
        if (waitEc == asio::error::operation_aborted || waitEc == asio::error::bad_descriptor) break;
        continue;
      }
      for (int i = 0; i < kMaxDatagramsPerRead && !conn->IsClosed(); ++i) {
        boost::system::error_code ec;
        size_t segment = 0;
        size_t n = quic::ReceiveSegments(*socket, buf, from, segment, ec);
        if (ec == asio::error::would_block) break;
        if (ec) continue;
        for (size_t pos = 0; pos < n && segment > 0; pos += segment)
          conn->ReadDatagram(from, BytesView(buf.data() + pos, std::min(segment, n - pos)));
      }
      conn->Flush();
    }
  }

  // Creates the credentials once and shares them with every later dial and listener. A failure is
  // not stored, so the next call tries again.
  Result<std::shared_ptr<QuicCredentials>> credentials() {
    if (!creds_) {
      auto c = QuicCredentials::Create(identity_);
      if (!c) return Fail(c.error());
      creds_ = *c;
    }
    return creds_;
  }

  asio::any_io_executor ex_;
  PrivateKey identity_;
  PeerId local_;
  std::shared_ptr<QuicCredentials> creds_;
};

}  // namespace

// Returns false and does nothing for any listener that is not a QuicListener.
bool HandleQuicDatagramForTest(Listener& listener, const asio::ip::udp::endpoint& from, BytesView data) {
  auto* quic = dynamic_cast<QuicListener*>(&listener);
  if (quic == nullptr) return false;
  quic->Dispatch(from, data);
  return true;
}

std::shared_ptr<Transport> MakeQuicTransport(asio::any_io_executor ex, PrivateKey identity) {
  return std::make_shared<QuicTransport>(std::move(ex), std::move(identity));
}

}  // namespace larkspan::p2p
