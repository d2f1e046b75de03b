/*
 * Turns a raw request target into a decoded path and raw query, and gives each Request its header
 * lookup, query-parameter lookup and whole-body read. The server calls SplitTarget once per
 * request before it builds the Request; routes then call Header, Query and ReadBody as they need
 * them.
 */
#include "app/http_request.h"

#include <optional>

#include "util/percent.h"

namespace larkspan::app {

std::optional<std::string> QueryUnescape(std::string_view s) { return PercentDecodeQuery(s); }

Result<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      std::string_view q = target.substr(1);
      return std::pair<std::string, std::string>{"/", std::string(q)};
    }
  }
  if (target == "*") return std::pair<std::string, std::string>{"*", ""};
  if (!target.starts_with("/")) return Fail("invalid request target");
  std::string_view rawPath = target, query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    query = target.substr(q + 1);
  }
  // The query ends at any '#'.
  if (auto f = query.find('#'); f != std::string_view::npos) query = query.substr(0, f);
  auto path = PercentDecode(rawPath);
  if (!path) return Fail("invalid URL escape in path");
  return std::pair<std::string, std::string>{std::move(*path), std::string(query)};
}

std::string Request::Header(http::field f) const {
  auto it = head.find(f);
  return it == head.end() ? std::string() : std::string(it->value());
}

// Walks the '&'-separated pairs in order; empty pairs and pairs holding ';' are skipped, a pair
// without '=' has the empty value, and a bad escape skips only that pair, so "a=%zz&a=2" answers
// "2".
std::string Request::Query(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    q = pair.size() < q.size() ? q.substr(pair.size() + 1) : std::string_view();
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view k = pair.substr(0, pair.find('=')), v;
    if (k.size() < pair.size()) v = pair.substr(k.size() + 1);
    auto key = QueryUnescape(k);
    if (!key || *key != name) continue;
    auto val = QueryUnescape(v);
    if (!val) continue;
    return *val;
  }
  return "";
}

Task<Result<std::string>> Request::ReadBody(size_t limit) {
  std::string out;
  // No body source means an empty body.
  if (body == nullptr) co_return out;
  char chunk[16 * 1024];
  for (;;) {
    auto n = co_await body->ReadSome(std::span<char>(chunk, sizeof chunk));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    // Checked before appending, so the body may reach exactly limit bytes but never one more.
    if (out.size() + *n > limit) co_return Fail(kErrBodyTooLarge);
    out.append(chunk, *n);
  }
}

}  // namespace larkspan::app
