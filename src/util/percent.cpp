/*
 * Decodes %XX escapes byte by byte into a new string. One shared decoder serves both public forms,
 * which differ only in whether '+' becomes a space.
 */
#include "util/percent.h"

namespace larkspan {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%': "a%4" is refused, while "a%41" gives "aA".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexVal(s[i + 1]);
      int lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte may be any value, including NUL or bytes that are not valid UTF-8.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s) { return decode(s, false); }

std::optional<std::string> PercentDecodeQuery(std::string_view s) { return decode(s, true); }

}  // namespace larkspan
