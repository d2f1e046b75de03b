/*
 * Tests the local HTTP frame. The Frame fixture builds a Request by hand, splits its target with
 * SplitTarget and runs serveRequest to completion on a private io_context, so each check passes
 * through the same host, token and header handling as a real connection. Table tests of
 * HostAllowed, errCode, SetJsonError, SplitTarget and Request::Query sit beside it. Together they
 * fix the order of checks: a foreign Host first, then the token on API routes, then the route's
 * own answer, each with a fixed body and headers.
 */
#include "app/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/app.h"
#include "app/user_err.h"
#include "node/errors.h"
#include "util/embedded.h"

namespace larkspan::app {
namespace {

// Serves one request through the frame without a network.
class Frame : public ::testing::Test {
 protected:
  Frame() {
    // 32 characters; the "prefix" and "longer" cases below are built from this length.
    app.token = "0123456789abcdef0123456789abcdef";
    // Must match the port in the default Host set by serve, or the host check refuses every
    // request.
    app.uiPort = 4321;
  }

  Response serve(std::string target, std::vector<std::pair<std::string, std::string>> headers = {},
                 http::verb method = http::verb::get) {
    Request req;
    req.head.method(method);
    req.head.target(target);
    req.head.set(http::field::host, "127.0.0.1:4321");
    // The value "<absent>" removes a header, so the default Host can be dropped as well as
    // replaced.
    for (auto& [k, v] : headers) {
      if (v == "<absent>") req.head.erase(k);
      else req.head.set(k, v);
    }
    // value() assumes the target splits; only valid targets are passed here.
    auto split = SplitTarget(target).value();
    req.path = split.first;
    req.query = split.second;
    Response res;
    asio::io_context io;
    asio::co_spawn(io, serveRequest(app, req, res), asio::detached);
    // Nothing else is queued on io, so run returns once serveRequest finishes and res is complete.
    io.run();
    return res;
  }

  std::string tokenHeader() const { return app.token; }
  App app;
};

TEST(HostCheck, OnlyThisListenersNamesByteForByte) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4321", true}, {"localhost:4321", true},  {"127.0.0.1", false},         {"localhost", false},
      {"127.0.0.1:80", false},  {"LOCALHOST:4321", false}, {"[::1]:4321", false},        {"192.168.1.5:4321", false},
      {"", false},              {"127.0.0.1:4321 ", false}, {"evil.com:4321", false}, {"127.0.0.1:04321", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, 4321), c.ok) << c.host;
}

// A valid token does not help with a foreign Host, and that refusal lacks the X-Frame-Options
// header which later stages add.
TEST_F(Frame, ForeignHostIsRefusedBeforeAnything) {
  Response res = serve("/api/ping", {{"Host", "evil.example:4321"}, {"X-Larkspan-Token", tokenHeader()}});
  EXPECT_EQ(res.result_int(), 403);
  EXPECT_EQ(res.body(), "forbidden host\n");
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(res.count("X-Frame-Options"), 0u);
  // Even the page, which needs no token, is refused when Host is missing.
  res = serve("/", {{"Host", "<absent>"}});
  EXPECT_EQ(res.result_int(), 403);
}

// A present, non-empty header decides on its own; only an absent or empty one lets the query's t
// be used. Comparison is exact, so a prefix, an extra character or other case fails.
TEST_F(Frame, TokenRules) {
  struct Case {
    const char* name;
    std::string target;
    std::string header;  // "<absent>" for none
    int status;
  } cases[] = {
      {"header", "/api/ping", tokenHeader(), 200},
      {"query only", "/api/ping?t=" + tokenHeader(), "<absent>", 200},
      {"empty header falls back to query", "/api/ping?t=" + tokenHeader(), "", 200},
      {"wrong header beats right query", "/api/ping?t=" + tokenHeader(), "nope", 403},
      {"missing", "/api/ping", "<absent>", 403},
      {"prefix", "/api/ping", tokenHeader().substr(0, 31), 403},
      {"longer", "/api/ping", tokenHeader() + "0", 403},
      {"other case", "/api/ping", "0123456789ABCDEF0123456789abcdef", 403},
  };
  for (const auto& c : cases) {
    Response res = serve(c.target, {{"X-Larkspan-Token", c.header}});
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    // DENY is set on both success and token refusal, unlike the host refusal above.
    EXPECT_EQ(res["X-Frame-Options"], "DENY") << c.name;
    if (c.status == 403) {
      EXPECT_EQ(res.body(), "forbidden\n") << c.name;
    }
  }
}

TEST_F(Frame, PingAnswersJsonWithoutCaching) {
  Response res = serve("/api/ping", {{"X-Larkspan-Token", tokenHeader()}}, http::verb::post);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "{\"ok\":\"1\"}\n");
  EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
}

TEST_F(Frame, I18nServesTheStoredBytesWithoutCacheHeader) {
  // Only exact "fi" and "sv" pick their file; empty, upper case, unknown and region forms such as
  // "sv-FI" all get en.json.
  for (std::string lang : {"fi", "sv", "", "EN", "xx", "sv-FI"}) {
    Response res = serve("/api/i18n?lang=" + lang, {{"X-Larkspan-Token", tokenHeader()}});
    EXPECT_EQ(res.result_int(), 200);
    std::string want = lang == "fi" || lang == "sv" ? lang : "en";
    EXPECT_EQ(res.body(), *embedded::Find(embedded::locales(), want + ".json")) << lang;
    EXPECT_EQ(res[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(res.count(http::field::cache_control), 0u);
  }
}

TEST_F(Frame, PageAndFiles) {
  Response page = serve("/");
  ASSERT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(page[http::field::cache_control], "no-store");
  EXPECT_EQ(page["X-Frame-Options"], "DENY");
  // The stored page's {{TOKEN}} placeholder is replaced with the live token before sending.
  EXPECT_EQ(page.body().find("{{TOKEN}}"), std::string::npos);
  EXPECT_NE(page.body().find(app.token), std::string::npos);
  EXPECT_EQ(serve("/index.html").body(), page.body());

  // Every other embedded web file is served without a token, byte for byte, with no Cache-Control
  // and a content type chosen by extension.
  for (const auto& f : embedded::web()) {
    if (f.path == "index.html") continue;
    Response res = serve("/" + std::string(f.path));
    EXPECT_EQ(res.result_int(), 200) << f.path;
    EXPECT_EQ(res.body(), f.data);
    EXPECT_EQ(res.count(http::field::cache_control), 0u);
    if (f.path.ends_with(".js")) {
      EXPECT_EQ(res[http::field::content_type], "text/javascript; charset=utf-8");
    }
    if (f.path.ends_with(".css")) {
      EXPECT_EQ(res[http::field::content_type], "text/css; charset=utf-8");
    }
    if (f.path.ends_with(".png")) {
      EXPECT_EQ(res[http::field::content_type], "image/png");
    }
  }
  // Unknown names, trailing slashes and a ../ climb all get the plain 404 even with a valid token.
  for (std::string missing : {"/nope.js", "/api/state/", "/api", "/../CMakeLists.txt", "/index.html/"}) {
    Response res = serve(missing, {{"X-Larkspan-Token", tokenHeader()}});
    EXPECT_EQ(res.result_int(), 404) << missing;
    EXPECT_EQ(res.body(), "404 page not found\n");
  }
}

TEST_F(Frame, EveryApiRouteNeedsTheToken) {
  // Pinned at 15, so adding a route fails here until the count is raised.
  ASSERT_EQ(apiRoutes().size(), 15u);
  for (const auto& r : apiRoutes()) {
    Response res = serve(std::string(r.path));
    EXPECT_EQ(res.result_int(), 403) << r.path;
    EXPECT_EQ(res.body(), "forbidden\n");
  }
}

// errCode searches the wrap chain for a user error or a known node error and matches by identity,
// so a fresh error whose text equals a node error's still maps to err.send.
TEST(ErrCode, MapsUserErrorsAndNodeErrorsThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    const char* code;
  } cases[] = {
      {"user error", userErr("err.nohost", "no paired host selected"), "err.nohost"},
      {"wrapped user error", Error::Wrap(userErr("err.badpair", "bad"), "pair"), "err.badpair"},
      {"deeply wrapped user error", Error::Wrapping(Error::Wrap(userErr("err.nofile", "x"), "y"), "z"), "err.nofile"},
      {"user error before node error", Error::Wrap(userErr("err.nohost", "n"), "ctx"), "err.nohost"},
      {"node error with its own text", Error::Wrapping(node::kErrConnectFailed, "c"), "err.connect"},
      {"connect failed", Error::Wrap(node::kErrConnectFailed, "dial"), "err.connect"},
      {"self send", node::kErrSelfSend, "err.self"},
      {"empty", Error::Wrap(Error::Wrap(node::kErrEmptyMessage, "a"), "b"), "err.empty"},
      {"same text is not the same error", Error::New("connect failed"), "err.send"},
      {"anything else", Error::New("boom"), "err.send"},
  };
  for (const auto& c : cases) EXPECT_EQ(errCode(c.err), c.code) << c.name;
  Error outer = userErr("err.sharingoff", std::string("start failed: ") + "x");
  // The user error's message is the text alone, without its code.
  EXPECT_EQ(outer.Message(), "start failed: x");
  EXPECT_EQ(errCode(Error::Wrapping(userErr("err.ownpair", "own pairing link"), "w: own pairing link")), "err.ownpair");
}

TEST(JsonError, HasExactlyCodeAndError) {
  Response res;
  SetJsonError(res, userErr("err.sharingoff", "host not running"));
  EXPECT_EQ(res.result_int(), 400);
  // Status 400, and a body with exactly the code and error keys in that order, ending in a
  // newline.
  EXPECT_EQ(res.body(), "{\"code\":\"err.sharingoff\",\"error\":\"host not running\"}\n");
  EXPECT_EQ(res[http::field::cache_control], "no-store");
}

TEST(Target, SplitAndDecode) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/api/ping", true, "/api/ping", ""},
      {"/api/i18n?lang=fi&x=1", true, "/api/i18n", "lang=fi&x=1"},
      {"/api/%70ing", true, "/api/ping", ""},
      {"http://127.0.0.1:1/api/ping?t=a", true, "/api/ping", "t=a"},
      {"/a%zz", false, "", ""},
      {"/a%2", false, "", ""},
      {"api/ping", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = SplitTarget(c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.path);
    EXPECT_EQ(r->second, c.query);
  }
  Request req;
  // Query decodes %2B to plus and + to space, takes the first t, and gives "" for a bad escape, a
  // key without "=" or a missing key.
  req.query = "a=1&t=x%2By+z&t=second&bad=%zz&;=1&lang";
  EXPECT_EQ(req.Query("t"), "x+y z");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.Query("bad"), "");
  EXPECT_EQ(req.Query("lang"), "");
  EXPECT_EQ(req.Query("missing"), "");
}

}  // namespace
}  // namespace larkspan::app
