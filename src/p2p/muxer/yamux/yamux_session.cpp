/*
 * Runs one yamux session over a secured connection. SendFrame appends frames from every stream to
 * pending_, and writeLoop swaps that buffer out and writes it whole, so frames leave in the order
 * queued. readLoop reads headers into rbuf_, hands Data and WindowUpdate frames to the matching
 * stream in streams_, and queues new remote streams for AcceptStream. Close, read and write
 * failures and the keep-alive timeout all end the session through shutdown. shutdown may queue a
 * GoAway, ends every stream, wakes all waiters and cancels the reader, leaving the connection to
 * be closed by writeLoop or closeWatchdog.
 */
#include "p2p/muxer/yamux/yamux_session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <cstring>
#include <string>

#include "p2p/muxer/yamux/yamux_stream.h"

namespace larkspan::p2p::yamux {

namespace {

constexpr size_t kReadBufferSize = 256 * 1024;

Error protocolError(std::string what) { return Error::Wrap(kErrProtocolViolation, "yamux: " + what); }

}  // namespace

YamuxSession::YamuxSession(asio::any_io_executor ex, std::shared_ptr<SecureConn> conn, bool inbound,
                           YamuxConfig config)
    : ex_(std::move(ex)),
      conn_(std::move(conn)),
      inbound_(inbound),
      config_(config),
      nextId_(inbound ? 2 : 1),
      rbuf_(kReadBufferSize),
      lastRecv_(Clock::now()) {
  // A window below 256 KiB is raised to it, the max window is kept at least the initial one, and
  // frames are allowed at least 1024 bytes.
  config_.initialWindow = std::max(config_.initialWindow, YamuxConfig::kDefaultWindow);
  config_.maxStreamWindow = std::max(config_.maxStreamWindow, config_.initialWindow);
  config_.maxMessageSize = std::max<uint32_t>(config_.maxMessageSize, 1024);
}

YamuxSession::~YamuxSession() = default;

void YamuxSession::Start() {
  if (started_) return;
  started_ = true;
  auto self = std::static_pointer_cast<YamuxSession>(shared_from_this());
  // Each loop captures self, keeping the session alive until the loop returns even if every other
  // owner lets go.
  asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
  // Only the reader gets a cancellation slot, since it may be blocked in ReadSome; shutdown emits
  // on readCancel_ to stop it.
  asio::co_spawn(ex_, [self]() { return self->readLoop(); },
                 asio::bind_cancellation_slot(readCancel_.slot(), asio::detached));
  // The first ping measures the round-trip time that window auto-tuning needs.
  sendPing();
  if (config_.keepAlive) asio::co_spawn(ex_, [self]() { return self->keepAliveLoop(); }, asio::detached);
}

void YamuxSession::Close() { shutdown(kErrClosed, true, kGoAwayNormal); }

Task<Result<std::shared_ptr<Stream>>> YamuxSession::OpenStream() {
  auto self = std::static_pointer_cast<YamuxSession>(shared_from_this());
  for (;;) {
    // Conditions are rechecked after every wakeup, since shutdown and StreamAcked both notify
    // openable_.
    if (closed_) co_return Fail(Error::Wrapping(kErrClosed, "yamux session closed: " + closeErr_->Message()));
    if (remoteGoAway_) co_return Fail(Error::Wrap(kErrClosed, "yamux: the remote is going away"));
    if (unacked_ < config_.maxUnackedOutbound) break;
    CO_TRY(co_await openable_.Wait());
  }
  // IDs advance by 2, so opening stops before the next step would wrap past UINT32_MAX.
  if (nextId_ > UINT32_MAX - 2) co_return Fail(Error::Wrap(kErrResourceLimit, "yamux: stream IDs exhausted"));
  uint32_t id = nextId_;
  nextId_ += 2;
  auto stream = std::make_shared<YamuxStream>(self, id, false);
  streams_.emplace(id, stream);
  // The stream counts against maxUnackedOutbound until StreamAcked is called for it.
  ++unacked_;
  stream->SendOpen();
  co_return std::shared_ptr<Stream>(stream);
}

Task<Result<std::shared_ptr<Stream>>> YamuxSession::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    if (!acceptQueue_.empty()) {
      auto stream = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      // A queued stream is told it was accepted only when dequeued here, not when its SYN arrived.
      stream->SendAccept();
      co_return std::shared_ptr<Stream>(stream);
    }
    if (closed_) co_return Fail(Error::Wrapping(kErrClosed, "yamux session closed: " + closeErr_->Message()));
    CO_TRY(co_await acceptable_.Wait());
  }
}

void YamuxSession::SendFrame(const FrameHeader& h, BytesView payload) {
  // Once closed, frames are dropped instead of queued.
  if (closed_) return;
  AppendHeader(pending_, h);
  pending_.insert(pending_.end(), payload.begin(), payload.end());
  writerWake_.NotifyAll();
}

void YamuxSession::Forget(uint32_t id) { streams_.erase(id); }

void YamuxSession::StreamAcked() {
  if (unacked_ > 0) --unacked_;
  openable_.NotifyAll();
}

void YamuxSession::sendPing() {
  pingOutstanding_ = ++pingId_;
  pingSentAt_ = Clock::now();
  SendFrame({FrameType::Ping, kFlagSyn, 0, *pingOutstanding_});
}

void YamuxSession::shutdown(Error err, bool local, std::optional<uint32_t> goAway) {
  if (closed_) return;
  if (goAway) {
    // GoAway is appended directly because SendFrame drops frames once closed_ is set, which
    // happens right below.
    AppendHeader(pending_, {FrameType::GoAway, 0, 0, *goAway});
    writerWake_.NotifyAll();
  }
  closed_ = true;
  closeErr_ = err;
  // The callbacks iterate a local map, so changes to streams_ made during OnSessionEnd cannot
  // disturb the loop.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) s->OnSessionEnd(err, local);
  for (auto& s : acceptQueue_) s->OnSessionEnd(err, local);
  acceptQueue_.clear();
  acceptable_.NotifyAll();
  openable_.NotifyAll();
  drained_.NotifyAll();
  pong_.NotifyAll();
  closing_.NotifyAll();
  writerWake_.NotifyAll();
  readCancel_.emit(asio::cancellation_type::terminal);
  if (started_) {
    auto self = std::static_pointer_cast<YamuxSession>(shared_from_this());
    asio::co_spawn(ex_, [self]() { return self->closeWatchdog(); }, asio::detached);
  } else {
    conn_->Close();
  }
}

Task<void> YamuxSession::closeWatchdog() {
  // The writer closes the connection once the queue is flushed; this cuts it if that takes long.
  auto deadline = Clock::now() + config_.closeFlushTimeout;
  while (!connClosed_) {
    auto st = co_await writerWake_.Wait(deadline);
    // writeLoop notifies writerWake_ on exit. Only a timeout breaks out early, and the connection
    // is then cut even with frames unsent.
    if (!st && st.error().Is(kErrTimeout)) break;
  }
  if (!connClosed_) {
    connClosed_ = true;
    conn_->Close();
  }
}

Task<void> YamuxSession::writeLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (pending_.empty()) {
      if (closed_) break;
      co_await writerWake_.Wait();
      continue;
    }
    // Swapping lets new frames queue into pending_ while inflight_ is being written. drained_
    // tells waiting writers that queue space was freed.
    std::swap(pending_, inflight_);
    drained_.NotifyAll();
    auto st = co_await conn_->Write(inflight_);
    inflight_.clear();
    if (!st) {
      // Frames still queued after a failed write are discarded, and no GoAway is attempted on a
      // connection that cannot write.
      pending_.clear();
      shutdown(Error::Wrap(st.error(), "yamux write"), false, std::nullopt);
      break;
    }
  }
  // The loop leaves only with pending_ empty and closed_ set, or after a failed write, so a GoAway
  // queued by shutdown is written before the close.
  if (!connClosed_) {
    connClosed_ = true;
    conn_->Close();
  }
  writerWake_.NotifyAll();  // the watchdog
}

Task<void> YamuxSession::readLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  Status st = co_await readFrames();
  // If closed_ is already set, the error came from shutdown itself (cancellation or kErrClosed),
  // so there is nothing left to report.
  if (closed_) co_return;
  const Error& err = st.error();
  // Only protocol violations tell the remote why, with the protocol-error GoAway reason.
  if (err.Is(kErrProtocolViolation)) {
    shutdown(err, false, kGoAwayProtocolError);
  } else if (err.Is(kErrEOF)) {
    shutdown(Error::Wrap(err, "yamux: connection closed by the remote"), false, std::nullopt);
  } else {
    shutdown(Error::Wrap(err, "yamux read"), false, std::nullopt);
  }
}

Task<Status> YamuxSession::fill(size_t n) {
  // Guarantees n unread bytes between rstart_ and rend_. For example, with rstart_ = 262140, rend_
  // = 262143 and n = 12, the 3 bytes move to the front first.
  if (rend_ - rstart_ >= n) co_return Status{};
  if (rstart_ == rend_) {
    rstart_ = rend_ = 0;
  } else if (rstart_ + n > rbuf_.size()) {
    std::memmove(rbuf_.data(), rbuf_.data() + rstart_, rend_ - rstart_);
    rend_ -= rstart_;
    rstart_ = 0;
  }
  while (rend_ - rstart_ < n) {
    CO_TRY_ASSIGN(size_t got, co_await conn_->ReadSome(rbuf_.span().subspan(rend_)));
    if (got == 0) co_return Fail(kErrEOF);
    rend_ += got;
    // Every successful read counts as life for the keep-alive check.
    lastRecv_ = Clock::now();
  }
  co_return Status{};
}

Task<Status> YamuxSession::readFrames() {
  for (;;) {
    CO_TRY(co_await fill(kHeaderSize));
    CO_TRY_ASSIGN(FrameHeader h, DecodeHeader(BytesView(rbuf_.data() + rstart_, kHeaderSize)));
    rstart_ += kHeaderSize;
    switch (h.type) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        CO_TRY(co_await handleStreamFrame(h));
        break;
      case FrameType::Ping:
        handlePing(h);
        break;
      case FrameType::GoAway:
        // The remote opens no more streams and accepts none; existing ones run to their end.
        remoteGoAway_ = true;
        break;
    }
    // Stops once the session ended while this frame was being handled.
    if (closed_) co_return Fail(kErrClosed);
  }
}

Task<Status> YamuxSession::handleStreamFrame(const FrameHeader& h) {
  // Stream 0 carries only session-level frames.
  if (h.streamId == 0) co_return Fail(protocolError("stream frame on stream 0"));
  std::shared_ptr<YamuxStream> stream;
  if (h.Has(kFlagSyn)) {
    if (!remoteOwns(h.streamId)) co_return Fail(protocolError("SYN with our stream ID parity"));
    if (streams_.contains(h.streamId)) co_return Fail(protocolError("duplicate SYN"));
    // Over the backlog, the stream is reset and not created; the payload of a Data SYN is still
    // consumed below and dropped.
    if (acceptQueue_.size() >= config_.acceptBacklog) {
      SendFrame({FrameType::WindowUpdate, kFlagRst, h.streamId, 0});
    } else {
      auto self = std::static_pointer_cast<YamuxSession>(shared_from_this());
      stream = std::make_shared<YamuxStream>(self, h.streamId, true);
      streams_.emplace(h.streamId, stream);
      acceptQueue_.push_back(stream);
      acceptable_.NotifyAll();
    }
  } else if (auto it = streams_.find(h.streamId); it != streams_.end()) {
    stream = it->second;
  }
  if (stream && h.Has(kFlagAck)) stream->OnAck();
  if (h.type == FrameType::Data) {
    // Data beyond the stream's credit is refused before any payload is read. Frames for unknown
    // streams skip the check but are still consumed, so framing stays aligned.
    if (stream && h.length > stream->RecvCredit())
      co_return Fail(protocolError("data beyond the window on stream " + std::to_string(h.streamId)));
    // The payload goes to the stream piece by piece as it arrives; unknown streams' is dropped.
    uint32_t remaining = h.length;
    while (remaining > 0) {
      // Payload is delivered in pieces as it arrives, so a frame larger than rbuf_ never has to be
      // buffered whole.
      if (rstart_ == rend_) CO_TRY(co_await fill(1));
      size_t n = std::min<size_t>(remaining, rend_ - rstart_);
      if (stream) stream->OnData(BytesView(rbuf_.data() + rstart_, n));
      rstart_ += n;
      remaining -= static_cast<uint32_t>(n);
    }
  } else if (stream && !stream->OnWindowUpdate(h.length)) {
    co_return Fail(protocolError("send window overflow on stream " + std::to_string(h.streamId)));
  }
  // FIN and RST are applied after the frame's data, so data sent in the same frame is delivered
  // first.
  if (stream && h.Has(kFlagFin)) stream->OnRemoteFin();
  if (stream && h.Has(kFlagRst)) stream->OnRemoteReset();
  co_return Status{};
}

void YamuxSession::handlePing(const FrameHeader& h) {
  if (h.Has(kFlagSyn)) {
    // A peer that pings without reading our answers gets none once the queue is this long.
    if (pending_.size() < 2 * config_.maxWriteQueue) SendFrame({FrameType::Ping, kFlagAck, 0, h.length});
  } else if (h.Has(kFlagAck) && pingOutstanding_ && *pingOutstanding_ == h.length) {
    auto sample = Clock::now() - pingSentAt_;
    // The first sample is taken whole, and later ones weigh one eighth. For example, an 80 ms RTT
    // and a 160 ms sample give (560 + 160) / 8 = 90 ms.
    rtt_ = rtt_.count() == 0 ? sample : (rtt_ * 7 + sample) / 8;
    pingOutstanding_.reset();
    pong_.NotifyAll();
  }
}

Task<void> YamuxSession::keepAliveLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  while (!closed_) {
    auto idleSince = lastRecv_;
    // The deadline moves with lastRecv_, so a ping goes out only after a full interval with
    // nothing received; closing_ wakes the wait early on shutdown.
    if (Clock::now() - idleSince < config_.keepAliveInterval) {
      co_await closing_.Wait(idleSince + config_.keepAliveInterval);
      continue;
    }
    sendPing();
    uint32_t id = *pingOutstanding_;
    auto sentAt = pingSentAt_;
    auto deadline = sentAt + config_.pingTimeout;
    while (!closed_ && pingOutstanding_ == id && Clock::now() < deadline) co_await pong_.Wait(deadline);
    if (closed_) break;
    // Anything received since the ping proves the remote alive, even if the answer is queued
    // behind data.
    if (pingOutstanding_ == id && lastRecv_ <= sentAt) {
      shutdown(Error::Wrap(kErrTimeout, "yamux: keep-alive ping unanswered"), false, std::nullopt);
      break;
    }
  }
}

}  // namespace larkspan::p2p::yamux
