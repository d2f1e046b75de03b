#pragma once
// The libp2p handshake payload carried in Noise messages 2 and 3:
//   NoiseHandshakePayload { bytes identity_key = 1; bytes identity_sig = 2; NoiseExtensions extensions = 4; }
//   NoiseExtensions { repeated bytes webtransport_certhashes = 1; repeated string stream_muxers = 2; }
#include <string>
#include <vector>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p::noise {

// The prefix of what the identity key signs.
inline constexpr char kStaticKeySigPrefix[] = "noise-libp2p-static-key:";
// What the identity key signs: the prefix, then the Noise static public key.
Bytes StaticKeySignedMessage(BytesView staticPublicKey);
// Longer muxer lists are ignored.
inline constexpr size_t kMaxMuxerEntries = 100;

struct HandshakePayload {
  Bytes identityKey;  // PublicKey protobuf
  Bytes identitySig;
  std::vector<std::string> streamMuxers;
  std::vector<Bytes> webtransportCerthashes;
};

Bytes EncodePayload(const HandshakePayload& p);
// Unknown fields are skipped; malformed input fails with kErrProtocolViolation.
Result<HandshakePayload> DecodePayload(BytesView in);

// The muxer both sides use: the first of the initiator's that the responder lists, or "".
std::string SelectEarlyMuxer(const std::vector<std::string>& initiator, const std::vector<std::string>& responder);

}  // namespace larkspan::p2p::noise
