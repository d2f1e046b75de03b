/*
 * Parses an API request body as one JSON object and looks members up by name: an exact match
 * first, otherwise ignoring letter case. ReadJsonBody reads at most kMaxJsonBody bytes of the
 * request and hands them to Parse, and every getter goes through find.
 */
#include "app/json_body.h"

#include <cctype>

namespace larkspan::app {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

Result<JsonBody> JsonBody::Parse(std::string_view text) {
  json::Json v = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) {
    // Text that is empty or only whitespace fails with "EOF"; any other text that does not parse
    // fails with the general message.
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("EOF");
    return Fail("invalid JSON body");
  }
  // A body of just null becomes an empty object, while a body such as [1] or 5 fails on the next
  // line.
  if (v.is_null()) v = json::Json::object();
  if (!v.is_object()) return Fail("JSON body is not an object");
  JsonBody body;
  body.value_ = std::move(v);
  return body;
}

const json::Json* JsonBody::find(std::string_view key) const {
  // An exact match first, then any member whose name differs only in letter case.
  if (auto it = value_.find(std::string(key)); it != value_.end()) return &*it;
  const json::Json* found = nullptr;
  // There is no early break, so when several names match ignoring case, the last one in iteration
  // order is returned.
  for (auto it = value_.begin(); it != value_.end(); ++it)
    if (equalFold(it.key(), key)) found = &it.value();
  return found;
}

Result<std::optional<std::string>> JsonBody::Text(std::string_view key) const {
  const json::Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail("json: value of \"" + std::string(key) + "\" is not a string");
  return std::optional<std::string>(v->get<std::string>());
}

std::string JsonBody::TextOr(std::string_view key) const {
  const json::Json* v = find(key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

Task<Result<JsonBody>> ReadJsonBody(Request& req) {
  auto text = co_await req.ReadBody(kMaxJsonBody);
  if (!text) co_return Fail(text.error());
  co_return JsonBody::Parse(*text);
}

}  // namespace larkspan::app
