#include "p2p/security/noise/noise_conn.h"

#include <algorithm>
#include <cstring>

#include "p2p/security/noise/noise_security.h"

namespace larkspan::p2p::noise {

namespace {

// Frames encrypted per write to the raw connection.
constexpr size_t kFramesPerWrite = 4;

}  // namespace

NoiseConn::NoiseConn(std::shared_ptr<RawConn> raw, CipherState send, CipherState recv, NoiseConnInfo info)
    : raw_(std::move(raw)),
      send_(std::move(send)),
      recv_(std::move(recv)),
      info_(std::move(info)),
      in_(2 + kMaxNoiseFrame) {}

std::string NoiseConn::SecurityProtocol() const { return kNoiseProtocolId; }

Task<Status> NoiseConn::fill(size_t n) {
  if (inEnd_ - inStart_ >= n) co_return Status{};
  if (inStart_ + n > in_.size()) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  while (inEnd_ - inStart_ < n) {
    auto got = co_await raw_->ReadSome(std::span(in_).subspan(inEnd_));
    // The end of the connection in the middle of a frame loses data: not a clean EOF.
    bool eof = got ? *got == 0 : got.error().Is(kErrEOF);
    if (eof && inEnd_ > inStart_) co_return Fail(Error::Wrap(kErrProtocolViolation, "noise: truncated frame"));
    if (eof) co_return Fail(kErrEOF);
    if (!got) co_return Fail(got.error());
    inEnd_ += *got;
  }
  co_return Status{};
}

Task<Result<size_t>> NoiseConn::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return Fail(kErrClosed);
  if (buf.empty()) co_return size_t{0};
  while (plainStart_ == plainEnd_) {
    if (readErr_) co_return Fail(*readErr_);
    auto frame = [&]() -> Task<Status> {
      CO_TRY(co_await fill(2));
      size_t len = size_t{in_[inStart_]} << 8 | in_[inStart_ + 1];
      if (len < kTagLen) co_return Fail(Error::Wrap(kErrProtocolViolation, "noise: frame shorter than its tag"));
      CO_TRY(co_await fill(2 + len));
      uint8_t* msg = in_.data() + inStart_ + 2;
      // Decrypted in place; the plaintext is served from there until it is used up.
      CO_TRY(recv_.DecryptWithAd({}, BytesView(msg, len), msg));
      plainStart_ = inStart_ + 2;
      plainEnd_ = plainStart_ + len - kTagLen;
      inStart_ += 2 + len;
      co_return Status{};
    };
    auto st = co_await frame();
    if (closed_) co_return Fail(kErrClosed);
    if (!st) {
      // A partial frame or a bad tag leaves the stream unusable; a timeout or cancellation
      // between frames does not.
      if (!st.error().Is(kErrTimeout) && !st.error().Is(kErrCanceled)) readErr_ = st.error();
      co_return Fail(st.error());
    }
  }
  size_t n = std::min(buf.size(), plainEnd_ - plainStart_);
  std::memcpy(buf.data(), in_.data() + plainStart_, n);
  plainStart_ += n;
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
    out_.clear();
    for (size_t i = 0; i < kFramesPerWrite && !data.empty(); ++i) {
      size_t n = std::min(data.size(), kMaxNoisePlaintext);
      size_t len = n + kTagLen;
      size_t at = out_.size();
      out_.resize(at + 2 + len);
      out_[at] = static_cast<uint8_t>(len >> 8);
      out_[at + 1] = static_cast<uint8_t>(len);
      if (auto st = send_.EncryptWithAd({}, data.first(n), out_.data() + at + 2); !st) {
        result = st;
        break;
      }
      data = data.subspan(n);
    }
    if (!result) break;
    result = co_await raw_->Write(out_);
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
