#pragma once
// Unsigned varints (multiformats unsigned-varint): 7 bits per byte, low group first. Decoding
// insists on the minimal form and at most 9 bytes (63 bits), as the multiformats rules require.
#include <cstddef>
#include <cstdint>

#include "p2p/core/bytes.h"
#include "util/async.h"
#include "util/result.h"

namespace larkspan::p2p {

class ByteStream;

inline constexpr size_t kMaxUvarintBytes = 9;

void AppendUvarint(Bytes& out, uint64_t v);
Bytes EncodeUvarint(uint64_t v);
size_t UvarintSize(uint64_t v);

struct DecodedUvarint {
  uint64_t value = 0;
  size_t size = 0;  // bytes consumed
};
// Fails (kErrProtocolViolation) on truncated, overlong or non-minimal input.
Result<DecodedUvarint> DecodeUvarint(BytesView in);

// Reads one varint a byte at a time, so nothing after it is consumed.
Task<Result<uint64_t>> ReadUvarint(ByteStream& s);
// Reads uvarint(len) ‖ message with len <= maxLen (larger: kErrProtocolViolation); never reads past
// the message.
Task<Result<Bytes>> ReadLengthPrefixed(ByteStream& s, size_t maxLen);
// uvarint(len(msg)) ‖ msg.
Bytes LengthPrefixed(BytesView msg);

}  // namespace larkspan::p2p
