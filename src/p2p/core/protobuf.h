#pragma once
// A tiny protobuf (proto2/proto3 wire format) writer and reader for the few messages the stack
// exchanges: keys, identify, Noise payloads. Only varint and length-delimited fields are written;
// the reader also skips fixed32/fixed64 fields it does not know.
#include <cstdint>
#include <optional>
#include <string_view>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p {

enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t v);
  void Bytes(uint32_t field, BytesView v);
  void String(uint32_t field, std::string_view v) { Bytes(field, AsBytes(v)); }
  const p2p::Bytes& Data() const& { return out_; }
  p2p::Bytes Data() && { return std::move(out_); }

 private:
  p2p::Bytes out_;
};

struct ProtoField {
  uint32_t number = 0;
  WireType type = WireType::Varint;
  uint64_t varint = 0;  // Varint, Fixed32, Fixed64
  BytesView bytes;      // Bytes: a view into the reader's input
  std::string_view Text() const { return AsText(bytes); }
};

// Walks the fields of one message in wire order. Malformed input fails with kErrProtocolViolation.
class ProtoReader {
 public:
  explicit ProtoReader(BytesView in) : in_(in) {}
  // The next field, or nullopt at the end of the message.
  Result<std::optional<ProtoField>> Next();

 private:
  BytesView in_;
  size_t pos_ = 0;
};

}  // namespace larkspan::p2p
