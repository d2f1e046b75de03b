/*
 * Encodes and decodes the fixed 12-byte yamux frame header, most significant byte first.
 * DecodeHeader rejects short input, versions other than kVersion and types above GoAway, and
 * leaves the meaning of length to the caller.
 */
#include "p2p/muxer/yamux/yamux_frame.h"

#include <string>

#include "p2p/core/errors.h"

namespace larkspan::p2p::yamux {

namespace {

// Big-endian: 0x0102 is written as 0x01 0x02.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize]) {
  out[0] = kVersion;
  out[1] = static_cast<uint8_t>(h.type);
  put16(out + 2, h.flags);
  put32(out + 4, h.streamId);
  put32(out + 8, h.length);
}

void AppendHeader(Bytes& out, const FrameHeader& h) {
  size_t at = out.size();
  // Grows out by the header size and encodes in place, so a payload can be appended right after.
  out.resize(at + kHeaderSize);
  EncodeHeader(h, out.data() + at);
}

Result<FrameHeader> DecodeHeader(BytesView in) {
  if (in.size() < kHeaderSize) return Fail(Error::Wrap(kErrProtocolViolation, "yamux: short header"));
  if (in[0] != kVersion)
    return Fail(Error::Wrap(kErrProtocolViolation, "yamux: unsupported version " + std::to_string(in[0])));
  // Frame types are numbered 0 to 3, so anything above GoAway is unknown.
  if (in[1] > static_cast<uint8_t>(FrameType::GoAway))
    return Fail(Error::Wrap(kErrProtocolViolation, "yamux: unknown frame type " + std::to_string(in[1])));
  FrameHeader h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.streamId = get32(in.data() + 4);
  // Only the first 12 bytes are read; any bytes after them are left alone.
  h.length = get32(in.data() + 8);
  return h;
}

}  // namespace larkspan::p2p::yamux
