#pragma once
// One libp2p QUIC connection: an ngtcp2 connection and its GnuTLS session, driven from the
// io_context. The protocol core owns no sockets: datagrams come in through OnDatagram and leave
// through the connection's PacketSink; one timer per connection is re-armed from ngtcp2's expiry
// after every read and write.
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/transport/quic/quic_tls.h"
#include "util/notifier.h"

namespace larkspan::p2p::quic {

using udp = asio::ip::udp;

inline constexpr size_t kCidLength = 16;
inline constexpr uint64_t kMaxIncomingStreams = 256;
inline constexpr uint64_t kStreamWindowInitial = 512 * 1024;
inline constexpr uint64_t kStreamWindowMax = 10 * 1024 * 1024;
inline constexpr uint64_t kConnWindowInitial = 768 * 1024;
inline constexpr uint64_t kConnWindowMax = 15 * 1024 * 1024;
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kKeepAlive = std::chrono::seconds(15);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// Bytes a stream may have queued but not yet acknowledged before Write waits.
inline constexpr size_t kMaxStreamSendBuffer = 4 * 1024 * 1024;

// Where a connection's packets go (a UDP socket, or a test double).
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Sends a run of packets of `segment` bytes each (the last may be shorter) and returns the bytes
  // taken, whole packets only. Fewer than packets.size() when the socket's buffer is full: the
  // caller keeps the rest and retries after OnWritable fires. Other send errors count as sent (and lost).
  virtual size_t SendPackets(const udp::endpoint& to, BytesView packets, size_t segment) = 0;
  // Runs fn once when the socket can take packets again.
  virtual void OnWritable(std::function<void()> fn) = 0;
};

// Connection IDs a server connection adds or retires, so its endpoint can route datagrams.
class CidRegistry {
 public:
  virtual ~CidRegistry() = default;
  virtual void AddCid(BytesView cid, void* conn) = 0;
  virtual void RemoveCid(BytesView cid) = 0;
};

class QuicStream;

struct QuicConnectionParams {
  bool server = false;
  PeerId localPeer;
  PeerId expectedPeer;  // client: the peer we dial (empty: anyone)
  udp::endpoint local;
  udp::endpoint remote;
  std::shared_ptr<QuicCredentials> creds;
  std::shared_ptr<PacketSink> sink;
  CidRegistry* cids = nullptr;  // server side only; must outlive the connection or be cleared
  // Server: the client's first Initial packet header.
  ngtcp2_pkt_hd initialHeader{};
};

class QuicConnection : public Connection {
 public:
  static Result<std::shared_ptr<QuicConnection>> Create(asio::any_io_executor ex, QuicConnectionParams params);
  ~QuicConnection() override;

  // Feeds one received datagram. May complete the handshake, deliver stream data, or end the
  // connection; never throws.
  void OnDatagram(const udp::endpoint& from, BytesView data);
  // The same without writing the answer: a reader that drains several datagrams calls Flush once.
  void ReadDatagram(const udp::endpoint& from, BytesView data);
  void Flush() { flush(); }
  // Client: sends the first flight and waits for the handshake and the peer check.
  // Server: waits for the handshake started by the first datagram.
  Task<Status> Handshake();
  // Called by the endpoint when it stops: the connection forgets its routing table.
  void DetachCids() { params_.cids = nullptr; }

  // Connection
  Task<Result<std::shared_ptr<Stream>>> OpenStream() override;
  Task<Result<std::shared_ptr<Stream>>> AcceptStream() override;
  void Close() override;
  bool IsClosed() const override { return closed_; }
  PeerId LocalPeer() const override { return params_.localPeer; }
  PeerId RemotePeer() const override { return remotePeer_; }
  PublicKey RemotePublicKey() const override { return *verified_.remoteKey; }
  Multiaddr LocalAddr() const override;
  Multiaddr RemoteAddr() const override;
  std::string SecurityProtocol() const override { return "/quic-v1"; }
  std::string MuxerProtocol() const override { return ""; }
  bool Inbound() const override { return params_.server; }

  // Called back when the connection has ended (once).
  void SetOnClosed(std::function<void()> fn) { onClosed_ = std::move(fn); }

 private:
  friend class QuicStream;
  friend struct Callbacks;
  QuicConnection(asio::any_io_executor ex, QuicConnectionParams params);
  Status init();

  // Writes every packet ngtcp2 has to send now, then re-arms the timer.
  void flush();
  void armTimer();
  void onTimer();
  // Ends the connection: streams fail with `why`, waiters wake, the endpoint forgets it.
  void terminate(Error why, bool sendClose);
  std::shared_ptr<QuicStream> streamFor(int64_t id);
  std::shared_ptr<QuicStream> addStream(int64_t id);

  // ngtcp2 callbacks
  int onHandshakeCompleted();
  int onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t len);
  int onAcked(int64_t id, uint64_t datalen);
  int onStreamOpen(int64_t id);
  int onStreamClose(int64_t id, uint32_t flags, uint64_t code);
  int onStreamReset(int64_t id);
  int onStopSending(int64_t id);
  int onExtendMaxStreamData(int64_t id);
  int onNewCid(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int onRemoveCid(const ngtcp2_cid* cid);

  asio::any_io_executor ex_;
  QuicConnectionParams params_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref connRef_{};
  PeerCertificateResult verified_;
  PeerId remotePeer_;
  asio::steady_timer timer_;
  ngtcp2_tstamp armedExpiry_ = 0;  // the expiry timer_ is set for; 0: none
  bool handshakeDone_ = false;
  bool closed_ = false;
  bool inFlush_ = false;
  // Sends a batch of packets; false when the socket kept some back (they wait in blocked_).
  bool sendBatch(BytesView packets, size_t segment);
  // Packets the socket could not take yet; nothing more is written until they are sent.
  Bytes blocked_;
  size_t blockedSegment_ = 0;
  Bytes batchBuffer_;
  std::optional<Error> closeError_;
  Notifier handshakeNotifier_;
  Notifier streamsNotifier_;  // accept queue and stream credit
  std::map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> acceptQueue_;
  std::vector<Bytes> ownCids_;
  std::function<void()> onClosed_;
};

}  // namespace larkspan::p2p::quic
