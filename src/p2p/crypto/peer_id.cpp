/*
 * Builds peer IDs as multihash bytes and converts them to and from text. FromPublicKey inlines a
 * marshalled key of up to 42 bytes as an identity multihash and hashes a longer one with SHA-256.
 * Parse accepts bare base58 multihashes or multibase CIDv1 text with the libp2p-key codec; both
 * paths end in FromBytes, which validates the multihash. ExtractPublicKey and Matches tie an ID
 * back to a key.
 */
#include "p2p/crypto/peer_id.h"

#include <openssl/sha.h>

#include "p2p/core/varint.h"
#include "p2p/crypto/multibase.h"

namespace larkspan::p2p {

namespace {
constexpr uint64_t kIdentityCode = 0x00;
constexpr uint64_t kSha256Code = 0x12;
constexpr size_t kSha256Size = 32;
// A 36-byte Ed25519 key fits under this limit and is inlined; RSA keys in SPKI form are far longer
// and are hashed.
constexpr size_t kMaxInlineKeySize = 42;
constexpr uint64_t kCidV1 = 0x01;
constexpr uint64_t kLibp2pKeyCodec = 0x72;
}  // namespace

PeerId PeerId::FromPublicKey(const PublicKey& key) {
  const Bytes m = key.Marshal();
  PeerId id;
  // An Ed25519 key becomes 00 24 followed by 36 bytes, 38 bytes in all. The leading zero byte is
  // why its base58 text starts with '1'.
  if (m.size() <= kMaxInlineKeySize) {
    AppendUvarint(id.bytes_, kIdentityCode);
    AppendUvarint(id.bytes_, m.size());
    id.bytes_.insert(id.bytes_.end(), m.begin(), m.end());
  } else {
    // Hashed IDs start with 0x12 0x20, which base58 renders as "Qm".
    AppendUvarint(id.bytes_, kSha256Code);
    AppendUvarint(id.bytes_, kSha256Size);
    uint8_t digest[kSha256Size];
    SHA256(m.data(), m.size(), digest);
    id.bytes_.insert(id.bytes_.end(), digest, digest + kSha256Size);
  }
  return id;
}

Result<PeerId> PeerId::FromBytes(BytesView multihash) {
  // An empty input fails here as a truncated varint; a code that uses up every byte fails at the
  // length decode.
  auto code = DecodeUvarint(multihash);
  if (!code) return Fail("peer id: bad multihash code");
  auto len = DecodeUvarint(multihash.subspan(code->size));
  if (!len) return Fail("peer id: bad multihash length");
  // code->size and len->size were both consumed from multihash, so the subtraction cannot wrap.
  const size_t digestSize = multihash.size() - code->size - len->size;
  if (len->value != digestSize) return Fail("peer id: multihash length does not match its digest");
  if (code->value == kIdentityCode) {
    if (digestSize > kMaxInlineKeySize) return Fail("peer id: identity multihash longer than 42 bytes");
  } else if (code->value == kSha256Code) {
    if (digestSize != kSha256Size) return Fail("peer id: sha2-256 digest must be 32 bytes");
  } else {
    return Fail("peer id: unsupported multihash code " + std::to_string(code->value));
  }
  PeerId id;
  id.bytes_.assign(multihash.begin(), multihash.end());
  return id;
}

Result<PeerId> PeerId::Parse(std::string_view text) {
  if (text.empty()) return Fail("peer id: empty text");
  // Bare base58btc multihashes: "Qm…" (sha2-256), "1…" (identity).
  if (text.starts_with("Qm") || text.starts_with("1")) {
    // Base58Decode keeps leading zero bytes, so the identity code 0x00 survives the '1' prefix.
    auto raw = Base58Decode(text);
    if (!raw) return Fail("peer id: " + raw.error().Message());
    return FromBytes(*raw);
  }
  // Anything else must be multibase text holding CIDv1 ‖ codec ‖ multihash.
  auto raw = MultibaseDecode(text);
  if (!raw) return Fail("peer id: " + raw.error().Message());
  BytesView b = *raw;
  auto version = DecodeUvarint(b);
  if (!version || version->value != kCidV1) return Fail("peer id: not a CIDv1");
  b = b.subspan(version->size);
  auto codec = DecodeUvarint(b);
  if (!codec) return Fail("peer id: bad CID codec");
  if (codec->value != kLibp2pKeyCodec) return Fail("peer id: CID codec is not libp2p-key");
  // Whatever follows the codec must be exactly one valid multihash.
  return FromBytes(b.subspan(codec->size));
}

// Gives the bare base58 form without a multibase prefix, which Parse reads back through its base58
// path.
std::string PeerId::ToString() const { return Base58Encode(bytes_); }

Result<PublicKey> PeerId::ExtractPublicKey() const {
  // Only identity multihashes carry the key; a SHA-256 ID fails here. The identity code fits in a
  // single byte, so the length starts at byte 1.
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) return Fail("peer id does not embed its public key");
  auto len = DecodeUvarint(BytesView(bytes_).subspan(1));
  if (!len) return Fail("peer id: bad multihash length");
  // Unmarshal checks the embedded protobuf again, so a multihash that validates can still hold an
  // unusable key.
  return PublicKey::Unmarshal(BytesView(bytes_).subspan(1 + len->size));
}

// An empty PeerId never matches; otherwise the ID is recomputed from the key and compared.
bool PeerId::Matches(const PublicKey& key) const { return !bytes_.empty() && FromPublicKey(key) == *this; }

}  // namespace larkspan::p2p
