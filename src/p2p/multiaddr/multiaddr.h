#pragma once
// Multiaddresses in text and binary form. Supported protocols: ip4 ip6 ip6zone dns dns4 dns6
// dnsaddr tcp udp quic quic-v1 p2p(ipfs) p2p-circuit ws wss tls sni webtransport certhash
// webrtc-direct webrtc.
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/bytes.h"
#include "p2p/crypto/peer_id.h"
#include "util/result.h"

namespace larkspan::p2p {

struct MultiaddrComponent {
  int code = 0;
  std::string name;  // protocol name, e.g. "ip4"
  Bytes value;       // binary value (empty for protocols without one)
  std::string ValueText() const;  // value in text form ("127.0.0.1", "4001", peer ID base58, ...)
};

class Multiaddr {
 public:
  Multiaddr() = default;
  static Result<Multiaddr> Parse(std::string_view text);
  static Result<Multiaddr> FromBytes(BytesView bytes);

  std::string ToString() const;
  const Bytes& ToBytes() const { return bytes_; }
  const std::vector<MultiaddrComponent>& Components() const { return components_; }
  bool Empty() const { return components_.empty(); }

  // The value of the first component named `name` ("tcp", "ip4", "p2p", ...), in text form.
  std::optional<std::string> ValueFor(std::string_view name) const;
  bool Has(std::string_view name) const { return ValueFor(name).has_value(); }
  // This address followed by `other`.
  Multiaddr Encapsulate(const Multiaddr& other) const;
  // Everything before the last occurrence of the component named `name` (whole address if absent).
  Multiaddr Decapsulate(std::string_view name) const;
  // The trailing /p2p/<id> split off, if present.
  std::pair<Multiaddr, std::optional<PeerId>> SplitPeerId() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ == b.bytes_; }
  friend bool operator<(const Multiaddr& a, const Multiaddr& b) { return a.bytes_ < b.bytes_; }

 private:
  Bytes bytes_;
  std::vector<MultiaddrComponent> components_;
};

}  // namespace larkspan::p2p
