#pragma once
// One yamux session over a secured connection: a reader coroutine that dispatches frames to
// streams (never waiting on any one of them), a single writer coroutine that owns the connection's
// write side, and a keep-alive watchdog.
#include <boost/asio/cancellation_signal.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "p2p/core/connection.h"
#include "p2p/core/io_buffer.h"
#include "p2p/muxer/yamux/yamux_frame.h"
#include "p2p/muxer/yamux/yamux_muxer.h"
#include "util/notifier.h"

namespace larkspan::p2p::yamux {

class YamuxStream;

class YamuxSession : public Connection {
 public:
  YamuxSession(asio::any_io_executor ex, std::shared_ptr<SecureConn> conn, bool inbound, YamuxConfig config);
  ~YamuxSession() override;
  // Starts the coroutines; call once, right after construction.
  void Start();

  Task<Result<std::shared_ptr<Stream>>> OpenStream() override;
  Task<Result<std::shared_ptr<Stream>>> AcceptStream() override;
  void Close() override;
  bool IsClosed() const override { return closed_; }
  PeerId LocalPeer() const override { return conn_->LocalPeer(); }
  PeerId RemotePeer() const override { return conn_->RemotePeer(); }
  PublicKey RemotePublicKey() const override { return conn_->RemotePublicKey(); }
  Multiaddr LocalAddr() const override { return conn_->LocalAddr(); }
  Multiaddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string SecurityProtocol() const override { return conn_->SecurityProtocol(); }
  std::string MuxerProtocol() const override { return kYamuxProtocolId; }
  bool Inbound() const override { return inbound_; }

  // For streams.
  const YamuxConfig& Config() const { return config_; }
  asio::any_io_executor Executor() const { return ex_; }
  // Queues a frame for the writer; ignored once the session ended.
  void SendFrame(const FrameHeader& h, BytesView payload = {});
  bool WriteQueueFull() const { return pending_.size() >= config_.maxWriteQueue; }
  Notifier& WriteQueueDrained() { return drained_; }
  // The stream is done: frames for its ID are dropped from now on.
  void Forget(uint32_t id);
  void StreamAcked();
  // Smoothed round-trip time from pings (zero until measured).
  Clock::duration Rtt() const { return rtt_; }
  size_t StreamCount() const { return streams_.size(); }

 private:
  Task<void> readLoop();
  Task<void> writeLoop();
  Task<void> keepAliveLoop();
  Task<void> closeWatchdog();
  Task<Status> readFrames();
  // Makes sure at least n unread bytes are in the read buffer.
  Task<Status> fill(size_t n);
  Task<Status> handleStreamFrame(const FrameHeader& h);
  void handlePing(const FrameHeader& h);
  void sendPing();
  // Ends the session: streams fail, GoAway (if given) is flushed, the connection closes.
  void shutdown(Error err, bool local, std::optional<uint32_t> goAway);
  bool remoteOwns(uint32_t id) const { return (id % 2 == 0) == !inbound_; }

  asio::any_io_executor ex_;
  std::shared_ptr<SecureConn> conn_;
  bool inbound_;
  YamuxConfig config_;

  uint32_t nextId_;
  std::unordered_map<uint32_t, std::shared_ptr<YamuxStream>> streams_;
  std::deque<std::shared_ptr<YamuxStream>> acceptQueue_;
  Notifier acceptable_;
  size_t unacked_ = 0;
  Notifier openable_;

  Bytes pending_;   // frames queued for the writer
  Bytes inflight_;  // frames the writer is writing now
  Notifier writerWake_;
  Notifier drained_;

  IoBuffer rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  asio::cancellation_signal readCancel_;

  Clock::time_point lastRecv_;
  uint32_t pingId_ = 0;
  std::optional<uint32_t> pingOutstanding_;
  Clock::time_point pingSentAt_;
  Clock::duration rtt_{};
  Notifier pong_;

  bool started_ = false;
  bool closed_ = false;
  bool remoteGoAway_ = false;
  bool connClosed_ = false;
  std::optional<Error> closeErr_;
  Notifier closing_;
};

}  // namespace larkspan::p2p::yamux
