#pragma once
// One yamux stream. The session's reader feeds it; reads take from its buffer, which never holds
// more than the window granted to the remote.
#include <memory>

#include "p2p/core/connection.h"
#include "p2p/muxer/yamux/byte_ring.h"
#include "p2p/muxer/yamux/yamux_session.h"
#include "util/notifier.h"

namespace larkspan::p2p::yamux {

class YamuxStream : public Stream, public std::enable_shared_from_this<YamuxStream> {
 public:
  YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, bool inbound);

  Task<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  Task<Status> Write(BytesView data) override;
  Task<Status> CloseWrite() override;
  void Close() override;
  void Reset() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string Protocol() const override { return protocol_; }
  void SetProtocol(std::string protocol) override { protocol_ = std::move(protocol); }
  PeerId RemotePeer() const override { return session_->RemotePeer(); }
  Multiaddr RemoteAddr() const override { return session_->RemoteAddr(); }

  uint32_t Id() const { return id_; }

  // From the session.
  // Opening (SYN, with any window beyond the default) and accepting (ACK).
  void SendOpen();
  void SendAccept();
  // The remote may send this much more before a window update.
  uint32_t RecvCredit() const { return recvCredit_; }
  // A piece of a Data frame the session already checked against RecvCredit.
  void OnData(BytesView chunk);
  // False when the window would overflow.
  bool OnWindowUpdate(uint32_t delta);
  void OnAck();
  void OnRemoteFin();
  void OnRemoteReset();
  void OnSessionEnd(const Error& err, bool local);
  size_t Buffered() const { return recv_.Size(); }

 private:
  Status writeCheck() const;
  void maybeSendWindowUpdate();
  void finishIfDone();
  void scheduleCloseTimeout();
  void wakeAll();

  std::shared_ptr<YamuxSession> session_;
  uint32_t id_;
  bool inbound_;
  std::string protocol_;

  ByteRing recv_;
  uint32_t recvWindow_;  // the most we let the remote have outstanding
  uint32_t recvCredit_;  // what the remote may still send
  uint32_t sendWindow_;
  Clock::time_point epochStart_;

  bool acked_ = false;
  bool localFin_ = false;
  bool remoteFin_ = false;
  bool reset_ = false;
  bool closed_ = false;  // Close was called
  bool forgotten_ = false;
  bool sessionEnded_ = false;
  bool sessionClosedLocally_ = false;
  std::optional<Error> sessionErr_;

  Deadline readDeadline_ = Deadline::max();
  Deadline writeDeadline_ = Deadline::max();
  Notifier readable_;
  Notifier writable_;
  std::unique_ptr<asio::steady_timer> closeTimer_;
};

}  // namespace larkspan::p2p::yamux
