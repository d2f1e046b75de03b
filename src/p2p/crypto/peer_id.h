#pragma once
// Peer IDs: the multihash of a serialized PublicKey (identity when <= 42 bytes, else sha2-256).
// The text form we print is base58btc; parsing also accepts the CIDv1 libp2p-key forms.
#include <functional>
#include <string>

#include "p2p/core/bytes.h"
#include "p2p/crypto/key.h"
#include "util/result.h"

namespace larkspan::p2p {

class PeerId {
 public:
  PeerId() = default;  // empty: no peer
  static PeerId FromPublicKey(const PublicKey& key);
  // The multihash bytes; rejects anything but identity (<= 42 bytes) or sha2-256 (32-byte digest).
  static Result<PeerId> FromBytes(BytesView multihash);
  // base58btc ("12D3KooW…", "Qm…") or CIDv1 with codec libp2p-key (base32 "b…", base36 "k…", …).
  static Result<PeerId> Parse(std::string_view text);

  const Bytes& ToBytes() const { return bytes_; }
  std::string ToString() const;  // base58btc
  bool Empty() const { return bytes_.empty(); }
  // The embedded public key when the ID is an identity multihash.
  Result<PublicKey> ExtractPublicKey() const;
  // True when key hashes to this ID.
  bool Matches(const PublicKey& key) const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;

 private:
  Bytes bytes_;
};

}  // namespace larkspan::p2p

template <>
struct std::hash<larkspan::p2p::PeerId> {
  size_t operator()(const larkspan::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(larkspan::p2p::AsText(id.ToBytes()));
  }
};
