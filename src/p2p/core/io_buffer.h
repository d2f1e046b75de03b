#pragma once
// A fixed-size byte buffer that is not zeroed. Connection buffers are written before they are
// read, and zeroing a few hundred kilobytes for every new connection (and faulting in every page
// of it) costs more than parts of the handshake.
#include <cstdint>
#include <memory>
#include <span>

namespace larkspan::p2p {

class IoBuffer {
 public:
  explicit IoBuffer(size_t size) : data_(std::make_unique_for_overwrite<uint8_t[]>(size)), size_(size) {}

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

}  // namespace larkspan::p2p
