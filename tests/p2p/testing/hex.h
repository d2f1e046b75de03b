/*
 * Converts between byte vectors and hex text for test vectors: FromHex reads pairs of digits in
 * either case and throws std::invalid_argument on a bad digit or an odd count, and ToHex writes
 * lower-case pairs.
 */
#pragma once
// Hex helpers for test vectors; spaces in the input are ignored.
#include <stdexcept>
#include <string>
#include <string_view>

#include "p2p/core/bytes.h"

namespace larkspan::p2p::testing {

inline Bytes FromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  Bytes out;
  // hi holds the pending high nibble, -1 when there is none; skipped spaces and newlines never
  // reset it.
  int hi = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | nibble(c)));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

inline std::string ToHex(BytesView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(kDigits[x >> 4]);
    out.push_back(kDigits[x & 15]);
  }
  return out;
}

}  // namespace larkspan::p2p::testing
