#pragma once
// The HTTP frame: the Host check, the exact-path route table, the token check on API routes,
// the JSON reply forms and the page. Each API endpoint is one function (endpoints.h); the
// table below maps paths to them.
#include <optional>
#include <span>
#include <string_view>

#include "app/http_request.h"
#include "util/json_encode.h"
#include "util/result.h"

namespace larkspan::app {

class App;

// A value to send as JSON, an error to send as the JSON error form, or neither when the
// handler has filled the response itself.
using ApiResult = Result<std::optional<json::OrderedJson>>;
using ApiHandler = Task<ApiResult> (*)(App&, Request&, Response&);

struct ApiRoute {
  std::string_view path;
  ApiHandler handler;
};

// The fifteen API routes.
std::span<const ApiRoute> apiRoutes();

// The whole frame for one request (what App::routes serves).
Task<void> serveRequest(App& app, Request& req, Response& res);

// Host header equals "127.0.0.1:<port>" or "localhost:<port>", byte for byte.
bool HostAllowed(std::string_view host, int uiPort);
// The token from the "X-Larkspan-Token" header, or from the query parameter "t" only when the
// header is absent or empty, compared in constant time.
bool TokenMatches(const Request& req, std::string_view token);

// Status 200, JSON content type, "no-store", the value and a line feed.
void SetJsonReply(Response& res, const json::OrderedJson& value);
// Status 400 with {"code": errCode(err), "error": message} and a line feed.
void SetJsonError(Response& res, const Error& err);
// Status 403 with a plain-text message.
void SetRefusal(Response& res, std::string_view message);
// 404 "404 page not found".
void SetNotFound(Response& res);

}  // namespace larkspan::app
