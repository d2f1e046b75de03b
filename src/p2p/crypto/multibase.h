#pragma once
// Base58btc and the multibase text encodings that peer IDs, CIDs and certhashes use.
#include <string>
#include <string_view>

#include "p2p/core/bytes.h"
#include "util/result.h"

namespace larkspan::p2p {

std::string Base58Encode(BytesView data);
Result<Bytes> Base58Decode(std::string_view text);

// Multibase prefixes we read: b/B base32 (c/C padded), v/V base32hex, k/K base36, z base58btc,
// f/F hex, m/M base64 (M padded), u/U base64url (U padded).
Result<Bytes> MultibaseDecode(std::string_view text);
// Writes with one of the prefixes above (upper/lower variants as listed); other prefixes throw.
std::string MultibaseEncode(char prefix, BytesView data);

}  // namespace larkspan::p2p
