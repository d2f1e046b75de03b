/*
 * Handles each request to the local UI listener. serveRequest first refuses any Host header that
 * does not name this loopback listener. It then matches the path exactly against the API table and
 * runs the matching handler through apiRoute, which checks the token and turns the handler's
 * result into a JSON reply or JSON error. Every other path goes to servePage, which returns the
 * embedded web files and writes the token into the index page. App::routes binds this whole chain
 * to its App.
 */
#include "app/routes.h"

#include <openssl/crypto.h>

#include <array>

#include "app/app.h"
#include "app/endpoints.h"
#include "app/user_err.h"
#include "util/embedded.h"

namespace larkspan::app {

namespace {

// apiRoutes hands out the whole array, so the declared size of 15 has to stay equal to the number
// of entries. serveRequest scans the entries in order, so a path listed twice would only ever
// reach its first handler.
constexpr std::array<ApiRoute, 15> kApiRoutes{{
    {"/api/ping", handlePing},
    {"/api/i18n", handleI18n},
    {"/api/state", handleState},
    {"/api/settings", handleSettings},
    {"/api/host/start", handleHostStart},
    {"/api/host/stop", handleHostStop},
    {"/api/host/qr.png", handleHostQr},
    {"/api/recv/open", handleRecvOpen},
    {"/api/recv/browse", handleRecvBrowse},
    {"/api/pair", handlePair},
    {"/api/hosts/select", handleHostsSelect},
    {"/api/hosts/remove", handleHostsRemove},
    {"/api/send/message", handleSendMessage},
    {"/api/send/file", handleSendFile},
    {"/api/quit", handleQuit},
}};

// Uses the first suffix in the table that the name ends with, so "app.min.js" gets the JavaScript
// type. A name with no known extension gets the generic binary type.
std::string_view contentTypeFor(std::string_view name) {
  struct Ext {
    std::string_view ext, type;
  };
  static constexpr Ext kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"},               {".woff2", "font/woff2"},
  };
  for (const auto& e : kTypes)
    if (name.ends_with(e.ext)) return e.type;
  return "application/octet-stream";
}

void servePage(App& app, const Request& req, Response& res) {
  auto files = embedded::web();
  // The root and the explicit index path both get the page with the token filled in, marked
  // no-store so the browser keeps no copy that holds the token.
  if (req.path == "/" || req.path == "/index.html") {
    auto page = embedded::Find(files, "index.html");
    if (!page) return SetNotFound(res);
    std::string body(*page);
    // Only the first "{{TOKEN}}" is replaced, and 9 is the length of that placeholder. A page
    // without the placeholder is served unchanged.
    if (auto at = body.find("{{TOKEN}}"); at != std::string::npos) body.replace(at, 9, app.token);
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return;
  }
  // Files are found by exact name below the page folder; nothing else is reachable.
  std::string_view name = req.path;
  if (name.starts_with("/")) name.remove_prefix(1);
  // "/" was handled above, so an empty name here comes only from an empty path, and it is answered
  // as not found without a lookup.
  auto file = name.empty() ? std::nullopt : embedded::Find(files, name);
  if (!file) return SetNotFound(res);
  res.result(http::status::ok);
  res.set(http::field::content_type, contentTypeFor(name));
  res.body() = std::string(*file);
}

// Every API handler runs behind the token check. When a handler returns an empty optional, it has
// filled the response itself, so nothing more is written.
Task<void> apiRoute(App& app, ApiHandler handler, Request& req, Response& res) {
  if (!TokenMatches(req, app.token)) {
    SetRefusal(res, "forbidden");
    co_return;
  }
  ApiResult r = co_await handler(app, req, res);
  if (!r) {
    SetJsonError(res, r.error());
  } else if (r->has_value()) {
    SetJsonReply(res, **r);
  }
}

}  // namespace

std::span<const ApiRoute> apiRoutes() { return kApiRoutes; }

bool HostAllowed(std::string_view host, int uiPort) {
  std::string port = std::to_string(uiPort);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool TokenMatches(const Request& req, std::string_view token) {
  auto it = req.head.find("X-Larkspan-Token");
  std::string got = it == req.head.end() ? std::string() : std::string(it->value());
  // An empty header counts as absent, so the query parameter "t" is the fallback.
  if (got.empty()) got = req.Query("t");
  // Sizes are compared first because CRYPTO_memcmp compares a fixed length. An empty expected
  // token never matches, so an unset token cannot open the API.
  return got.size() == token.size() && !token.empty() && CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

void SetJsonReply(Response& res, const json::OrderedJson& value) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::Compact(value) + "\n";
}

void SetJsonError(Response& res, const Error& err) {
  json::OrderedJson o = json::OrderedJson::object();
  // Keys sorted, as a map is written.
  o["code"] = errCode(err);
  o["error"] = err.Message();
  res.result(http::status::bad_request);
  res.set(http::field::content_type, "application/json; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = json::Compact(o) + "\n";
}

void SetRefusal(Response& res, std::string_view message) {
  res.result(http::status::forbidden);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(message) + "\n";
}

void SetNotFound(Response& res) {
  res.result(http::status::not_found);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = "404 page not found\n";
}

Task<void> serveRequest(App& app, Request& req, Response& res) {
  // guard: only this very listener's names; a page on another origin cannot reach us.
  auto host = req.head.find(http::field::host);
  if (host == req.head.end() || !HostAllowed(host->value(), app.uiPort)) {
    SetRefusal(res, "forbidden host");
    co_return;
  }
  // Set before dispatch, so both API replies and page files forbid framing.
  res.set("X-Frame-Options", "DENY");
  for (const auto& r : kApiRoutes) {
    if (req.path == r.path) {
      co_await apiRoute(app, r.handler, req, res);
      co_return;
    }
  }
  servePage(app, req, res);
}

// The handler holds this App by pointer, so the App must outlive the server that calls the
// handler.
HttpServer::Handler App::routes() {
  return [this](Request& req, Response& res) -> Task<void> { return serveRequest(*this, req, res); };
}

}  // namespace larkspan::app
