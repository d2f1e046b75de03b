#pragma once
// The small part of URL handling that pairing links need: splitting a URL into its parts,
// form-style query escaping and decoding.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace larkspan::node {

struct Url {
  std::string scheme;    // as written
  bool hierarchical = false;  // "scheme://authority..." rather than "scheme:opaque"
  std::string host;      // decoded authority host (hierarchical form)
  std::string opaque;    // the text after "scheme:" up to "?" or "#" (form without "//")
  std::string path;      // hierarchical form
  std::string rawQuery;  // after the first "?" and before "#"
  std::string fragment;
};

// Splits an absolute or relative URL. Fails on control characters, a bad scheme, bad
// %-escapes in host or path, or a port that is not a number.
Result<Url> ParseUrl(std::string_view raw);

// Escapes one query component: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" with upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Decodes "k=v&k2=v2" in order; "+" is a blank, %-escapes are decoded. Pairs that cannot be
// decoded (bad escapes, a ";" in the key) are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace larkspan::node
