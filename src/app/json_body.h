#pragma once
// Request bodies of the API: one JSON object whose keys match without regard to letter case
// (later keys win over earlier ones that differ only in case), unknown keys ignored.
#include <optional>
#include <string>
#include <string_view>

#include "app/http_request.h"
#include "util/json_encode.h"

namespace larkspan::app {

// Larger bodies are refused; the biggest legitimate one is a message of 64 KiB.
inline constexpr size_t kMaxJsonBody = 1024 * 1024;

class JsonBody {
 public:
  // Parses text; fails unless it is a JSON object (null counts as an empty object).
  static Result<JsonBody> Parse(std::string_view text);
  // The member's text; nullopt when absent or null; an error when it is not a text.
  Result<std::optional<std::string>> Text(std::string_view key) const;
  // The member's text, or "" when absent, null or of another type.
  std::string TextOr(std::string_view key) const;
  bool Has(std::string_view key) const { return find(key) != nullptr; }

 private:
  const json::Json* find(std::string_view key) const;
  json::Json value_ = json::Json::object();
};

// Reads and parses the request's body.
Task<Result<JsonBody>> ReadJsonBody(Request& req);

}  // namespace larkspan::app
