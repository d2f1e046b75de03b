/*
 * Implements one bidirectional QUIC stream that its QuicConnection drives from both sides. Write
 * appends chunks to send_ and calls flush, which reads them through hasPendingSend and pendingVec
 * and reports progress with onConsumed and onAcked. Received data, resets and closes arrive
 * through onData, onResetByPeer, onStreamClosed and onConnectionClosed. send_ starts at stream
 * offset heldStart_ and keeps every chunk until all its bytes are acknowledged. Readers and
 * writers wait on notifiers that each of these events wakes, and bytes the reader consumes are
 * returned to the peer as flow-control credit.
 */
#include "p2p/transport/quic/quic_stream.h"

#include <algorithm>
#include <cstring>

#include "p2p/transport/quic/quic_connection.h"

namespace larkspan::p2p::quic {
namespace {
// Writes are split so that one large write does not pin more than this per buffer.
constexpr size_t kSendChunk = 256 * 1024;
}  // namespace

// The remote peer and address are copied at construction, so they stay readable after the
// connection is gone.
QuicStream::QuicStream(std::shared_ptr<QuicConnection> conn, int64_t id)
    : conn_(conn), id_(id), remotePeer_(conn->RemotePeer()), remoteAddr_(conn->RemoteAddr()) {}

// Returns null when the connection no longer exists or is closed.
QuicConnection* QuicStream::liveConn() const {
  auto c = conn_.lock();
  if (!c || c->closed_) return nullptr;
  return c.get();
}

// Example: a 10-byte buf with queued chunks of 4 and 8 bytes takes the whole first chunk and 6
// bytes of the second, leaves recvFrontOffset_ at 6, and returns 10.
Task<Result<size_t>> QuicStream::ReadSome(std::span<uint8_t> buf) {
  auto self = shared_from_this();
  for (;;) {
    if (readClosed_) co_return Fail(kErrClosed);
    if (!recv_.empty()) {
      size_t n = 0;
      while (n < buf.size() && !recv_.empty()) {
        Bytes& front = recv_.front();
        size_t take = std::min(buf.size() - n, front.size() - recvFrontOffset_);
        std::memcpy(buf.data() + n, front.data() + recvFrontOffset_, take);
        n += take;
        recvFrontOffset_ += take;
        if (recvFrontOffset_ == front.size()) {
          recv_.pop_front();
          recvFrontOffset_ = 0;
        }
      }
      // Give the consumed bytes back to the peer as flow-control credit.
      if (auto c = conn_.lock(); c && !c->closed_) {
        ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, n);
        ngtcp2_conn_extend_max_offset(c->conn_, n);
        c->flush();
      }
      co_return n;
    }
    // EOF and read errors are reported only after buffered data has been drained.
    if (finReceived_) co_return Fail(kErrEOF);
    if (readError_) co_return Fail(*readError_);
    auto st = co_await readNotifier_.Wait(readDeadline_);
    if (!st) co_return Fail(st.error());
  }
}

// Example: 5 MiB written to an empty stream is queued in 256 KiB chunks until queued minus
// acknowledged bytes reach 4 MiB; the call then waits for acknowledgements.
Task<Status> QuicStream::Write(BytesView data) {
  auto self = shared_from_this();
  while (!data.empty()) {
    if (writeError_) co_return Fail(*writeError_);
    if (finQueued_) co_return Fail(kErrClosed);
    auto conn = conn_.lock();
    if (!conn || conn->closed_) co_return Fail(conn && conn->closeError_ ? *conn->closeError_ : kErrClosed);
    if (queuedOffset_ - ackedOffset_ >= kMaxStreamSendBuffer) {
      // The connection is released before suspending, so a waiting writer does not keep it alive.
      conn.reset();
      auto st = co_await writeNotifier_.Wait(writeDeadline_);
      if (!st) co_return Fail(st.error());
      continue;
    }
    size_t room = kMaxStreamSendBuffer - static_cast<size_t>(queuedOffset_ - ackedOffset_);
    size_t take = std::min({data.size(), room, kSendChunk});
    send_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    queuedOffset_ += take;
    data = data.subspan(take);
    conn->flush();
  }
  co_return Status{};
}

// Only marks FIN as queued; flush sends it with the last of the data.
Task<Status> QuicStream::CloseWrite() {
  if (writeError_) co_return Fail(*writeError_);
  if (finQueued_) co_return Status{};
  finQueued_ = true;
  if (auto* c = liveConn()) c->flush();
  co_return Status{};
}

void QuicStream::Close() {
  if (!finQueued_ && !writeError_) finQueued_ = true;
  if (!readClosed_) {
    readClosed_ = true;
    size_t dropped = 0;
    for (auto& b : recv_) dropped += b.size();
    // Bytes already read from the front chunk are not counted as dropped.
    dropped -= recvFrontOffset_;
    recv_.clear();
    recvFrontOffset_ = 0;
    if (auto* c = liveConn()) {
      if (dropped > 0) ngtcp2_conn_extend_max_offset(c->conn_, dropped);
      // Asks the peer to stop sending, unless the read side has already ended with FIN or an
      // error.
      if (!finReceived_ && !readError_) ngtcp2_conn_shutdown_stream_read(c->conn_, id_, 0);
    }
  }
  readNotifier_.NotifyAll();
  writeNotifier_.NotifyAll();
  if (auto* c = liveConn()) c->flush();
}

void QuicStream::Reset() {
  if (auto* c = liveConn()) {
    ngtcp2_conn_shutdown_stream(c->conn_, id_, 0);
    c->flush();
  }
  readClosed_ = true;
  recv_.clear();
  failWrites(kErrStreamReset);
  readNotifier_.NotifyAll();
}

void QuicStream::SetReadDeadline(Deadline d) {
  readDeadline_ = d;
  readNotifier_.NotifyAll();  // waiters pick up the new deadline
}

void QuicStream::SetWriteDeadline(Deadline d) {
  writeDeadline_ = d;
  writeNotifier_.NotifyAll();
}

// A stream with a write error or blocked by flow control offers nothing to flush.
bool QuicStream::hasPendingSend() const {
  if (writeError_ || sendBlocked_) return false;
  return sentOffset_ < queuedOffset_ || (finQueued_ && !finSent_);
}

// Example: heldStart_ 0, sentOffset_ 5, chunks of 3 and 4 bytes. The first chunk is skipped and
// one vector starts at offset 2 of the second, with length 2.
size_t QuicStream::pendingVec(ngtcp2_vec* vec, size_t max, bool& coversAll) const {
  uint64_t skip = sentOffset_ - heldStart_;
  size_t n = 0;
  coversAll = true;
  for (size_t i = 0; i < send_.size(); ++i) {
    const Bytes& b = send_[i];
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    if (n == max) {
      coversAll = false;
      break;
    }
    vec[n].base = const_cast<uint8_t*>(b.data()) + skip;
    vec[n].len = b.size() - static_cast<size_t>(skip);
    skip = 0;
    ++n;
  }
  return n;
}

// FIN counts as sent only when the flag went out and every queued byte has been consumed.
void QuicStream::onConsumed(size_t n, bool finFlag) {
  sentOffset_ += n;
  if (finFlag && finQueued_ && sentOffset_ == queuedOffset_) finSent_ = true;
}

// Example: heldStart_ 0 with chunks of 3 and 4 bytes. After 5 bytes are acknowledged the first
// chunk is freed and heldStart_ becomes 3.
void QuicStream::onAcked(size_t n) {
  ackedOffset_ += n;
  // Release whole buffers once every byte of them is acknowledged.
  while (!send_.empty()) {
    uint64_t frontEnd = heldStart_ + send_.front().size();
    if (frontEnd > ackedOffset_) break;
    heldStart_ = frontEnd;
    send_.pop_front();
  }
  writeNotifier_.NotifyAll();
}

// After Close, arriving data is discarded but its credit is still returned.
void QuicStream::onData(BytesView data, bool fin) {
  if (readClosed_) {
    if (auto* c = liveConn()) {
      ngtcp2_conn_extend_max_stream_offset(c->conn_, id_, data.size());
      ngtcp2_conn_extend_max_offset(c->conn_, data.size());
    }
  } else if (!data.empty()) {
    recv_.emplace_back(data.begin(), data.end());
  }
  if (fin) finReceived_ = true;
  readNotifier_.NotifyAll();
}

void QuicStream::onResetByPeer() {
  if (!readError_) readError_ = kErrStreamReset;
  // Unread data of a reset stream is discarded.
  if (!finReceived_) recv_.clear();
  readNotifier_.NotifyAll();
}

void QuicStream::failWrites(Error why) {
  if (!writeError_) writeError_ = std::move(why);
  writeNotifier_.NotifyAll();
}

void QuicStream::onStreamClosed(bool withError) {
  // An abnormal close counts as a reset only when the read side has not already ended.
  if (withError && !finReceived_ && !readError_) readError_ = kErrStreamReset;
  if (!finSent_ && !writeError_) writeError_ = kErrStreamReset;
  readNotifier_.NotifyAll();
  writeNotifier_.NotifyAll();
}

void QuicStream::onConnectionClosed(const Error& why) {
  if (!readError_) readError_ = Error::Wrap(kErrStreamReset, why.Message());
  if (!writeError_) writeError_ = Error::Wrap(kErrStreamReset, why.Message());
  readNotifier_.NotifyAll();
  writeNotifier_.NotifyAll();
}

}  // namespace larkspan::p2p::quic
