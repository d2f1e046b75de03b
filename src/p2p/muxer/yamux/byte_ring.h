#pragma once
// A growable ring buffer of bytes: a stream's receive buffer. It grows by doubling to what it must
// hold (the flow-control window bounds that) and never shrinks until Release.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "p2p/core/bytes.h"

namespace larkspan::p2p::yamux {

class ByteRing {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }

  void Append(BytesView data) {
    if (data.empty()) return;
    reserve(size_ + data.size());
    size_t tail = (head_ + size_) & (cap_ - 1);
    size_t first = std::min(data.size(), cap_ - tail);
    std::memcpy(buf_.get() + tail, data.data(), first);
    std::memcpy(buf_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
  }

  // Moves up to out.size() bytes out; returns the count.
  size_t Read(std::span<uint8_t> out) {
    size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    size_t first = std::min(n, cap_ - head_);
    std::memcpy(out.data(), buf_.get() + head_, first);
    std::memcpy(out.data() + first, buf_.get(), n - first);
    head_ = (head_ + n) & (cap_ - 1);
    size_ -= n;
    if (size_ == 0) head_ = 0;
    return n;
  }

  // Drops the contents and frees the memory.
  void Release() {
    buf_.reset();
    cap_ = head_ = size_ = 0;
  }

 private:
  void reserve(size_t need) {
    if (need <= cap_) return;
    size_t cap = std::bit_ceil(std::max<size_t>(need, 4096));
    auto fresh = std::make_unique_for_overwrite<uint8_t[]>(cap);
    size_t n = size_;
    if (n > 0) {
      size_t first = std::min(n, cap_ - head_);
      std::memcpy(fresh.get(), buf_.get() + head_, first);
      std::memcpy(fresh.get() + first, buf_.get(), n - first);
    }
    buf_ = std::move(fresh);
    cap_ = cap;
    head_ = 0;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace larkspan::p2p::yamux
