#pragma once
// identify (/ipfs/id/1.0.0): the side that opens the stream reads; the other side writes one
// message and closes. Messages are uvarint(len) ‖ protobuf; a peer may split its answer in
// several messages, which the reader merges (repeated fields append, later scalars win).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/core/connection.h"

namespace larkspan::p2p {

inline constexpr std::string_view kIdentifyProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kIdentifyProtocolVersion = "ipfs/0.1.0";
// What we accept from a peer per message, and how many messages.
inline constexpr size_t kMaxIdentifyMessageSize = 8 * 1024;
inline constexpr int kMaxIdentifyMessages = 10;
// What we send stays well under every peer's limit.
inline constexpr size_t kMaxOwnIdentifySize = 4 * 1024;
inline constexpr std::chrono::seconds kIdentifyTimeout{5};

struct IdentifyInfo {
  std::optional<PublicKey> publicKey;      // field 1
  std::vector<Multiaddr> listenAddrs;      // field 2
  std::vector<std::string> protocols;      // field 3
  std::optional<Multiaddr> observedAddr;   // field 4
  std::string protocolVersion;             // field 5
  std::string agentVersion;                // field 6
  Bytes signedPeerRecord;                  // field 8, kept opaque
};

// The protobuf message (no length prefix). Fields that are empty are left out.
Bytes EncodeIdentify(const IdentifyInfo& info);
// Merges one message into `into`. Addresses that do not parse are skipped (a peer may know
// protocols we don't); a public key that does not parse is an error.
Status MergeIdentify(IdentifyInfo& into, BytesView message);

// Answering side: writes our message (trimmed below kMaxOwnIdentifySize) and closes the stream.
Task<Status> WriteIdentify(std::shared_ptr<Stream> stream, IdentifyInfo info);
// Asking side: reads messages until EOF (at most kMaxIdentifyMessages) within kIdentifyTimeout,
// merges them and checks that the key, if sent, belongs to the stream's remote peer
// (kErrPeerIdMismatch otherwise). Closes the stream on success, resets it on failure.
Task<Result<IdentifyInfo>> ReadIdentify(std::shared_ptr<Stream> stream);

}  // namespace larkspan::p2p
