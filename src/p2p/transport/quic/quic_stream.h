#pragma once
// One bidirectional QUIC stream as a libp2p Stream. Sent bytes stay buffered until the peer
// acknowledges them (ngtcp2 may need to retransmit); received bytes are buffered only up to the
// flow-control window, which grows back as the reader consumes them.
#include <ngtcp2/ngtcp2.h>

#include <deque>
#include <memory>
#include <optional>

#include "p2p/core/connection.h"
#include "util/notifier.h"

namespace larkspan::p2p::quic {

class QuicConnection;

class QuicStream : public Stream, public std::enable_shared_from_this<QuicStream> {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, int64_t id);

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(BytesView data) override;
  Task<Status> CloseWrite() override;
  void Close() override;
  void Reset() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string Protocol() const override { return protocol_; }
  void SetProtocol(std::string protocol) override { protocol_ = std::move(protocol); }
  PeerId RemotePeer() const override { return remotePeer_; }
  Multiaddr RemoteAddr() const override { return remoteAddr_; }

 private:
  friend class QuicConnection;

  // Connection side.
  bool hasPendingSend() const;
  // Fills vec with unsent bytes; coversAll tells whether they reach the end of what is queued.
  size_t pendingVec(ngtcp2_vec* vec, size_t max, bool& coversAll) const;
  void onConsumed(size_t n, bool finFlag);
  void onAcked(size_t n);
  void onData(BytesView data, bool fin);
  void onResetByPeer();
  void failWrites(Error why);
  void onStreamClosed(bool withError);
  void onConnectionClosed(const Error& why);
  // The connection, or nullptr once it is gone or closed.
  QuicConnection* liveConn() const;

  std::weak_ptr<QuicConnection> conn_;
  int64_t id_;
  std::string protocol_;
  PeerId remotePeer_;
  Multiaddr remoteAddr_;

  // Receiving.
  std::deque<Bytes> recv_;
  size_t recvFrontOffset_ = 0;
  bool finReceived_ = false;
  bool readClosed_ = false;  // local Close or Reset
  std::optional<Error> readError_;
  Deadline readDeadline_ = Deadline::max();
  Notifier readNotifier_;

  // Sending: bytes from heldStart_ up to queuedOffset_ are held in send_ until acknowledged.
  std::deque<Bytes> send_;
  uint64_t heldStart_ = 0;    // stream offset of send_.front()
  uint64_t ackedOffset_ = 0;  // first byte not yet acknowledged
  uint64_t sentOffset_ = 0;   // first byte not yet handed to ngtcp2
  uint64_t queuedOffset_ = 0;
  bool finQueued_ = false;
  bool finSent_ = false;
  bool sendBlocked_ = false;
  std::optional<Error> writeError_;
  Deadline writeDeadline_ = Deadline::max();
  Notifier writeNotifier_;
};

}  // namespace larkspan::p2p::quic
