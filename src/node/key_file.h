#pragma once
// The identity key file: one libp2p PrivateKey protobuf (68 bytes for the Ed25519 key we create).
#include <filesystem>

#include "p2p/crypto/key.h"
#include "util/result.h"

namespace larkspan::node {

// Loads the key at path, or creates a new Ed25519 key there (folder 0700, file 0600) when the
// file does not exist. A file that exists but cannot be read or decoded is an error and is never
// replaced: paired devices know the node by the peer ID it holds.
Result<p2p::PrivateKey> loadOrCreateKey(const std::filesystem::path& path);

}  // namespace larkspan::node
