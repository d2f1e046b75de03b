#pragma once
// The yamux frame header: version u8 (0), type u8, flags u16, stream ID u32, length u32, all big
// endian. For Data frames the length is the payload size, for WindowUpdate the window delta, for
// Ping the opaque value, for GoAway the reason code.
#include <cstdint>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p::yamux {

inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kVersion = 0;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

// GoAway reason codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct FrameHeader {
  FrameType type = FrameType::Data;
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

void EncodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize]);
// Appends the encoded header to out.
void AppendHeader(Bytes& out, const FrameHeader& h);
// Decodes 12 bytes; fails with kErrProtocolViolation on a version other than 0 or an unknown type.
Result<FrameHeader> DecodeHeader(BytesView in);

}  // namespace larkspan::p2p::yamux
