#include "app/handoff.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/async.h"
#include "util/files.h"
#include "util/json_encode.h"
#include "winutil/winutil.h"

namespace larkspan::app {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct Target {
  unsigned short port = 0;
  std::string token;
};

// The record as the running instance wrote it; nullopt when it is unusable. Keys that are
// missing keep their zero values, keys of the wrong type make the record unusable.
std::optional<Target> readRecord(const std::filesystem::path& path) {
  auto data = files::ReadAll(path);
  if (!data) return std::nullopt;
  auto j = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Target t;
  if (auto it = j.find("port"); it != j.end()) {
    if (!it->is_number_integer()) return std::nullopt;
    auto port = it->get<std::int64_t>();
    if (port <= 0 || port > 65535) return std::nullopt;
    t.port = static_cast<unsigned short>(port);
  }
  if (auto it = j.find("token"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    t.token = it->get<std::string>();
  }
  if (t.port == 0) return std::nullopt;
  return t;
}

// One request straight to 127.0.0.1 (never through a proxy), bounded as a whole by the limit.
// The status of the answer, or an error when none arrived.
Task<Result<unsigned>> send(Target t, http::verb method, std::string path, std::string body) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(kHandoffRequestTimeout);
  tcp::endpoint ep(asio::ip::address_v4::loopback(), t.port);
  auto [cec] = co_await stream.async_connect(ep, kUseTuple);
  if (cec) co_return Fail("connect: " + cec.message());

  http::request<http::string_body> req(method, path, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(t.port));
  req.set("X-Larkspan-Token", t.token);
  if (method == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  req.keep_alive(false);
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, kUseTuple);
  if (wec) co_return Fail("write: " + wec.message());

  // Only the status line and header count; the body is left unread.
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  auto [rec, rn] = co_await http::async_read_header(stream, buf, parser, kUseTuple);
  if (rec) co_return Fail("read: " + rec.message());
  unsigned status = parser.get().result_int();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return status;
}

Task<bool> handOver(Target t, std::string link) {
  auto ping = co_await send(t, http::verb::get, "/api/ping", "");
  if (!ping || *ping != 200) co_return false;
  if (!link.empty()) {
    std::string body = "{\"link\":";
    json::AppendString(body, link);
    body += "}";
    (void)co_await send(t, http::verb::post, "/api/pair", std::move(body));
  }
  co_return true;
}

}  // namespace

bool forwardToRunning(const std::filesystem::path& uiRecord, const std::string& link, bool openBrowser,
                      std::function<void(const std::string&)> open) {
  auto target = readRecord(uiRecord);
  if (!target) return false;
  asio::io_context io;
  bool handedOver = false;
  asio::co_spawn(io, handOver(*target, link), [&](std::exception_ptr e, bool ok) { handedOver = !e && ok; });
  io.run();
  if (!handedOver) return false;
  if (openBrowser) {
    std::string page = "http://127.0.0.1:" + std::to_string(target->port) + "/";
    if (open) {
      open(page);
    } else {
      (void)winutil::shellOpen(page);
    }
  }
  return true;
}

}  // namespace larkspan::app
