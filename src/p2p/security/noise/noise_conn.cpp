#include "p2p/security/noise/noise_conn.h"

#include <algorithm>
#include <cstring>

#include "p2p/security/noise/noise_security.h"

namespace larkspan::p2p::noise {

namespace {

// Frames encrypted per write to the raw connection, and frames read from it at most at a time.
constexpr size_t kFramesPerWrite = 4;
constexpr size_t kFramesPerRead = 4;
constexpr size_t kWireFrame = 2 + kMaxNoiseFrame;

bool endedBetweenFrames(const Error& e) { return e.Is(kErrTimeout) || e.Is(kErrCanceled); }

}  // namespace

NoiseConn::NoiseConn(std::shared_ptr<RawConn> raw, CipherState send, CipherState recv, NoiseConnInfo info)
    : raw_(std::move(raw)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      info_(std::move(info)),
      in_(kFramesPerRead * kWireFrame),
      out_(kFramesPerWrite * kWireFrame) {}

std::string NoiseConn::SecurityProtocol() const { return kNoiseProtocolId; }

Task<Status> NoiseConn::fill(size_t n) {
  if (inEnd_ - inStart_ >= n) co_return Status{};
  if (inStart_ + n > in_.size()) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  while (inEnd_ - inStart_ < n) {
    auto got = co_await raw_->ReadSome(in_.span().subspan(inEnd_));
    // The end of the connection in the middle of a frame loses data: not a clean EOF.
    bool eof = got ? *got == 0 : got.error().Is(kErrEOF);
    if (eof && inEnd_ > inStart_) co_return Fail(Error::Wrap(kErrProtocolViolation, "noise: truncated frame"));
    if (eof) co_return Fail(kErrEOF);
    if (!got) co_return Fail(got.error());
    inEnd_ += *got;
  }
  co_return Status{};
}

std::optional<size_t> NoiseConn::bufferedFrame() const {
  size_t avail = inEnd_ - inStart_;
  if (avail < 2) return std::nullopt;
  size_t len = size_t{in_[inStart_]} << 8 | in_[inStart_ + 1];
  if (avail < 2 + len) return std::nullopt;
  return len;
}

Task<Result<size_t>> NoiseConn::nextFrame() {
  CO_TRY(co_await fill(2));
  size_t len = size_t{in_[inStart_]} << 8 | in_[inStart_ + 1];
  if (len < kTagLen) co_return Fail(Error::Wrap(kErrProtocolViolation, "noise: frame shorter than its tag"));
  CO_TRY(co_await fill(2 + len));
  co_return len;
}

size_t NoiseConn::takePlain(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), plainEnd_ - plainStart_);
  std::memcpy(buf.data(), in_.data() + plainStart_, n);
  plainStart_ += n;
  return n;
}

Task<Result<size_t>> NoiseConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return Fail(kErrClosed);
  if (buf.empty()) co_return size_t{0};
  // What is left of a frame that was larger than an earlier reader's buffer.
  if (plainStart_ < plainEnd_) co_return takePlain(buf);
  if (readErr_) co_return Fail(*readErr_);
  size_t n = 0;
  while (n == 0) {
    auto first = co_await nextFrame();
    if (closed_) co_return Fail(kErrClosed);
    if (!first) {
      // A partial frame leaves the stream unusable; a timeout or cancellation between frames does not.
      if (!endedBetweenFrames(first.error())) readErr_ = first.error();
      co_return Fail(first.error());
    }
    // Whole frames that fit are decrypted straight into the reader's buffer.
    bool consumed = false;
    for (auto len = std::optional(*first); len && *len >= kTagLen && *len - kTagLen <= buf.size() - n;
         len = bufferedFrame()) {
      if (auto st = recv_.DecryptWithAd({}, BytesView(in_.data() + inStart_ + 2, *len), buf.data() + n); !st) {
        readErr_ = st.error();
        break;
      }
      inStart_ += 2 + *len;
      n += *len - kTagLen;
      consumed = true;
    }
    if (n > 0 || readErr_) break;
    if (consumed) continue;  // only empty frames so far
    // The frame is larger than the buffer: decrypted in place and served from there.
    size_t len = *first;
    uint8_t* msg = in_.data() + inStart_ + 2;
    if (auto st = recv_.DecryptWithAd({}, BytesView(msg, len), msg); !st) {
      readErr_ = st.error();
      break;
    }
    plainStart_ = inStart_ + 2;
    plainEnd_ = plainStart_ + len - kTagLen;
    inStart_ += 2 + len;
    n = takePlain(buf);
  }
  // Bytes decrypted before a bad frame are delivered; the error comes with the next read.
  if (n == 0 && readErr_) co_return Fail(*readErr_);
  co_return n;
}

Task<Status> NoiseConn::Write(BytesView data) {
  // Writes are serialised: frames of two writers must not interleave.
  while (writing_) CO_TRY(co_await writeDone_.Wait());
  if (closed_) co_return Fail(kErrClosed);
  if (writeErr_) co_return Fail(*writeErr_);
  writing_ = true;
  Status result;
  while (!data.empty()) {
    size_t used = 0;
    for (size_t i = 0; i < kFramesPerWrite && !data.empty(); ++i) {
      size_t n = std::min(data.size(), kMaxNoisePlaintext);
      size_t len = n + kTagLen;
      out_[used] = static_cast<uint8_t>(len >> 8);
      out_[used + 1] = static_cast<uint8_t>(len);
      if (auto st = send_.EncryptWithAd({}, data.first(n), out_.data() + used + 2); !st) {
        result = st;
        break;
      }
      used += 2 + len;
      data = data.subspan(n);
    }
    if (!result) break;
    result = co_await raw_->Write(BytesView(out_.data(), used));
    if (!result) break;
  }
  writing_ = false;
  writeDone_.NotifyAll();
  if (!result) {
    // Part of a frame may have gone out: nothing more can follow it.
    if (!result.error().Is(kErrTimeout) && !result.error().Is(kErrCanceled)) writeErr_ = result.error();
    else writeErr_ = Error::Wrap(result.error(), "noise: write interrupted");
  }
  if (closed_) co_return Fail(kErrClosed);
  co_return result;
}

Task<Status> NoiseConn::CloseWrite() {
  if (closed_) co_return Fail(kErrClosed);
  while (writing_) CO_TRY(co_await writeDone_.Wait());
  co_return co_await raw_->CloseWrite();
}

void NoiseConn::Close() {
  if (closed_) return;
  closed_ = true;
  raw_->Close();
  writeDone_.NotifyAll();
}

}  // namespace larkspan::p2p::noise
