/*
 * Decodes and encodes UTF-8 one code point at a time, and trims white space with TrimSpace, which
 * walks code points from the front with DecodeUtf8 and from the back with lastRuneStart. Decoding
 * never fails outright: a malformed byte becomes U+FFFD with length 1, so every caller advances at
 * least one byte per step.
 */
#include "node/text.h"

namespace larkspan::node {

namespace {

// U+2000 through U+200A, the typographic spaces, are matched by the default branch.
bool isSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The start of the last UTF-8 sequence of s (s not empty).
size_t lastRuneStart(std::string_view s) {
  size_t i = s.size() - 1;
  // At most three continuation bytes precede a lead byte.
  size_t stop = s.size() >= 4 ? s.size() - 4 : 0;
  while (i > stop && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  auto [cp, len] = DecodeUtf8(s.substr(i));
  // E.g. a trailing "\xE2\x80" scans back to E2, decodes as truncated with length 1, so only the
  // last byte is taken as one character.
  if (i + len != s.size()) return s.size() - 1;  // not one valid sequence: a lone byte
  return i;
}

}  // namespace

std::pair<char32_t, size_t> DecodeUtf8(std::string_view s) {
  constexpr std::pair<char32_t, size_t> kBad{0xFFFD, 1};
  if (s.empty()) return kBad;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t len;
  char32_t cp, min;
  // C0, C1 and F5-FF never start a valid sequence; overlong forms, surrogates and values above
  // U+10FFFF are rejected after the loop through min and the range checks.
  if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return kBad;
  // A sequence cut off by the end of s is reported as one bad byte.
  if (s.size() < len) return kBad;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return kBad;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kBad;
  return {cp, len};
}

void AppendUtf8(std::string& out, char32_t cp) {
  // Byte count follows the code point's range; e.g. U+00E9 gives C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Invalid bytes decode as U+FFFD, which is not space, so trimming stops at them.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = DecodeUtf8(s);
    if (!isSpace(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = lastRuneStart(s);
    auto [cp, len] = DecodeUtf8(s.substr(start));
    if (!isSpace(cp)) break;
    // Removes the whole last sequence, e.g. three bytes for U+3000.
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace larkspan::node
