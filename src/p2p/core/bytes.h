/*
 * Byte buffer aliases and views that reinterpret text as bytes and back without copying; a view
 * borrows its source, which must outlive it.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspan::p2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace larkspan::p2p
