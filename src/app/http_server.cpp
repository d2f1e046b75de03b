/*
 * Serves HTTP/1.1 on an accepted listener: an accept loop spawns one session per connection, and
 * each session reads a header under a time limit, hands the handler a Request whose body streams
 * from the socket, writes the response, and keeps the connection only when the body was read to
 * its end. The connection set, the shutting-down flag and the drain callback are used from tasks
 * on the acceptor's executor; Shutdown posts its work there and waits from its own thread. The
 * loop and sessions hold shared_from_this, so the server must be owned by a shared_ptr, as Create
 * makes it.
 */
#include "app/http_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <future>

namespace larkspan::app {

namespace beast = boost::beast;
using asio::ip::tcp;

// Beast's largest single read.
constexpr size_t kBodyReadBytes = 64 * 1024;

// The body of the request being served, read straight from the connection.
class HttpServer::ConnBody : public BodySource {
 public:
  ConnBody(beast::tcp_stream& stream, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser)
      : stream_(stream), buf_(buf), parser_(parser) {}

  // Points the buffer_body at the caller's span and reads until some bytes land there; need_buffer
  // only means the span is full, so it is not an error. Answers 0 for an empty span and once the
  // parser holds the whole body.
  Task<Result<size_t>> ReadSome(std::span<char> out) override {
    if (out.empty()) co_return 0;
    if (!continued_) {
      continued_ = true;
      // A client that waits for permission to send its body gets it when the body is wanted.
      auto expect = parser_.get().find(http::field::expect);
      // Sent at most once per request, before the first read, and only while body remains to come.
      if (expect != parser_.get().end() && beast::iequals(expect->value(), "100-continue") && !parser_.is_done()) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
        if (ec) co_return Fail(Error::New("write 100-continue: " + ec.message()));
      }
    }
    // Beast reads at most what the buffer has room for; left as the headers sized it, a large
    // upload would arrive a kilobyte per system call.
    if (buf_.capacity() - buf_.size() < kBodyReadBytes) buf_.reserve(buf_.size() + kBodyReadBytes);
    while (!parser_.is_done()) {
      parser_.get().body().data = out.data();
      parser_.get().body().size = out.size();
      auto [ec, n] = co_await http::async_read(stream_, buf_, parser_, kUseTuple);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Fail(Error::New("read request body: " + ec.message()));
      // The body's size counts down the room left: with a 64 KiB span and 4,000 bytes read it ends
      // at 61,536, and got is 4,000.
      size_t got = out.size() - parser_.get().body().size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& parser_;
  bool continued_ = false;
};

std::shared_ptr<HttpServer> HttpServer::Create(tcp::acceptor acceptor, Handler handler, Limits limits) {
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(acceptor), std::move(handler), limits));
}

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler, Limits limits)
    : acceptor_(std::move(acceptor)), handler_(std::move(handler)), limits_(limits) {}

void HttpServer::Start() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

// After an accept error the wait doubles from 5 ms, as 5, 10, 20 and on up to 640, then stays at
// 1000; a successful accept sets it back to 5 ms.
Task<void> HttpServer::acceptLoop() {
  auto self = shared_from_this();
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acceptor_.async_accept(kUseTuple);
    // Shutdown closes the acceptor, which ends the loop here instead of retrying the aborted
    // accept.
    if (shuttingDown_ || !acceptor_.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little and try again.
      asio::steady_timer t(acceptor_.get_executor(), backoff);
      co_await t.async_wait(kUseTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    // The connection stays in conns_ until its completion handler removes it, so Shutdown can
    // reach it meanwhile.
    auto c = std::make_shared<Conn>(std::move(sock));
    conns_.insert(c);
    asio::co_spawn(acceptor_.get_executor(), session(c), [self, c](std::exception_ptr) {
      // A handler that threw loses its connection, never the server.
      self->closeConn(*c);
      self->connDone(c);
    });
  }
}

namespace {

// Every error reply closes the connection after it is written.
Response plainError(http::status status, std::string_view text) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

Task<void> HttpServer::session(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // The first request skips this wait, as do later ones whose pipelined bytes are already
    // buffered.
    if (!first && buf.size() == 0) {
      // Idle between requests: no time limit; the header clock starts with the next bytes.
      auto [ec] = co_await c->stream.socket().async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec || shuttingDown_) break;
    }
    first = false;

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(limits_.headerLimit);
    parser.body_limit(boost::none);  // routes bound what they read
    c->stream.expires_after(limits_.headerTimeout);
    auto [ec, n] = co_await http::async_read_header(c->stream, buf, parser, kUseTuple);
    // Only the header read is timed; body reads and the handler run without this deadline.
    c->stream.expires_never();
    if (ec) {
      bool gone = ec == http::error::end_of_stream || ec == beast::error::timeout ||
                  ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
                  ec == asio::error::eof || shuttingDown_;
      // A peer that left, timed out or is being shut down is dropped silently; a malformed or
      // oversized header gets 400 or 431 first.
      if (!gone) {
        auto res = ec == http::error::header_limit
                       ? plainError(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large")
                       : plainError(http::status::bad_request, "400 Bad Request");
        co_await http::async_write(c->stream, res, kUseTuple);
      }
      break;
    }
    // Shutdown leaves active connections open so their requests can finish.
    c->active = true;

    const auto& head = parser.get().base();
    auto target = SplitTarget(head.target());
    // Rejects a bad target, more than one Host, or HTTP/1.1 and later without Host.
    if (!target || head.count(http::field::host) > 1 || (head.version() >= 11 && head.count(http::field::host) == 0)) {
      auto res = plainError(http::status::bad_request, "400 Bad Request");
      co_await http::async_write(c->stream, res, kUseTuple);
      break;
    }

    // Both borrow this iteration's parser and the session's buffer, so neither may outlive this
    // request.
    ConnBody body(c->stream, buf, parser);
    Request req{head, target->first, target->second, &body};
    Response res{http::status::ok, head.version()};
    co_await handler_(req, res);

    // An unread body would be taken for the next request: close instead.
    bool keep = parser.get().keep_alive() && parser.is_done() && !shuttingDown_;
    res.keep_alive(keep);
    res.prepare_payload();
    // A HEAD answer keeps the Content-Length its body would have had but sends no body bytes.
    if (head.method() == http::verb::head) {
      auto len = res.body().size();
      res.body().clear();
      res.content_length(len);
    }
    auto [wec, wn] = co_await http::async_write(c->stream, res, kUseTuple);
    c->active = false;
    if (wec || !keep) break;
  }
  beast::error_code ignored;
  // Only the sending side is shut here; the completion handler in acceptLoop closes the socket.
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Closing the socket makes its pending operations fail, which ends that session.
void HttpServer::closeConn(Conn& c) {
  beast::error_code ignored;
  c.stream.socket().close(ignored);
}

// Calls the drain callback once, when the last connection ends during shutdown; it is moved out
// and cleared first so it cannot run twice.
void HttpServer::connDone(const std::shared_ptr<Conn>& c) {
  conns_.erase(c);
  if (shuttingDown_ && conns_.empty() && onDrained_) {
    auto done = std::move(onDrained_);
    onDrained_ = nullptr;
    done();
  }
}

// Closes the listener and idle connections, waits until deadline for active requests, then closes
// every remaining connection and waits up to one more second for that step to run.
void HttpServer::Shutdown(Deadline deadline) {
  auto self = shared_from_this();
  auto drained = std::make_shared<std::promise<void>>();
  auto fut = drained->get_future();
  asio::post(acceptor_.get_executor(), [self, drained] {
    self->shuttingDown_ = true;
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    for (const auto& c : self->conns_)
      if (!c->active) self->closeConn(*c);
    if (self->conns_.empty()) {
      drained->set_value();
    } else {
      // Active connections finish through connDone, which fulfils the promise when the set
      // empties.
      self->onDrained_ = [drained] { drained->set_value(); };
    }
  });
  if (fut.wait_until(deadline) == std::future_status::ready) return;
  // Out of time: cut the requests still running.
  auto cut = std::make_shared<std::promise<void>>();
  auto cutDone = cut->get_future();
  asio::post(acceptor_.get_executor(), [self, cut] {
    // No connection ending later reports to a wait that is already over.
    self->onDrained_ = nullptr;
    for (const auto& c : self->conns_) self->closeConn(*c);
    cut->set_value();
  });
  cutDone.wait_for(std::chrono::seconds(1));
}

}  // namespace larkspan::app
