/*
 * Encodes and decodes unsigned varints and length-prefixed messages, on byte buffers and on a
 * ByteStream. The stream readers collect bytes one by one and pass them to DecodeUvarint, so
 * buffer and stream decoding apply the same length and minimality checks.
 */
#include "p2p/core/varint.h"

#include "p2p/core/connection.h"
#include "p2p/core/errors.h"

namespace larkspan::p2p {

void AppendUvarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    // Low seven bits go first, with the continuation bit set. For example, 300 is written as 0xAC
    // and then 0x02.
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

Bytes EncodeUvarint(uint64_t v) {
  Bytes out;
  AppendUvarint(out, v);
  return out;
}

size_t UvarintSize(uint64_t v) {
  // Counts the same seven-bit groups that AppendUvarint would write, without writing them: 300
  // needs 2 bytes.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

Result<DecodedUvarint> DecodeUvarint(BytesView in) {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    // Nine groups carry 63 bits, so a tenth byte is refused before it would be shifted by 63.
    if (i >= kMaxUvarintBytes) return Fail(Error::Wrap(kErrProtocolViolation, "varint longer than 9 bytes"));
    const uint8_t b = in[i];
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero group after the first byte means a shorter encoding existed.
      if (b == 0 && i > 0) return Fail(Error::Wrap(kErrProtocolViolation, "varint not minimally encoded"));
      return DecodedUvarint{v, i + 1};
    }
  }
  return Fail(Error::Wrap(kErrProtocolViolation, "truncated varint"));
}

Task<Result<uint64_t>> ReadUvarint(ByteStream& s) {
  uint8_t buf[kMaxUvarintBytes];
  for (size_t i = 0; i < kMaxUvarintBytes; ++i) {
    CO_TRY(co_await ReadFull(s, std::span<uint8_t>(buf + i, 1)));
    if ((buf[i] & 0x80) == 0) {
      // Re-decoding the collected bytes rejects non-minimal forms such as 0x80 0x00, which the
      // byte loop alone would accept.
      CO_TRY_ASSIGN(auto d, DecodeUvarint(BytesView(buf, i + 1)));
      co_return d.value;
    }
  }
  co_return Fail(Error::Wrap(kErrProtocolViolation, "varint longer than 9 bytes"));
}

Task<Result<Bytes>> ReadLengthPrefixed(ByteStream& s, size_t maxLen) {
  // The limit is checked before allocating, so a large claimed length cannot force a large buffer.
  CO_TRY_ASSIGN(uint64_t len, co_await ReadUvarint(s));
  if (len > maxLen)
    co_return Fail(Error::Wrap(kErrProtocolViolation, "message of " + std::to_string(len) + " bytes exceeds limit of " +
                                                          std::to_string(maxLen)));
  Bytes msg(static_cast<size_t>(len));
  // A zero length yields an empty message without reading from the stream.
  if (!msg.empty()) CO_TRY(co_await ReadFull(s, msg));
  co_return msg;
}

Bytes LengthPrefixed(BytesView msg) {
  Bytes out;
  out.reserve(msg.size() + UvarintSize(msg.size()));
  AppendUvarint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

}  // namespace larkspan::p2p
