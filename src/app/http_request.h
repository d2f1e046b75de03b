#pragma once
// What a route sees of one HTTP request: the parsed head, the decoded path and query, and the
// body as a stream that the route reads itself (all of it, or piece by piece for uploads).
#include <boost/beast/http.hpp>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/async.h"
#include "util/result.h"

namespace larkspan::app {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;

// Reading a body fails with this once it grows beyond the caller's limit.
inline const Error kErrBodyTooLarge = Error::New("http: request body too large");

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to out.size() bytes of the body; 0 at its end. No deadline of its own: the
  // server's shutdown or the client going away ends it with an error.
  virtual Task<Result<size_t>> ReadSome(std::span<char> out) = 0;
};

struct Request {
  http::request_header<> head;
  std::string path;   // percent-decoded, without the query
  std::string query;  // raw text after '?'
  BodySource* body = nullptr;

  // The first value of a header, or "".
  std::string Header(http::field f) const;
  // The first value of a query parameter, decoded, or "".
  std::string Query(std::string_view name) const;
  // The whole body; kErrBodyTooLarge beyond limit bytes.
  Task<Result<std::string>> ReadBody(size_t limit);
};

// Splits a request target into decoded path and raw query; fails for a target that is not
// an origin-form or absolute-form URL, or a path with a bad percent escape.
Result<std::pair<std::string, std::string>> SplitTarget(std::string_view target);

// Decodes one query component ('+' is a space); nullopt for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);

}  // namespace larkspan::app
