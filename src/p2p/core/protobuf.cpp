/*
 * Encodes and decodes protobuf wire-format fields one at a time. ProtoWriter appends a tag and
 * value to its byte buffer for each call. ProtoReader walks its input with a cursor and returns
 * each field, or nullopt once the input is used up. Bytes fields come back as views into the
 * reader's input, so that input must outlive every field read from it.
 */
#include "p2p/core/protobuf.h"

#include "p2p/core/errors.h"
#include "p2p/core/varint.h"

namespace larkspan::p2p {

namespace {
// Every decode failure wraps kErrProtocolViolation, so callers can match it with Error::Is.
Error malformed(std::string_view what) { return Error::Wrap(kErrProtocolViolation, "protobuf: " + std::string(what)); }
}  // namespace

// The tag is the field number shifted left three bits, ORed with the wire type: field 1 as a
// varint gives tag 0x08.
void ProtoWriter::Varint(uint32_t field, uint64_t v) {
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(WireType::Varint));
  AppendUvarint(out_, v);
}

// Field 2 as bytes gives tag 0x12, followed by the length varint and then the raw bytes.
void ProtoWriter::Bytes(uint32_t field, BytesView v) {
  AppendUvarint(out_, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(WireType::Bytes));
  AppendUvarint(out_, v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

Result<std::optional<ProtoField>> ProtoReader::Next() {
  if (pos_ >= in_.size()) return std::optional<ProtoField>{};
  auto tag = DecodeUvarint(in_.subspan(pos_));
  if (!tag) return Fail(malformed("bad tag"));
  pos_ += tag->size;
  ProtoField f;
  const uint64_t number = tag->value >> 3;
  // Field numbers must run from 1 to 2^29-1; zero, or anything wider after the three type bits are
  // dropped, is rejected.
  if (number == 0 || number > 0x1fffffff) return Fail(malformed("bad field number"));
  f.number = static_cast<uint32_t>(number);
  const auto rest = in_.subspan(pos_);
  switch (tag->value & 7) {
    case 0: {
      auto v = DecodeUvarint(rest);
      if (!v) return Fail(malformed("bad varint field"));
      f.type = WireType::Varint;
      f.varint = v->value;
      pos_ += v->size;
      break;
    }
    case 1:
    case 5: {
      const size_t n = (tag->value & 7) == 1 ? 8 : 4;
      if (rest.size() < n) return Fail(malformed("truncated fixed field"));
      f.type = n == 8 ? WireType::Fixed64 : WireType::Fixed32;
      // Fixed fields are little-endian; the value is ORed into varint, which starts at zero.
      for (size_t i = 0; i < n; ++i) f.varint |= static_cast<uint64_t>(rest[i]) << (8 * i);
      pos_ += n;
      break;
    }
    case 2: {
      auto len = DecodeUvarint(rest);
      if (!len) return Fail(malformed("bad length"));
      // rest.size() is at least len->size because the length was decoded from rest, so this
      // subtraction cannot wrap.
      if (len->value > rest.size() - len->size) return Fail(malformed("field runs past the end"));
      f.type = WireType::Bytes;
      f.bytes = rest.subspan(len->size, static_cast<size_t>(len->value));
      pos_ += len->size + static_cast<size_t>(len->value);
      break;
    }
    default:
      return Fail(malformed("unsupported wire type"));
  }
  return std::optional<ProtoField>{f};
}

}  // namespace larkspan::p2p
