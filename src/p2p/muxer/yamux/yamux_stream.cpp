/*
 * Implements one yamux stream's flow control and shutdown on top of its session. The session's
 * reader calls the On* methods, which update the stream's flags, ring buffer and windows and wake
 * blocked ReadSome or Write coroutines through the readable_ and writable_ notifiers. User calls
 * queue frames through the session's SendFrame. Receive accounting keeps buffered bytes plus
 * recvCredit_ within recvWindow_, and maybeSendWindowUpdate tops credit up once half the window is
 * free. finishIfDone asks the session to forget the ID at most once, guarded by forgotten_, after
 * both directions end, after Close plus a remote FIN, or after a reset.
 */
#include "p2p/muxer/yamux/yamux_stream.h"

#include <algorithm>

namespace larkspan::p2p::yamux {

// Both windows start at the protocol default; SendOpen or SendAccept later raises the receive side
// to the configured initialWindow.
YamuxStream::YamuxStream(std::shared_ptr<YamuxSession> session, uint32_t id, bool inbound)
    : session_(std::move(session)),
      id_(id),
      inbound_(inbound),
      recvWindow_(YamuxConfig::kDefaultWindow),
      recvCredit_(YamuxConfig::kDefaultWindow),
      sendWindow_(YamuxConfig::kDefaultWindow),
      epochStart_(Clock::now()) {}

void YamuxStream::SendOpen() {
  // A larger first window is granted in the SYN frame itself.
  uint32_t extra = std::max(session_->Config().initialWindow, YamuxConfig::kDefaultWindow) - recvWindow_;
  recvWindow_ += extra;
  recvCredit_ += extra;
  session_->SendFrame({FrameType::WindowUpdate, kFlagSyn, id_, extra});
}

void YamuxStream::SendAccept() {
  // acked_ is set even when nothing is sent below, so a later call stays a no-op.
  if (acked_) return;
  acked_ = true;
  if (reset_ || sessionEnded_) return;
  uint32_t extra = std::max(session_->Config().initialWindow, YamuxConfig::kDefaultWindow) - recvWindow_;
  recvWindow_ += extra;
  recvCredit_ += extra;
  session_->SendFrame({FrameType::WindowUpdate, kFlagAck, id_, extra});
}

// Buffered data is returned before FIN or a remote session failure is reported, so bytes that
// arrived before the end are still delivered; a local Close, a reset or a locally closed session
// fail at once even with data buffered.
Task<Result<size_t>> YamuxStream::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (closed_) co_return Fail(kErrClosed);
    if (reset_) co_return Fail(kErrStreamReset);
    if (sessionEnded_ && sessionClosedLocally_) co_return Fail(kErrClosed);
    if (!recv_.Empty()) {
      size_t n = recv_.Read(buf);
      maybeSendWindowUpdate();
      co_return n;
    }
    if (remoteFin_) co_return Fail(kErrEOF);
    if (sessionEnded_) co_return Fail(*sessionErr_);
    // All conditions are rechecked after every wakeup. SetReadDeadline notifies readable_, so a
    // waiting reader re-enters Wait with the new deadline.
    CO_TRY(co_await readable_.Wait(readDeadline_));
  }
}

Status YamuxStream::writeCheck() const {
  if (closed_ || localFin_) return Fail(kErrClosed);
  if (reset_) return Fail(kErrStreamReset);
  if (sessionEnded_) return Fail(sessionClosedLocally_ ? kErrClosed : *sessionErr_);
  return {};
}

// Splits data into frames bounded by sendWindow_ and maxMessageSize; with a 64 KiB window and a 16
// KiB limit, four 16 KiB frames drain the window and the fifth waits for a window update.
// writeCheck runs after each wait, so a reset or close ends a blocked write, possibly after some
// frames were already queued.
Task<Status> YamuxStream::Write(BytesView data) {
  auto self = shared_from_this();
  auto session = session_;
  while (!data.empty()) {
    CO_TRY(writeCheck());
    if (sendWindow_ == 0) {
      CO_TRY(co_await writable_.Wait(writeDeadline_));
      continue;
    }
    if (session->WriteQueueFull()) {
      CO_TRY(co_await session->WriteQueueDrained().Wait(writeDeadline_));
      continue;
    }
    uint32_t n = static_cast<uint32_t>(
        std::min<size_t>({data.size(), sendWindow_, session->Config().maxMessageSize}));
    session->SendFrame({FrameType::Data, 0, id_, n}, data.first(n));
    // The window is charged when the frame is queued, not when it is written.
    sendWindow_ -= n;
    data = data.subspan(n);
  }
  co_return Status{};
}

Task<Status> YamuxStream::CloseWrite() {
  auto self = shared_from_this();
  if (reset_) co_return Fail(kErrStreamReset);
  if (closed_) co_return Fail(kErrClosed);
  if (localFin_) co_return Status{};
  if (sessionEnded_) co_return Fail(sessionClosedLocally_ ? kErrClosed : *sessionErr_);
  localFin_ = true;
  // FIN travels as a WindowUpdate with zero delta.
  session_->SendFrame({FrameType::WindowUpdate, kFlagFin, id_, 0});
  // Writers blocked on the window wake and fail in writeCheck because localFin_ is now set.
  writable_.NotifyAll();
  finishIfDone();
  co_return Status{};
}

void YamuxStream::Close() {
  if (closed_) return;
  closed_ = true;
  recv_.Release();
  if (!reset_ && !sessionEnded_ && !localFin_) {
    localFin_ = true;
    session_->SendFrame({FrameType::WindowUpdate, kFlagFin, id_, 0});
  }
  wakeAll();
  // With the read side already over, the stream can finish now; otherwise its ID stays registered
  // until the remote FIN or the close timeout.
  if (reset_ || sessionEnded_ || remoteFin_) {
    finishIfDone();
  } else {
    // Whatever the remote still sends is discarded; it gets window back so that it can finish,
    // and a reset if it never does.
    maybeSendWindowUpdate();
    scheduleCloseTimeout();
  }
}

void YamuxStream::Reset() {
  if (reset_) return;
  // Taken before reset_ is set: if both FINs were already exchanged, no RST is sent.
  bool done = localFin_ && remoteFin_;
  reset_ = true;
  recv_.Release();
  if (!done && !sessionEnded_) session_->SendFrame({FrameType::WindowUpdate, kFlagRst, id_, 0});
  wakeAll();
  finishIfDone();
}

void YamuxStream::SetReadDeadline(Deadline d) {
  readDeadline_ = d;
  readable_.NotifyAll();
}

void YamuxStream::SetWriteDeadline(Deadline d) {
  writeDeadline_ = d;
  writable_.NotifyAll();
  // The drained notifier is shared by the session, so this also wakes other streams' writers,
  // which simply wait again.
  session_->WriteQueueDrained().NotifyAll();
}

void YamuxStream::OnData(BytesView chunk) {
  // Credit is charged even for data that is dropped; the session already checked the size against
  // RecvCredit, so this cannot underflow.
  recvCredit_ -= static_cast<uint32_t>(chunk.size());
  if (closed_ || reset_) {
    // After Close or Reset, the data is discarded but its credit is handed back at once.
    maybeSendWindowUpdate();
    return;
  }
  recv_.Append(chunk);
  readable_.NotifyAll();
}

bool YamuxStream::OnWindowUpdate(uint32_t delta) {
  if (delta == 0) return true;
  // For example, a window of UINT32_MAX - 10 and a delta of 20 return false and leave the window
  // unchanged.
  if (uint64_t{sendWindow_} + delta > UINT32_MAX) return false;
  sendWindow_ += delta;
  writable_.NotifyAll();
  return true;
}

void YamuxStream::OnAck() {
  // Only outbound streams wait for an ACK, and StreamAcked is reported once.
  if (inbound_ || acked_) return;
  acked_ = true;
  session_->StreamAcked();
}

void YamuxStream::OnRemoteFin() {
  if (remoteFin_) return;
  remoteFin_ = true;
  readable_.NotifyAll();
  finishIfDone();
}

void YamuxStream::OnRemoteReset() {
  if (reset_) return;
  reset_ = true;
  recv_.Release();
  wakeAll();
  finishIfDone();
}

void YamuxStream::OnSessionEnd(const Error& err, bool local) {
  if (sessionEnded_) return;
  sessionEnded_ = true;
  sessionClosedLocally_ = local;
  // A local end reports kErrClosed; a remote end wraps its cause under kErrStreamReset.
  sessionErr_ = local ? kErrClosed : Error::Wrapping(kErrStreamReset, "stream reset: " + err.Message());
  // Keeps finishIfDone from calling Forget or StreamAcked on a session that has already ended.
  forgotten_ = true;
  if (closeTimer_) closeTimer_->cancel();
  wakeAll();
}

void YamuxStream::maybeSendWindowUpdate() {
  if (remoteFin_ || reset_ || sessionEnded_) return;
  // For a 256 KiB window with 10 KiB buffered and 100 KiB of credit, outstanding is 110 KiB and
  // delta is 146 KiB; that is at least half the window, so an update is sent.
  uint32_t outstanding = static_cast<uint32_t>(recv_.Size()) + recvCredit_;
  uint32_t delta = recvWindow_ - outstanding;
  if (delta < recvWindow_ / 2) return;
  // Auto-tuning: a reader that frees half the window within a few round trips gets a larger one.
  auto now = Clock::now();
  auto rtt = session_->Rtt();
  uint32_t max = std::max(session_->Config().maxStreamWindow, recvWindow_);
  // The window doubles, capped at max, only if the previous update was less than four round trips
  // ago; a closed stream never grows its window.
  if (!closed_ && rtt.count() > 0 && now - epochStart_ < 4 * rtt && recvWindow_ < max) {
    recvWindow_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{recvWindow_} * 2, max));
    delta = recvWindow_ - outstanding;
  }
  // Each update starts a new measuring epoch.
  epochStart_ = now;
  // Credit is counted as granted when the update is queued: the remote cannot use it earlier.
  recvCredit_ += delta;
  session_->SendFrame({FrameType::WindowUpdate, 0, id_, delta});
}

void YamuxStream::finishIfDone() {
  if (forgotten_) return;
  bool done = reset_ || (localFin_ && remoteFin_) || (closed_ && remoteFin_);
  if (!done) return;
  forgotten_ = true;
  if (closeTimer_) closeTimer_->cancel();
  // An outbound stream ending before its ACK still calls StreamAcked once, as OnAck would have.
  if (!inbound_ && !acked_) {
    acked_ = true;
    session_->StreamAcked();
  }
  session_->Forget(id_);
}

void YamuxStream::scheduleCloseTimeout() {
  closeTimer_ = std::make_unique<asio::steady_timer>(session_->Executor(), session_->Config().streamCloseTimeout);
  // The weak pointer keeps the timer from holding the stream alive. A cancelled wait returns an
  // error code and does nothing, and a stream that finished meanwhile is not reset.
  closeTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = weak.lock(); s && !s->forgotten_) s->Reset();
  });
}

void YamuxStream::wakeAll() {
  readable_.NotifyAll();
  writable_.NotifyAll();
}

}  // namespace larkspan::p2p::yamux
