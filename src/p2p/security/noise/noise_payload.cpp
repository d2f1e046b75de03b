/*
 * Builds and parses the libp2p handshake payload with the project's protobuf writer and reader,
 * builds the bytes the identity key signs, and picks the early stream muxer from both sides'
 * lists.
 */
#include "p2p/security/noise/noise_payload.h"

#include <algorithm>

#include "p2p/core/protobuf.h"

namespace larkspan::p2p::noise {

Bytes StaticKeySignedMessage(BytesView staticPublicKey) {
  BytesView prefix = AsBytes(kStaticKeySigPrefix);
  Bytes msg;
  msg.reserve(prefix.size() + staticPublicKey.size());
  msg.insert(msg.end(), prefix.begin(), prefix.end());
  msg.insert(msg.end(), staticPublicKey.begin(), staticPublicKey.end());
  return msg;
}

Bytes EncodePayload(const HandshakePayload& p) {
  ProtoWriter w;
  w.Bytes(1, p.identityKey);
  w.Bytes(2, p.identitySig);
  // The extensions message is written only when it has content; certhashes go before muxers.
  if (!p.streamMuxers.empty() || !p.webtransportCerthashes.empty()) {
    ProtoWriter ext;
    for (const auto& h : p.webtransportCerthashes) ext.Bytes(1, h);
    for (const auto& m : p.streamMuxers) ext.String(2, m);
    w.Bytes(4, ext.Data());
  }
  return std::move(w).Data();
}

Result<HandshakePayload> DecodePayload(BytesView in) {
  HandshakePayload p;
  ProtoReader r(in);
  for (;;) {
    TRY_ASSIGN(auto field, r.Next());
    if (!field) break;
    // Every field used here is length-delimited, so fields of other wire types are skipped.
    if (field->type != WireType::Bytes) continue;
    switch (field->number) {
      case 1:
        // A repeated key or signature field replaces the earlier one; the list fields below
        // accumulate.
        p.identityKey.assign(field->bytes.begin(), field->bytes.end());
        break;
      case 2:
        p.identitySig.assign(field->bytes.begin(), field->bytes.end());
        break;
      case 4: {
        ProtoReader ext(field->bytes);
        for (;;) {
          TRY_ASSIGN(auto e, ext.Next());
          if (!e) break;
          if (e->type != WireType::Bytes) continue;
          if (e->number == 1) p.webtransportCerthashes.emplace_back(e->bytes.begin(), e->bytes.end());
          if (e->number == 2) p.streamMuxers.emplace_back(e->Text());
        }
        break;
      }
      default:
        break;
    }
  }
  return p;
}

std::string SelectEarlyMuxer(const std::vector<std::string>& initiator, const std::vector<std::string>& responder) {
  // Either list over the limit means no early muxer.
  if (initiator.size() > kMaxMuxerEntries || responder.size() > kMaxMuxerEntries) return "";
  // The initiator's order decides: with initiator [a, b] and responder [b, a] the result is a;
  // empty names never match.
  for (const auto& m : initiator)
    if (!m.empty() && std::find(responder.begin(), responder.end(), m) != responder.end()) return m;
  return "";
}

}  // namespace larkspan::p2p::noise
