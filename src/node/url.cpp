/*
 * Splits a URL into scheme, authority host, opaque part, path, raw query and fragment, and escapes
 * and decodes query components in form style. ParseUrl peels parts off from the outside in:
 * fragment, then scheme, then query, then either the opaque rest or the "//" authority followed by
 * the path. Error texts quote the raw input.
 */
#include "node/url.h"

#include <optional>

#include "util/percent.h"

namespace larkspan::node {

namespace {

// A letter first, then letters, digits, "+", "-" or "."; e.g. "c++" passes and "1x" fails.
bool validScheme(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !more)) return false;
  }
  return true;
}

}  // namespace

Result<Url> ParseUrl(std::string_view raw) {
  // Any byte below 0x20, or DEL, rejects the whole input before any splitting.
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Fail("parse \"" + std::string(raw) + "\": net/url: invalid control character in URL");
  auto fail = [&](std::string why) { return Fail("parse \"" + std::string(raw) + "\": " + why); };

  Url u;
  std::string_view rest = raw;
  // The fragment is cut at the first "#", so a "?" or ":" after it belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = PercentDecode(rest.substr(hash + 1));
    if (!frag) return fail("invalid URL escape");
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  // A leading colon always fails; text before the colon that is not a valid scheme, as in "a/b:c",
  // leaves no scheme and the whole text stays for the path.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, colon);
    if (colon == 0) return fail("missing protocol scheme");
    if (validScheme(scheme)) {
      u.scheme = std::string(scheme);
      rest = rest.substr(colon + 1);
    }
  }
  // Only the first "?" splits, and the query is kept undecoded.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading "/", the rest is opaque: "larkspan:pair" gives opaque "pair" and
  // no host or path.
  if (!u.scheme.empty() && !rest.starts_with("/")) {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.starts_with("//")) {
    u.hierarchical = true;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // User info is dropped up to the last "@".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host keeps its colons and any port; otherwise the text after the last colon
    // must be all digits, possibly none, and is cut off.
    if (!host.starts_with("[")) {
      if (size_t c = host.rfind(':'); c != std::string_view::npos) {
        for (char d : host.substr(c + 1))
          if (d < '0' || d > '9') return fail("invalid port \"" + std::string(host.substr(c)) + "\" after host");
        host = host.substr(0, c);
      }
    }
    auto h = PercentDecode(host);
    if (!h) return fail("invalid URL escape");
    u.host = *h;
  }
  auto p = PercentDecode(rest);
  if (!p) return fail("invalid URL escape");
  u.path = *p;
  return u;
}

// E.g. "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pairs keep their order and duplicates; a pair with ";" anywhere is skipped, and a pair without
// "=" gives a key with an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) continue;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecodeQuery(pair.substr(0, eq));
    auto value = PercentDecodeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace larkspan::node
